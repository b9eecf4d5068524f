// The concurrency soak. Worker threads validate service keys (with and
// without proofs) and bearer tokens and check access, in the synchronous form
// and in three asynchronous ones (the libcurl adapter's event loop, a host
// that answers inside its callback, and a pool of host threads that answers
// in random order), some of them cancelled from another thread while their
// steps run, against the stub services over real HTTP, with real RSA keys
// through the OpenSSL adapter. Meanwhile another thread moves the test clock
// on as the work proceeds, so that cached answers keep expiring: synchronous
// validations serve them stale and refresh them in the background, the
// asynchronous ones fetch them again.
//
// In the first run the services answer and every outcome must be the one
// its scenario documents. In the second the stub's routes fail now and then:
// outcomes may then fail or reject, but no identity may be accepted, and no
// access granted, that should not be. In both, the library holds no more
// blocks at the end than after the warm-up plus what its caches may keep,
// and none beyond the warm-up's once the caches are emptied.
//
// Each run lasts TARVEX_SOAK_SECONDS seconds of wall time (default 20), and
// longer on a slow machine until kMinOperations operations have finished.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cache/registry.h"
#include "policy/internal.h"
#include "stub_host.h"
#include "support.h"
#include "tarvex/curl.h"
#include "tarvex/openssl.h"
#include "tarvex/stub.h"

namespace {

namespace stub = tarvex::stub;
using tarvex::test::make_context;
using tarvex::test::str;

constexpr time_t kStart = 1'700'000'000;
// Tokens outlive the run however far the clock moves.
constexpr int64_t kTokenExpiry = kStart + int64_t{10} * 365 * 86400;
constexpr char kUrl[] = "https://billing.example.test/v1/invoices/42";
constexpr int kWorkers = 8;
constexpr int kPoolThreads = 3;
constexpr auto kPatience = std::chrono::seconds(120);

// The clock moves kClockStep seconds after every kOpsPerStep finished
// operations, and one step in eight goes back: with these lifetimes every
// cached answer expires after a few hundred operations, while a service key
// (max age kMaxAge) stays young for several thousand.
constexpr time_t kClockStep = 5;
constexpr uint64_t kOpsPerStep = 16;
// At least this many operations, so that the clock passes the longest
// lifetime many times over: about 30 times with the steps going back.
constexpr uint64_t kMinOperations = 12000;
constexpr uint32_t kMaxAge = 1800;
constexpr uint32_t kClockSkew = 300;
struct Lifetime {
  uint32_t option;
  int32_t seconds;
};
constexpr time_t kLongestLifetime = 90;
constexpr Lifetime kLifetimes[] = {
    {TARVEX_CONFIG_PUBLICKEY_LIFETIME, 60}, {TARVEX_CONFIG_CAPABILITIES_LIFETIME, 90},
    {TARVEX_CONFIG_BLACKLIST_LIFETIME, 45}, {TARVEX_CONFIG_CUSTOMER_LIFETIME, 75},
    {TARVEX_CONFIG_POLICY_LIFETIME, 30},
};

// Small caches, so that the memory check at the end means something. Each
// entry is one block. The nonce cache must hold the nonces of every service
// key accepted within kMaxAge + kClockSkew seconds (a few thousand
// operations) or it refuses keys as full.
struct Capacity {
  uint32_t cache;
  uint64_t entries;
};
constexpr Capacity kCapacities[] = {
    {TARVEX_CACHE_CAPABILITIES, 8}, {TARVEX_CACHE_PUBLICKEY, 16}, {TARVEX_CACHE_SERVICEPROFILE, 16},
    {TARVEX_CACHE_NONCE, 16384},    {TARVEX_CACHE_CUSTOMER, 16},  {TARVEX_CACHE_BLACKLIST, 32},
    {TARVEX_CACHE_POLICY, 32},
};
// The policy retrieval keeps up to 32 parsed answers, each as its key, its
// text and the set: the set record, its policy array and, per policy, two
// arrays of a record, an item array and one string each (the scenario's
// answers hold one policy with one permission and one scope).
constexpr uint64_t kParsedSlots = 32;
constexpr uint64_t kBlocksPerParsedAnswer = 2 + 2 + 1 * 2 * (2 + 1);

uint64_t cache_allowance() {
  uint64_t blocks = kParsedSlots * kBlocksPerParsedAnswer;
  for (const Capacity &c : kCapacities) blocks += c.entries;
  return blocks;
}

int soak_seconds() {
  const char *text = std::getenv("TARVEX_SOAK_SECONDS");
  int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 20;
}

stub::Scenario make_scenario() {
  stub::Scenario s;
  s.require_service_keys = true;  // the library's own requests are signed and checked
  stub::Service orders;
  orders.name = "orders";
  orders.profile = "retail";
  orders.instances = {stub::Instance{"orders-1", {}, 1}};
  stub::Service billing;  // the validating service
  billing.name = "billing";
  billing.profile = "wholesale";
  s.services = {orders, billing};
  s.customers = {{"acme", "retail"}, {"globex", "other"}};
  s.administrators = {{"u-admin", {{"acme", true}}}};
  s.policies = {{"acme",
                 {{"service", "orders"}, {"admin", "u-admin"}},
                 {"QX:orders:read"},
                 {"QX:acme:orders:*"}}};
  return s;
}

// Live blocks of the library's allocation functions, from when watching
// starts. Blocks allocated before are not counted when they go.
class LiveBlocks {
 public:
  void start() { tarvex::testing::observe_blocks(&observer_); }
  void stop() { tarvex::testing::observe_blocks(nullptr); }
  size_t count() {
    size_t total = 0;
    for (Shard &shard : shards_) {
      std::lock_guard<std::mutex> lock(shard.mutex);
      total += shard.blocks.size();
    }
    return total;
  }

 private:
  struct Shard {
    std::mutex mutex;  // guards blocks
    std::unordered_set<const void *> blocks;
  };
  Shard &shard(const void *block) {
    return shards_[(reinterpret_cast<uintptr_t>(block) >> 4) % kShards];
  }
  static void allocated(const void *block, size_t, void *userdata) {
    Shard &s = static_cast<LiveBlocks *>(userdata)->shard(block);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.blocks.insert(block);
  }
  static void releasing(const void *block, size_t, void *userdata) {
    Shard &s = static_cast<LiveBlocks *>(userdata)->shard(block);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.blocks.erase(block);
  }
  static constexpr size_t kShards = 64;
  Shard shards_[kShards];
  tarvex::testing::BlockObserver observer_{&LiveBlocks::allocated, &LiveBlocks::releasing, this};
};

// A host whose asynchronous requests wait in a queue until one of its
// threads takes one, in random order, makes the exchange with the libcurl
// adapter's synchronous callback and resumes the run.
class PoolHost {
 public:
  static int callback(tarvex_async_result *result, const tarvex_request *request, int32_t *,
                      int32_t) {
    PoolHost &self = instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    self.queue_.push_back({result, request});
    self.changed_.notify_one();
    return 0;
  }
  static PoolHost &instance() {
    static PoolHost host;
    return host;
  }
  // Requests that came from other contexts than own: the clones of
  // background refreshes.
  void set_own_context(tarvex_context *own) { own_context_.store(own); }
  uint64_t background_requests() const { return background_requests_.load(); }
  void start() {
    stopping_ = false;
    background_requests_.store(0);
    for (int i = 0; i < kPoolThreads; ++i) threads_.emplace_back([this, i] { serve(i); });
  }
  // Answers everything queued, and what those answers lead to, then stops.
  void drain_and_stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    for (std::thread &t : threads_) t.join();
    threads_.clear();
  }

 private:
  struct Pending {
    tarvex_async_result *result;
    const tarvex_request *request;
  };
  void serve(int index) {
    std::mt19937 random(1000 + index);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty() || (stopping_ && busy_ == 0); });
      if (queue_.empty()) {
        changed_.notify_all();
        return;
      }
      const size_t at = random() % queue_.size();
      Pending next = queue_[at];
      queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(at));
      busy_++;
      lock.unlock();
      tarvex_context *context = nullptr;
      tarvex_response *response = nullptr;
      tarvex_async_result_source(next.result, &context);
      tarvex_async_get_response(next.result, &response);
      if (context != own_context_.load()) background_requests_.fetch_add(1);
      tarvex_curl_request_callback(context, next.request, response);
      tarvex_async_next(next.result);
      lock.lock();
      busy_--;
      changed_.notify_all();
    }
  }
  std::mutex mutex_;  // guards queue_, busy_ and stopping_
  std::condition_variable changed_;
  std::deque<Pending> queue_;
  int busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::atomic<tarvex_context *> own_context_{nullptr};
  std::atomic<uint64_t> background_requests_{0};
};

// A host that makes the exchange inside its asynchronous callback and
// resumes the run before returning.
int answering_async_request(tarvex_async_result *result, const tarvex_request *request, int32_t *,
                            int32_t) {
  tarvex_context *context = nullptr;
  tarvex_response *response = nullptr;
  tarvex_async_result_source(result, &context);
  tarvex_async_get_response(result, &response);
  tarvex_curl_request_callback(context, request, response);
  tarvex_async_next(result);
  return 0;
}

// The library's warnings and errors on this thread since the last clear,
// shown with a scenario that went wrong.
thread_local std::string t_log;
int log_line(tarvex_context *, uint32_t level, const char *message, size_t length, void *) {
  if (t_log.size() < 4096) {
    t_log += "\n    [" + std::to_string(level) + "] " + std::string(message, length);
  }
  return 0;
}

enum Mode { kSync, kAsyncLoop, kAsyncInside, kAsyncPool, kModeCount };
const char *mode_name(int mode) {
  static const char *const names[] = {"sync", "async on the curl loop",
                                      "async answered inside the callback",
                                      "async answered by the pool"};
  return names[mode];
}

class Done {
 public:
  static void callback(tarvex_async_result *, void *userdata) {
    auto *self = static_cast<Done *>(userdata);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->calls_++;
    self->changed_.notify_all();
  }
  // False when done was not called within the patience, or more than once.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return calls_ > 0; }) && calls_ == 1;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

// What a validation must give: TARVEX_OK and an identity with these fields.
struct Expected {
  uint32_t status;
  std::string customer;
  std::string service;  // "<null>" for a bearer token alone
  std::string user;     // "<null>" for a service key alone
  uint32_t admin_access = 0;
};

struct Seen {
  tarvex_result rc = TARVEX_ERR_FAILED;
  bool identity = false;
  uint32_t status = 0;
  std::string customer, service, user;
  uint32_t admin_access = 0;
};

Seen take_identity(tarvex_result rc, tarvex_identity *identity) {
  Seen seen;
  seen.rc = rc;
  if (identity != nullptr) {
    seen.identity = true;
    seen.status = identity->status;
    seen.customer = str(identity->customer);
    seen.service = str(identity->service);
    seen.user = str(identity->user_id);
    seen.admin_access = identity->admin_access;
  }
  tarvex_free_identity(identity);
  return seen;
}

std::string describe(const Seen &s) {
  std::ostringstream out;
  out << tarvex_result_name(s.rc) << " identity " << s.identity << " status " << s.status
      << " customer " << s.customer << " service " << s.service << " user " << s.user << " admin "
      << s.admin_access;
  return out.str();
}

// The results the validation entry points document; with_proof: those of
// a validation with a proof too.
bool documented_validation_result(tarvex_result rc, bool with_proof = false) {
  switch (rc) {
    case TARVEX_ERR_PROOF_MISMATCH:
    case TARVEX_ERR_PROOF_SIGNATURE:
    case TARVEX_ERR_PROOF_EXPIRED:
      return with_proof;
    case TARVEX_OK:
    case TARVEX_ERR_FAILED:
    case TARVEX_ERR_NO_MEMORY:
    case TARVEX_ERR_BAD_ARGUMENT:
    case TARVEX_ERR_NO_SERVICE_URL:
    case TARVEX_ERR_NO_REQUEST_CALLBACK:
    case TARVEX_ERR_MISSING_DATA:
    case TARVEX_ERR_ABORTED:
    case TARVEX_ERR_HTTP_STATUS:
    case TARVEX_ERR_BAD_RESPONSE:
    case TARVEX_ERR_NO_VERIFY_CALLBACK:
    case TARVEX_ERR_CIRCUIT_OPEN:
      return true;
    default:
      return false;
  }
}

// The results the access checks document.
bool documented_access_result(tarvex_result rc) {
  switch (rc) {
    case TARVEX_OK:
    case TARVEX_ERR_FAILED:
    case TARVEX_ERR_NO_MEMORY:
    case TARVEX_ERR_BAD_ARGUMENT:
    case TARVEX_ERR_NO_SERVICE_URL:
    case TARVEX_ERR_NO_REQUEST_CALLBACK:
    case TARVEX_ERR_MISSING_DATA:
    case TARVEX_ERR_ABORTED:
    case TARVEX_ERR_HTTP_STATUS:
    case TARVEX_ERR_BAD_RESPONSE:
    case TARVEX_ERR_CIRCUIT_OPEN:
      return true;
    default:
      return false;
  }
}

struct Policy {
  tarvex_policy record{};
  Policy(const char *permission, const char *scope) {
    record.permissions = array(permission);
    record.scopes = array(scope);
  }
  ~Policy() { tarvex_reset_policy(&record); }
  Policy(const Policy &) = delete;
  Policy &operator=(const Policy &) = delete;
  static tarvex_array *array(const char *text) {
    tarvex::Ptr<tarvex_array> out;
    EXPECT_EQ(tarvex_alloc_array(&text, 1, tarvex::out(out)), TARVEX_OK);
    return out.release();
  }
};

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvex::testing::set_clock(kStart);
    for (const Capacity &c : kCapacities) {
      ASSERT_EQ(tarvex_global_set_capacity(c.cache, c.entries), TARVEX_OK);
    }
    ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
    curl_.emplace();
    server_ = std::make_unique<stub::Server>(make_scenario());
    server_->start(0);
    mint_tokens();
    for (int mode = 0; mode < kModeCount; ++mode) configure(mode);
    caller_ = tarvex::test::StubHost::caller(*server_, "orders", "orders-1");
    // Signed with the validating service's key: no key orders publishes.
    impostor_ = tarvex::test::StubHost::caller("orders", "orders-1", private_key("billing"));
    PoolHost::instance().set_own_context(validators_[kAsyncPool].get());
    PoolHost::instance().start();
  }

  void TearDown() override {
    PoolHost::instance().drain_and_stop();
    blocks_.stop();
    caller_.reset();
    impostor_.reset();
    for (auto &context : validators_) context.reset();
    curl_.reset();
    server_.reset();
    tarvex_global_deinit();
    tarvex_parsed_policies_clear();
    for (const Capacity &c : kCapacities) tarvex_global_set_capacity(c.cache, 0);
    tarvex::testing::clear_clock();
  }

  std::string private_key(std::string_view service, std::string_view instance = {}) {
    return stub::service_keys(server_->scenario(), service, instance).front().private_key;
  }

  void configure(int mode) {
    validators_[mode] = make_context();
    tarvex_context *v = validators_[mode].get();
    ASSERT_EQ(tarvex_config_string(v, TARVEX_CONFIG_SERVICE_URL, server_->url_template().c_str()),
              TARVEX_OK);
    ASSERT_EQ(tarvex_config_string(v, TARVEX_CONFIG_SERVICE_NAME, "billing"), TARVEX_OK);
    ASSERT_EQ(tarvex_config_string(v, TARVEX_CONFIG_RSAKEY, private_key("billing").c_str()),
              TARVEX_OK);
    ASSERT_EQ(tarvex_openssl_install(v), TARVEX_OK);
    ASSERT_EQ(tarvex_config_request_callback(v, tarvex_curl_request_callback), TARVEX_OK);
    // The synchronous form's background refreshes go to the pool.
    tarvex_async_request_callback async = PoolHost::callback;
    if (mode == kAsyncLoop) async = tarvex_curl_async_request_callback;
    if (mode == kAsyncInside) async = answering_async_request;
    ASSERT_EQ(tarvex_config_async_request_callback(v, async), TARVEX_OK);
    ASSERT_EQ(tarvex_config(v, TARVEX_CONFIG_LOG_CALLBACK, log_line, TARVEX_LOG_WARNING,
                            static_cast<void *>(nullptr)),
              TARVEX_OK);
    ASSERT_EQ(tarvex_config_int(v, TARVEX_CONFIG_USE_STALE, 1), TARVEX_OK);
    for (const Lifetime &l : kLifetimes) {
      ASSERT_EQ(tarvex_config_int(v, l.option, l.seconds), TARVEX_OK);
    }
    tarvex_servicekey_requirement age{kMaxAge, kClockSkew};
    ASSERT_EQ(tarvex_config(v, TARVEX_CONFIG_SERVICEKEY_REQUIREMENT, &age), TARVEX_OK);
    // A breaker that opens only if the stub stops answering.
    tarvex_circuitbreaker_requirement breaker{};
    breaker.failure_threshold = 50;
    breaker.success_threshold = 1;
    breaker.open_seconds = 10;
    ASSERT_EQ(tarvex_config(v, TARVEX_CONFIG_CIRCUITBREAKER_REQUIREMENT, &breaker), TARVEX_OK);
  }

  static stub::Token member_of(const std::string &user, const std::string &customer) {
    stub::Token t;
    t.user_id = user;
    t.principal = user + "@" + customer + ".example";
    t.exp = kTokenExpiry;
    t.user =
        stub::UserContext{"o-" + user, "", user + "@" + customer, "", {"cust:/vmq/" + customer}};
    return t;
  }

  void mint_tokens() {
    member_ = server_->mint_token(member_of("u-member", "acme"));
    stranger_ = server_->mint_token(member_of("u-stranger", "globex"));
    revoked_ = server_->mint_token(member_of("u-revoked", "acme"));
    server_->add_to_blacklist(revoked_);
    stub::Token forged = member_of("u-forged", "acme");
    forged.signing_key = private_key("orders", "orders-1");
    forged_ = server_->mint_token(forged);
    // The stranger's claims under the member's signature.
    const size_t m1 = member_.find('.'), m2 = member_.rfind('.');
    const size_t s1 = stranger_.find('.'), s2 = stranger_.rfind('.');
    tampered_ = member_.substr(0, m1) + stranger_.substr(s1, s2 - s1) + member_.substr(m2);
    stub::Token admin;
    admin.user_id = "u-admin";
    admin.principal = "admin@partner.example";
    admin.customers = {{"acme", "retail", "full"}};
    admin.exp = kTokenExpiry;
    admin_ = server_->mint_token(admin);
    // A customer list cut short that lacks acme: the answer comes from the
    // delegated administration service.
    admin.customers.clear();
    admin.customers_truncated = true;
    truncated_admin_ = server_->mint_token(admin);
    stub::ProofOptions for_acme;
    for_acme.customer = "acme";
    proof_ = server_->mint_proof("orders", "orders-1", for_acme);
    foreign_proof_ = server_->mint_proof("billing", {}, for_acme);
  }

  // The Authorization value of the calling service for kUrl.
  static std::string servicekey_header(tarvex_context *caller, const std::string &token = {}) {
    tarvex_request request{};
    request.method = TARVEX_METHOD_GET;
    request.url = const_cast<char *>(kUrl);
    return tarvex::test::StubHost::header(caller, request, token);
  }

  static tarvex_validation_requirement requirement(const char *customer, uint32_t checks) {
    tarvex_validation_requirement r{};
    r.customer = customer;
    r.allow_custom_admin = -1;
    r.customer_checks = checks;
    r.include_user = 1;
    return r;
  }

  Seen validate(int mode, const std::string &value, const tarvex_validation_requirement &r) {
    tarvex_request request{};
    request.method = TARVEX_METHOD_GET;
    request.url = const_cast<char *>(kUrl);
    tarvex_context *v = validators_[mode].get();
    if (mode == kSync) {
      tarvex_identity *identity = nullptr;
      tarvex_result rc = tarvex_validate_identity(v, value.c_str(), &request, &r, &identity);
      return take_identity(rc, identity);
    }
    tarvex::Ptr<tarvex_async_result> result;
    if (tarvex_async_result_init(v, tarvex::out(result)) != TARVEX_OK) return Seen{};
    Done done;
    tarvex_result rc = tarvex_async_validate_identity_begin(result.get(), value.c_str(), &request,
                                                            &r, Done::callback, &done);
    tarvex_identity *identity = nullptr;
    if (rc == TARVEX_OK) {
      if (!done.wait()) hung("validation", mode);
      rc = tarvex_async_validate_identity_end(result.get(), &identity);
    }
    return take_identity(rc, identity);
  }

  struct Access {
    tarvex_result rc = TARVEX_ERR_FAILED;
    uint32_t status = 77;
  };
  Access check(int mode, const Policy &required, const tarvex_access_query &query) {
    Access a;
    tarvex_context *v = validators_[mode].get();
    if (mode == kSync) {
      a.rc = tarvex_check_access(v, &required.record, 1, &query, &a.status);
      return a;
    }
    tarvex::Ptr<tarvex_async_result> result;
    if (tarvex_async_result_init(v, tarvex::out(result)) != TARVEX_OK) return a;
    Done done;
    a.rc = tarvex_async_check_access_begin(result.get(), &required.record, 1, &query,
                                           Done::callback, &done);
    if (a.rc == TARVEX_OK) {
      if (!done.wait()) hung("access check", mode);
      a.rc = tarvex_async_check_access_end(result.get(), &a.status);
    }
    return a;
  }

  // A run that never completes cannot be released or waited for.
  [[noreturn]] static void hung(const char *what, int mode) {
    fprintf(stderr, "soak: an asynchronous %s (%s) did not complete once\n", what, mode_name(mode));
    std::abort();
  }

  // Whether a service key made at `made` may have aged out by `now`.
  static bool may_have_aged(time_t made) {
    return tarvex::clock_seconds() - made > static_cast<time_t>(kMaxAge) - 2 * kClockStep;
  }

  void degraded(tarvex_result rc) {
    degraded_.fetch_add(1);
    degraded_by_[rc < kResultCodes ? rc : 0].fetch_add(1);
  }

  void fail(const std::string &what) {
    failures_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_lines_.size() < 40) failure_lines_.push_back(what + t_log);
  }

  // Compares a validation's outcome with its scenario's.
  void expect(const char *scenario, int mode, const Seen &seen, const Expected &e,
              bool aged = false, bool with_proof = false) {
    const std::string where = std::string(scenario) + " (" + mode_name(mode) + "): ";
    if (!documented_validation_result(seen.rc, with_proof)) {
      fail(where + "undocumented result " + describe(seen));
      return;
    }
    if (seen.rc != TARVEX_OK && seen.identity) fail(where + "an identity with a failure");
    if (seen.identity && seen.status == TARVEX_STATUS_ACCEPTED &&
        e.status != TARVEX_STATUS_ACCEPTED) {
      wrongly_accepted_.fetch_add(1);
      fail(where + "ACCEPTED an identity that should not be: " + describe(seen));
      return;
    }
    if (aged && seen.rc == TARVEX_OK && seen.status == TARVEX_STATUS_BAD_SERVICEKEY) {
      aged_out_.fetch_add(1);
      return;
    }
    // While the services fail, a validation may fail or reject, never accept wrongly.
    if (flapping_ && (seen.rc != TARVEX_OK || seen.status != TARVEX_STATUS_ACCEPTED)) {
      if (seen.rc != TARVEX_OK || seen.status != e.status) degraded(seen.rc);
      return;
    }
    const bool as_expected = seen.rc == TARVEX_OK && seen.identity && seen.status == e.status &&
                             seen.customer == e.customer && seen.service == e.service &&
                             seen.user == e.user && seen.admin_access == e.admin_access;
    if (!as_expected) {
      fail(where + "got " + describe(seen) + ", expected status " + std::to_string(e.status) +
           " customer " + e.customer + " service " + e.service + " user " + e.user);
    }
  }

  void expect_access(const char *scenario, int mode, const Access &a, uint32_t status) {
    if (a.rc == TARVEX_OK && a.status == status) return;
    if (!documented_access_result(a.rc) ||
        (a.rc != TARVEX_OK && a.status != TARVEX_ACCESS_DENIED)) {
      fail(std::string(scenario) + " (" + mode_name(mode) + "): undocumented access outcome " +
           tarvex_result_name(a.rc) + " status " + std::to_string(a.status));
      return;
    }
    if (a.status == TARVEX_ACCESS_GRANTED && status != TARVEX_ACCESS_GRANTED) {
      wrongly_accepted_.fetch_add(1);
    } else if (flapping_ && a.status == TARVEX_ACCESS_DENIED) {
      degraded(a.rc);
      return;
    }
    fail(std::string(scenario) + " (" + mode_name(mode) + "): access " + tarvex_result_name(a.rc) +
         " status " + std::to_string(a.status) + ", expected " + std::to_string(status));
  }

  static constexpr int kScenarios = 21;

  // Runs scenario number `which` in the given form and checks its outcome.
  void run(int which, int mode, std::mt19937 &random) {
    const Expected sk_accepted{TARVEX_STATUS_ACCEPTED, "acme", "orders", "<null>"};
    const Expected sk_rejected{TARVEX_STATUS_BAD_SERVICEKEY, "acme", "orders", "<null>"};
    const auto member_checks = requirement("acme", 2);
    const auto admin_checks = requirement("acme", 1);
    switch (which) {
      case 0: {
        const time_t made = tarvex::clock_seconds();
        const std::string value = servicekey_header(caller_.get());
        const Seen seen = validate(mode, value, admin_checks);
        expect("a fresh service key", mode, seen, sk_accepted, may_have_aged(made));
        break;
      }
      case 1: {
        const time_t made = tarvex::clock_seconds();
        const std::string value = servicekey_header(caller_.get());
        Seen first = validate(mode, value, admin_checks);
        const bool aged = may_have_aged(made);
        expect("a service key before its replay", mode, first, sk_accepted, aged);
        // A first validation that did not accept the key may have stopped
        // before it used the nonce.
        const bool used =
            !flapping_ || (first.rc == TARVEX_OK && first.status == TARVEX_STATUS_ACCEPTED);
        const int again = static_cast<int>(random() % kModeCount);
        expect("a replayed service key", again, validate(again, value, admin_checks),
               used ? sk_rejected : sk_accepted);
        break;
      }
      case 2: {
        // The same key in two forms at once: one of them wins the nonce.
        const time_t made = tarvex::clock_seconds();
        const std::string value = servicekey_header(caller_.get());
        tarvex_request request{};
        request.method = TARVEX_METHOD_GET;
        request.url = const_cast<char *>(kUrl);
        const int other = 1 + static_cast<int>(random() % (kModeCount - 1));
        tarvex::Ptr<tarvex_async_result> result;
        ASSERT_EQ(tarvex_async_result_init(validators_[other].get(), tarvex::out(result)),
                  TARVEX_OK);
        Done done;
        tarvex_result rc = tarvex_async_validate_identity_begin(
            result.get(), value.c_str(), &request, &admin_checks, Done::callback, &done);
        Seen sync_seen = validate(kSync, value, admin_checks);
        tarvex_identity *identity = nullptr;
        if (rc == TARVEX_OK) {
          if (!done.wait()) hung("validation", other);
          rc = tarvex_async_validate_identity_end(result.get(), &identity);
        }
        Seen async_seen = take_identity(rc, identity);
        const bool aged = may_have_aged(made);
        const bool sync_won = sync_seen.rc == TARVEX_OK && sync_seen.identity &&
                              sync_seen.status == TARVEX_STATUS_ACCEPTED;
        expect("a service key validated twice at once", kSync, sync_seen,
               sync_won ? sk_accepted : sk_rejected, aged);
        expect("a service key validated twice at once", other, async_seen,
               sync_won ? sk_rejected : sk_accepted, aged);
        break;
      }
      case 3:
        expect("a service key signed with a key orders does not publish", mode,
               validate(mode, servicekey_header(impostor_.get()), admin_checks), sk_rejected);
        break;
      case 4: {
        const time_t made = tarvex::clock_seconds();
        const std::string value = servicekey_header(caller_.get());
        const Seen seen = validate(mode, value, requirement("globex", 1));
        expect("a service key for a customer of another profile", mode, seen,
               {TARVEX_STATUS_NOT_AUTHORIZED, "globex", "orders", "<null>"}, may_have_aged(made));
        break;
      }
      case 5:
        expect("a member's token", mode, validate(mode, "Bearer " + member_, member_checks),
               {TARVEX_STATUS_ACCEPTED, "acme", "<null>", "u-member"});
        break;
      case 6:
        expect("a member of another customer", mode,
               validate(mode, "Bearer " + stranger_, member_checks),
               {TARVEX_STATUS_NOT_AUTHORIZED, "acme", "<null>", "<null>"});
        break;
      case 7:
        expect("a blacklisted token", mode, validate(mode, "Bearer " + revoked_, member_checks),
               {TARVEX_STATUS_BAD_BEARER_TOKEN, "acme", "<null>", "<null>"});
        break;
      case 8:
        expect("a token signed with no Trust key", mode,
               validate(mode, "Bearer " + forged_, member_checks),
               {TARVEX_STATUS_BAD_BEARER_TOKEN, "acme", "<null>", "<null>"});
        break;
      case 9:
        expect("a payload changed after signing", mode,
               validate(mode, "Bearer " + tampered_, member_checks),
               {TARVEX_STATUS_BAD_BEARER_TOKEN, "acme", "<null>", "<null>"});
        break;
      case 10:
        expect("an administrator's token", mode, validate(mode, "Bearer " + admin_, admin_checks),
               {TARVEX_STATUS_ACCEPTED, "acme", "<null>", "u-admin", 1});
        break;
      case 11: {
        const time_t made = tarvex::clock_seconds();
        const std::string value = servicekey_header(caller_.get(), admin_);
        const Seen seen = validate(mode, value, admin_checks);
        expect("a service key with an administrator's token", mode, seen,
               {TARVEX_STATUS_ACCEPTED, "acme", "orders", "u-admin", 1}, may_have_aged(made));
        break;
      }
      case 12: {
        tarvex_access_query q{};
        q.customer = "acme";
        q.service = "orders";
        q.instance = "orders-1";
        expect_access("orders reads an order", mode, check(mode, read_, q), TARVEX_ACCESS_GRANTED);
        expect_access("orders writes an order", mode, check(mode, write_, q), TARVEX_ACCESS_DENIED);
        break;
      }
      case 13: {
        tarvex_access_query q{};
        q.customer = "acme";
        q.user = "u-admin";
        expect_access("the administrator reads an order", mode, check(mode, read_, q),
                      TARVEX_ACCESS_GRANTED);
        break;
      }
      case 14: {
        tarvex_access_query q{};
        q.customer = "globex";
        q.service = "orders";
        expect_access("orders reads another customer's order", mode, check(mode, read_, q),
                      TARVEX_ACCESS_DENIED);
        break;
      }
      case 15: {
        // Cancelled from this thread while its steps run on another.
        const int async_mode = 1 + static_cast<int>(random() % (kModeCount - 1));
        const time_t made = tarvex::clock_seconds();
        const std::string value = servicekey_header(caller_.get(), admin_);
        tarvex_request request{};
        request.method = TARVEX_METHOD_GET;
        request.url = const_cast<char *>(kUrl);
        tarvex::Ptr<tarvex_async_result> result;
        ASSERT_EQ(tarvex_async_result_init(validators_[async_mode].get(), tarvex::out(result)),
                  TARVEX_OK);
        Done done;
        tarvex_result rc = tarvex_async_validate_identity_begin(
            result.get(), value.c_str(), &request, &admin_checks, Done::callback, &done);
        const tarvex_result cancelled = tarvex_async_result_cancel(result.get());
        tarvex_identity *identity = nullptr;
        if (rc == TARVEX_OK) {
          if (!done.wait()) hung("cancelled validation", async_mode);
          rc = tarvex_async_validate_identity_end(result.get(), &identity);
        }
        Seen seen = take_identity(rc, identity);
        if (cancelled == TARVEX_OK) {
          if (seen.rc != TARVEX_ERR_CANCELLED || seen.identity) {
            if (seen.status == TARVEX_STATUS_ACCEPTED) wrongly_accepted_.fetch_add(1);
            fail(std::string("a cancelled validation (") + mode_name(async_mode) + "): got " +
                 describe(seen));
          }
          cancelled_.fetch_add(1);
        } else {
          expect("a validation that finished before its cancellation", async_mode, seen,
                 {TARVEX_STATUS_ACCEPTED, "acme", "orders", "u-admin", 1}, may_have_aged(made));
        }
        break;
      }
      case 16: {
        const int async_mode = 1 + static_cast<int>(random() % (kModeCount - 1));
        tarvex_access_query q{};
        q.customer = "acme";
        q.service = "orders";
        tarvex::Ptr<tarvex_async_result> result;
        ASSERT_EQ(tarvex_async_result_init(validators_[async_mode].get(), tarvex::out(result)),
                  TARVEX_OK);
        Done done;
        Access a;
        a.rc = tarvex_async_check_access_begin(result.get(), &read_.record, 1, &q, Done::callback,
                                               &done);
        const tarvex_result cancelled = tarvex_async_result_cancel(result.get());
        if (a.rc == TARVEX_OK) {
          if (!done.wait()) hung("cancelled access check", async_mode);
          a.rc = tarvex_async_check_access_end(result.get(), &a.status);
        }
        if (cancelled == TARVEX_OK) {
          if (a.rc != TARVEX_ERR_CANCELLED || a.status != TARVEX_ACCESS_DENIED) {
            if (a.status == TARVEX_ACCESS_GRANTED) wrongly_accepted_.fetch_add(1);
            fail(std::string("a cancelled access check (") + mode_name(async_mode) +
                 "): " + tarvex_result_name(a.rc) + " status " + std::to_string(a.status));
          }
          cancelled_.fetch_add(1);
        } else {
          expect_access("an access check that finished before its cancellation", async_mode, a,
                        TARVEX_ACCESS_GRANTED);
        }
        break;
      }
      case 17: {
        // Keys from a proof go into the cache that the other threads read.
        const time_t made = tarvex::clock_seconds();
        const std::string value = servicekey_header(caller_.get());
        tarvex_request request{};
        request.method = TARVEX_METHOD_GET;
        request.url = const_cast<char *>(kUrl);
        tarvex_identity *identity = nullptr;
        tarvex_result rc =
            tarvex_validate_identity_with_proof(validators_[kSync].get(), value.c_str(),
                                                proof_.c_str(), &request, &admin_checks, &identity);
        const Seen seen = take_identity(rc, identity);
        expect("a service key with its proof", kSync, seen, sk_accepted, may_have_aged(made), true);
        break;
      }
      case 18: {
        const std::string value = servicekey_header(caller_.get());
        tarvex_request request{};
        request.method = TARVEX_METHOD_GET;
        request.url = const_cast<char *>(kUrl);
        tarvex_identity *identity = nullptr;
        tarvex_result rc = tarvex_validate_identity_with_proof(
            validators_[kSync].get(), value.c_str(), foreign_proof_.c_str(), &request,
            &admin_checks, &identity);
        const Seen seen = take_identity(rc, identity);
        // While the routes fail, any outcome but an acceptance will do.
        const bool judged = seen.rc == TARVEX_ERR_PROOF_MISMATCH ||
                            (flapping_ && documented_validation_result(seen.rc, true) &&
                             !(seen.rc == TARVEX_OK && seen.status == TARVEX_STATUS_ACCEPTED));
        if (!judged || (seen.rc != TARVEX_OK && seen.identity)) {
          if (seen.status == TARVEX_STATUS_ACCEPTED) wrongly_accepted_.fetch_add(1);
          fail("a service key with another service's proof: " + describe(seen) + t_log);
        }
        break;
      }
      case 19: {
        // A clone made while other threads validate with its source.
        tarvex::Ptr<tarvex_context> clone;
        ASSERT_EQ(tarvex_clone(validators_[kSync].get(), tarvex::out(clone)), TARVEX_OK);
        tarvex_request request{};
        request.method = TARVEX_METHOD_GET;
        request.url = const_cast<char *>(kUrl);
        tarvex_identity *identity = nullptr;
        const std::string value = "Bearer " + admin_;
        tarvex_result rc = tarvex_validate_identity(clone.get(), value.c_str(), &request,
                                                    &admin_checks, &identity);
        expect("an administrator's token on a clone", kSync, take_identity(rc, identity),
               {TARVEX_STATUS_ACCEPTED, "acme", "<null>", "u-admin", 1});
        break;
      }
      case 20:
        expect("an administrator found at the delegated administration service", mode,
               validate(mode, "Bearer " + truncated_admin_, admin_checks),
               {TARVEX_STATUS_ACCEPTED, "acme", "<null>", "u-admin", 1});
        break;
      default:
        break;
    }
  }

  // Warms up, then runs the workers for the budget; flapping: a thread makes
  // the stub's routes fail now and then.
  void soak(bool flapping) {
    std::mt19937 warm_random(7);
    if (flapping) {
      // Answers that expired long ago are dropped rather than kept for a failure.
      for (auto &v : validators_) {
        ASSERT_EQ(tarvex_config_int(v.get(), TARVEX_CONFIG_STALE_LIMIT, 4 * kLongestLifetime),
                  TARVEX_OK);
      }
    }
    blocks_.start();
    // Warm-up: every scenario in every form once, on one thread, so that the
    // caches and the adapters' per-process state are filled.
    for (int which = 0; which < kScenarios; ++which) {
      for (int mode = 0; mode < kModeCount; ++mode) run(which, mode, warm_random);
    }
    const size_t after_warm_up = blocks_.count();
    flapping_ = flapping;

    std::atomic<uint64_t> operations{0}, slowest_ms{0};
    std::atomic<bool> running{true};
    std::mutex clock_mutex;
    std::condition_variable progressed;
    uint64_t faults_set = 0;
    std::thread clock([&] {
      std::mt19937 random(99);
      uint64_t next = kOpsPerStep;
      std::unique_lock<std::mutex> lock(clock_mutex);
      while (running.load()) {
        progressed.wait(lock, [&] { return !running.load() || operations.load() >= next; });
        while (operations.load() >= next) {
          // Now and then the clock steps back, as a host's clock does when it is corrected.
          tarvex::testing::advance_clock(random() % 8 == 0 ? -kClockStep : kClockStep);
          next += kOpsPerStep;
          // About one route in six fails at any time, each for a few steps.
          if (flapping && random() % 8 == 0) {
            const stub::Route route = stub::all_routes[random() % stub::route_count];
            if (random() % 2 == 0) {
              server_->clear_fault(route);
            } else {
              server_->set_fault(route, flap(random));
              faults_set++;
            }
          }
        }
      }
      server_->clear_faults();
    });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(soak_seconds());
    const auto limit = deadline + std::chrono::seconds(3 * soak_seconds());
    std::vector<std::thread> workers;
    std::atomic<uint64_t> per_mode[kModeCount] = {};
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        std::mt19937 random(static_cast<uint32_t>(w + 1));
        // A slow machine goes on past the budget until the caches have turned
        // over often enough, within a hard limit.
        while (std::chrono::steady_clock::now() < deadline ||
               (operations.load() < kMinOperations && std::chrono::steady_clock::now() < limit)) {
          const int which = static_cast<int>(random() % kScenarios);
          const int mode = static_cast<int>(random() % kModeCount);
          t_log.clear();
          const auto began = std::chrono::steady_clock::now();
          run(which, mode, random);
          const uint64_t took =
              static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - began)
                                        .count());
          uint64_t longest = slowest_ms.load();
          while (took > longest && !slowest_ms.compare_exchange_weak(longest, took)) {
          }
          per_mode[mode].fetch_add(1);
          operations.fetch_add(1);
          std::lock_guard<std::mutex> lock(clock_mutex);
          progressed.notify_one();
        }
      });
    }
    for (std::thread &t : workers) t.join();
    {
      std::lock_guard<std::mutex> lock(clock_mutex);
      running.store(false);
      progressed.notify_one();
    }
    clock.join();
    // Background refreshes still under way finish on the pool.
    PoolHost::instance().drain_and_stop();
    const size_t at_end = blocks_.count();
    // With every cache emptied, only what the warm-up left outside them may stay.
    tarvex_global_cache_clear();
    tarvex_cache_clear(tarvex_policy_cache);
    tarvex_parsed_policies_clear();
    const size_t emptied = blocks_.count();
    blocks_.stop();

    const time_t moved = tarvex::clock_seconds() - kStart;
    std::printf(
        "soak: %llu operations (sync %llu, loop %llu, inside %llu, pool %llu), clock moved "
        "%lld s, %llu background requests, %llu runs cancelled, %llu service keys aged out, %llu "
        "faults set, %llu "
        "outcomes degraded by them, slowest operation %llu ms, blocks live after warm-up %zu, at "
        "the end %zu (allowance %llu), with the caches "
        "emptied %zu\n",
        static_cast<unsigned long long>(operations.load()),
        static_cast<unsigned long long>(per_mode[kSync].load()),
        static_cast<unsigned long long>(per_mode[kAsyncLoop].load()),
        static_cast<unsigned long long>(per_mode[kAsyncInside].load()),
        static_cast<unsigned long long>(per_mode[kAsyncPool].load()), static_cast<long long>(moved),
        static_cast<unsigned long long>(PoolHost::instance().background_requests()),
        static_cast<unsigned long long>(cancelled_.load()),
        static_cast<unsigned long long>(aged_out_.load()),
        static_cast<unsigned long long>(faults_set),
        static_cast<unsigned long long>(degraded_.load()),
        static_cast<unsigned long long>(slowest_ms.load()), after_warm_up, at_end,
        static_cast<unsigned long long>(cache_allowance()), emptied);
    if (flapping) {
      std::printf("soak: degraded outcomes by result:");
      for (tarvex_result rc = 0; rc < kResultCodes; ++rc) {
        if (degraded_by_[rc].load() != 0) {
          std::printf(" %s %llu", tarvex_result_name(rc),
                      static_cast<unsigned long long>(degraded_by_[rc].load()));
        }
      }
      std::printf("\n");
    }
    for (const std::string &line : failure_lines_) ADD_FAILURE() << line;
    EXPECT_EQ(failures_.load(), 0u);
    EXPECT_EQ(wrongly_accepted_.load(), 0u);
    EXPECT_GT(moved, 10 * kLongestLifetime) << "the caches expired many times over";
    EXPECT_GT(PoolHost::instance().background_requests(), 0u) << "background refreshes ran";
    EXPECT_LE(at_end, after_warm_up + cache_allowance());
    EXPECT_LE(emptied, after_warm_up);
  }

  // A fault for a route: an error status, a body of the wrong shape, or a
  // body cut short.
  static stub::Fault flap(std::mt19937 &random) {
    stub::Fault fault;
    switch (random() % 4) {
      case 0:
        fault.status = 503;
        break;
      case 1:
        fault.status = 404;
        break;
      case 2:
        fault.garbage = true;
        break;
      default:
        fault.abort_body = true;
        break;
    }
    return fault;
  }

  LiveBlocks blocks_;
  std::optional<tarvex::test::CurlProcess> curl_;
  std::unique_ptr<stub::Server> server_;
  tarvex::Ptr<tarvex_context> validators_[kModeCount];
  tarvex::Ptr<tarvex_context> caller_, impostor_;
  std::string member_, stranger_, revoked_, forged_, tampered_, admin_, truncated_admin_, proof_,
      foreign_proof_;
  Policy read_{"QX:orders:read", "QX:acme:orders:42"};
  Policy write_{"QX:orders:write", "QX:acme:orders:42"};

  bool flapping_ = false;  // set before the workers start
  std::atomic<uint64_t> failures_{0}, wrongly_accepted_{0}, aged_out_{0}, degraded_{0},
      cancelled_{0};
  static constexpr tarvex_result kResultCodes = 24;
  std::atomic<uint64_t> degraded_by_[kResultCodes] = {};
  std::mutex mutex_;  // guards failure_lines_
  std::vector<std::string> failure_lines_;
};

TEST_F(Soak, ManyThreadsMixingFormsKeepEveryOutcomeAndNoMoreMemoryThanTheCachesAllow) {
  soak(false);
}

TEST_F(Soak, WhileRoutesFailNowAndThenNothingIsAcceptedWronglyAndNothingLeaks) { soak(true); }

}  // namespace
