// demo: the stub remote services in this process on a free loopback port, and
// the whole system walked through over the libcurl and OpenSSL adapters, one
// checked row per step.
#include <tarvex/curl.h>
#include <tarvex/openssl.h>
#include <tarvex/stub.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "cli.h"
#include "remote.h"

namespace tarvex_cli {
namespace {

// The scenario, the policies and the validation requirements are all built from these constants,
// so a changed value stays consistent across them. kIncomingUrl is both the URL that service keys
// are signed for and the URL of the request being validated. The two have to agree, because the
// accepted key layout covers the URL. Some texts shown in the rows spell out "acme" literally and
// would need changing by hand.
constexpr char kCustomer[] = "acme";
constexpr char kProfile[] = "retail";
constexpr char kIncomingUrl[] = "https://demo.example.test/v1/orders/42";
// The circuit's pause; the library refuses shorter ones.
constexpr uint32_t kOpenSeconds = 10;

// One checked step of the walk-through. Only `ok` decides whether the step passed; `expected` and
// `got` are display text that report() never compares, so the code adding a row must compute `ok`
// itself. The members are filled by position in brace initializers, so their order matters.
struct Row {
  std::string step;
  std::string asked;
  std::string expected;
  std::string got;
  std::string why;
  bool ok = false;
};

// A context of the demo: its own name, key and callbacks, logging into the sink.
class Context {
 public:
  // The sink is handed over by address as the callback's user data, so it must outlive the
  // context.
  Context(const std::string &service, const std::string &private_key, LogSink &sink,
          const std::string &url_template) {
    check(tarvex_init(&ctx_), "tarvex_init failed");
    check(tarvex_config(ctx_, TARVEX_CONFIG_SERVICE_NAME, service.c_str()), "service name");
    // Gives "orders-1" for the service "orders", the same instance name that access_rows() puts
    // into its query.
    check(tarvex_config(ctx_, TARVEX_CONFIG_INSTANCE_NAME, (service + "-1").c_str()),
          "instance name");
    check(tarvex_config(ctx_, TARVEX_CONFIG_RSAKEY, private_key.c_str()), "signing key");
    check(tarvex_config(ctx_, TARVEX_CONFIG_SERVICE_URL, url_template.c_str()), "service URL");
    check(
        tarvex_config(ctx_, TARVEX_CONFIG_LOG_CALLBACK, LogSink::callback, TARVEX_LOG_INFO, &sink),
        "log callback");
    check(tarvex_openssl_install(ctx_), "tarvex_openssl_install failed");
    check(tarvex_curl_install(ctx_), "tarvex_curl_install failed");
  }
  ~Context() { tarvex_deinit(ctx_); }
  // The destructor releases the raw handle, so a copy would release it a second time.
  Context(const Context &) = delete;
  Context &operator=(const Context &) = delete;
  tarvex_context *get() const { return ctx_; }

  // Changes an option on a live context. stale_row() uses it to shorten the key lifetime around a
  // single validation.
  void set(uint32_t option, int32_t value, std::string_view what) {
    check(tarvex_config(ctx_, option, value), what);
  }

  // The Authorization value of a fresh service key for a request to `url`.
  std::string servicekey_value(const std::string &url, uint32_t algorithm = 0) const {
    // The request takes a writable char pointer, so the const URL is copied into a local string
    // that lives until the key has been created.
    std::string address = url;
    tarvex_request request{};
    request.method = TARVEX_METHOD_GET;
    request.url = address.data();
    tarvex::Ptr<char> key;
    tarvex::Ptr<char> value;
    check(tarvex_create_servicekey(ctx_, algorithm, &request, tarvex::out(key)),
          "tarvex_create_servicekey failed");
    check(tarvex_create_autheader(nullptr, key.get(), 1, tarvex::out(value)),
          "tarvex_create_autheader failed");
    // The conversion to std::string copies the characters before `value` goes out of scope.
    return value.get();
  }

 private:
  tarvex_context *ctx_ = nullptr;
};

class Demo {
 public:
  // make_scenario() is static because it runs while the members are still being constructed and
  // must not read any of them.
  Demo() : stub_(make_scenario()) {}

  // The start-up order matters: the stub has to run before its URL template is used, and the curl
  // adapter has to be initialized before the first Context installs it. The result of report() is
  // kept in a variable so that self_ can be released before Shutdown stops the adapter.
  int run() {
    stub_.start();
    tarvex_curl_options options{};
    options.allow_plain_http = 1;  // the stub listens on loopback only
    check(tarvex_curl_global_init(&options), "tarvex_curl_global_init failed");
    struct Shutdown {
      ~Shutdown() { tarvex_curl_global_deinit(); }
    } shutdown;
    std::printf("tarvex demo (%s): stub remote services at %s\n\n", TARVEX_VERSION,
                stub_.url_template().c_str());

    // The validating service that every row goes through. It is created here and not in the
    // constructor because it needs the running stub's URL and the initialized adapter.
    self_ = std::make_unique<Context>("demo-service", private_key("demo-service"), sink_,
                                      stub_.url_template());
    // All groups share self_, with its caches and settings, so their order counts. The rows that
    // inject faults come last, and breaker_rows() sets its low failure threshold only after
    // stale_row() has had its answer of 500 from Trust.
    servicekey_rows();
    bearer_rows();
    access_rows();
    stale_row();
    breaker_rows();
    const int code = report();
    self_.reset();  // before the adapter stops
    return code;
  }

 private:
  // Builds the world the rows rely on: the services, two customers, one token for each bearer
  // outcome, an administrator and a single policy. Rows find tokens by the names given here, so
  // renaming one means changing bearer_rows() too.
  static tarvex::stub::Scenario make_scenario() {
    tarvex::stub::Scenario scenario;
    scenario.require_service_keys = true;
    // Only the current layout (URL, time stamp and nonce) is accepted.
    scenario.capabilities.min_algorithm = "QX-RSA-SHA256-2";
    // demo-service validates and the other three call it. Each caller belongs to its own group of
    // rows: inventory first appears in stale_row() and billing in breaker_rows(), so no earlier
    // row has made the validator fetch their keys.
    for (const char *name : {"demo-service", "orders", "inventory", "billing"}) {
      tarvex::stub::Service service;
      service.name = name;
      service.profile = kProfile;
      scenario.services.push_back(service);
    }
    scenario.customers.push_back({kCustomer, kProfile});
    scenario.customers.push_back({"globex", kProfile});

    auto member = [](const char *name, const char *customer) {
      tarvex::stub::NamedToken named;
      named.name = name;
      named.token.user_id = std::string("u-") + name;
      named.token.principal = std::string(name) + "@" + customer + ".example";
      named.token.name = "Ann Example";
      named.token.sub = std::string("sub-") + name;
      named.token.amr = {"pwd", "mfa"};
      tarvex::stub::UserContext user;
      user.oid = "oid-" + std::string(name);
      user.customers = {std::string("cust:/vmq/") + customer};
      named.token.user = user;
      named.token.groups = {"g-readers"};
      return named;
    };
    scenario.tokens.push_back(member("member", kCustomer));
    // Built just like "member" except for its name and the values derived from it. The blacklist
    // entry refers to that name, so revocation is what sets this token apart.
    scenario.tokens.push_back(member("revoked", kCustomer));
    scenario.blacklist.push_back("revoked");
    // Starts as an ordinary member of acme and changes only the lifetime, so the row that uses it
    // tests expiry and not membership.
    tarvex::stub::NamedToken expired = member("expired", kCustomer);
    expired.token.expires_in = -3600;  // an hour ago, past any clock skew
    scenario.tokens.push_back(expired);
    scenario.tokens.push_back(member("outsider", "globex"));

    // An administrator whose token lists only some customers: the rest are
    // asked of the delegated administration service.
    tarvex::stub::NamedToken admin;
    admin.name = "admin";
    admin.token.user_id = "u-admin";
    admin.token.principal = "admin@partner.example";
    admin.token.customers = {{"globex", kProfile, "full"}};
    admin.token.customers_truncated = true;
    admin.token.admin_groups = {"g-admins"};
    scenario.tokens.push_back(admin);
    // The id "u-admin" has to match in three places: the token's user_id, this entry and the
    // policy identity below. With a mismatch the "administrator admitted" row would lose its
    // ground.
    scenario.administrators.push_back({"u-admin", {{kCustomer, true}}});

    // One policy serves two groups of rows. The identity "u-admin" backs the administrator in
    // bearer_rows(), and "orders" is the service whose access is checked in access_rows(). The
    // fallback explanation in access_rows() repeats this permission and scope as text, so change
    // them together.
    tarvex::stub::Policy orders_policy;
    orders_policy.customer = kCustomer;
    orders_policy.identities = {{"admin", "u-admin"}, {"service", "orders"}};
    orders_policy.permissions = {"QX:orders:read"};
    orders_policy.scopes = {"QX:acme:orders:*"};
    scenario.policies.push_back(orders_policy);
    return scenario;
  }

  // Reads scenario_, which was taken back from the stub, so that a context signs with a key
  // belonging to the scenario the stub serves.
  std::string private_key(std::string_view service) const {
    return tarvex::stub::service_keys(scenario_, service).at(0).private_key;
  }

  // Log lines at warning and above since the last call, joined.
  std::string reasons() {
    // take() empties the sink, so lines below warning are dropped here for good. A caller that
    // needs them, such as breaker_rows() looking for state changes, has to read the sink itself.
    // Two warnings "a" and "b" come back as "a / b".
    std::string text;
    for (const LogSink::Line &line : sink_.take()) {
      if (line.level < TARVEX_LOG_WARNING) continue;
      if (!text.empty()) text += " / ";
      text += line.text;
    }
    return text;
  }

  // Validates an Authorization value against a GET request for kIncomingUrl, the same method and
  // URL that servicekey_value() signs for in this demo.
  Validation validate_value(Context &validator, const std::string &value, bool async = false) {
    tarvex_request incoming{};
    std::string url = kIncomingUrl;
    incoming.method = TARVEX_METHOD_GET;
    incoming.url = url.data();
    tarvex_validation_requirement requirement{};
    requirement.customer = kCustomer;
    requirement.allow_custom_admin = -1;
    return validate(validator.get(), value, {}, incoming, requirement, async);
  }

  // Adds the caller's details only when the call succeeded and the identity's status is 0;
  // otherwise the outcome text stands alone. A missing service, instance or customer is shown as
  // "-", while a missing profile is left out entirely.
  static std::string describe_identity(const Validation &v) {
    std::string text = outcome_text(v);
    if (v.rc == TARVEX_OK && v.identity != nullptr && v.identity->status == 0) {
      const tarvex_identity &id = *v.identity;
      text += ": service ";
      text += id.service != nullptr ? id.service : "-";
      text += ", instance ";
      text += id.instance != nullptr ? id.instance : "-";
      text += ", customer ";
      text += id.customer != nullptr ? id.customer : "-";
      if (id.service_profile != nullptr) {
        text += ", profile ";
        text += id.service_profile;
      }
    }
    return text;
  }

  void add(Row row) { rows_.push_back(std::move(row)); }

  // One validation of a service key signed by `signer`, checked against `accept`.
  void servicekey_row(std::string step, std::string asked, Context &signer, bool accept,
                      bool async = false, uint32_t algorithm = 0, const std::string &value = {}) {
    // A given value is sent as it is, which is how the replay row presents a key for the second
    // time. Without one, a fresh key is signed for this row.
    std::string header = value.empty() ? signer.servicekey_value(kIncomingUrl, algorithm) : value;
    // Signing may have logged too, so the sink is emptied here and reasons() below covers the
    // validation alone.
    sink_.take();
    Validation v = validate_value(*self_, header, async);
    Row row{std::move(step),      std::move(asked), accept ? "accepted" : "rejected",
            describe_identity(v), reasons(),        v.accepted() == accept};
    // Used only when nothing was logged at warning or above. A rejection without such a line keeps
    // an empty reason, and report() then prints no "why" line for it.
    if (row.why.empty() && v.accepted()) {
      row.why = "signature verified with the caller's published key, fresh nonce, same profile";
    }
    add(std::move(row));
  }

  void servicekey_rows() {
    Context orders("orders", private_key("orders"), sink_, stub_.url_template());
    // Signed once and used in two rows. The first row has to be the accepted one, since it uses up
    // the nonce that makes the second a replay. The later rows sign keys of their own.
    const std::string value = orders.servicekey_value(kIncomingUrl);
    servicekey_row("service key accepted", "orders calls demo-service, key QX-RSA-SHA256-2", orders,
                   true, false, 0, value);
    servicekey_row("its replay rejected", "the same Authorization value again", orders, false,
                   false, 0, value);
    servicekey_row("service key accepted asynchronously",
                   "a new key from orders, validated on the adapter's event loop", orders, true,
                   true);
    // The signature itself is genuine. The key is to be refused for its algorithm, because the
    // scenario sets min_algorithm to QX-RSA-SHA256-2.
    servicekey_row("legacy key rejected", "a QX-RSA-SHA256 key; Trust allows QX-RSA-SHA256-2 only",
                   orders, false, false, TARVEX_ALGORITHM_QX_RSA_SHA256);
  }

  // Unlike validate_value(), this also asks for the customer checks, which is what lets the rows
  // tell a member of acme, an outsider and an administrator apart.
  Validation validate_bearer(const std::string &token, bool async = false) {
    tarvex_request incoming{};
    std::string url = kIncomingUrl;
    incoming.method = TARVEX_METHOD_GET;
    incoming.url = url.data();
    tarvex_validation_requirement requirement{};
    requirement.customer = kCustomer;
    requirement.allow_custom_admin = -1;
    requirement.customer_checks = 3;  // members of the customer and its administrators
    requirement.include_user = 1;
    return validate(self_->get(), "Bearer " + token, {}, incoming, requirement, async);
  }

  static std::string describe_bearer(const Validation &v) {
    std::string text = outcome_text(v);
    // The identity is dereferenced only past this point, so a rejected token shows nothing but its
    // outcome.
    if (!v.accepted()) return text;
    const tarvex_identity &id = *v.identity;
    auto field = [&](const char *name, const char *value) {
      if (value != nullptr) text += std::string(", ") + name + " " + value;
    };
    field("user", id.user_id);
    field("principal", id.principal);
    field("customer", id.customer);
    // The value 1 is shown as a full administrator and any other nonzero value as a custom one; 0
    // adds nothing.
    if (id.admin_access != 0) text += id.admin_access == 1 ? ", full administrator" : ", custom";
    return text;
  }

  void bearer_row(std::string step, std::string asked, const std::string &token, bool accept,
                  bool async = false,
                  const std::function<bool(const tarvex_identity &)> &more = {}) {
    // Lines left by earlier steps would otherwise show up as this row's reason.
    sink_.take();
    Validation v = validate_bearer(token, async);
    std::string why = reasons();
    // `more` looks at the identity of an accepted token. A token accepted as expected but carrying
    // the wrong user still fails the row, while an expected rejection passes without calling
    // `more`.
    bool ok = v.accepted() == accept && (!v.accepted() || !more || more(*v.identity));
    if (why.empty() && v.accepted())
      why = "signature verified with a Trust key, not expired, not revoked";
    // Covers a rejection that logged no warning: the status says the token was understood but its
    // user has no right to the customer.
    if (why.empty() && !v.accepted() && v.identity != nullptr &&
        v.identity->status == TARVEX_STATUS_NOT_AUTHORIZED) {
      why = "the token's user is no member or administrator of acme";
    }
    add({std::move(step), std::move(asked), accept ? "accepted" : "rejected", describe_bearer(v),
         why, ok});
  }

  void bearer_rows() {
    using tarvex::stub::Route;
    const std::string member = stub_.named_token("member");
    bearer_row("bearer token accepted", "a member of acme, token from the Trust service", member,
               true, false, [](const tarvex_identity &id) {
                 return id.customer != nullptr && std::string_view(id.customer) == kCustomer &&
                        id.user_id != nullptr && std::string_view(id.user_id) == "u-member";
               });
    bearer_row("bearer token accepted asynchronously", "the same token on the event loop", member,
               true, true);
    bearer_row("expired token rejected", "a token that expired an hour ago",
               stub_.named_token("expired"), false);
    bearer_row("blacklisted token rejected", "a token the Trust service has revoked",
               stub_.named_token("revoked"), false);
    // Another token's claims under the member's header and signature.
    const std::string outsider = stub_.named_token("outsider");
    // Everything before the first dot is the header and everything after the last is the
    // signature. With "h.c.s" and "H.C.S" the dots are at 1 and 3, so the pieces are "h", ".C" and
    // ".s", which join to "h.C.s". The middle piece brings the first dot and the last piece the
    // second.
    const size_t m1 = member.find('.'), m2 = member.rfind('.');
    const size_t o1 = outsider.find('.'), o2 = outsider.rfind('.');
    const std::string tampered =
        member.substr(0, m1) + outsider.substr(o1, o2 - o1) + member.substr(m2);
    bearer_row("tampered token rejected", "the member's signature over changed claims", tampered,
               false);
    // The same claims as in the tampered token, now under their own signature, so this row turns
    // on the customer and not on the signature.
    bearer_row("token for another customer rejected", "a member of globex asks for acme", outsider,
               false);
    // The count is taken before the row so that the check can demand an increase. Admission alone
    // would not show that the delegated administration service was asked.
    const uint64_t da = stub_.requests(Route::delegated_administration);
    bearer_row("administrator admitted", "an administrator whose truncated list lacks acme",
               stub_.named_token("admin"), true, false, [&](const tarvex_identity &id) {
                 return id.admin_access == 1 &&
                        stub_.requests(Route::delegated_administration) > da;
               });
    // Replaces the general signature text with the real ground for admission. A failed row keeps
    // the reason it logged, which is more useful for finding the cause.
    if (rows_.back().ok)
      rows_.back().why =
          "the delegated administration service names acme; the administrator holds a policy for "
          "it";
  }

  // Policies the policy service grants to orders for acme, against policies
  // built from templates.
  void access_rows() {
    struct Case {
      const char *step;
      const char *permission;
      const char *scope;
      bool granted;
      bool async;
    };
    // The denied cases change one thing each against the first: the permission in one, the
    // customer in the scope in the other. Each denial therefore tests a single part of the match.
    const Case cases[] = {
        {"access granted by a wildcard scope", "QX:orders:read", "QX:[customer]:orders:42", true,
         false},
        {"access granted asynchronously", "QX:orders:read", "QX:ANY:orders:7", true, true},
        {"access denied: permission not held", "QX:orders:write", "QX:[customer]:orders:42", false,
         false},
        {"access denied: scope of another customer", "QX:orders:read", "QX:globex:orders:42", false,
         false},
    };
    for (const Case &c : cases) {
      // The policy arrays hold writable char pointers, so the literals are copied into strings
      // that live for the whole loop iteration. The arrays only point at them.
      std::string permission = c.permission;
      std::string scope = c.scope;
      char *permissions[] = {permission.data()};
      char *scopes[] = {scope.data()};
      tarvex_array permission_array{permissions, 1};
      tarvex_array scope_array{scopes, 1};
      tarvex_policy templ{&permission_array, &scope_array};
      tarvex::Ptr<tarvex_policy> required;
      // Turns the template into the policy for acme, orders and retail. The row prints the
      // resulting permission and scope, not the template's.
      check(tarvex_required_policy(&templ, kCustomer, "orders", kProfile, tarvex::out(required)),
            "tarvex_required_policy failed");
      tarvex_access_query query{};
      query.customer = kCustomer;
      query.service = "orders";
      query.instance = "orders-1";
      sink_.take();
      // Starts as denied, so a call that fails without setting it can never look like a grant.
      uint32_t status = TARVEX_ACCESS_DENIED;
      tarvex_result rc = check_access(required.get(), query, c.async, status);
      // An error is shown under its own name and never as "denied". The check below also demands
      // TARVEX_OK, so a failing call cannot pass a row that expects a denial.
      std::string got = rc != TARVEX_OK ? std::string("error ") + tarvex_result_name(rc)
                        : status == TARVEX_ACCESS_GRANTED ? "granted"
                                                          : "denied";
      std::string why = reasons();
      if (why.empty()) why = "orders holds QX:orders:read on QX:acme:orders:*";
      add({c.step,
           std::string("orders needs ") + required->permissions->items[0] + " on " +
               required->scopes->items[0],
           c.granted ? "granted" : "denied", got, why,
           rc == TARVEX_OK && (status == TARVEX_ACCESS_GRANTED) == c.granted});
    }
  }

  // The asynchronous branch makes the call look synchronous: it begins the check, sleeps until the
  // callback sets `finished`, then fetches the status with the end call. The mutex, condition
  // variable and flag live on this stack frame, so it must not return while a callback is still to
  // come.
  tarvex_result check_access(const tarvex_policy *required, const tarvex_access_query &query,
                             bool async, uint32_t &status) {
    if (!async) return tarvex_check_access(self_->get(), required, 1, &query, &status);
    tarvex_async_result *result = nullptr;
    tarvex_result rc = tarvex_async_result_init(self_->get(), &result);
    if (rc != TARVEX_OK) return rc;
    std::mutex mutex;  // guards finished
    std::condition_variable done;
    bool finished = false;
    // The callback captures nothing and reaches the local state through its userdata pointer, so
    // the three addresses are bundled here.
    struct Wait {
      std::mutex *mutex;
      std::condition_variable *done;
      bool *finished;
    } wait{&mutex, &done, &finished};
    rc = tarvex_async_check_access_begin(
        result, required, 1, &query,
        [](tarvex_async_result *, void *userdata) {
          auto *w = static_cast<Wait *>(userdata);
          // The notification is sent while the lock is held. Were it sent after unlocking, the
          // waiter could see `finished`, return and destroy the condition variable before
          // notify_all() had run.
          std::lock_guard<std::mutex> lock(*w->mutex);
          *w->finished = true;
          w->done->notify_all();
        },
        &wait);
    // If the begin call fails, waiting could block forever, so that path goes straight to
    // releasing the result.
    if (rc == TARVEX_OK) {
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate handles a callback that ran before the wait began as well as spurious
      // wake-ups.
      done.wait(lock, [&] { return finished; });
      lock.unlock();
      rc = tarvex_async_check_access_end(result, &status);
    }
    tarvex_async_result_deinit(result);
    return rc;
  }

  // Trust keys cached for one second expire; Trust then fails and the
  // expired set is used instead.
  void stale_row() {
    // A caller that no earlier row used, so the first validation has to fetch its keys while the
    // short lifetime is in force.
    Context inventory("inventory", private_key("inventory"), sink_, stub_.url_template());
    self_->set(TARVEX_CONFIG_PUBLICKEY_LIFETIME, 1, "public key lifetime");
    sink_.take();
    Validation first = validate_value(*self_, inventory.servicekey_value(kIncomingUrl));
    // Reset before the second validation, so the one-second lifetime applies only to the keys the
    // first one cached.
    self_->set(TARVEX_CONFIG_PUBLICKEY_LIFETIME, 0, "public key lifetime");
    std::printf("(waiting 2 s for inventory's cached Trust keys to expire)\n");
    // Two seconds leave a margin over the one-second lifetime.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    tarvex::stub::Fault fault;
    fault.status = 500;
    stub_.set_fault(tarvex::stub::Route::trust_publickeys, fault);
    // Comparing this count afterwards shows whether Trust was really asked and failed. Without it,
    // an acceptance from keys that had not yet expired would look the same.
    const uint64_t faults = stub_.stats(tarvex::stub::Route::trust_publickeys).faults;
    sink_.take();
    Validation second = validate_value(*self_, inventory.servicekey_value(kIncomingUrl));
    const bool trust_failed = stub_.stats(tarvex::stub::Route::trust_publickeys).faults > faults;
    stub_.clear_fault(tarvex::stub::Route::trust_publickeys);
    std::string why = trust_failed ? "Trust answered 500; the keys that expired 2 s ago were used"
                                   : "Trust was not asked";
    std::string logged = reasons();
    if (!logged.empty()) why += " (" + logged + ")";
    // The first validation has to succeed as well, since it is what fills the cache the second
    // falls back on.
    add({"stale Trust keys served", "inventory's key after its cached Trust keys expired",
         "accepted", describe_identity(second), why,
         first.accepted() && second.accepted() && trust_failed});
  }

  // Takes the circuit from closed to open and back to closed. The steps build on each other: two
  // failures open it, the next request has to fall within the pause, and the last loop waits the
  // pause out.
  void breaker_rows() {
    using tarvex::stub::Route;
    Context billing("billing", private_key("billing"), sink_, stub_.url_template());
    tarvex_circuitbreaker_requirement breaker{};
    // The two failing validations below are just enough to open the circuit, and a single
    // successful trial is enough to close it.
    breaker.failure_threshold = 2;
    breaker.success_threshold = 1;
    breaker.open_seconds = kOpenSeconds;
    check(tarvex_config(self_->get(), TARVEX_CONFIG_CIRCUITBREAKER_REQUIREMENT, &breaker),
          "circuit breaker requirement");
    tarvex::stub::Fault fault;
    fault.status = 503;
    stub_.set_fault(Route::trust_publickeys, fault);

    sink_.take();
    // The validator has not yet fetched billing's keys, so unlike in stale_row() there is no
    // expired set to fall back on and both attempts are expected to fail.
    Validation first = validate_value(*self_, billing.servicekey_value(kIncomingUrl));
    Validation second = validate_value(*self_, billing.servicekey_value(kIncomingUrl));
    bool opened = false;
    std::string why;
    // Reads the sink directly because reasons() keeps only warnings and above and would join the
    // lines, while this needs the one line about the state change.
    for (const LogSink::Line &line : sink_.take()) {
      if (line.text.find("Circuit breaker state changed to OPEN") != std::string::npos) {
        opened = true;
        why = line.text;
      }
    }
    add({"circuit opens", "billing's keys twice while Trust answers 503", "rejected, OPEN",
         outcome_text(first) + ", " + outcome_text(second) + (opened ? ", OPEN" : ""), why,
         !first.accepted() && !second.accepted() && opened});

    // Trust is healthy again before the next attempt, so a rejection there has to come from the
    // open circuit and not from the fault.
    stub_.clear_fault(Route::trust_publickeys);
    const uint64_t before = stub_.requests(Route::trust_publickeys);
    Validation refused = validate_value(*self_, billing.servicekey_value(kIncomingUrl));
    // An unchanged request count shows that the refusal was made locally.
    const bool not_sent = stub_.requests(Route::trust_publickeys) == before;
    why = reasons();
    add({"open circuit refuses", "billing's key again, Trust healthy again", "rejected, not sent",
         outcome_text(refused) + (not_sent ? ", no request reached Trust" : ", Trust was asked"),
         why, !refused.accepted() && not_sent});

    std::printf("(waiting about %u s for the circuit's pause to end)\n", kOpenSeconds);
    Validation trial;
    // Twice the pause, 20 seconds here, bounds the loop if the circuit never closes. The steady
    // clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kOpenSeconds * 2);
    bool closed = false;
    while (!trial.accepted() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // Emptied before each attempt, so after the loop the sink holds only the lines of the last
      // one, where the change to CLOSED is expected.
      sink_.take();
      trial = validate_value(*self_, billing.servicekey_value(kIncomingUrl));
    }
    for (const LogSink::Line &line : sink_.take()) {
      if (line.text.find("Circuit breaker state changed to CLOSED") != std::string::npos) {
        closed = true;
        why = line.text;
      }
    }
    add({"circuit closes", "billing's key after the pause: a trial request", "accepted, CLOSED",
         describe_identity(trial) + (closed ? ", CLOSED" : ""), why, trial.accepted() && closed});
    breaker.failure_threshold = 0;
    check(tarvex_config(self_->get(), TARVEX_CONFIG_CIRCUITBREAKER_REQUIREMENT, &breaker),
          "circuit breaker requirement");
  }

  // Prints the rows in the order they were added and turns them into the exit code: one failed row
  // is enough for kExitFailure. Texts that can carry library output or log lines go through
  // printable(), while the step and the expectation are literals from this file.
  int report() {
    size_t failed = 0;
    std::printf("\n %-2s  %-36s %-19s %s\n", "#", "step", "expected", "outcome");
    for (size_t i = 0; i < rows_.size(); ++i) {
      const Row &row = rows_[i];
      if (!row.ok) ++failed;
      std::printf("%s%-2zu  %-36s %-19s %s\n", row.ok ? " " : "!", i + 1, row.step.c_str(),
                  row.expected.c_str(), printable(row.got).c_str());
      std::printf("     asked: %s\n", printable(row.asked).c_str());
      if (!row.why.empty()) std::printf("     why:   %s\n", printable(row.why).c_str());
    }
    if (failed != 0) {
      std::printf("\n%zu of %zu steps did not come out as expected (marked !)\n", failed,
                  rows_.size());
      return kExitFailure;
    }
    std::printf("\nAll %zu steps came out as expected.\n", rows_.size());
    return kExitOk;
  }

  // The declaration order matters. scenario_ is initialized from stub_ and so has to follow it,
  // and because members are destroyed in reverse, self_ goes before the stub it talks to and the
  // sink it logs into.
  LogSink sink_;
  tarvex::stub::Server stub_;
  tarvex::stub::Scenario scenario_ = stub_.scenario();
  std::unique_ptr<Context> self_;
  std::vector<Row> rows_;
};

constexpr std::array<Option, 0> kDemoOptions = {};

void run_demo(const Args &args) {
  if (!args.positional().empty()) throw UsageError("demo takes no arguments");
  check(tarvex_global_init(), "tarvex_global_init failed");
  // Declared before the Demo, so the library's global state is released only after everything that
  // uses it is gone, also when an exception leaves the function.
  struct Deinit {
    ~Deinit() { tarvex_global_deinit(); }
  } deinit;
  int code = kExitFailure;
  {
    // The inner block ends the Demo, and with it the stub, before a failed run is reported by the
    // throw below.
    Demo demo;
    code = demo.run();
  }
  if (code != kExitOk) throw Failure("some steps did not come out as expected");
}

}  // namespace

const Command &demo_command() {
  static const Command command{
      "demo", "run the stub services in process and walk through the whole system",
      "usage: tarvex demo\n"
      "\n"
      "Starts the stub remote services in this process on a free loopback port and\n"
      "walks through the system over the libcurl and OpenSSL adapters, printing one\n"
      "row per step: what was asked, what came back, what was expected and why. Each\n"
      "row is checked; the exit status is 1 when any outcome differs from the\n"
      "expected one. It takes about 15 seconds, most of it the circuit breaker's\n"
      "pause.\n",
      kDemoOptions, run_demo};
  return command;
}

}  // namespace tarvex_cli
