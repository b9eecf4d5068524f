// Access checks against the stub policy service, over real HTTP through the
// libcurl adapter, with service keys signed by the OpenSSL adapter and
// verified by the stub. Every scenario runs synchronously and asynchronously.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/ptr.h"
#include "tarvex.h"
#include "tarvex/curl.h"
#include "tarvex/openssl.h"
#include "tarvex/stub.h"

namespace {

namespace stub = tarvex::stub;
using nlohmann::json;

// An id that the request body must escape, and a scope string that the
// answer's readers must not cut short. (Answers are read without decoding
// escapes, so a granted string holding a quote or backslash would not come
// back as it was written.)
const std::string kOddGroup = "ops \"east\", \\ [1] {x}\n\x01";
// Commas, brackets and braces stand unescaped inside a JSON string. A reader that took the first ]
// for the end of the array would stop after "QX:acme:a,b".
const std::string kOddPermission = "QX:acme:a,b]c}d{e[f";

stub::Scenario scenario() {
  stub::Scenario s;
  // Makes the stub check the signed service key of a request. The last part of the failure test
  // depends on it.
  s.require_service_keys = true;
  stub::Service orders;
  orders.name = "orders";
  orders.instances = {stub::Instance{"orders-1", {}, 0}};
  s.services = {orders};
  s.customers = {{"acme", "retail"}};
  // The tests ask for concrete names, and the wildcards have to cover them: the scope "QX:acme:*"
  // answers for "QX:acme:invoices", and the permission "QX:*:admin" for "QX:acme:admin".
  s.policies = {
      {"acme", {{"service", "orders"}}, {"QX:acme:orders:read"}, {"QX:acme:*"}},
      {"", {{"admin", "u-admin"}}, {"QX:*:admin"}, {"QX:*"}},
      {"acme", {{"group", kOddGroup}}, {kOddPermission}, {"QX:acme:odd,]"}},
  };
  return s;
}

// Owns the two arrays in record and releases them in its destructor. It is handed around by
// reference, because a copy would point to the same arrays and release them a second time.
struct Policy {
  tarvex_policy record{};
  Policy(std::vector<std::string> permissions, std::vector<std::string> scopes) {
    record.permissions = array(permissions);
    record.scopes = array(scopes);
  }
  ~Policy() { tarvex_reset_policy(&record); }
  static tarvex_array *array(const std::vector<std::string> &strings) {
    std::vector<const char *> pointers;
    for (const std::string &s : strings) pointers.push_back(s.c_str());
    tarvex::Ptr<tarvex_array> out;
    EXPECT_EQ(tarvex_alloc_array(pointers.data(), pointers.size(), tarvex::out(out)), TARVEX_OK);
    // Ownership passes to the record, whose arrays tarvex_reset_policy releases. If the allocation
    // failed, the expectation above has marked the test as failed.
    return out.release();
  }
};

// Turns the asynchronous callback into something a test can wait for. The userdata pointer must be
// a Done that stays alive until the callback has run.
struct Done {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  static void callback(tarvex_async_result *, void *userdata) {
    auto *self = static_cast<Done *>(userdata);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->done = true;
    // Notifying under the lock matters, because the Done lives on the waiter's stack. The waiter
    // cannot leave wait() before it gets the mutex, so changed still exists while it is being
    // notified.
    self->changed.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a callback that ran before the wait began, as well as spurious wakeups.
    changed.wait(lock, [&] { return done; });
  }
};

// The parameter chooses the form: false asks synchronously, true asynchronously. One stub server
// serves the whole suite, while each test gets a context of its own.
class AccessAgainstStub : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
    tarvex_curl_options options{};
    // The stub is reached over plain HTTP, which the adapter is told to permit here.
    options.allow_plain_http = 1;
    ASSERT_EQ(tarvex_curl_global_init(&options), TARVEX_OK);
    server_ = new stub::Server(scenario());
    server_->start(0);
  }
  static void TearDownTestSuite() {
    // Undone in the reverse order of the setup: the server goes first, then the curl adapter, then
    // the library.
    delete server_;
    server_ = nullptr;
    tarvex_curl_global_deinit();
    tarvex_global_deinit();
  }

  void SetUp() override {
    // The server is shared, so request counts and faults from the test before have to be cleared.
    server_->reset_stats();
    server_->clear_faults();
    ASSERT_EQ(tarvex_init(tarvex::out(holder_)), TARVEX_OK);
    context_ = holder_.get();
    // Taken from the scenario the stub runs with, so the key that signs here is the counterpart of
    // the one the stub verifies with for "orders".
    const std::string key = stub::service_keys(server_->scenario(), "orders").at(0).private_key;
    ASSERT_EQ(tarvex_config(context_, TARVEX_CONFIG_SERVICE_URL, server_->url_template().c_str()),
              TARVEX_OK);
    ASSERT_EQ(tarvex_config(context_, TARVEX_CONFIG_SERVICE_NAME, "orders"), TARVEX_OK);
    ASSERT_EQ(tarvex_config(context_, TARVEX_CONFIG_RSAKEY, key.c_str()), TARVEX_OK);
    ASSERT_EQ(tarvex_openssl_install(context_), TARVEX_OK);
    ASSERT_EQ(tarvex_curl_install(context_), TARVEX_OK);
    // Every test starts without cached policies.
    ASSERT_EQ(tarvex_config(context_, TARVEX_CONFIG_POLICY_LIFETIME, -1), TARVEX_OK);
  }
  void TearDown() override { server_->clear_faults(); }

  struct Outcome {
    tarvex_result rc;
    uint32_t status;
  };
  // Asks the same question in the form the test parameter selects and returns both results alike,
  // so that the tests need no branches of their own.
  Outcome check(const Policy &required, const tarvex_access_query &query) {
    Outcome outcome{TARVEX_ERR_FAILED, 77};
    if (!GetParam()) {
      outcome.rc = tarvex_check_access(context_, &required.record, 1, &query, &outcome.status);
      return outcome;
    }
    tarvex::Ptr<tarvex_async_result> result;
    EXPECT_EQ(tarvex_async_result_init(context_, tarvex::out(result)), TARVEX_OK);
    Done done;
    outcome.rc = tarvex_async_check_access_begin(result.get(), &required.record, 1, &query,
                                                 &Done::callback, &done);
    // Waiting makes sense only after begin accepted the question; otherwise the callback might not
    // come and wait() would block. A refusal by begin is returned as the outcome, and end is not
    // called.
    if (outcome.rc == TARVEX_OK) {
      done.wait();
      outcome.rc = tarvex_async_check_access_end(result.get(), &outcome.status);
    }
    return outcome;
  }
  // The identities of the last policy query the stub received, as type/id.
  static std::vector<std::string> identities() {
    // The order of the request body is kept, so comparing with this list also checks the order in
    // which identities are sent. Without a recorded request the list is empty.
    std::vector<std::string> out;
    auto last = server_->last_request(stub::Route::policies);
    if (!last) return out;
    json body = json::parse(last->body);
    for (const json &identity : body["identities"]) {
      // An id may contain a slash itself: type "service" with id "orders/orders-1" becomes
      // "service/orders/orders-1".
      out.push_back(identity["type"].get<std::string>() + "/" + identity["id"].get<std::string>());
    }
    return out;
  }

  static stub::Server *server_;
  tarvex::Ptr<tarvex_context> holder_;
  tarvex_context *context_ = nullptr;
};

stub::Server *AccessAgainstStub::server_ = nullptr;

// With a null instance the policy service is asked about "service/orders"; with "orders-1" it is
// asked about "service/orders/orders-1".
tarvex_access_query service_query(const char *instance) {
  tarvex_access_query q{};
  q.customer = "acme";
  q.service = "orders";
  q.instance = instance;
  q.bearer_token = "token-text";
  return q;
}

TEST_P(AccessAgainstStub, ServiceWithAndWithoutInstance) {
  Policy read({"QX:acme:orders:read"}, {"QX:acme:invoices"});
  Policy write({"QX:acme:orders:write"}, {"QX:acme:invoices"});
  struct Case {
    const char *reason;
    const char *instance;
    const Policy &required;
    uint32_t status;
    std::vector<std::string> identities;
  };
  // The scenario's policy names the service without an instance, yet the first row is granted for
  // an instance of it. In the last row the check itself succeeds and the answer is a denial, so rc
  // and status have to be read separately.
  const Case cases[] = {
      {"instance, granted", "orders-1", read, TARVEX_ACCESS_GRANTED, {"service/orders/orders-1"}},
      {"no instance, granted", nullptr, read, TARVEX_ACCESS_GRANTED, {"service/orders"}},
      {"not granted", "orders-1", write, TARVEX_ACCESS_DENIED, {"service/orders/orders-1"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    server_->reset_stats();
    Outcome outcome = check(c.required, service_query(c.instance));
    EXPECT_EQ(outcome.rc, TARVEX_OK);
    EXPECT_EQ(outcome.status, c.status);
    // The policy lifetime of -1 from SetUp makes each check send a request. The statistics are
    // reset for each row, so the count is 1 and not a running total.
    EXPECT_EQ(server_->requests(stub::Route::policies), 1u);
    EXPECT_EQ(identities(), c.identities);
    auto last = server_->last_request(stub::Route::policies);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->method, "POST");
    // The customer of the query becomes part of the path.
    EXPECT_EQ(last->target, "/policysets/acme/policysets/query");
    EXPECT_EQ(json::parse(last->body)["bearerToken"], "token-text");
    EXPECT_EQ(last->header("Content-Type"), "application/json");
    EXPECT_EQ(last->header("Norvel-Tarvex-Version"), TARVEX_VERSION);
  }
}

TEST_P(AccessAgainstStub, AdministratorAndGroupsWithOddCharactersInOrder) {
  const char *groups[] = {"g-first", kOddGroup.c_str()};
  tarvex::Ptr<tarvex_array> list;
  ASSERT_EQ(tarvex_alloc_array(groups, 2, tarvex::out(list)), TARVEX_OK);
  // The claims hold a bare pointer to the list, so list has to outlive the checks below.
  tarvex_admin_claims claims{list.get()};
  tarvex_access_query query{};
  query.customer = "acme";
  query.user = "u-admin";
  query.admin_claims = &claims;

  // The administrator's policy grants "QX:*:admin" with the scope "QX:*", and the wildcards have
  // to cover the customer-specific names required here.
  Policy admin({"QX:acme:admin"}, {"QX:acme"});
  EXPECT_EQ(check(admin, query).status, TARVEX_ACCESS_GRANTED);
  // The administrator comes first, followed by the groups in the order of the claims. The odd name
  // has survived escaping by the library and parsing by the JSON reader unchanged.
  EXPECT_EQ(identities(),
            (std::vector<std::string>{"admin/u-admin", "group/g-first", "group/" + kOddGroup}));
  // The group's policy comes back with its odd strings and matches them.
  Policy odd({kOddPermission}, {"QX:acme:odd,]"});
  Outcome outcome = check(odd, query);
  EXPECT_EQ(outcome.rc, TARVEX_OK);
  EXPECT_EQ(outcome.status, TARVEX_ACCESS_GRANTED);
}

TEST_P(AccessAgainstStub, FailuresOfThePolicyService) {
  Policy read({"QX:acme:orders:read"}, {"QX:acme:x"});
  struct Case {
    const char *reason;
    stub::Fault fault;
    tarvex_result rc;
  };
  // A 404 and an unreadable body both count as an answer without policies, so rc is TARVEX_OK. A
  // 503 and a broken transfer are errors of their own.
  const Case cases[] = {
      {"not found is no policy", {.status = 404}, TARVEX_OK},
      {"server error", {.status = 503}, TARVEX_ERR_HTTP_STATUS},
      {"garbage", {.garbage = true}, TARVEX_OK},
      {"aborted body", {.abort_body = true}, TARVEX_ERR_ABORTED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    server_->set_fault(stub::Route::policies, c.fault);
    Outcome outcome = check(read, service_query(nullptr));
    EXPECT_EQ(outcome.rc, c.rc);
    // The status is a denial in each row, also where rc reports an error, so a caller that looks
    // at the status alone is not told that access was granted.
    EXPECT_EQ(outcome.status, TARVEX_ACCESS_DENIED);
  }
  // A service key the stub cannot verify is refused.
  server_->clear_faults();
  // The context keeps the key of "orders" but now calls itself "billing", a service the scenario
  // does not contain.
  ASSERT_EQ(tarvex_config(context_, TARVEX_CONFIG_SERVICE_NAME, "billing"), TARVEX_OK);
  Outcome outcome = check(read, service_query(nullptr));
  EXPECT_EQ(outcome.rc, TARVEX_ERR_HTTP_STATUS);
}

TEST_P(AccessAgainstStub, CachedWithinThePolicyLifetime) {
  ASSERT_EQ(tarvex_config(context_, TARVEX_CONFIG_POLICY_LIFETIME, 600), TARVEX_OK);
  // A customer of its own, so that no other test's answer is in the cache.
  tarvex_access_query query = service_query(nullptr);
  query.customer = GetParam() ? "acme-async" : "acme-sync";
  // The scenario has no policy for this customer, so one is added while the server runs. Without
  // it the checks below would be denied.
  server_->update_scenario([&](stub::Scenario &s) {
    s.policies.push_back({query.customer, {{"service", "orders"}}, {"QX:x:read"}, {"QX:x"}});
  });
  Policy read({"QX:x:read"}, {"QX:x"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check(read, query).status, TARVEX_ACCESS_GRANTED);
  // The first check fetches the policies, and the other two follow well within the 600 seconds, so
  // three granted checks cost one request.
  EXPECT_EQ(server_->requests(stub::Route::policies), 1u);
}

INSTANTIATE_TEST_SUITE_P(BothForms, AccessAgainstStub, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &param) {
                           // Names the two variants in the test output, where a bare parameter
                           // index would say little.
                           return param.param ? "Async" : "Sync";
                         });

}  // namespace
