/*
 * Sets up a library context for talking to a service, validates credentials with it and turns the
 * outcome into text or JSON. Constructing a Session starts the process-wide curl and library
 * state, then configures the context from the command-line options. The context logs into the
 * session's sink, possibly from another thread, and flush_log later drains it. validate returns a
 * result code together with an identity it owns, which outcome_text summarises and identity_lines
 * and identity_json show in full. The context must be gone before the sink and the global state it
 * uses.
 */
#include "remote.h"

#include <tarvex/curl.h>
#include <tarvex/openssl.h>

#include <condition_variable>
#include <cstdio>

#include "cli.h"

namespace tarvex_cli {

// Called by the library with the sink that Session registered as userdata. The message is copied
// by its length, and the lock keeps a log call on another thread from colliding with take.
int LogSink::callback(tarvex_context *, uint32_t level, const char *message, size_t length,
                      void *userdata) {
  auto *sink = static_cast<LogSink *>(userdata);
  std::lock_guard<std::mutex> lock(sink->mutex_);
  sink->lines_.push_back({level, std::string(message, length)});
  return 0;
}

std::vector<LogSink::Line> LogSink::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Line> taken;
  // Swapping with an empty vector empties the sink without copying lines, so the lock is held only
  // briefly. A second call returns just what was logged in between.
  taken.swap(lines_);
  return taken;
}

std::string_view level_name(uint32_t level) {
  static constexpr std::string_view names[] = {"debug", "info", "warning", "error"};
  // The level comes from the library, so a value past the table, 4 or more, gives "?" instead of
  // reading out of bounds.
  return level < 4 ? names[level] : "?";
}

std::string_view status_name(uint32_t status) {
  switch (status) {
    case TARVEX_STATUS_ACCEPTED:
      return "accepted";
    case TARVEX_STATUS_INCOMPLETE:
      return "incomplete";
    case TARVEX_STATUS_BAD_SERVICEKEY:
      return "service key not valid";
    case TARVEX_STATUS_BAD_BEARER_TOKEN:
      return "bearer token not valid";
    case TARVEX_STATUS_NOT_AUTHORIZED:
      return "not authorized";
  }
  // Reached for a status value without a case above, so a new one still prints. identity_json also
  // gives the number.
  return "unknown status";
}

namespace {

// The reverse of level_name: the position in the table is the level, so "warning" gives 2. The two
// tables must keep the same order.
uint32_t parse_level(std::string_view name) {
  constexpr std::array<std::string_view, 4> names = {"debug", "info", "warning", "error"};
  for (size_t i = 0; i < names.size(); ++i) {
    if (name == names[i]) return static_cast<uint32_t>(i);
  }
  throw UsageError("unknown --log-level '" + std::string(name) +
                   "'; use debug, info, warning or error");
}

}  // namespace

Session::Adapter::Adapter(const Args &args) {
  // Value-initialised, so ca_file stays null unless --ca-file is given.
  tarvex_curl_options options{};
  std::optional<std::string> ca_file = args.value("ca-file");
  // The options hold only a pointer, so the string is kept in a variable that lives past the init
  // call.
  if (ca_file) options.ca_file = ca_file->c_str();
  options.allow_plain_http = args.flag("allow-http") ? 1 : 0;
  check(tarvex_curl_global_init(&options), "tarvex_curl_global_init failed");
  tarvex_result rc = tarvex_global_init();
  if (rc != TARVEX_OK) {
    // A constructor that throws gets no destructor call, so the curl state set up above has to be
    // undone here before check throws.
    tarvex_curl_global_deinit();
    check(rc, "tarvex_global_init failed");
  }
}

Session::Adapter::~Adapter() {
  // Shuts down in the reverse order of the constructor.
  tarvex_global_deinit();
  tarvex_curl_global_deinit();
}

namespace {
uint32_t log_level_of(const Args &args) {
  std::optional<std::string> level = args.value("log-level");
  // Without --log-level only errors are requested from the library, and flush_log then discards
  // them, because logging_ is false.
  return level ? parse_level(*level) : TARVEX_LOG_ERROR;
}
}  // namespace

Session::Session(const Args &args)
    : level_(log_level_of(args)), logging_(args.flag("log-level")), adapter_(args) {
  // Required options are fetched before the context is created, so a missing one is reported
  // first.
  const std::string service_url = args.required("service-url");
  const std::string service = args.required("service");
  check(tarvex_init(tarvex::out(context_)), "tarvex_init failed");
  tarvex_context *ctx = context_.get();
  check(tarvex_config(ctx, TARVEX_CONFIG_SERVICE_URL, service_url.c_str()),
        "--service-url is not a URL template holding [service]");
  check(tarvex_config(ctx, TARVEX_CONFIG_SERVICE_NAME, service.c_str()), "--service refused");
  if (auto instance = args.value("instance")) {
    check(tarvex_config(ctx, TARVEX_CONFIG_INSTANCE_NAME, instance->c_str()), "--instance refused");
  }
  // Registered before the keys and adapters are configured, so that messages from those steps are
  // caught too. The context keeps the address of sink_, which therefore has to outlive it.
  check(tarvex_config(ctx, TARVEX_CONFIG_LOG_CALLBACK, LogSink::callback, level_, &sink_),
        "log callback");
  if (auto path = args.value("key")) {
    // The key text lives only in this block and is wiped as soon as it has been handed to the
    // context.
    Secret key;
    load_private_key(*path, key);
    check(tarvex_config(ctx, TARVEX_CONFIG_RSAKEY, key.c_str()), "--key refused");
  }
  if (auto path = args.value("trust-keys")) {
    // Line ends at the end of the file are stripped, since editors add them: "A;B\r\n" is passed
    // on as "A;B". Those between keys are left alone.
    std::string keys;
    read_input(*path, kKeyFileLimit, false, keys);
    while (!keys.empty() && (keys.back() == '\n' || keys.back() == '\r')) keys.pop_back();
    check(tarvex_config(ctx, TARVEX_CONFIG_TRUST_PUBLICKEYS, keys.c_str()),
          "--trust-keys needs RSA key texts joined by ';'");
  }
  check(tarvex_openssl_install(ctx), "tarvex_openssl_install failed");
  check(tarvex_curl_install(ctx), "tarvex_curl_install failed");
}

// The context goes before the adapter and the process-wide state it uses.
Session::~Session() { context_.reset(); }

// With json set, returns the lines as an array and prints nothing. Otherwise it prints them to
// standard error and returns an empty array.
nlohmann::json Session::flush_log(bool json) {
  nlohmann::json log = nlohmann::json::array();
  // Taken even when logging is off, so that unwanted lines don't pile up in the sink.
  std::vector<LogSink::Line> lines = sink_.take();
  if (!logging_) return log;
  for (const LogSink::Line &line : lines) {
    if (json) {
      log.push_back({{"level", level_name(line.level)}, {"text", line.text}});
    } else {
      // Log text goes through printable here because it may reach a terminal. The JSON branch
      // keeps the text as it came.
      std::fprintf(stderr, "log %s: %s\n", std::string(level_name(line.level)).c_str(),
                   printable(line.text).c_str());
    }
  }
  return log;
}

namespace {

// The completion runs on the adapter's event-loop thread.
struct Waiter {
  std::mutex mutex;  // guards finished
  std::condition_variable done;
  // Records the completion itself, since a notification sent before the wait begins would be lost.
  bool finished = false;
  static void on_done(tarvex_async_result *, void *userdata) {
    auto *self = static_cast<Waiter *>(userdata);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->finished = true;
    // Notified while the lock is held. The Waiter lives on the stack of validate, which can't
    // return from its wait and destroy it until this lock is released.
    self->done.notify_all();
  }
};

}  // namespace

// Runs one validation, either directly or through the asynchronous interface, where it blocks
// until the completion arrives. Errors are returned in rc, not thrown, so the caller can still
// report them along with the log.
Validation validate(tarvex_context *context, const std::string &authorization,
                    const std::string &proof, const tarvex_request &incoming,
                    const tarvex_validation_requirement &requirement, bool async) {
  Validation out;
  const char *proof_text = proof.empty() ? nullptr : proof.c_str();
  if (!async) {
    out.rc =
        tarvex_validate_identity_with_proof(context, authorization.c_str(), proof_text, &incoming,
                                            &requirement, tarvex::out(out.identity));
    return out;
  }
  tarvex_async_result *result = nullptr;
  out.rc = tarvex_async_result_init(context, &result);
  // Nothing was created, so there is nothing to deinit.
  if (out.rc != TARVEX_OK) return out;
  Waiter waiter;
  out.rc = tarvex_async_validate_identity_begin(result, authorization.c_str(), &incoming,
                                                &requirement, Waiter::on_done, &waiter);
  // Waits only if the operation was started. After a failed begin there may be no completion to
  // set finished, and the wait could last forever.
  if (out.rc == TARVEX_OK) {
    std::unique_lock<std::mutex> lock(waiter.mutex);
    // The condition is tested before sleeping and after each wakeup, which covers both an early
    // completion and a spurious wakeup.
    waiter.done.wait(lock, [&] { return waiter.finished; });
    lock.unlock();
    // Replaces the code from begin, which only said that the operation had started, with the
    // result of the validation.
    out.rc = tarvex_async_validate_identity_end(result, tarvex::out(out.identity));
  }
  // Reached both after a failed begin and after end, so the result object is released exactly
  // once.
  tarvex_async_result_deinit(result);
  return out;
}

// A code of TARVEX_OK means only that validation ran. The identity may still be null, when no
// credential was found, or carry a status that refuses access.
std::string outcome_text(const Validation &validation) {
  if (validation.rc != TARVEX_OK) {
    return std::string("error ") + tarvex_result_name(validation.rc);
  }
  if (validation.identity == nullptr) return "no credential";
  return std::string(status_name(validation.identity->status));
}

namespace {

void add(std::vector<std::string> &lines, std::string_view name, const char *value) {
  // A null value produces no line, so absent fields don't show up as empty ones.
  if (value != nullptr) lines.push_back(std::string(name) + ": " + printable(value));
}

// Joins the items on one line, so "a" and "b" under "groups" give "groups: a, b". An array that is
// present but empty still gets a line, unlike a null one.
void add(std::vector<std::string> &lines, std::string_view name, const tarvex_array *array) {
  if (array == nullptr) return;
  std::string text;
  for (uint64_t i = 0; i < array->count; ++i) {
    if (i != 0) text += ", ";
    text += printable(array->items[i]);
  }
  lines.push_back(std::string(name) + ": " + text);
}

void put(nlohmann::json &object, const char *name, const char *value) {
  if (value != nullptr) object[name] = value;
}

// Keeps the same distinction as the text form: null leaves the key out, while an empty array is
// written as [].
void put(nlohmann::json &object, const char *name, const tarvex_array *array) {
  if (array == nullptr) return;
  nlohmann::json items = nlohmann::json::array();
  for (uint64_t i = 0; i < array->count; ++i) items.push_back(array->items[i]);
  object[name] = items;
}

// Indexed by the admin_access value. identity_lines prints nothing for 0, but the first entry has
// to stay so that 1 and 2 find their names.
constexpr std::string_view kAdminAccess[] = {"own customer", "full administrator",
                                             "custom administrator"};

}  // namespace

std::vector<std::string> identity_lines(const tarvex_identity &identity) {
  std::vector<std::string> lines;
  lines.push_back("status: " + std::string(status_name(identity.status)));
  add(lines, "customer", identity.customer);
  add(lines, "service", identity.service);
  add(lines, "instance", identity.instance);
  add(lines, "service profile", identity.service_profile);
  add(lines, "user id", identity.user_id);
  add(lines, "principal", identity.principal);
  add(lines, "name", identity.name);
  add(lines, "sub", identity.sub);
  add(lines, "amr", identity.amr);
  add(lines, "groups", identity.groups);
  if (identity.admin_access != 0) {
    // The range test protects the table lookup: 2 gives "custom administrator" and 3 gives
    // "unknown".
    lines.push_back("admin access: " + std::string(identity.admin_access < 3
                                                       ? kAdminAccess[identity.admin_access]
                                                       : "unknown"));
  }
  // The claims are separate structures that may be missing, so each pointer is tested before its
  // fields are read.
  if (identity.admin_claims != nullptr) add(lines, "admin groups", identity.admin_claims->groups);
  if (identity.user_claims != nullptr) {
    add(lines, "user oid", identity.user_claims->oid);
    add(lines, "user upn", identity.user_claims->upn);
    add(lines, "user email", identity.user_claims->email);
  }
  if (identity.multi_tenant != 0) lines.push_back("multi-tenant: yes");
  return lines;
}

// Builds the machine-readable form. Status, statusCode, adminAccess and multiTenant are present in
// each object, while the other keys depend on the identity having a value, so readers must expect
// them to be missing.
nlohmann::json identity_json(const tarvex_identity &identity) {
  nlohmann::json object = nlohmann::json::object();
  object["status"] = status_name(identity.status);
  object["statusCode"] = identity.status;
  put(object, "customer", identity.customer);
  put(object, "service", identity.service);
  put(object, "instance", identity.instance);
  put(object, "serviceProfile", identity.service_profile);
  put(object, "userId", identity.user_id);
  put(object, "principal", identity.principal);
  put(object, "name", identity.name);
  put(object, "sub", identity.sub);
  put(object, "amr", identity.amr);
  put(object, "groups", identity.groups);
  object["adminAccess"] = identity.admin_access;
  if (identity.admin_claims != nullptr) put(object, "adminGroups", identity.admin_claims->groups);
  object["multiTenant"] = identity.multi_tenant != 0;
  return object;
}

}  // namespace tarvex_cli
