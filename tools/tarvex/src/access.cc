// check-access: required policies built from templates, checked against the
// policies the policy service grants to a customer's administrator or
// calling service.
#include <array>
#include <condition_variable>

#include "cli.h"
#include "remote.h"

namespace tarvex_cli {
namespace {

// Fields left out of an entry are false, so only the entries with a second true may be repeated.
// The 18 has to match the list: a longer list does not compile, and a shorter one would leave
// entries with an empty name that the parser still searches. The names must agree with the strings
// run_check_access asks Args for.
constexpr std::array<Option, 18> kCheckAccessOptions = {{
    {"service-url", true},
    {"service", true},
    {"instance", true},
    {"key", true},
    {"trust-keys", true},
    {"customer", true},
    {"user", true},
    {"caller-service", true},
    {"caller-instance", true},
    {"admin-group", true, true},
    {"permission", true, true},
    {"scope", true, true},
    {"profile", true},
    {"async", false},
    {"log-level", true},
    {"json", false},
    {"allow-http", false},
    {"ca-file", true},
}};

// A host-owned array over strings that outlive it.
struct Strings {
  // Borrows the strings instead of copying them, so the vector must not grow or change while the
  // array is in use: a short string may keep its characters inside the string object, which moves
  // when the vector reallocates. The array is set after the loop because push_back may move the
  // pointer list.
  explicit Strings(std::vector<std::string> &values) {
    for (std::string &value : values) pointers.push_back(value.data());
    array.items = pointers.data();
    array.count = pointers.size();
  }
  std::vector<char *> pointers;
  // Points into pointers, so a copied Strings would still refer to the first one's list.
  tarvex_array array{};
};

// Lets check_access sleep until the library's callback has run. The callback receives the Waiter
// as its userdata, so the object has to live until finished is true.
struct Waiter {
  std::mutex mutex;  // guards finished
  std::condition_variable done;
  bool finished = false;
  static void on_done(tarvex_async_result *, void *userdata) {
    auto *self = static_cast<Waiter *>(userdata);
    // Notifying while the lock is held keeps the waiting thread from seeing finished, and from
    // letting the stack-held Waiter go, before notify_all has returned.
    std::lock_guard<std::mutex> lock(self->mutex);
    self->finished = true;
    self->done.notify_all();
  }
};

// Gives both forms of the check one interface: the return value tells whether the check ran,
// status what it decided. With async it still blocks until the operation is done.
tarvex_result check_access(tarvex_context *ctx, const tarvex_policy &required,
                           const tarvex_access_query &query, bool async, uint32_t &status) {
  if (!async) return tarvex_check_access(ctx, &required, 1, &query, &status);
  tarvex_async_result *result = nullptr;
  tarvex_result rc = tarvex_async_result_init(ctx, &result);
  if (rc != TARVEX_OK) return rc;
  Waiter waiter;
  rc = tarvex_async_check_access_begin(result, &required, 1, &query, Waiter::on_done, &waiter);
  // When begin fails there is no wait and no call of end; its code is returned after the deinit
  // below.
  if (rc == TARVEX_OK) {
    std::unique_lock<std::mutex> lock(waiter.mutex);
    // The predicate covers a callback that ran before the wait began, whose notification would
    // otherwise be missed, and spurious wakeups.
    waiter.done.wait(lock, [&] { return waiter.finished; });
    lock.unlock();
    rc = tarvex_async_check_access_end(result, &status);
  }
  tarvex_async_result_deinit(result);
  return rc;
}

// A null array gives [], just like a count of 0; the null test comes before count is read.
nlohmann::json strings_json(const tarvex_array *array) {
  nlohmann::json items = nlohmann::json::array();
  for (uint64_t i = 0; array != nullptr && i < array->count; ++i) items.push_back(array->items[i]);
  return items;
}

void run_check_access(const Args &args) {
  if (!args.positional().empty()) throw UsageError("check-access takes no arguments");
  const std::string customer = args.required("customer");
  std::optional<std::string> user = args.value("user");
  std::optional<std::string> caller = args.value("caller-service");
  std::optional<std::string> caller_instance = args.value("caller-instance");
  // Args checks options one by one, so rules between options are enforced here, before the Session
  // is built.
  if (!user && !caller) {
    throw UsageError("say whose policies count: --user (an administrator) or --caller-service");
  }
  if (caller_instance && !caller) throw UsageError("--caller-instance needs --caller-service");
  // Kept as named locals because the Strings built below point into them until the check is over.
  std::vector<std::string> permissions = args.values("permission");
  std::vector<std::string> scopes = args.values("scope");
  if (permissions.empty() || scopes.empty()) {
    throw UsageError("give at least one --permission and one --scope");
  }
  std::vector<std::string> groups = args.values("admin-group");
  const std::optional<std::string> profile = args.value("profile");
  const bool async = args.flag("async");
  const bool json = args.flag("json");

  Session session(args);
  // "[service]" in a template is the checking service's own name.
  const std::string service = args.required("service");
  Strings permission_array(permissions);
  Strings scope_array(scopes);
  tarvex_policy templ{&permission_array.array, &scope_array.array};
  tarvex::Ptr<tarvex_policy> required;
  // A profile that was not given is passed as null, which keeps it apart from an empty one.
  check(tarvex_required_policy(&templ, customer.c_str(), service.c_str(),
                               profile ? profile->c_str() : nullptr, tarvex::out(required)),
        "tarvex_required_policy refused the templates");

  Strings group_array(groups);
  tarvex_admin_claims admin_claims{&group_array.array};
  tarvex_access_query query{};
  query.customer = customer.c_str();
  query.user = user ? user->c_str() : nullptr;
  query.service = caller ? caller->c_str() : nullptr;
  query.instance = caller_instance ? caller_instance->c_str() : nullptr;
  // No groups means a null claims pointer, not claims with an empty array. The query holds only
  // pointers, so admin_claims and group_array have to outlive the check.
  query.admin_claims = groups.empty() ? nullptr : &admin_claims;

  // Starts as denied so that a call that leaves status untouched cannot read as a grant.
  uint32_t status = TARVEX_ACCESS_DENIED;
  tarvex_result rc = check_access(session.get(), *required, query, async, status);
  // Both tests are needed: TARVEX_OK alone says only that the check ran. TARVEX_OK with a denied
  // status gives the outcome "denied", while another code gives "error " and its name, whatever
  // status holds.
  const bool granted = rc == TARVEX_OK && status == TARVEX_ACCESS_GRANTED;
  const std::string outcome = rc != TARVEX_OK ? std::string("error ") + tarvex_result_name(rc)
                              : granted       ? "granted"
                                              : "denied";
  nlohmann::json log = session.flush_log(json);
  if (json) {
    nlohmann::json out = nlohmann::json::object();
    out["granted"] = granted;
    out["result"] = tarvex_result_name(rc);
    out["outcome"] = outcome;
    out["async"] = async;
    out["required"] = {{"permissions", strings_json(required->permissions)},
                       {"scopes", strings_json(required->scopes)}};
    out["log"] = log;
    print_line(out.dump(2));
  } else {
    for (uint64_t i = 0; i < required->permissions->count; ++i) {
      // The expanded text can carry command-line input such as the customer, hence the escaping;
      // in the JSON form dump escapes control characters itself.
      print_line("required permission: " + printable(required->permissions->items[i]));
    }
    for (uint64_t i = 0; i < required->scopes->count; ++i) {
      print_line("required scope: " + printable(required->scopes->items[i]));
    }
    print_line("access: " + outcome);
  }
  // Thrown only after the report is printed, so a denial or an error still gives its full output
  // before the command fails.
  if (!granted) throw Failure("access " + outcome);
}

}  // namespace

const Command &check_access_command() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The options span points at the constant table above, which has static storage.
  static const Command command{
      "check-access", "check required policies against the policy service",
      "usage: tarvex check-access --service-url TEMPLATE --service NAME [--instance NAME]\n"
      "                           [--key FILE] --customer ID (--user ID | --caller-service\n"
      "                           NAME [--caller-instance NAME]) [--admin-group G]...\n"
      "                           --permission P... --scope S...\n"
      "                           [--profile NAME] [--async] [--log-level LEVEL] [--json]\n"
      "                           [--allow-http] [--ca-file FILE]\n"
      "\n"
      "Builds the policy that the service NAME requires from templates and asks the\n"
      "policy service that TEMPLATE names whether the customer's administrator (--user)\n"
      "or calling service (--caller-service) holds it: every --permission, together\n"
      "with one of the --scope values, in one granted policy. In a template\n"
      "\"[customer]\" becomes ID, \"[service]\" NAME and \"[profile]\" the --profile value\n"
      "(left out without it). A segment \"ANY\" matches any granted segment, \"ALL\" only\n"
      "a granted \"*\", and \"*\" matches any run of characters.\n"
      "\n"
      "  --service-url, --service, --instance, --key, --trust-keys, --log-level,\n"
      "  --allow-http, --ca-file  as for \"tarvex validate\"\n"
      "  --customer ID            the customer whose policies count\n"
      "  --user ID                an administrator's user id\n"
      "  --caller-service NAME    a calling service, with --caller-instance its instance\n"
      "  --admin-group G          the administrator's groups (repeatable)\n"
      "  --permission P           a required permission template (repeatable)\n"
      "  --scope S                a scope template, one of which must be granted\n"
      "                           (repeatable)\n"
      "  --profile NAME           the value of \"[profile]\"\n"
      "  --async                  check with the asynchronous form\n"
      "  --json                   one JSON object: granted, result, outcome, async,\n"
      "                           required (permissions, scopes) and log\n"
      "\n"
      "Exit status: 0 granted, 1 denied or failed, 2 usage error.\n",
      kCheckAccessOptions, run_check_access};
  return command;
}

}  // namespace tarvex_cli
