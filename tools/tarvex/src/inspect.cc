// inspect: an Authorization value, a service key or a bearer token taken
// apart without verifying anything.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "cli.h"

namespace tarvex_cli {
namespace {

constexpr std::array<Option, 1> kInspectOptions = {{{"json", false}}};

// Claims that hold seconds since the epoch.
constexpr std::array<std::string_view, 4> kTimeClaims = {"exp", "iat", "nbf", "auth_time"};

// Formats seconds since the epoch, so 0 gives "1970-01-01T00:00:00Z". The numbers come from
// unverified input, so a value that gmtime_r cannot represent yields a text instead of an error.
std::string utc_text(int64_t seconds) {
  time_t value = static_cast<time_t>(seconds);
  struct tm parts {};
  char text[32];
  if (gmtime_r(&value, &parts) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
    return "out of range";
  }
  return text;
}

// base64url without padding, as JWT segments carry it; nullopt when malformed.
std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '-') {
      value = 62;
    } else if (c == '_') {
      value = 63;
    } else {
      return std::nullopt;
    }
    // Each character adds six bits and a byte is taken off as soon as eight are waiting. For "TQ"
    // the values 19 and 16 make 1232 in twelve bits; shifted right by the four left over, that is
    // 77, the letter "M". At most twelve bits are ever pending, so older bits leaving the top of
    // the word do no harm.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  // Two or four leftover bits are normal for an unpadded ending and are ignored, whatever their
  // value. Six mean that the last character could not complete a byte, as with one or five
  // characters.
  if (count >= 6) return std::nullopt;  // a lone trailing character
  return out;
}

// Parsing runs without exceptions and marks bad input as discarded, so both failures end in a
// message naming the segment. Arrays and plain values are refused as well, because the callers
// look up and list members by name. An empty segment decodes to no bytes and fails as JSON.
nlohmann::json decode_segment(std::string_view segment, std::string_view what) {
  std::optional<std::string> bytes = base64url_decode(segment);
  if (!bytes) throw Failure("the token's " + std::string(what) + " is not base64url");
  nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    throw Failure("the token's " + std::string(what) + " is not a JSON object");
  }
  return value;
}

// Strings are shown without their quotes, everything else as JSON: "acme" prints as acme, while a
// list keeps its brackets.
std::string value_text(const nlohmann::json &value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

nlohmann::json inspect_bearer(const std::string &token) {
  size_t first = token.find('.');
  // When there is no first dot, npos is passed on, because npos + 1 would wrap to 0 and start the
  // search over from the beginning.
  size_t second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos) {
    throw Failure("a bearer token has three segments separated by '.'");
  }
  nlohmann::json out = nlohmann::json::object();
  out["header"] = decode_segment(std::string_view(token).substr(0, first), "header");
  out["claims"] =
      decode_segment(std::string_view(token).substr(first + 1, second - first - 1), "claims");
  // Counts the characters of the encoded signature, which is never decoded. In "aa.bbb.cccc" the
  // second dot is at 6, so 11 - 6 - 1 gives 4.
  out["signatureLength"] = token.size() - second - 1;
  nlohmann::json times = nlohmann::json::object();
  for (std::string_view name : kTimeClaims) {
    auto it = out["claims"].find(std::string(name));
    // A time claim that is not a number gets no entry here, and print_bearer() then shows its raw
    // value alone.
    if (it != out["claims"].end() && it->is_number()) {
      times[std::string(name)] = utc_text(it->get<int64_t>());
    }
  }
  out["times"] = times;
  return out;
}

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

nlohmann::json inspect_servicekey(const char *text) {
  tarvex::Ptr<tarvex_servicekey> key;
  check(tarvex_decode_servicekey(text, tarvex::out(key)), "tarvex_decode_servicekey failed");
  // Decoding can succeed and still leave no key, so this has to be checked before the fields are
  // read.
  if (key == nullptr) throw Failure("the service key decodes to an empty text");
  nlohmann::json out = nlohmann::json::object();
  out["algorithm"] = algorithm_name(key->algorithm);
  auto put = [&](const char *name, const char *value) {
    // Absent fields are left out instead of appearing as null. The JSON value copies the text, so
    // the result does not depend on `key` after the return.
    if (value != nullptr) out[name] = value;
  };
  put("service", key->service);
  put("instance", key->instance);
  // Zero counts as no time stamp; otherwise it would be shown as a signing time in 1970.
  if (key->timestamp != 0) {
    out["timestamp"] = static_cast<int64_t>(key->timestamp);
    out["signedAt"] = utc_text(static_cast<int64_t>(key->timestamp));
  }
  put("nonce", key->nonce);
  put("signature", key->signature);
  return out;
}

void print_servicekey(const nlohmann::json &key) {
  // The JSON object keeps its members sorted by name, so the lines come out alphabetically and not
  // in the order they were put in.
  for (const auto &[name, value] : key.items()) {
    print_line("servicekey." + name + ": " + printable(value_text(value)));
  }
}

void print_bearer(const nlohmann::json &bearer) {
  for (const auto &[name, value] : bearer["header"].items()) {
    print_line("header." + name + ": " + printable(value_text(value)));
  }
  for (const auto &[name, value] : bearer["claims"].items()) {
    std::string line = "claim." + name + ": " + printable(value_text(value));
    // Claims with an entry in `times` get the readable form appended, as in "claim.exp: 0
    // (1970-01-01T00:00:00Z)".
    auto time = bearer["times"].find(name);
    if (time != bearer["times"].end()) line += " (" + time->get<std::string>() + ")";
    print_line(line);
  }
  print_line("signature: " + std::to_string(bearer["signatureLength"].get<size_t>()) +
             " characters, not verified");
}

void run_inspect(const Args &args) {
  std::string value = args.single("VALUE");
  if (value == "-") {
    // Piped input usually ends in a line break, which would otherwise become part of the value's
    // last field, so the loop below strips it.
    read_input("-", kHeaderValueLimit, false, value);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  }
  if (value.empty()) throw UsageError("the value is empty");
  // The library calls below take C strings and would silently stop at a NUL, leaving the rest of
  // the value unexamined.
  if (value.find('\0') != std::string::npos) throw Failure("the value holds a NUL byte");

  nlohmann::json out = nlohmann::json::object();
  std::string bearer;
  std::string servicekey;
  // The kind is guessed from the shape alone. A space means a scheme followed by credentials,
  // exactly two dots mean a bare bearer token, and anything else is tried as a service key.
  const bool has_scheme = value.find(' ') != std::string::npos;
  if (has_scheme) {
    tarvex::Ptr<char> b;
    tarvex::Ptr<char> s;
    check(tarvex_parse_autheader(value.c_str(), tarvex::out(b), tarvex::out(s)),
          "tarvex_parse_autheader refused the Authorization value");
    // One header can carry a bearer token, a service key or both, so each is taken only when
    // present.
    if (b != nullptr) bearer = b.get();
    if (s != nullptr) servicekey = s.get();
    out["kind"] = "authorization";
  } else if (std::count(value.begin(), value.end(), '.') == 2) {
    bearer = value;
    out["kind"] = "bearer";
  } else {
    servicekey = value;
    out["kind"] = "servicekey";
  }
  // Both parts are taken apart before the first line is printed, so a malformed value ends in an
  // error without partial output.
  if (!servicekey.empty()) out["servicekey"] = inspect_servicekey(servicekey.c_str());
  if (!bearer.empty()) out["bearer"] = inspect_bearer(bearer);
  // Fixed at false, since no signature is checked anywhere here. It tells a program reading the
  // JSON not to take the contents as proven.
  out["verified"] = false;

  if (args.flag("json")) {
    print_line(out.dump(2));
    return;
  }
  print_line("kind: " + out["kind"].get<std::string>());
  if (out.contains("servicekey")) print_servicekey(out["servicekey"]);
  if (out.contains("bearer")) print_bearer(out["bearer"]);
}

}  // namespace

const Command &inspect_command() {
  static const Command command{
      "inspect", "take apart an Authorization value, service key or bearer token",
      "usage: tarvex inspect [--json] VALUE|-\n"
      "\n"
      "Prints the parts of VALUE without verifying anything: an Authorization value\n"
      "(\"Bearer ...\" or \"DravoAuth bearer=..., service=...\"), a bare service key or a\n"
      "bare bearer token. A service key shows its algorithm, service, instance, time\n"
      "stamp (in UTC), nonce and signature; a bearer token its header and claims, with\n"
      "exp, iat, nbf and auth_time also in UTC. \"-\" reads the value from standard\n"
      "input (at most 1 MiB), which keeps a token out of the process list.\n"
      "\n"
      "  --json  one JSON object: kind, servicekey, bearer (header, claims, times,\n"
      "          signatureLength) and \"verified\": false\n"
      "\n"
      "Exit status: 0 taken apart, 1 malformed, 2 usage error.\n",
      kInspectOptions, run_inspect};
  return command;
}

}  // namespace tarvex_cli
