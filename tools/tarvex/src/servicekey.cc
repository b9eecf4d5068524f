// servicekey and parse-header: service keys and Authorization values through
// the library, signed with the OpenSSL adapter.
#include <array>
#include <cstring>

#include "cli.h"
#include "signer.h"

namespace tarvex_cli {

namespace {

// Signer reads the first four; only "raw" is read by run_servicekey itself.
constexpr std::array<Option, 5> kServicekeyOptions = {{
    {"key", true},
    {"service", true},
    {"instance", true},
    {"legacy", false},
    {"raw", false},
}};

// Signer does the option checks and the signing; what is left here is the choice of form. With
// --raw the key is printed as it is, otherwise it is wrapped into an Authorization value first.
void run_servicekey(const Args &args) {
  const std::string url = args.single("URL");
  Signer signer(args);
  tarvex::Ptr<char> key = signer.servicekey(url);
  if (args.flag("raw")) {
    print_line(key.get());
    return;
  }
  tarvex::Ptr<char> owned;
  tarvex_result rc = tarvex_create_autheader(nullptr, key.get(), 1, tarvex::out(owned));
  check(rc, "tarvex_create_autheader failed");
  print_line(owned.get());
}

// parse-header takes just its one positional value, yet a Command still needs a table.
constexpr std::array<Option, 0> kNoOptions = {};

// A number outside the two known ones gives "unknown" instead of an error, so parse-header can
// still print the remaining fields.
std::string_view algorithm_name(uint32_t algorithm) {
  switch (algorithm) {
    case TARVEX_ALGORITHM_QX_RSA_SHA256:
      return "QX-RSA-SHA256";
    case TARVEX_ALGORITHM_QX_RSA_SHA256_2:
      return "QX-RSA-SHA256-2";
    default:
      return "unknown";
  }
}

// Every field comes from the value: printed escaped, so that line feeds or
// terminal escapes in it cannot forge output lines.
void print_field(std::string_view name, const char *value) {
  // A null field is left out altogether, while an empty string still prints its name, as in
  // "instance: ".
  if (value == nullptr) return;
  std::string line(name);
  line += ": ";
  line += printable(value);
  print_line(line);
}

// The library reads C strings: a NUL would silently cut what follows it.
void refuse_nul(std::string_view text, std::string_view what) {
  // The offset counts from 0: for the bytes a, b, NUL, c the message names offset 2.
  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    throw Failure(std::string(what) + " holds a NUL byte (at offset " + std::to_string(nul) + ")");
  }
}

// The decoded text of a service key, checked for NUL bytes before the
// library splits it into fields.
void check_decoded_servicekey(const char *servicekey) {
  // The decoder reports the length separately, and the view below is built from it. Measuring the
  // text with strlen would stop at the very byte being looked for.
  tarvex::Ptr<char> decoded;
  size_t length = 0;
  tarvex_result rc =
      tarvex_base64_decode(servicekey, std::strlen(servicekey), tarvex::out(decoded), &length);
  if (rc != TARVEX_OK) return;  // tarvex_decode_servicekey reports it
  refuse_nul(std::string_view(decoded != nullptr ? decoded.get() : "", length),
             "the decoded service key");
}

// Works in two stages: the value is split into bearer and service key, then the service key, if
// there is one, is decoded into its fields. The NUL checks run ahead of the library call that
// would read the text as a C string.
void run_parse_header(const Args &args) {
  std::string value = args.single("Authorization value");
  if (value == "-") {
    // Standard input keeps a bearer token out of the process list.
    read_input("-", kHeaderValueLimit, false, value);
    // Removes one line end, "\n" or "\r\n", as echo or an editor leaves it. Of "x\n\n" the first
    // line feed stays part of the value.
    if (value.ends_with('\n')) value.pop_back();
    if (value.ends_with('\r')) value.pop_back();
  }
  // Tested after the line end is gone, so input of a lone line feed counts as empty.
  if (value.empty()) throw UsageError("the Authorization value is empty");
  refuse_nul(value, "the Authorization value");

  tarvex::Ptr<char> bearer;
  tarvex::Ptr<char> servicekey;
  tarvex_result rc =
      tarvex_parse_autheader(value.c_str(), tarvex::out(bearer), tarvex::out(servicekey));
  check(rc, "tarvex_parse_autheader refused the value");
  // Runs before the first print_field, so a service key refused for a NUL leaves no partial
  // output.
  if (servicekey != nullptr) check_decoded_servicekey(servicekey.get());
  print_field("bearer", bearer.get());
  print_field("servicekey", servicekey.get());
  // A value with only a bearer token is complete here and the command succeeds.
  if (servicekey == nullptr) return;

  tarvex::Ptr<tarvex_servicekey> owned_decoded;
  rc = tarvex_decode_servicekey(servicekey.get(), tarvex::out(owned_decoded));
  const tarvex_servicekey *decoded = owned_decoded.get();
  // A service key that is not valid base64 fails here, after the bearer and servicekey lines have
  // been printed, so the raw text remains visible.
  check(rc, "tarvex_decode_servicekey failed");
  // The decoder can report success and still return no object, so the result code alone does not
  // allow the reads below.
  if (decoded == nullptr) throw Failure("the service key decodes to an empty text");
  // print_field wants a C string, which a string_view does not promise. The temporary std::string
  // lives until the call returns.
  print_field("algorithm", std::string(algorithm_name(decoded->algorithm)).c_str());
  print_field("service", decoded->service);
  print_field("instance", decoded->instance);
  // Zero stands for a key without a time stamp; formatting it would print a date the key does not
  // carry.
  if (decoded->timestamp != 0) {
    char timestamp[25];
    check(tarvex_format_seconds(timestamp, sizeof timestamp, decoded->timestamp),
          "tarvex_format_seconds failed");
    print_field("timestamp", timestamp);
  }
  print_field("nonce", decoded->nonce);
  print_field("signature", decoded->signature);
}

}  // namespace

// The static is built on the first call and lives until the program ends, so callers may keep the
// reference.
const Command &servicekey_command() {
  static const Command command{
      "servicekey", "create a signed service key and its Authorization value",
      "usage: tarvex servicekey --key FILE --service NAME [--instance NAME] [--legacy]\n"
      "                         [--raw] URL\n"
      "\n"
      "Signs a service key for a request to URL (the exact URL the request is sent to)\n"
      "and prints the Authorization value: DravoAuth service=\"...\".\n"
      "\n"
      "  --key FILE       the service's private key: an RSA key text or a PEM key\n"
      "                   (\"-\": standard input)\n"
      "  --service NAME   the calling service's name\n"
      "  --instance NAME  the calling service's instance\n"
      "  --legacy         sign with QX-RSA-SHA256 (the URL only) instead of\n"
      "                   QX-RSA-SHA256-2 (URL, time stamp and nonce)\n"
      "  --raw            print the bare service key instead of the Authorization value\n",
      kServicekeyOptions, run_servicekey};
  return command;
}

const Command &parse_header_command() {
  static const Command command{
      "parse-header", "split an Authorization value and decode its service key",
      "usage: tarvex parse-header VALUE|-\n"
      "\n"
      "Splits an Authorization value (\"Bearer ...\" or \"DravoAuth bearer=...,\n"
      "service=...\") and prints one \"name: value\" line for each part it carries:\n"
      "bearer, servicekey and, decoded from the service key, algorithm, service,\n"
      "instance, timestamp, nonce and signature. \"-\" reads the value from standard\n"
      "input (at most 1 MiB), which keeps a bearer token out of the process list.\n"
      "\n"
      "Every byte of a printed part outside printable ASCII, and the backslash, is\n"
      "written as \\xNN. A value, or a decoded service key, that holds a NUL byte is\n"
      "refused.\n",
      kNoOptions, run_parse_header};
  return command;
}

}  // namespace tarvex_cli
