// request: one HTTP request through the libcurl adapter's synchronous
// callback, optionally signed with a fresh service key.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "cli.h"
#include "signer.h"
#include "tarvex/curl.h"

namespace tarvex_cli {

// parse_method returns a name's position here as the method number, so the entries must stand in
// the order of the TARVEX_METHOD_ constants: "POST" at index 1 becomes method 1.
constexpr std::array<std::string_view, 7> kMethods = {"GET",     "POST", "PUT",  "DELETE",
                                                      "OPTIONS", "HEAD", "TRACE"};
// Ties the table's length to the last constant. It notices an entry added or dropped, but not two
// entries that changed places.
static_assert(TARVEX_METHOD_TRACE + 1 == kMethods.size());

// Compares without regard to case. The sizes are compared first because std::equal gets no end for
// b and would read past a shorter one.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because std::toupper is undefined for negative values, which a
           // plain char can hold for bytes above 0x7F.
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// Matches in any case, so "post" gives 1; a name outside the table throws UsageError. The validate
// command uses it too.
uint32_t parse_method(std::string_view name) {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (same_text(name, kMethods[i])) return static_cast<uint32_t>(i);
  }
  throw UsageError("unknown method '" + std::string(name) +
                   "'; use GET, POST, PUT, DELETE, OPTIONS, HEAD or TRACE");
}

namespace {

// "header" alone sets the third field; it is the option that run_request reads with values(), as a
// list, instead of value().
constexpr std::array<Option, 11> kRequestOptions = {{
    {"key", true},
    {"service", true},
    {"instance", true},
    {"legacy", false},
    {"method", true},
    {"data", true},
    {"data-file", true},
    {"header", true, true},
    {"timeout", true},
    {"allow-http", false},
    {"ca-file", true},
}};

// Owns its text. run_request hands the adapter pointers into these strings, so they must stay
// unchanged until the request is done.
struct Header {
  std::string name;
  std::string value;
};

// "Name: Value". Refuses what would split the request apart or end the name early.
Header parse_header(std::string_view text) {
  // The first colon splits, so a value may hold more of them: "X-Ref: a:b" gives the name "X-Ref"
  // and the value "a:b".
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) throw UsageError("--header needs the form 'Name: Value'");
  Header header{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
  // The name is not trimmed, so "Name : v" is refused for its trailing space instead of being
  // repaired.
  if (header.name.empty() || header.name.find_first_of(" \t\r\n") != std::string::npos) {
    throw UsageError("--header has an empty name or one with white space");
  }
  if (header.value.find_first_of("\r\n") != std::string::npos) {
    throw UsageError("--header values cannot hold line breaks");
  }
  // For " a b " start is 1 and end is 3, which keeps "a b". In a blank value both searches give
  // npos, and the header is sent on with an empty value.
  size_t start = header.value.find_first_not_of(" \t");
  size_t end = header.value.find_last_not_of(" \t");
  header.value = start == std::string::npos ? "" : header.value.substr(start, end - start + 1);
  return header;
}

// The adapter for the length of one command.
class CurlAdapter {
 public:
  // If check throws, the object was never built and its destructor does not run, so deinit is
  // paired only with an init that succeeded.
  explicit CurlAdapter(const tarvex_curl_options &options) {
    check(tarvex_curl_global_init(&options), "tarvex_curl_global_init failed");
  }
  ~CurlAdapter() { tarvex_curl_global_deinit(); }
  // A copy would run the deinit a second time.
  CurlAdapter(const CurlAdapter &) = delete;
  CurlAdapter &operator=(const CurlAdapter &) = delete;
};

// Settles the options, body and key before the adapter starts, so a usage error sends nothing. The
// request struct only borrows from the locals declared here, which is why they live until the
// function ends.
void run_request(const Args &args) {
  const std::string url = args.single("URL");
  const bool signed_request = args.flag("key");
  if (!signed_request && (args.flag("service") || args.flag("instance") || args.flag("legacy"))) {
    throw UsageError("--service, --instance and --legacy need --key");
  }
  const uint32_t method = parse_method(args.value("method").value_or("GET"));
  // The range of 1 to 100 makes the narrowing cast lossless. The request takes the address of this
  // variable, not its value.
  int32_t timeout = static_cast<int32_t>(
      args.flag("timeout") ? parse_number(*args.value("timeout"), 1, 100, "timeout") : 10);

  std::vector<Header> headers;
  for (const std::string &text : args.values("header")) headers.push_back(parse_header(text));
  // Header names ignore case, so "authorization: x" also collides with --key.
  auto authorization = std::find_if(headers.begin(), headers.end(), [](const Header &h) {
    return same_text(h.name, "Authorization");
  });
  if (signed_request && authorization != headers.end()) {
    throw UsageError("--key makes the Authorization header; do not give one with --header");
  }

  if (args.flag("data") && args.flag("data-file")) {
    throw UsageError("give --data or --data-file, not both");
  }
  std::string body = args.value("data").value_or("");
  if (std::optional<std::string> path = args.value("data-file")) {
    // Standard input can be read through only once, so it cannot serve both the key and the body.
    if (*path == "-" && args.value("key") == "-") {
      throw UsageError("the key and the data cannot both come from standard input");
    }
    read_input(*path, kBodyFileLimit, false, body);
  }

  tarvex_curl_options options{};
  std::optional<std::string> ca_file = args.value("ca-file");
  if (ca_file) {
    if (ca_file->empty()) throw UsageError("--ca-file is empty");
    if (::access(ca_file->c_str(), R_OK) != 0) throw Failure("cannot read " + *ca_file);
    // Points into ca_file, which therefore has to outlive the adapter's start below.
    options.ca_file = ca_file->c_str();
  }
  options.allow_plain_http = args.flag("allow-http") ? 1 : 0;

  // The key is signed over the same url string that is sent below; a service key for another
  // spelling of the URL would not fit the request.
  if (signed_request) {
    Signer signer(args);
    tarvex::Ptr<char> key = signer.servicekey(url);
    tarvex::Ptr<char> owned;
    tarvex_result rc = tarvex_create_autheader(nullptr, key.get(), 1, tarvex::out(owned));
    check(rc, "tarvex_create_autheader failed");
    // Header copies the text, so owned may be released at the end of this block. The push has to
    // come before pairs is filled, since a growing vector can move its strings.
    headers.push_back({"Authorization", owned.get()});
  }

  std::vector<tarvex_kvpair> pairs;
  for (Header &h : headers) pairs.push_back({h.name.data(), h.value.data()});
  tarvex_request request{};
  request.method = method;
  // The adapter only reads the request.
  request.url = const_cast<char *>(url.c_str());
  // An empty body becomes null with length 0, so --data "" sends the same request as no --data.
  request.body = body.empty() ? nullptr : body.data();
  request.body_length = body.size();
  request.headers = pairs.empty() ? nullptr : pairs.data();
  request.header_count = pairs.size();
  request.timeout = &timeout;

  // Stays alive to the end of the function, past the read loop that still calls into the adapter's
  // response, and is also shut down when a Failure is thrown.
  CurlAdapter adapter(options);
  tarvex_response response{};
  tarvex_curl_request_callback(nullptr, &request, &response);
  // The response starts zeroed, and a status still at 0 means that no HTTP answer arrived.
  if (response.status == 0) {
    std::string message = "no response: the request was refused, could not connect or timed out";
    // Comparing five characters with the colon keeps https out: "https" differs from "http:" in
    // the fifth.
    if (!options.allow_plain_http && url.size() >= 5 && same_text(url.substr(0, 5), "http:")) {
      message += "; http URLs need --allow-http";
    }
    throw Failure(describe(message, TARVEX_ERR_BAD_RESPONSE));
  }

  std::string received;
  tarvex_result body_result = TARVEX_OK;
  if (response.read != nullptr) {
    std::array<char, 16384> buffer;
    for (;;) {
      // Returns the number of bytes placed in buffer, 0 at the end of the body, or the abort
      // marker, which is tested before the size so that it is not taken for a count.
      size_t n = response.read(buffer.data(), buffer.size(), response.read_userdata);
      if (n == 0) break;
      if (n == TARVEX_READ_ABORTED) {
        body_result = TARVEX_ERR_ABORTED;
        break;
      }
      // A count above the buffer's size would make append read past its end.
      if (n > buffer.size()) {
        body_result = TARVEX_ERR_BAD_RESPONSE;
        break;
      }
      received.append(buffer.data(), n);
    }
  }

  // Comes before the body's errors are raised, so the status is shown even when the body broke
  // off.
  print_line("HTTP " + std::to_string(response.status));
  if (body_result == TARVEX_ERR_ABORTED) {
    throw Failure(describe("the response body broke off or was longer than " +
                               std::to_string(TARVEX_CURL_MAX_BODY) + " bytes",
                           body_result));
  }
  if (body_result != TARVEX_OK) {
    throw Failure(describe("the response body could not be received", body_result));
  }
  print(received);
  // Ends the output on a full line; an empty body adds no blank line.
  if (!received.empty() && received.back() != '\n') print("\n");
  // Checked after printing, so the body of a 404 is still shown before the command fails.
  // Redirects such as 301 fail here too.
  if (response.status < 200 || response.status > 299) {
    throw Failure(describe("the service answered with status " + std::to_string(response.status),
                           TARVEX_ERR_HTTP_STATUS));
  }
}

}  // namespace

const Command &request_command() {
  static const Command command{
      "request", "make one HTTP request, optionally signed with a service key",
      "usage: tarvex request [--key FILE --service NAME [--instance NAME] [--legacy]]\n"
      "                      [--method M] [--data TEXT | --data-file FILE] [--header N:V]...\n"
      "                      [--timeout S] [--allow-http] [--ca-file FILE] URL\n"
      "\n"
      "Sends one request through the libcurl adapter and prints \"HTTP <status>\" and\n"
      "the response body. Exits with 1 when no response came or its status is not 2xx.\n"
      "\n"
      "  --key FILE        sign the request: an Authorization header with a fresh\n"
      "                    service key for URL, made with this private key\n"
      "  --service NAME    the calling service's name (with --key)\n"
      "  --instance NAME   the calling service's instance (with --key)\n"
      "  --legacy          sign with QX-RSA-SHA256 (with --key)\n"
      "  --method M        GET (default), POST, PUT, DELETE, OPTIONS, HEAD or TRACE\n"
      "  --data TEXT       the request body\n"
      "  --data-file FILE  the request body from FILE (\"-\": standard input), at most\n"
      "                    16 MiB\n"
      "  --header N:V      a request header; may be repeated. The body is sent without\n"
      "                    a Content-Type unless one is given here\n"
      "  --timeout S       seconds for the whole request, 1 to 100 (default 10)\n"
      "  --allow-http      also accept http URLs (loopback tests); default https only\n"
      "  --ca-file FILE    PEM file of the certificate authorities to trust\n"
      "\n"
      "TLS peers and host names are always verified; redirects are not followed.\n",
      kRequestOptions, run_request};
  return command;
}

}  // namespace tarvex_cli
