// Trust public keys, proofs and capabilities against the stub Trust service,
// over real HTTP through the libcurl adapter and with real RSA keys through
// the OpenSSL adapter, synchronously and asynchronously.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "async/internal.h"
#include "cache/cache.h"
#include "cache/registry.h"
#include "servicekey/capabilities.h"
#include "servicekey/preconfigured.h"
#include "servicekey/trustkeys.h"
#include "support.h"
#include "tarvex/curl.h"
#include "tarvex/openssl.h"
#include "tarvex/stub.h"

namespace {

namespace stub = tarvex::stub;
using tarvex::test::LogRecorder;
using tarvex::test::make_context;
using tarvex::test::take;

// Each path is tested in both forms with the same expectations. The sync round runs first in the
// loops, so state it leaves behind has to be cleared before the async round.
enum class Form { kSync, kAsync };
constexpr Form kBothForms[] = {Form::kSync, Form::kAsync};
const char *form_name(Form form) { return form == Form::kSync ? "sync" : "async"; }

// An upper bound, not a delay: the waits end as soon as their condition holds, so the full 20
// seconds pass only when a test is failing.
constexpr auto kPatience = std::chrono::seconds(20);

// Orders is published for acme alone and has one instance with keys of its own, while reports is
// multi-tenant. The tests rely on this contrast: globex gets no orders keys but can use a reports
// set fetched for acme.
stub::Scenario make_scenario() {
  stub::Scenario s;
  s.trust_key_count = 2;
  stub::Service orders;
  orders.name = "orders";
  orders.profile = "retail";
  orders.customers = {"acme"};
  orders.instances = {stub::Instance{"orders-1", {}, 1}};
  stub::Service reports;
  reports.name = "reports";
  reports.profile = "analytics";
  reports.multi_tenant = true;
  s.services = {orders, reports};
  return s;
}

// Started on the first call and then shared by all tests in the process, never destroyed. Changes
// to its scenario therefore outlive the test that makes them, and that test has to undo them.
stub::Server &server() {
  static stub::Server *instance = [] {
    auto *s = new stub::Server(make_scenario());
    s->start(0);
    return s;
  }();
  return *instance;
}

// Computes the expected keys from the stub's current scenario rather than from fixed text, so the
// expectation follows any update_scenario call made before it.
std::vector<std::string> public_keys(std::string_view service, std::string_view instance = {}) {
  const stub::Scenario scenario = server().scenario();
  std::vector<std::string> keys;
  for (const stub::KeyPair &pair : stub::service_keys(scenario, service, instance)) {
    keys.push_back(pair.public_key);
  }
  return keys;
}

// Plain copy of a lookup's outcome that stays valid after the keyset is released. has_set tells a
// missing set from an empty one, since keys is empty in both cases.
struct Found {
  tarvex_result rc = TARVEX_OK;
  bool has_set = false;
  std::vector<std::string> keys;
  std::string profile;
};

// Takes over set.
Found describe(tarvex_result rc, tarvex_keyset *raw) {
  // The smart pointer releases the set on return, so the keys and the profile are copied into
  // strings first. A null set is accepted and gives has_set false with no keys.
  tarvex::Ptr<tarvex_keyset> set(raw);
  Found found{rc, set != nullptr, {}, ""};
  if (set) {
    for (uint64_t i = 0; i < set->keys.count; ++i) found.keys.push_back(set->keys.items[i]);
    found.profile = tarvex::test::str(set->service_profile);
  }
  return found;
}

// An asynchronous run whose caller waits, on the test's thread, for the step
// that the adapter's thread completes.
class Waiter {
 public:
  // A static function, because the library takes a plain callback; the Waiter is found through the
  // pointer that begin() left in the operation data. Notifying under the mutex keeps end() from
  // returning, and the stack-held Waiter from going away, while notify_all is still running.
  static void next(tarvex_async_result *result) {
    Waiter *self = *tarvex_op_data<Waiter *>(&result->base_operation);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->calls_++;
    self->changed_.notify_all();
  }
  // Prepares a result whose next step can be handed to the library. The Waiter's address is stored
  // before the result is returned, so it is in place before next() can run. Each begin() needs a
  // matching end(), which releases the result.
  tarvex_async_result *begin(tarvex_context *context) {
    tarvex_async_result *result = nullptr;
    EXPECT_EQ(tarvex_async_result_init(context, &result), TARVEX_OK);
    EXPECT_EQ(tarvex_async_start(result), TARVEX_OK);
    EXPECT_EQ(tarvex_async_set_type(&result->base_operation, TARVEX_OP_VALIDATE_SERVICEKEY),
              TARVEX_OK);
    *tarvex_op_data<Waiter *>(&result->base_operation) = this;
    return result;
  }
  tarvex_result end(tarvex_async_result *result) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a step that completed before end() was reached: calls_ is then already
    // 1 and the wait returns at once instead of missing the notification.
    EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return calls_ > 0; }));
    EXPECT_EQ(calls_, 1);
    lock.unlock();
    // The error lives inside the result, so it is read before deinit releases it.
    tarvex_result rc = result->base_operation.error;
    tarvex_async_result_deinit(result);
    return rc;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

class TrustThroughTheStub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tarvex_curl_options options{};
    // The stub is reached over plain HTTP, which the adapter has to be told to accept.
    options.allow_plain_http = 1;
    ASSERT_EQ(tarvex_curl_global_init(&options), TARVEX_OK);
  }
  static void TearDownTestSuite() { tarvex_curl_global_deinit(); }

  void SetUp() override {
    ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
    server().reset_stats();
    server().clear_faults();
    context_ = make_context();
    tarvex_context *c = context_.get();
    // The address comes from the running server, so nothing here depends on a fixed port.
    ASSERT_EQ(tarvex_config_string(c, TARVEX_CONFIG_SERVICE_URL, server().url_template().c_str()),
              TARVEX_OK);
    ASSERT_EQ(tarvex_config_string(c, TARVEX_CONFIG_SERVICE_NAME, "billing"), TARVEX_OK);
    ASSERT_EQ(tarvex_curl_install(c), TARVEX_OK);
    ASSERT_EQ(tarvex_openssl_install(c), TARVEX_OK);
    log_.attach(c);
  }
  void TearDown() override {
    server().clear_faults();
    tarvex_global_deinit();
    // This flag is process-wide and is not tied to the context. Resetting it keeps the test with
    // preconfigured Trust keys from influencing tests that run after it.
    tarvex_trustkeys_loaded.store(false);
  }

  tarvex_context *context() { return context_.get(); }

  // Runs one public key lookup in the chosen form and reduces both to the same Found, so a test
  // can state a single expectation for the two.
  Found lookup(Form form, const char *service, const char *instance, const char *customer,
               const tarvex_metadata *metadata = nullptr) {
    // Stays null when no set is delivered, which describe() reports as has_set false.
    tarvex_keyset *set = nullptr;
    if (form == Form::kSync) {
      tarvex_result rc =
          tarvex_get_public_keys(context(), service, instance, customer, 0, metadata, &set);
      return describe(rc, set);
    }
    Waiter waiter;
    tarvex_async_result *result = waiter.begin(context());
    tarvex_async_get_public_keys(result, service, instance, customer, 0, &set, metadata,
                                 Waiter::next);
    // The operation writes to the local set and calls back into the local waiter, so the function
    // must not go on or return until the step has completed.
    tarvex_result rc = waiter.end(result);  // before set is read
    return describe(rc, set);
  }

  // Asks whether acme's Trust capabilities allow a key of orders signed with the given algorithm.
  // In these tests 0 means accepted and 2 rejected; the call itself must succeed in either case.
  uint32_t verdict(Form form, uint32_t algorithm, tarvex_result *rc_out = nullptr) {
    tarvex_servicekey key{};
    key.algorithm = algorithm;
    key.service = const_cast<char *>("orders");
    // A value that no test expects, so a status that was never written cannot pass for a verdict.
    uint32_t status = 99;
    tarvex_result rc = TARVEX_OK;
    if (form == Form::kSync) {
      rc = tarvex_validate_signing_algorithm(context(), "acme", &key, &status);
    } else {
      Waiter waiter;
      tarvex_async_result *result = waiter.begin(context());
      tarvex_async_validate_signing_algorithm(result, "acme", &key, &status, Waiter::next);
      rc = waiter.end(result);
    }
    if (rc_out != nullptr) *rc_out = rc;
    EXPECT_EQ(rc, TARVEX_OK);
    return status;
  }

  // Lets the library build the cache key, so entries planted or read by a test are the same ones
  // that lookup() uses.
  std::string key(const char *service, const char *instance, const char *customer) {
    char *text = nullptr;
    EXPECT_EQ(tarvex_keyset_cache_key(context(), service, instance, customer, &text), TARVEX_OK);
    return take(text);
  }

  // Puts value under key into publickey_cache as stored age seconds ago.
  static void put_aged(const std::string &k, const std::string &value, time_t age) {
    // The clock is set back just for the put, so the entry gets an old time stamp, and is restored
    // at once so that later reads see its true age. With the 1800 passed below, the ages 1900 and
    // 2400 used by the tests are 100 and 600 past the limit.
    tarvex::testing::set_clock(time(nullptr) - age);
    EXPECT_EQ(tarvex_cache_put(tarvex_publickey_cache, k.c_str(), value.c_str(), 1800, 1, 0),
              TARVEX_OK);
    tarvex::testing::clear_clock();
  }

  // Reads the stored text straight from the cache without causing a fetch. A missing entry gives
  // an empty string, and the expiry outputs are not examined.
  static std::string cached(const std::string &k) {
    int expired = 0;
    int64_t until = 0;
    char *value = tarvex_cache_get(tarvex_publickey_cache, k.c_str(), -1, 0, &expired, &until);
    return value != nullptr ? take(value) : "";
  }

  tarvex::Ptr<tarvex_context> context_;
  LogRecorder log_;
};

TEST_F(TrustThroughTheStub, PublicKeysArriveAsTheStubPublishesThem) {
  const uint32_t algorithm = TARVEX_ALGORITHM_QX_RSA_SHA256_2;
  // Holds a pointer to algorithm, not a copy, so that variable has to live as long as the metadata
  // is used.
  const tarvex_metadata metadata{TARVEX_METADATA_VALIDATE_SERVICEKEY, &algorithm};
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    // Without the clear, the async round would be answered from the sync round's cache, and the
    // request counts below would not hold.
    tarvex_global_cache_clear();
    server().reset_stats();
    Found found = lookup(form, "orders", nullptr, "acme", &metadata);
    EXPECT_EQ(found.rc, TARVEX_OK);
    EXPECT_EQ(found.keys, public_keys("orders"));
    EXPECT_EQ(found.profile, "retail");
    auto seen = server().last_request(stub::Route::trust_publickeys);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "GET");
    EXPECT_EQ(seen->target, "/trust/acme/publickeys/orders");
    EXPECT_EQ(seen->header("Norvel-Tarvex-Version"), TARVEX_VERSION);
    EXPECT_EQ(seen->header("Norvel-Tarvex-Metadata"),
              "operation/validate-service-key; callee=billing/*; algorithm=QX-RSA-SHA256-2");
    EXPECT_FALSE(seen->header("Authorization"));

    // Cached: no second request.
    EXPECT_EQ(lookup(form, "orders", nullptr, "acme").keys, public_keys("orders"));
    EXPECT_EQ(server().requests(stub::Route::trust_publickeys), 1u);

    // An instance of its own, without metadata.
    EXPECT_EQ(lookup(form, "orders", "orders-1", "acme").keys, public_keys("orders", "orders-1"));
    seen = server().last_request(stub::Route::trust_publickeys);
    EXPECT_EQ(seen->target, "/trust/acme/publickeys/orders/orders-1");
    EXPECT_FALSE(seen->header("Norvel-Tarvex-Metadata"));

    // A multi-tenant set fetched for one customer serves another.
    EXPECT_EQ(lookup(form, "reports", nullptr, "acme").keys, public_keys("reports"));
    EXPECT_EQ(lookup(form, "reports", nullptr, "globex").keys, public_keys("reports"));
    // The three requests are orders, orders-1 and reports for acme. The repeated orders lookup and
    // the reports lookup for globex come from the cache and add none.
    EXPECT_EQ(server().requests(stub::Route::trust_publickeys), 3u);
  }
}

TEST_F(TrustThroughTheStub, MissingKeysAndFaults) {
  const std::string orders = stub::keyset_text(server().scenario(), "acme", "orders");
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    tarvex_global_cache_clear();
    EXPECT_FALSE(lookup(form, "nobody", nullptr, "acme").has_set) << "404";
    EXPECT_FALSE(lookup(form, "orders", nullptr, "globex").has_set) << "not published for globex";

    // Nothing is cached for acme's orders yet, so this shows the bare outcome of a 503: the call
    // succeeds but delivers no set. The same lookup is then repeated with an expired entry in
    // place.
    server().set_fault(stub::Route::trust_publickeys, {.status = 503});
    Found failed = lookup(form, "orders", nullptr, "acme");
    EXPECT_EQ(failed.rc, TARVEX_OK);
    EXPECT_FALSE(failed.has_set);
    put_aged(key("orders", nullptr, "acme"), orders, 2400);
    EXPECT_EQ(lookup(form, "orders", nullptr, "acme").keys, public_keys("orders"))
        << "the expired set stands in";

    // Removes the aged entry, so the aborted transfer meets an empty cache. Unlike the 503, a body
    // cut off midway is reported as an error.
    tarvex_global_cache_clear();
    server().set_fault(stub::Route::trust_publickeys, {.abort_body = true});
    EXPECT_EQ(lookup(form, "orders", nullptr, "acme").rc, TARVEX_ERR_ABORTED);
    // The next round begins with lookups that expect no set, and a fault left active could make
    // them pass for the wrong reason.
    server().clear_faults();
  }
}

TEST_F(TrustThroughTheStub, CapabilitiesAreVerifiedWithTheTrustKeys) {
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    tarvex_global_cache_clear();
    server().reset_stats();
    // The first verdict fetches the capabilities and the Trust keys that verify them; the second,
    // for the older algorithm, reuses the cached capabilities, hence one request in total.
    EXPECT_EQ(verdict(form, TARVEX_ALGORITHM_QX_RSA_SHA256_2), 0u);
    EXPECT_EQ(verdict(form, TARVEX_ALGORITHM_QX_RSA_SHA256), 0u);
    EXPECT_TRUE(log_.contains("Validating legacy signature: algorithm=QX-RSA-SHA256"));
    EXPECT_EQ(server().requests(stub::Route::trust_capabilities), 1u) << "cached after one fetch";
    auto seen = server().last_request(stub::Route::trust_capabilities);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->target, "/trust/acme/capabilities/servicekeys");
    EXPECT_EQ(seen->header("Norvel-Tarvex-Version"), TARVEX_VERSION);
    EXPECT_EQ(server().last_request(stub::Route::trust_publickeys)->target,
              "/trust/acme/publickeys/trust");
  }

  // Raising the minimum turns the verdict for the older algorithm from 0 to 2. The loop clears the
  // cache so that the new capabilities are fetched.
  server().update_scenario(
      [](stub::Scenario &s) { s.capabilities.min_algorithm = "QX-RSA-SHA256-2"; });
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    tarvex_global_cache_clear();
    EXPECT_EQ(verdict(form, TARVEX_ALGORITHM_QX_RSA_SHA256), 2u);
    EXPECT_EQ(verdict(form, TARVEX_ALGORITHM_QX_RSA_SHA256_2), 0u);
  }

  // Signed by a key that is no Trust key: every key is rejected.
  server().update_scenario([](stub::Scenario &s) {
    // The minimum is lowered again so that the algorithm cannot be the reason for the rejection,
    // leaving the signature as the cause.
    s.capabilities.min_algorithm = "QX-RSA-SHA256";
    s.capabilities.signing_key = stub::pooled_key(2048, 7).private_key;
  });
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    tarvex_global_cache_clear();
    EXPECT_EQ(verdict(form, TARVEX_ALGORITHM_QX_RSA_SHA256_2), 2u);
  }
  // TearDown clears faults but not the scenario, so the shared server's default capabilities are
  // put back here.
  server().update_scenario([](stub::Scenario &s) { s.capabilities = stub::Capabilities{}; });
}

TEST_F(TrustThroughTheStub, ProofsSignedByTheTrustService) {
  // The party the proof has to match: a proof minted for orders is accepted, while one minted for
  // reports fails with a mismatch although its signature is good.
  tarvex_servicekey caller{};
  caller.algorithm = TARVEX_ALGORITHM_QX_RSA_SHA256_2;
  caller.service = const_cast<char *>("orders");
  auto take_proof = [&](const std::string &proof) {
    tarvex_keyset *set = nullptr;
    tarvex_result rc =
        tarvex_get_proof_keys(context(), proof.c_str(), &caller, "acme", nullptr, &set);
    return describe(rc, set);
  };
  stub::ProofOptions options;
  options.customer = "acme";
  Found found = take_proof(server().mint_proof("orders", {}, options));
  EXPECT_EQ(found.rc, TARVEX_OK);
  EXPECT_EQ(found.keys, public_keys("orders"));
  EXPECT_EQ(server().requests(stub::Route::trust_publickeys), 1u);
  EXPECT_EQ(server().last_request(stub::Route::trust_publickeys)->target,
            "/trust/acme/publickeys/trust")
      << "only the Trust keys were fetched";
  // Keys taken from a proof are also stored under the key an ordinary lookup uses, in the same
  // text the stub publishes.
  EXPECT_EQ(cached(key("orders", nullptr, "acme")),
            stub::keyset_text(server().scenario(), "acme", "orders"));

  stub::ProofOptions wrong_thumbprint = options;
  wrong_thumbprint.thumbprint = "not-in-any-key";
  EXPECT_EQ(take_proof(server().mint_proof("orders", {}, wrong_thumbprint)).rc,
            TARVEX_ERR_PROOF_SIGNATURE);
  stub::ProofOptions foreign = options;
  foreign.signing_key = stub::pooled_key(2048, 7).private_key;
  // The thumbprint names a Trust key, the signature is another key's.
  foreign.thumbprint = stub::trust_public_keys(server().scenario()).substr(40, 24);
  // Here the thumbprint does find a key and the check fails at the signature itself, whereas the
  // proof above names no known key. Both end in the same error.
  EXPECT_EQ(take_proof(server().mint_proof("orders", {}, foreign)).rc, TARVEX_ERR_PROOF_SIGNATURE);
  EXPECT_EQ(take_proof(server().mint_proof("reports", {}, options)).rc, TARVEX_ERR_PROOF_MISMATCH);

  // An expired proof leads to the Trust service.
  tarvex_global_cache_clear();
  // The first proof left the orders keys in the cache, so without the clear above no request for
  // them would be needed. The reset makes the last request belong to this step.
  server().reset_stats();
  stub::ProofOptions expired = options;
  expired.expires_in = -10;
  EXPECT_EQ(take_proof(server().mint_proof("orders", {}, expired)).keys, public_keys("orders"));
  EXPECT_EQ(server().last_request(stub::Route::trust_publickeys)->target,
            "/trust/acme/publickeys/orders");
}

TEST_F(TrustThroughTheStub, BackgroundRefreshThroughTheAdapter) {
  ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_USE_STALE, 1), TARVEX_OK);
  const std::string k1 = key("orders", nullptr, "acme");
  // The stub never publishes old-key, so the result shows whether the stale entry or a fresh set
  // was returned.
  const std::string stale = R"({"isMultiTenantService":false,"items":["old-key"]})";
  put_aged(k1, stale, 1900);
  tarvex_keyset *set = nullptr;
  ASSERT_EQ(tarvex_get_public_keys(context(), "orders", nullptr, "acme", 0, nullptr, &set),
            TARVEX_OK);
  EXPECT_EQ(describe(TARVEX_OK, set).keys, std::vector<std::string>{"old-key"});
  // The host's context may go at once: the refresh runs on its own clone.
  context_.reset();
  // The last line the refresh writes before it releases itself.
  ASSERT_TRUE(log_.wait_for("Finishing background public keys refresh", kPatience));
  // Both log lines are awaited before the cache is read, since the refresh runs on another thread.
  // It also has to be finished before TearDown shuts the library down. The recorder belongs to the
  // fixture, so it outlasts the context released above.
  ASSERT_TRUE(log_.wait_for("Async operation complete for result", kPatience));
  EXPECT_EQ(cached(k1), stub::keyset_text(server().scenario(), "acme", "orders"));
  EXPECT_EQ(server().requests(stub::Route::trust_publickeys), 1u);
}

TEST_F(TrustThroughTheStub, PreconfiguredKeysStandInForAnUnreachableTrustService) {
  const std::string trust_keys = stub::trust_public_keys(server().scenario());
  ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_TRUST_PUBLICKEYS, trust_keys.c_str()),
            TARVEX_OK);
  // Has to follow the configuration call, which supplies the key text to load.
  tarvex_load_trust_keys(context());
  server().set_fault(stub::Route::trust_publickeys, {.status = 503});
  server().set_fault(stub::Route::trust_capabilities, {.drop = true});
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    EXPECT_EQ(lookup(form, "trust", nullptr, "acme").keys, public_keys("trust"));
    EXPECT_EQ(verdict(form, TARVEX_ALGORITHM_QX_RSA_SHA256_2), 0u) << "the default algorithm";
    // With the capabilities unreachable, the built-in minimum applies and rejects the older
    // algorithm, which the stub's own default capabilities accept in the capabilities test.
    EXPECT_EQ(verdict(form, TARVEX_ALGORITHM_QX_RSA_SHA256), 2u);
  }
}

}  // namespace
