// Identity validation of service keys end to end: a calling service creates
// service keys with real RSA keys through the OpenSSL adapter, and the
// validating service checks them against the stub Trust and Customers
// services over real HTTP through the libcurl adapter, synchronously and
// asynchronously on the adapter's event loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cache/registry.h"
#include "support.h"
#include "tarvex/curl.h"
#include "tarvex/openssl.h"
#include "tarvex/stub.h"

namespace {

namespace stub = tarvex::stub;
using tarvex::test::LogRecorder;
using tarvex::test::make_context;
using tarvex::test::str;

enum class Form { kSync, kAsync };
constexpr Form kBothForms[] = {Form::kSync, Form::kAsync};
const char *form_name(Form form) { return form == Form::kSync ? "sync" : "async"; }

constexpr auto kPatience = std::chrono::seconds(20);
// Caller and validator are both handed request_ with this URL, so the key is always signed and
// checked for the same request.
constexpr char kUrl[] = "https://billing.example.test/v1/invoices/42?expand=lines";

// The profiles carry the test cases: the caller orders is "retail" like customer acme, while
// billing's "wholesale" and globex's "other" match nothing. The customers root and initech are
// left out on purpose, since ServiceProfiles relies on their absence.
stub::Scenario make_scenario() {
  stub::Scenario s;
  s.require_service_keys = true;  // the library's own Customers requests must be signed
  stub::Service orders;
  orders.name = "orders";
  orders.profile = "retail";
  orders.instances = {stub::Instance{"orders-1", {}, 1}};
  stub::Service billing;  // the validating service
  billing.name = "billing";
  billing.profile = "wholesale";
  stub::Service shop;
  shop.name = "shop";
  // The capital letter matters: ServiceProfiles expects a "retail" caller to match this profile,
  // so the comparison has to ignore case.
  shop.profile = "Retail";
  s.services = {orders, billing, shop};
  s.customers = {{"acme", "retail"}, {"globex", "other"}};
  return s;
}

// Started on first use and never deleted, so no destructor runs at exit. All tests in the process
// share this one server, which means faults, request counts and scenario changes last until
// someone resets them.
stub::Server &server() {
  static stub::Server *instance = [] {
    auto *s = new stub::Server(make_scenario());
    s->start(0);
    return s;
  }();
  return *instance;
}

// Reads the scenario at the time of the call, so a key rotated by an earlier test is picked up by
// the next SetUp. The service needs at least one key, because front() on an empty list is
// undefined.
std::string private_key(std::string_view service, std::string_view instance = {}) {
  return stub::service_keys(server().scenario(), service, instance).front().private_key;
}

// Everything a validation hands out, comparable across the forms.
struct Outcome {
  tarvex_result rc = TARVEX_OK;
  bool identity = false;
  uint32_t status = 0;
  std::string customer, service, instance, service_profile, servicekey;
  uint32_t multi_tenant = 0;
  // Equality rests on this list alone: a field added to Outcome but not here would never be
  // compared.
  auto tie() const {
    return std::tie(rc, identity, status, customer, service, instance, service_profile, servicekey,
                    multi_tenant);
  }
  bool operator==(const Outcome &o) const { return tie() == o.tie(); }
};

// The service key and multi_tenant are compared but not printed, so two outcomes can print alike
// and still be unequal.
std::ostream &operator<<(std::ostream &out, const Outcome &o) {
  return out << "{rc " << o.rc << ", identity " << o.identity << ", status " << o.status
             << ", customer " << o.customer << ", service " << o.service << ", instance "
             << o.instance << ", profile " << o.service_profile << "}";
}

// Takes ownership of the identity: the strings are copied out before it is freed, and the pointer
// must not be used afterwards. With a null identity the fields keep their defaults, so status 0
// means something only when identity is true.
Outcome describe(tarvex_result rc, tarvex_identity *identity) {
  Outcome o;
  o.rc = rc;
  if (identity != nullptr) {
    o.identity = true;
    o.status = identity->status;
    o.customer = str(identity->customer);
    o.service = str(identity->service);
    o.instance = str(identity->instance);
    o.service_profile = str(identity->service_profile);
    o.servicekey = str(identity->servicekey);
    o.multi_tenant = identity->multi_tenant;
  }
  tarvex_free_identity(identity);
  return o;
}

// Waits on the test's thread for the completion that the adapter's thread calls.
class Completion {
 public:
  static void done(tarvex_async_result *, void *userdata) {
    auto *self = static_cast<Completion *>(userdata);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->calls_++;
    // Notifying under the lock keeps the object alive long enough: the waiter cannot return from
    // wait(), and so destroy this stack object, until the lock is released.
    self->changed_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers a callback that ran before the wait began, in which case this
    // returns at once. kPatience is only an upper bound that turns a lost completion into a
    // failure rather than a hang.
    EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return calls_ > 0; }));
    EXPECT_EQ(calls_, 1);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

class IdentityThroughTheStub : public ::testing::Test {
 protected:
  // Runs once for the suite, before any SetUp installs the curl adapter in a context. Plain HTTP
  // has to be allowed because the stub is reached without TLS.
  static void SetUpTestSuite() {
    tarvex_curl_options options{};
    options.allow_plain_http = 1;
    ASSERT_EQ(tarvex_curl_global_init(&options), TARVEX_OK);
  }
  static void TearDownTestSuite() { tarvex_curl_global_deinit(); }

  // Builds a fresh validator and caller for each test, after clearing what the previous test left
  // on the shared server. A failed ASSERT here ends SetUp early, and the test body is then
  // skipped.
  void SetUp() override {
    ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
    server().reset_stats();
    server().clear_faults();
    validator_ = make_context();
    tarvex_context *v = validator_.get();
    ASSERT_EQ(tarvex_config_string(v, TARVEX_CONFIG_SERVICE_URL, server().url_template().c_str()),
              TARVEX_OK);
    ASSERT_EQ(tarvex_config_string(v, TARVEX_CONFIG_SERVICE_NAME, "billing"), TARVEX_OK);
    ASSERT_EQ(tarvex_config_string(v, TARVEX_CONFIG_RSAKEY, private_key("billing").c_str()),
              TARVEX_OK);
    ASSERT_EQ(tarvex_curl_install(v), TARVEX_OK);
    ASSERT_EQ(tarvex_openssl_install(v), TARVEX_OK);
    log_.attach(v);
    // The caller gets the OpenSSL adapter but neither a service URL nor the curl adapter, as it
    // only signs keys. Requests counted by the stub therefore come from the validator.
    caller_ = make_caller(private_key("orders", "orders-1"));
    request_.method = TARVEX_METHOD_GET;
    // The struct wants a non-const pointer, but kUrl is a constant array, so nothing may write
    // through it.
    request_.url = const_cast<char *>(kUrl);
    requirement_.customer = "acme";
  }
  void TearDown() override {
    server().clear_faults();
    tarvex_global_deinit();
    // This flag is a process-wide global, reset by hand so that the next test does not start with
    // it set.
    tarvex_trustkeys_loaded.store(false);
  }

  // The context claims to be orders/orders-1 whatever key it is given, which lets the tests build
  // an impostor or a caller with a rotated key. EXPECT is used because gtest's ASSERT macros only
  // work in functions returning void.
  static tarvex::Ptr<tarvex_context> make_caller(const std::string &key) {
    tarvex::Ptr<tarvex_context> caller = make_context();
    EXPECT_EQ(tarvex_config_string(caller.get(), TARVEX_CONFIG_SERVICE_NAME, "orders"), TARVEX_OK);
    EXPECT_EQ(tarvex_config_string(caller.get(), TARVEX_CONFIG_INSTANCE_NAME, "orders-1"),
              TARVEX_OK);
    EXPECT_EQ(tarvex_config_string(caller.get(), TARVEX_CONFIG_RSAKEY, key.c_str()), TARVEX_OK);
    EXPECT_EQ(tarvex_openssl_install(caller.get()), TARVEX_OK);
    return caller;
  }

  // The Authorization value of a request the caller signs for kUrl.
  std::string header(uint32_t algorithm = TARVEX_ALGORITHM_DEFAULT,
                     tarvex_context *caller = nullptr) {
    // Each call creates a new service key, so a test that needs a replay must keep the returned
    // value and pass it twice.
    char *key = nullptr;
    EXPECT_EQ(tarvex_create_servicekey(caller != nullptr ? caller : caller_.get(), algorithm,
                                       &request_, &key),
              TARVEX_OK);
    char *value = nullptr;
    EXPECT_EQ(tarvex_create_autheader(nullptr, key, 1, &value), TARVEX_OK);
    tarvex_free(key);
    return tarvex::test::take(value);
  }

  // Runs one validation in either form and reduces it to an Outcome. The proof reaches only the
  // synchronous call, so tests of proofs use Form::kSync.
  Outcome validate(Form form, const std::string &value, const char *proof = nullptr) {
    if (form == Form::kSync) {
      tarvex_identity *identity = nullptr;
      tarvex_result rc = tarvex_validate_identity_with_proof(validator_.get(), value.c_str(), proof,
                                                             &request_, &requirement_, &identity);
      return describe(rc, identity);
    }
    tarvex_async_result *result = nullptr;
    EXPECT_EQ(tarvex_async_result_init(validator_.get(), &result), TARVEX_OK);
    Completion completion;
    tarvex_result rc = tarvex_async_validate_identity_begin(
        result, value.c_str(), &request_, &requirement_, Completion::done, &completion);
    tarvex_identity *identity = nullptr;
    // If begin fails, no completion is awaited and end is not called; the error from begin becomes
    // the outcome's rc, with no identity.
    if (rc == TARVEX_OK) {
      completion.wait();
      rc = tarvex_async_validate_identity_end(result, &identity);
    }
    // The identity is read only after this, in describe, so it must not depend on the async result
    // that produced it.
    tarvex_async_result_deinit(result);
    return describe(rc, identity);
  }

  // Requests per route since the last call: Trust keys, capabilities, Customers.
  static std::vector<uint64_t> seen() {
    std::vector<uint64_t> counts{server().requests(stub::Route::trust_publickeys),
                                 server().requests(stub::Route::trust_capabilities),
                                 server().requests(stub::Route::customers)};
    // Because of this reset, a bare seen() whose result is dropped serves to start a new count.
    server().reset_stats();
    return counts;
  }

  // The expected outcome when orders-1 calls for acme. rc and status keep their defaults, so
  // comparing with it also demands status 0, and the service key must be exactly the one carried
  // in the header value.
  Outcome accepted(const std::string &value) const {
    Outcome o;
    o.identity = true;
    o.customer = "acme";
    o.service = "orders";
    o.instance = "orders-1";
    o.service_profile = "retail";
    char *key = nullptr;
    EXPECT_EQ(tarvex_parse_autheader(value.c_str(), nullptr, &key), TARVEX_OK);
    o.servicekey = tarvex::test::take(key);
    return o;
  }

  tarvex::Ptr<tarvex_context> validator_;
  tarvex::Ptr<tarvex_context> caller_;
  LogRecorder log_;
  tarvex_request request_{};
  tarvex_validation_requirement requirement_{};
};

TEST_F(IdentityThroughTheStub, KeysOfBothAlgorithmsAreAcceptedAndReplaysRejected) {
  for (uint32_t algorithm : {TARVEX_ALGORITHM_QX_RSA_SHA256_2, TARVEX_ALGORITHM_QX_RSA_SHA256}) {
    for (Form form : kBothForms) {
      SCOPED_TRACE(std::string(form_name(form)) + ", algorithm " + std::to_string(algorithm));
      // Without this, the second form would find the answers cached by the first and the request
      // counts below would be zero.
      tarvex_global_cache_clear();
      seen();
      const std::string value = header(algorithm);
      EXPECT_EQ(validate(form, value), accepted(value));
      // The stub verified the Authorization header of the Customers request.
      auto customer = server().last_request(stub::Route::customers);
      ASSERT_TRUE(customer);
      EXPECT_EQ(customer->target, "/customers/acme/customers/acme");
      EXPECT_EQ(customer->header("Norvel-Tarvex-Version"), TARVEX_VERSION);
      auto keys = server().last_request(stub::Route::trust_publickeys);
      ASSERT_TRUE(keys);
      EXPECT_EQ(keys->target, "/trust/acme/publickeys/orders/orders-1");
      EXPECT_EQ(keys->header("Norvel-Tarvex-Metadata"),
                std::string("operation/validate-service-key; callee=billing/*; algorithm=") +
                    (algorithm == 2 ? "QX-RSA-SHA256-2" : "QX-RSA-SHA256"));
      EXPECT_EQ(seen(), (std::vector<uint64_t>{2, 1, 1}))
          << "the Trust keys, the caller's keys, the capabilities and the customer";
      // The same value again with the caches left warm: only the nonce can make a difference now,
      // and even the rejection must cost no request.
      Outcome again = validate(form, value);
      if (algorithm == TARVEX_ALGORITHM_QX_RSA_SHA256_2) {
        EXPECT_EQ(again.status, TARVEX_STATUS_BAD_SERVICEKEY) << "replayed";
        EXPECT_TRUE(log_.contains("Rejecting service key with invalid nonce."));
      } else {
        EXPECT_EQ(again.status, TARVEX_STATUS_ACCEPTED) << "a legacy key carries no nonce";
      }
      EXPECT_EQ(seen(), (std::vector<uint64_t>{0, 0, 0})) << "all cached";
    }
  }
}

TEST_F(IdentityThroughTheStub, TheSameKeyFromSixteenThreadsIsAcceptedOnceInThreads) {
  // Half the threads validate synchronously, half asynchronously.
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "answers cached" : "nothing cached");
    tarvex_global_cache_clear();
    if (cached) {
      // Warms the caches with a different key; validating the shared value here would use up its
      // nonce and leave no thread to be accepted.
      EXPECT_EQ(validate(Form::kSync, header()).status, TARVEX_STATUS_ACCEPTED);
    }
    const std::string value = header();
    std::atomic<int> accepted_count{0};
    std::atomic<int> rejected_count{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        Outcome outcome = validate(i % 2 == 0 ? Form::kSync : Form::kAsync, value);
        EXPECT_EQ(outcome.rc, TARVEX_OK);
        if (outcome.status == TARVEX_STATUS_ACCEPTED) accepted_count++;
        if (outcome.status == TARVEX_STATUS_BAD_SERVICEKEY) rejected_count++;
      });
    }
    go.store(true);
    for (std::thread &t : threads) t.join();
    // One and fifteen add up to all sixteen threads, so an outcome with any other status would
    // make one of the counts fall short.
    EXPECT_EQ(accepted_count.load(), 1);
    EXPECT_EQ(rejected_count.load(), 15);
  }
}

TEST_F(IdentityThroughTheStub, ExpiredAndFutureKeysAtTheBoundaries) {
  // Taken once, so every case is measured from the same instant and a slow run cannot push a
  // boundary case over by a second.
  const time_t now = time(nullptr);
  struct Case {
    const char *reason;
    time_t offset;  // when the caller made the key, relative to now
    uint32_t status;
  };
  // Both limits are inclusive: 2100 seconds old passes and 2101 fails, 300 ahead passes and 301
  // fails. The 600-second case produces the logged note of 10 minutes and 0 seconds.
  const Case cases[] = {
      {"2100 seconds old: max_age and the skew", -2100, TARVEX_STATUS_ACCEPTED},
      {"2101 seconds old", -2101, TARVEX_STATUS_BAD_SERVICEKEY},
      {"600 seconds old, with a note", -600, TARVEX_STATUS_ACCEPTED},
      {"300 seconds ahead", 300, TARVEX_STATUS_ACCEPTED},
      {"301 seconds ahead", 301, TARVEX_STATUS_BAD_SERVICEKEY},
  };
  for (const Case &c : cases) {
    for (Form form : kBothForms) {
      SCOPED_TRACE(std::string(c.reason) + ", " + form_name(form));
      // The clock is moved only while the key is made, then put back for the validation. With
      // offset -2100 the key is stamped 2100 seconds before now.
      tarvex::testing::set_clock(now + c.offset);
      const std::string value = header();
      tarvex::testing::set_clock(now);
      Outcome outcome = validate(form, value);
      EXPECT_EQ(outcome.rc, TARVEX_OK);
      EXPECT_EQ(outcome.status, c.status);
    }
  }
  // Drops the override so that later tests run on the real time again.
  tarvex::testing::clear_clock();
  EXPECT_TRUE(log_.contains("Rejecting service key with expired signature."));
  EXPECT_TRUE(
      log_.contains("Validating service key with a clock skew of 10 minutes and 0 seconds."));
}

TEST_F(IdentityThroughTheStub, KeysSignedByAnotherKeyAndAfterARotation) {
  ASSERT_EQ(tarvex_config_int(validator_.get(), TARVEX_CONFIG_PUBLICKEY_REFETCH, 1), TARVEX_OK);
  tarvex::Ptr<tarvex_context> impostor = make_caller(stub::pooled_key(2048, 5).private_key);
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    tarvex_global_cache_clear();
    seen();
    Outcome outcome = validate(form, header(0, impostor.get()));
    EXPECT_EQ(outcome.status, TARVEX_STATUS_BAD_SERVICEKEY);
    // Three key requests are the Trust keys, the caller's keys, and the caller's keys again after
    // the signature failed. The customer is never asked for, because the key is rejected first.
    EXPECT_EQ(seen(), (std::vector<uint64_t>{3, 1, 0})) << "the caller's keys fetched twice";
    EXPECT_TRUE(log_.contains("Rejecting service key with invalid signature."));
  }

  // The caller rotates its key after the validating service cached the old one.
  tarvex_global_cache_clear();
  ASSERT_EQ(validate(Form::kSync, header()).status, TARVEX_STATUS_ACCEPTED);
  const stub::KeyPair rotated = stub::pooled_key(2048, 6);
  // Nothing undoes this change, so the shared server keeps the rotated key for later tests. They
  // still work because SetUp takes the caller's key from the current scenario.
  server().update_scenario([&](stub::Scenario &s) {
    for (stub::Service &svc : s.services) {
      if (svc.name == "orders") svc.instances[0].keys = {rotated};
    }
  });
  tarvex::Ptr<tarvex_context> renewed = make_caller(rotated.private_key);
  for (Form form : kBothForms) {
    SCOPED_TRACE(std::string("rotated, ") + form_name(form));
    seen();
    const std::string value = header(0, renewed.get());
    EXPECT_EQ(validate(form, value), accepted(value));
    // Depends on the order of kBothForms: the synchronous run meets the stale cached key and
    // refetches once, and the asynchronous run then finds the new key cached.
    EXPECT_EQ(seen(), (std::vector<uint64_t>{form == Form::kSync ? 1u : 0u, 0, 0}))
        << "refetched once, then cached";
  }
}

// The caller's profile is first held against the customer's, then against the target's, or the
// validator's own when no target is given. For globex, "retail" differs from "other"; billing's
// "wholesale" then refuses it, while shop's "Retail" accepts it.
TEST_F(IdentityThroughTheStub, ServiceProfiles) {
  struct Case {
    const char *reason;
    const char *customer;
    const char *target;
    int customers_status;  // a fault of the Customers route, 0: none
    tarvex_result rc;
    uint32_t status;
  };
  const Case cases[] = {
      {"the customer's profile", "acme", nullptr, 0, TARVEX_OK, TARVEX_STATUS_ACCEPTED},
      {"another customer's profile, the own service's differs", "globex", nullptr, 0, TARVEX_OK,
       TARVEX_STATUS_NOT_AUTHORIZED},
      {"another customer's profile, the target's is the caller's", "globex", "shop", 0, TARVEX_OK,
       TARVEX_STATUS_ACCEPTED},
      {"root: the own service decides", "root", nullptr, 0, TARVEX_OK,
       TARVEX_STATUS_NOT_AUTHORIZED},
      {"root and a target", "root", "shop", 0, TARVEX_OK, TARVEX_STATUS_ACCEPTED},
      {"an unknown customer (404)", "initech", "shop", 0, TARVEX_OK, TARVEX_STATUS_ACCEPTED},
      {"Customers answers 403", "acme", nullptr, 403, TARVEX_OK, TARVEX_STATUS_NOT_AUTHORIZED},
      {"Customers answers 500", "acme", nullptr, 500, TARVEX_ERR_HTTP_STATUS, 0},
  };
  for (const Case &c : cases) {
    std::vector<Outcome> outcomes;
    for (Form form : kBothForms) {
      SCOPED_TRACE(std::string(c.reason) + ", " + form_name(form));
      // Each run starts cold, so the counts do not depend on the cases before it.
      tarvex_global_cache_clear();
      server().clear_faults();
      if (c.customers_status != 0) {
        server().set_fault(stub::Route::customers, {.status = c.customers_status});
      }
      requirement_.customer = c.customer;
      requirement_.target_service = c.target;
      seen();
      Outcome outcome = validate(form, header());
      EXPECT_EQ(outcome.rc, c.rc);
      EXPECT_EQ(outcome.identity, c.rc == TARVEX_OK);
      if (c.rc == TARVEX_OK) {
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.customer, c.customer);
      }
      // A 403 counts as no match, so the fallback lookup still happens and gives 3 key requests. A
      // 500 stops the validation before that, giving 2, and root never asks Customers, giving 0 in
      // the last place.
      const bool matched = std::string(c.customer) == "acme" && c.customers_status == 0;
      const bool failed = c.rc != TARVEX_OK;
      EXPECT_EQ(seen(), (std::vector<uint64_t>{matched || failed ? 2u : 3u, 1,
                                               std::string(c.customer) == "root" ? 0u : 1u}))
          << "Trust and caller keys (and the target's when the customer's profile differs), "
             "capabilities, customer";
      // Each form validated its own new service key, so this field would differ and has to be
      // emptied before the two outcomes are compared.
      outcome.servicekey.clear();
      outcomes.push_back(outcome);
    }
    EXPECT_EQ(outcomes[0], outcomes[1]) << c.reason;
  }
}

TEST_F(IdentityThroughTheStub, ProofsOfTheCallersKeys) {
  stub::ProofOptions options;
  options.customer = "acme";
  const std::string value = header();
  // The proof string is a temporary that lives until the end of the full expression, so its
  // c_str() stays valid throughout the validation.
  Outcome outcome =
      validate(Form::kSync, value, server().mint_proof("orders", "orders-1", options).c_str());
  EXPECT_EQ(outcome, accepted(value));
  EXPECT_EQ(server().requests(stub::Route::trust_publickeys), 1u) << "only the Trust keys";

  // A proof for shop does not fit a key from orders. This is reported as an error code, not as an
  // identity with a rejecting status.
  EXPECT_EQ(validate(Form::kSync, header(), server().mint_proof("shop", {}, options).c_str()).rc,
            TARVEX_ERR_PROOF_MISMATCH);

  // Caller keys cached earlier could otherwise satisfy this validation and hide whether the
  // expired proof was passed over.
  tarvex_global_cache_clear();
  server().reset_stats();
  stub::ProofOptions expired = options;
  expired.expires_in = -10;
  EXPECT_EQ(
      validate(Form::kSync, header(), server().mint_proof("orders", "orders-1", expired).c_str())
          .status,
      TARVEX_STATUS_ACCEPTED);
  EXPECT_EQ(server().last_request(stub::Route::trust_publickeys)->target,
            "/trust/acme/publickeys/orders/orders-1")
      << "an expired proof leads to the Trust service";
}

}  // namespace
