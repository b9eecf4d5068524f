// validate: an Authorization value checked as a service protected by tarvex
// would check it, against the remote services of a URL template, over the
// libcurl and OpenSSL adapters.
#include <array>
#include <cstdio>

#include "cli.h"
#include "remote.h"

namespace tarvex_cli {
namespace {

// Session reads the options for the service's context: service-url, service, instance, key,
// trust-keys, log-level, allow-http and ca-file. The others describe the incoming request, what is
// asked of the validation, and the output, and run_validate reads them.
constexpr std::array<Option, 16> kValidateOptions = {{
    {"service-url", true},
    {"service", true},
    {"instance", true},
    {"key", true},
    {"customer", true},
    {"url", true},
    {"method", true},
    {"proof", true},
    {"trust-keys", true},
    {"include-user", false},
    {"include-groups", false},
    {"async", false},
    {"log-level", true},
    {"json", false},
    {"allow-http", false},
    {"ca-file", true},
}};

// Whether the value carries a service key, which is signed over a request URL.
bool carries_servicekey(const std::string &value) {
  // Received because the parser splits both parts in one call; the answer depends on the service
  // key alone, so a value that carries both counts as well.
  tarvex::Ptr<char> bearer;
  tarvex::Ptr<char> servicekey;
  if (tarvex_parse_autheader(value.c_str(), tarvex::out(bearer), tarvex::out(servicekey)) !=
      TARVEX_OK) {
    return false;  // the validation reports the malformed value
  }
  return servicekey != nullptr;
}

// Checks what it can before the Session starts the adapter, then validates, prints the result and
// only at the end turns a rejection into a Failure. A rejected value therefore still gets its full
// output.
void run_validate(const Args &args) {
  std::string value = args.single("Authorization value");
  if (value == "-") {
    read_input("-", kHeaderValueLimit, false, value);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  }
  // Comes after the trailing line breaks are removed, so input made up of nothing else is refused
  // here.
  if (value.empty()) throw UsageError("the Authorization value is empty");
  // carries_servicekey hands the value over as a C string, which would end at the NUL and hide a
  // service key behind it.
  if (value.find('\0') != std::string::npos) throw Failure("the Authorization value holds a NUL");
  const std::string service_url = args.required("service-url");
  const std::string service = args.required("service");
  const bool async = args.flag("async");
  const bool json = args.flag("json");
  const std::string proof = args.value("proof").value_or("");
  // An empty --proof counts as none and may go together with --async, whose form has no way to
  // pass a proof.
  if (async && !proof.empty()) throw UsageError("--proof works only without --async");
  std::optional<std::string> url = args.value("url");
  // The signature covers the URL, so a service key cannot be checked without it. A bearer token
  // has no such tie and goes on without --url.
  if (!url && carries_servicekey(value)) {
    throw UsageError("the value carries a service key: give --url, the URL it was signed for");
  }
  // Parsed before the Session exists, so an unknown method is refused without starting the
  // adapter.
  const uint32_t method = parse_method(args.value("method").value_or("GET"));
  // Declared ahead of result, so the identity is released first and the context and adapter are
  // shut down after it.
  Session session(args);
  tarvex_context *ctx = session.get();

  // "/" is a placeholder for bearer tokens, validated without --url. The request points into this
  // string, which has to stay unchanged until validate returns.
  std::string address = url.value_or("/");
  tarvex_request incoming{};
  incoming.method = method;
  incoming.url = address.data();
  std::optional<std::string> customer = args.value("customer");
  tarvex_validation_requirement requirement{};
  // Null when --customer is missing, which differs from an empty name; the pointer borrows from
  // the optional above.
  requirement.customer = customer ? customer->c_str() : nullptr;
  requirement.allow_custom_admin = -1;
  requirement.include_user = args.flag("include-user") ? 1 : 0;
  requirement.include_groups = args.flag("include-groups") ? 1 : 0;

  // A rejection or library error comes back inside result, so the log and the outcome can still be
  // written below.
  Validation result = validate(ctx, value, proof, incoming, requirement, async);
  // Taken before the result is printed and before the Failure, so a rejected value's log lines are
  // not lost. Without --json they go to standard error here and log is not used further.
  nlohmann::json log = session.flush_log(json);

  if (json) {
    nlohmann::json out = nlohmann::json::object();
    out["accepted"] = result.accepted();
    out["result"] = tarvex_result_name(result.rc);
    out["outcome"] = outcome_text(result);
    out["async"] = async;
    // Written as null when no identity came back, so the object has the same members in every
    // case. Both branches have to be json for the conditional to compile.
    out["identity"] =
        result.identity != nullptr ? identity_json(*result.identity) : nlohmann::json(nullptr);
    out["log"] = log;
    print_line(out.dump(2));
  } else {
    // An identity can be present and still be rejected; its lines are printed either way, and
    // accepted() decides the exit status.
    if (result.identity != nullptr) {
      for (const std::string &line : identity_lines(*result.identity)) print_line(line);
    } else {
      print_line("outcome: " + outcome_text(result));
    }
  }
  // Also reached after the JSON output, so a script can rely on the exit status as well as on
  // "accepted".
  if (!result.accepted()) throw Failure("not accepted: " + outcome_text(result));
}

}  // namespace

// Built once, on the first call; later calls return the same object.
const Command &validate_command() {
  static const Command command{
      "validate", "validate an Authorization value against the remote services",
      "usage: tarvex validate --service-url TEMPLATE --service NAME [--instance NAME]\n"
      "                       [--key FILE] [--customer ID] [--url URL] [--method M]\n"
      "                       [--proof PROOF] [--trust-keys FILE] [--include-user]\n"
      "                       [--include-groups] [--async] [--log-level LEVEL] [--json]\n"
      "                       [--allow-http] [--ca-file FILE] VALUE|-\n"
      "\n"
      "Validates VALUE, an Authorization value (\"Bearer ...\" or \"DravoAuth ...\"), as the\n"
      "service NAME would validate an incoming request, asking the Trust, Customers,\n"
      "delegated administration and policy services that TEMPLATE names (for example\n"
      "\"http://127.0.0.1:8080/[service]\") over libcurl, and prints the identity.\n"
      "\"-\" reads the value from standard input (at most 1 MiB).\n"
      "\n"
      "  --service-url TEMPLATE  URL template of the remote services, holding [service]\n"
      "  --service NAME          the validating service's own name\n"
      "  --instance NAME         its instance\n"
      "  --key FILE              its private key, which signs its requests to the\n"
      "                          Customers, delegated administration and policy services\n"
      "  --customer ID           the customer the caller is validated for (needed for\n"
      "                          service keys)\n"
      "  --url URL               the URL of the incoming request, which a service key\n"
      "                          is signed over (needed for service keys)\n"
      "  --method M              its method; GET by default\n"
      "  --proof PROOF           the calling service's proof of its public keys\n"
      "  --trust-keys FILE       Trust public keys (RSA key texts joined by ';') used\n"
      "                          while the Trust service cannot be reached\n"
      "  --include-user          also fill the user claims of a bearer token\n"
      "  --include-groups        also fill its groups\n"
      "  --async                 validate with the asynchronous form on the adapter's\n"
      "                          event loop (no --proof)\n"
      "  --log-level LEVEL       print the library's log lines from LEVEL up (debug,\n"
      "                          info, warning, error) on standard error\n"
      "  --json                  one JSON object: accepted, result, outcome, async,\n"
      "                          identity (or null) and log (lines with --log-level)\n"
      "  --allow-http            also accept http URLs (loopback tests)\n"
      "  --ca-file FILE          PEM file of the certificate authorities to trust\n"
      "\n"
      "Exit status: 0 accepted, 1 rejected or failed, 2 usage error.\n",
      kValidateOptions, run_validate};
  return command;
}

}  // namespace tarvex_cli
