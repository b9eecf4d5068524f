// Bearer tokens end to end: tokens minted and signed with a real RSA Trust
// key by the stub services, validated over real HTTP through the libcurl
// adapter against the stub's Trust, delegated administration and policy
// services, synchronously, asynchronously on the adapter's event loop, and
// asynchronously with a host that answers inside its callback. One table,
// the same identities and the same requests in every form.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cache/registry.h"
#include "policy/internal.h"
#include "support.h"
#include "tarvex/curl.h"
#include "tarvex/openssl.h"
#include "tarvex/stub.h"

namespace {

namespace stub = tarvex::stub;
using tarvex::test::LogRecorder;
using tarvex::test::make_context;
using tarvex::test::str;

// A fixed clock makes expiry times exact, so a row can sit on the very second of a limit.
constexpr time_t kNow = 1'700'000'000;
constexpr auto kPatience = std::chrono::seconds(20);
constexpr char kUrl[] = "https://billing.example.test/v1/invoices/42";

// The data that the rows rely on. "orders" is the caller and has an instance with a key of its
// own. u-admin and u-custom administer acme, with different access flags, and the policies name
// both. u-idle administers acme too, but no policy names it. The customer profiles, "retail" for
// acme, show up again in the expected identities.
stub::Scenario make_scenario() {
  stub::Scenario s;
  s.require_service_keys = true;  // the library's own requests must be signed
  stub::Service orders;
  orders.name = "orders";
  orders.profile = "retail";
  orders.instances = {stub::Instance{"orders-1", {}, 1}};
  stub::Service billing;  // the validating service
  billing.name = "billing";
  billing.profile = "wholesale";
  s.services = {orders, billing};
  s.customers = {{"acme", "retail"}, {"globex", "other"}};
  s.administrators = {{"u-admin", {{"acme", true}}},
                      {"u-custom", {{"globex", true}, {"acme", false}}},
                      {"u-idle", {{"acme", true}}}};
  s.policies = {{"acme",
                 {{"admin", "u-admin"}, {"admin", "u-custom"}},
                 {"QX:acme:orders:read"},
                 {"QX:acme:*"}}};
  return s;
}

// Built on first use and never deleted, so every test shares it. What a test adds to it, such as a
// blacklisted token, stays.
stub::Server &server() {
  static stub::Server *instance = [] {
    auto *s = new stub::Server(make_scenario());
    s->start(0);
    return s;
  }();
  return *instance;
}

// The key list is a temporary, and the return by value copies the key out before it goes. Without
// an instance the service's own key is asked for.
std::string private_key(std::string_view service, std::string_view instance = {}) {
  return stub::service_keys(server().scenario(), service, instance).front().private_key;
}

// The requests the library handed to the host, in order, from every thread.
class Recorder {
 public:
  // Turns a request into one line of text, as "POST /trust/acme/tokens/blacklist/query" with the
  // body after it. All of it is copied, since the request belongs to the library and is only lent
  // for the callback. The body is taken by its length and needs no terminator.
  void add(const tarvex_request *request) {
    std::ostringstream line;
    line << (request->method == TARVEX_METHOD_POST ? "POST " : "GET ");
    // Without the stub's port, which the forms share anyway.
    std::string url = request->url != nullptr ? request->url : "";
    const std::string base = server().base_url();
    if (url.compare(0, base.size(), base) == 0) url = url.substr(base.size());
    line << url;
    if (request->body != nullptr) line << " " << std::string(request->body, request->body_length);
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(line.str());
  }
  // Hands over the lines and leaves the list empty, so that each run sees only its own requests.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(seen_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
};
// Global because the callbacks below are plain functions that receive no pointer to the test.
Recorder g_recorder;

// This callback and the next note the request and pass it on unchanged to the libcurl adapter, so
// what is recorded is what goes out.
int recording_request(tarvex_context *context, const tarvex_request *request,
                      tarvex_response *response) {
  g_recorder.add(request);
  return tarvex_curl_request_callback(context, request, response);
}

int recording_async_request(tarvex_async_result *result, const tarvex_request *request,
                            int32_t *timeout, int32_t timeout_seconds) {
  g_recorder.add(request);
  return tarvex_curl_async_request_callback(result, request, timeout, timeout_seconds);
}

// A host that makes the exchange inside its asynchronous callback and resumes
// the run before returning.
int answering_async_request(tarvex_async_result *result, const tarvex_request *request, int32_t *,
                            int32_t) {
  g_recorder.add(request);
  tarvex_context *context = nullptr;
  tarvex_response *response = nullptr;
  tarvex_async_result_source(result, &context);
  tarvex_async_get_response(result, &response);
  tarvex_curl_request_callback(context, request, response);
  tarvex_async_next(result);
  return 0;
}

enum class Mode { kSync, kAsyncLoop, kAsyncInside };
// The synchronous form comes first because the table test takes its outcome as the reference for
// the others.
constexpr Mode kModes[] = {Mode::kSync, Mode::kAsyncLoop, Mode::kAsyncInside};
const char *mode_name(Mode mode) {
  switch (mode) {
    case Mode::kSync:
      return "sync";
    case Mode::kAsyncLoop:
      return "async on the adapter's event loop";
    case Mode::kAsyncInside:
      return "async, answered inside the callback";
  }
  return "?";
}

// A missing array reads "<null>" and an empty one "[]", so the two do not compare equal. Two items
// give "[a,b]".
std::string array_text(const tarvex_array *array) {
  if (array == nullptr) return "<null>";
  std::string text = "[";
  for (uint64_t i = 0; i < array->count; ++i) text += (i ? "," : "") + str(array->items[i]);
  return text + "]";
}

// The members that a row checks one by one, and in fields the whole identity as one line of text,
// for comparing the forms with each other.
struct Outcome {
  tarvex_result rc = TARVEX_OK;
  bool identity = false;
  uint32_t status = 0;
  std::string customer, service_profile, service;
  uint32_t admin_access = 0;
  std::string fields;
};

// Copies what the tests need out of the identity and then frees it, so the caller must not use it
// afterwards. A run that failed has no identity: identity stays false and the other members keep
// their defaults.
Outcome describe(tarvex_result rc, tarvex_identity *i) {
  Outcome o;
  o.rc = rc;
  if (i != nullptr) {
    o.identity = true;
    o.status = i->status;
    o.customer = str(i->customer);
    o.service_profile = str(i->service_profile);
    o.service = str(i->service);
    o.admin_access = i->admin_access;
    std::ostringstream f;
    // A service key is noted only as present or not, while the bearer token is written out in
    // full. That works because every form of a row validates the same token.
    f << i->status << " " << str(i->customer) << " " << str(i->user_id) << " " << str(i->principal)
      << " " << str(i->name) << " " << str(i->sub) << " " << array_text(i->amr) << " "
      << i->admin_access << " " << (i->user_claims != nullptr ? str(i->user_claims->oid) : "-")
      << " " << array_text(i->groups) << " "
      << (i->admin_claims != nullptr ? array_text(i->admin_claims->groups) : "-") << " "
      << str(i->service) << " " << str(i->instance) << " " << str(i->service_profile) << " "
      << i->multi_tenant << " " << str(i->bearer_token) << " " << (i->servicekey != nullptr);
    o.fields = f.str();
  }
  tarvex_free_identity(i);
  return o;
}

class Completion {
 public:
  // Notifies with the mutex held: the Completion is a local of validate(), and wait() cannot
  // return and let it go until this lock is released.
  static void done(tarvex_async_result *, void *userdata) {
    auto *self = static_cast<Completion *>(userdata);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->calls_++;
    self->changed_.notify_all();
  }
  // The host that answers inside its callback may have completed the run before this is called.
  // The predicate then holds already and the wait ends at once. A count above 1 would mean that
  // the run was completed twice.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return calls_ > 0; }));
    EXPECT_EQ(calls_, 1);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

class ValidationThroughTheStub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tarvex_curl_options options{};
    options.allow_plain_http = 1;
    ASSERT_EQ(tarvex_curl_global_init(&options), TARVEX_OK);
  }
  static void TearDownTestSuite() { tarvex_curl_global_deinit(); }

  // The context acts as the validating service "billing". Its request callbacks are left to
  // install(), which puts the recording ones in place for each form. request_ describes the
  // incoming request, and servicekey_header() signs the same one.
  void SetUp() override {
    tarvex::testing::set_clock(kNow);
    ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
    server().reset_stats();
    validator_ = make_context();
    tarvex_context *v = validator_.get();
    ASSERT_EQ(tarvex_config_string(v, TARVEX_CONFIG_SERVICE_URL, server().url_template().c_str()),
              TARVEX_OK);
    ASSERT_EQ(tarvex_config_string(v, TARVEX_CONFIG_SERVICE_NAME, "billing"), TARVEX_OK);
    ASSERT_EQ(tarvex_config_string(v, TARVEX_CONFIG_RSAKEY, private_key("billing").c_str()),
              TARVEX_OK);
    ASSERT_EQ(tarvex_openssl_install(v), TARVEX_OK);
    log_.attach(v);
    request_.method = TARVEX_METHOD_GET;
    request_.url = const_cast<char *>(kUrl);
  }
  // The parsed policies, the flag for loaded Trust keys and the test clock lie outside the
  // context, so they are put back here for the next test.
  void TearDown() override {
    tarvex_global_deinit();
    tarvex_parsed_policies_clear();
    tarvex_trustkeys_loaded.store(false);
    tarvex::testing::clear_clock();
  }

  // Both callbacks are set every time. A synchronous run uses the first and an asynchronous one
  // the second, so the modes can be run in any order on the same context.
  void install(Mode mode) {
    tarvex_context *v = validator_.get();
    ASSERT_EQ(tarvex_config_request_callback(v, recording_request), TARVEX_OK);
    ASSERT_EQ(
        tarvex_config_async_request_callback(
            v, mode == Mode::kAsyncInside ? answering_async_request : recording_async_request),
        TARVEX_OK);
  }

  // Keys, blacklist answers and policies kept from one run would spare the next run its requests,
  // and the lists of requests could not be compared. The recorder is emptied for the same reason;
  // what it returns is dropped.
  static void fresh_state() {
    tarvex_global_cache_clear();
    tarvex_cache_clear(tarvex_policy_cache);
    tarvex_parsed_policies_clear();
    g_recorder.take();
  }

  // Validates one Authorization value in the given form and describes the result. In the
  // asynchronous forms the end call is made only after the completion, and only when the begin
  // call succeeded; otherwise there is nothing to wait for.
  Outcome validate(Mode mode, const std::string &value,
                   const tarvex_validation_requirement &requirement) {
    install(mode);
    if (mode == Mode::kSync) {
      tarvex_identity *identity = nullptr;
      tarvex_result rc = tarvex_validate_identity(validator_.get(), value.c_str(), &request_,
                                                  &requirement, &identity);
      return describe(rc, identity);
    }
    tarvex_async_result *result = nullptr;
    EXPECT_EQ(tarvex_async_result_init(validator_.get(), &result), TARVEX_OK);
    Completion completion;
    tarvex_result rc = tarvex_async_validate_identity_begin(
        result, value.c_str(), &request_, &requirement, Completion::done, &completion);
    tarvex_identity *identity = nullptr;
    EXPECT_EQ(rc, TARVEX_OK);
    if (rc == TARVEX_OK) {
      completion.wait();
      rc = tarvex_async_validate_identity_end(result, &identity);
    }
    // The identity is the caller's by now and outlives the result, which is why it can be
    // described after the deinit.
    tarvex_async_result_deinit(result);
    return describe(rc, identity);
  }

  // The Authorization value of the calling service "orders" for kUrl.
  std::string servicekey_header(const std::string &token) {
    tarvex::Ptr<tarvex_context> caller = make_context();
    EXPECT_EQ(tarvex_config_string(caller.get(), TARVEX_CONFIG_SERVICE_NAME, "orders"), TARVEX_OK);
    EXPECT_EQ(tarvex_config_string(caller.get(), TARVEX_CONFIG_INSTANCE_NAME, "orders-1"),
              TARVEX_OK);
    EXPECT_EQ(tarvex_config_string(caller.get(), TARVEX_CONFIG_RSAKEY,
                                   private_key("orders", "orders-1").c_str()),
              TARVEX_OK);
    EXPECT_EQ(tarvex_openssl_install(caller.get()), TARVEX_OK);
    char *key = nullptr;
    EXPECT_EQ(tarvex_create_servicekey(caller.get(), 0, &request_, &key), TARVEX_OK);
    char *value = nullptr;
    EXPECT_EQ(tarvex_create_autheader(token.c_str(), key, 1, &value), TARVEX_OK);
    tarvex_free(key);
    return tarvex::test::take(value);
  }

  tarvex::Ptr<tarvex_context> validator_;
  LogRecorder log_;
  tarvex_request request_{};
};

// A token valid for an hour from kNow, with no customers and no user section. Each row adds what
// its case needs.
stub::Token base_token(const std::string &user) {
  stub::Token t;
  t.user_id = user;
  t.principal = user + "@acme.example";
  t.name = "User " + user;
  t.sub = "sub-" + user;
  t.amr = {"pwd"};
  t.admin_groups = {"ops"};
  t.exp = kNow + 3600;
  return t;
}

TEST_F(ValidationThroughTheStub, MintedTokensGiveTheSameIdentityInEveryForm) {
  // When rc is an error there is no identity, and only rc is compared.
  struct Expected {
    tarvex_result rc;
    uint32_t status;
    std::string customer;
    uint32_t admin_access;
    std::string service_profile;
  };
  struct Row {
    const char *why;
    std::function<void(stub::Token &)> token;
    std::function<void(tarvex_validation_requirement &)> requirement;
    Expected expected;
    std::vector<std::string> routes;  // first word of each request's path
    bool blacklisted;
    bool with_servicekey;
  };
  // The name is captured by value, because the returned function is kept in the table long after
  // the argument is gone. member("acme") makes a user whose only customer is "cust:/vmq/acme".
  auto member = [](const std::string &own) {
    return [own](stub::Token &t) {
      t.user = stub::UserContext{"o-1", "", "alice@acme", "", {"cust:/vmq/" + own}};
    };
  };
  // The rows use 2 where the user must be a member of the customer and 1 where an administrator is
  // wanted.
  auto checks = [](uint32_t value) {
    return [value](tarvex_validation_requirement &r) { r.customer_checks = value; };
  };
  // Acceptance as a member leaves the service profile null although the stub knows acme's as
  // "retail". The rows for administrators do expect it.
  const Expected accepted_member{TARVEX_OK, TARVEX_STATUS_ACCEPTED, "acme", 0, "<null>"};
  const Expected bad_token{TARVEX_OK, TARVEX_STATUS_BAD_BEARER_TOKEN, "acme", 0, "<null>"};
  // Two requests whose paths both begin with /trust/: the public keys first, then the blacklist
  // query. A row with a single "trust" was refused before the blacklist was asked.
  const std::vector<std::string> keys_and_blacklist{"trust", "trust"};
  const Row rows[] = {
      {"a member of the customer", member("acme"), checks(2), accepted_member, keys_and_blacklist,
       false, false},
      {"a member of another customer",
       member("globex"),
       checks(2),
       {TARVEX_OK, TARVEX_STATUS_NOT_AUTHORIZED, "acme", 0, "<null>"},
       {"trust"},
       false,
       false},
      {"an administrator named in the token",
       [](stub::Token &t) {
         // The token itself names acme with full access, so the delegated administration service
         // is not asked, only the policies.
         t.user_id = "u-admin";
         t.customers = {{"acme", "retail", "full"}};
       },
       checks(1),
       {TARVEX_OK, TARVEX_STATUS_ACCEPTED, "acme", 1, "retail"},
       {"trust", "trust", "policysets"},
       false,
       false},
      {"a custom administrator found at the DA",
       [](stub::Token &t) {
         // The token lists globex alone and says that its list was cut short. acme may be among
         // the missing ones, so the library has to ask the delegated administration service, which
         // knows u-custom for acme.
         t.user_id = "u-custom";
         t.customers = {{"globex", "other", "full"}};
         t.customers_truncated = true;
       },
       [](tarvex_validation_requirement &r) {
         r.customer_checks = 1;
         r.allow_custom_admin = 1;
       },
       {TARVEX_OK, TARVEX_STATUS_ACCEPTED, "acme", 2, "retail"},
       {"trust", "trust", "delegatedadministration", "policysets"},
       false,
       false},
      {"a custom administrator found at the DA, refused",
       [](stub::Token &t) {
         // The same user without allow_custom_admin, which keeps the -1 set below. The service is
         // still asked, but the access it reports is not enough, and the policies are not fetched.
         t.user_id = "u-custom";
         t.customers_truncated = true;
       },
       checks(1),
       {TARVEX_OK, TARVEX_STATUS_NOT_AUTHORIZED, "acme", 0, "retail"},
       {"trust", "trust", "delegatedadministration"},
       false,
       false},
      {"an administrator without policies",
       [](stub::Token &t) {
         // Administration alone is not enough: the service confirms acme for this user, but the
         // policies hold nothing for it.
         t.user_id = "u-idle";
         t.customers_truncated = true;
       },
       checks(1),
       {TARVEX_OK, TARVEX_STATUS_NOT_AUTHORIZED, "acme", 0, "retail"},
       {"trust", "trust", "delegatedadministration", "policysets"},
       false,
       false},
      {"a blacklisted token", member("acme"), checks(2), bad_token, keys_and_blacklist, true,
       false},
      {"expired at the clock skew",
       [&](stub::Token &t) {
         member("acme")(t);
         // The expiry lies 300 seconds back, at 1,699,999,700, and is the last one still accepted.
         // One second earlier, in the next row, the token is refused and the blacklist is not
         // asked.
         t.exp = kNow - 300;
       },
       checks(2), accepted_member, keys_and_blacklist, false, false},
      {"expired a second beyond it",
       [&](stub::Token &t) {
         member("acme")(t);
         t.exp = kNow - 301;
       },
       checks(2),
       bad_token,
       {"trust"},
       false,
       false},
      {"without exp",
       [&](stub::Token &t) {
         member("acme")(t);
         // A missing expiry is an error of the call, not a status in an identity.
         t.omit_exp = true;
       },
       checks(2),
       {TARVEX_ERR_FAILED, 0, "", 0, ""},
       {"trust"},
       false,
       false},
      {"signed by a key the Trust service does not publish",
       [&](stub::Token &t) {
         member("acme")(t);
         // A real RSA key of the right kind, but one that belongs to a service. The keys are
         // fetched once and not again, as this fixture does not switch the refetch on.
         t.signing_key = private_key("orders", "orders-1");
       },
       checks(2),
       bad_token,
       {"trust"},
       false,
       false},
      {"a service key and an administrator's token",
       [](stub::Token &t) {
         // The same token as in the administrator row above, now with a service key in front.
         // Three requests become six, one of them for "customers", and the identity names the
         // service "orders" besides the user.
         t.user_id = "u-admin";
         t.customers = {{"acme", "retail", "full"}};
       },
       checks(1),
       {TARVEX_OK, TARVEX_STATUS_ACCEPTED, "acme", 1, "retail"},
       {"trust", "trust", "trust", "customers", "trust", "policysets"},
       false,
       true},
  };
  for (const Row &row : rows) {
    stub::Token shape = base_token("u-member");
    row.token(shape);
    // Minted once for all three forms, since the token appears both in the identity's text and in
    // the bodies of the requests that are compared.
    const std::string token = server().mint_token(shape);
    // Done after the minting because the list holds the finished token. Nothing here takes it off
    // again.
    if (row.blacklisted) server().add_to_blacklist(token);
    tarvex_validation_requirement requirement{};
    requirement.customer = "acme";
    // The default for the rows; a row's own function runs after this and may replace it.
    requirement.allow_custom_admin = -1;
    requirement.include_user = 1;
    requirement.include_admin_groups = 1;
    row.requirement(requirement);
    const std::string value = row.with_servicekey ? servicekey_header(token) : "Bearer " + token;
    std::optional<Outcome> reference;
    std::vector<std::string> reference_requests;
    for (Mode mode : kModes) {
      SCOPED_TRACE(std::string(row.why) + ", " + mode_name(mode));
      // The clearing comes after the token and the header are made and before each run, so every
      // form starts from nothing and has to fetch everything itself.
      fresh_state();
      Outcome outcome = validate(mode, value, requirement);
      const Expected &e = row.expected;
      EXPECT_EQ(outcome.rc, e.rc);
      if (e.rc == TARVEX_OK) {
        EXPECT_EQ(outcome.status, e.status);
        EXPECT_EQ(outcome.customer, e.customer);
        EXPECT_EQ(outcome.admin_access, e.admin_access);
        EXPECT_EQ(outcome.service_profile, e.service_profile);
        EXPECT_EQ(outcome.service, row.with_servicekey ? "orders" : "<null>");
      }
      const std::vector<std::string> requests = g_recorder.take();
      std::vector<std::string> routes;
      for (const std::string &r : requests) {
        const size_t slash = r.find('/');
        // Takes the text between the first two slashes. In "GET /trust/acme/publickeys/trust" they
        // stand at 4 and 10, so five characters from position 5 give "trust". It relies on the
        // recorder having removed the server's address, whose own slashes would come first.
        routes.push_back(r.substr(slash + 1, r.find('/', slash + 1) - slash - 1));
      }
      EXPECT_EQ(routes, row.routes);
      // The first form run is the synchronous one. Its outcome and requests are kept, and the two
      // asynchronous forms must match them exactly, in content and in order.
      if (!reference) {
        reference = outcome;
        reference_requests = requests;
      } else {
        EXPECT_EQ(outcome.fields, reference->fields) << "the same identity as the sync form";
        // The service key a run makes for each of its own requests differs;
        // the requests themselves do not.
        EXPECT_EQ(requests, reference_requests) << "the same requests as the sync form";
      }
    }
  }
}

TEST_F(ValidationThroughTheStub, TheRequestsCarryTheLibrarysHeadersAndTheStubVerifiesThem) {
  // This user and the cut-short customer list lead the run past the blacklist, the delegated
  // administration service and the policies, so each of the three has a request to look at.
  stub::Token shape = base_token("u-custom");
  shape.customers_truncated = true;
  const std::string token = server().mint_token(shape);
  tarvex_validation_requirement requirement{};
  requirement.customer = "acme";
  requirement.allow_custom_admin = 1;
  requirement.customer_checks = 1;
  for (Mode mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    fresh_state();
    // Without the reset, last_request could return a request of the form before and hide that this
    // one sent none.
    server().reset_stats();
    Outcome outcome = validate(mode, "Bearer " + token, requirement);
    EXPECT_EQ(outcome.status, TARVEX_STATUS_ACCEPTED);
    EXPECT_EQ(outcome.admin_access, 2u);
    auto da = server().last_request(stub::Route::delegated_administration);
    ASSERT_TRUE(da);
    EXPECT_EQ(da->target, "/delegatedadministration/acme/administrators/customers/?id=u-custom");
    EXPECT_TRUE(da->header("Authorization")) << "the stub checked it: no 401";
    EXPECT_EQ(da->header("Norvel-Tarvex-Version"), TARVEX_VERSION);
    auto blacklist = server().last_request(stub::Route::trust_blacklist);
    ASSERT_TRUE(blacklist);
    EXPECT_EQ(blacklist->body, "{\"bearerToken\":\"" + token + "\"}");
    auto policies = server().last_request(stub::Route::policies);
    ASSERT_TRUE(policies);
    // Looks for parts of the body and not the whole, but each part must match to the character:
    // here a space follows the colon after bearerToken, while the blacklist body above has none.
    EXPECT_NE(policies->body.find("{\"type\":\"admin\",\"id\":\"u-custom\"}"), std::string::npos);
    EXPECT_NE(policies->body.find("\"bearerToken\": \"" + token + "\""), std::string::npos);
  }
}

}  // namespace
