// Allocation failures across the public validation and access entry points:
// every scenario runs once with each of its allocations failing in turn,
// synchronously (background refreshes answered at once or later) and
// asynchronously (answered inside the host's callback or later, from the
// test, or cancelled), with cold, warm and stale caches, and stale ones while
// the remote services fail or their circuits are open. A failing run ends in
// TARVEX_ERR_NO_MEMORY, or with the outcome of the run without failures; it
// never hands out an accepted identity or a granted access that the run
// without failures would not; the library's live blocks come back to their
// count before the run; the completion callback runs exactly once.
#include <zlib.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cache/registry.h"
#include "core/fixtures.h"
#include "flow.h"
#include "policy/internal.h"
#include "replay_store.h"
#include "transport/circuit.h"

namespace tarvex::test {
namespace {

// The Trust service's key is a real key text, so that it can be preconfigured
// too; the fake verify callback takes it as it is.
constexpr const char *kTrustKey = kPublicKeyA;
const std::string kTrustKeys =
    std::string(R"({"isMultiTenantService":true,"serviceProfile":null,"items":[")") + kTrustKey +
    "\"]}";
constexpr char kSignedUrl[] = "https://billing.example.test/v1/invoices?customer=acme";
constexpr char kGranted[] =
    R"({"policies":[{"permissions":["QX:acme:orders:read"],"scopes":["QX:acme:*"]}]})";

Reply ok(const std::string &body) { return Reply{200, body, true, 0}; }

std::string base64url(const std::string &bytes) {
  std::string text = base64(bytes);
  text.erase(text.find_last_not_of('=') + 1);
  for (char &c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string capabilities() {
  return "{\"minSigningAlgorithm\":\"QX-RSA-SHA256\",\"maxSigningAlgorithm\":\"QX-RSA-SHA256-"
         "2\",\"signature\":\"" +
         fake_signature(kTrustKey, "QX-RSA-SHA256\nQX-RSA-SHA256-2") + "\"}";
}

std::string keyset(const std::string &profile, const std::string &key) {
  return "{\"isMultiTenantService\":false,\"serviceProfile\":\"" + profile + "\",\"items\":[\"" +
         key + "\"]}";
}

std::string customer_record(const std::string &profile) {
  return "{\"id\":\"acme\",\"serviceProfile\":\"" + profile + "\"}";
}

struct Entry {
  std::string id, profile, access;
};

// The claims of a bearer token as the Trust service writes them, signed with
// the fake signature of the Trust key.
struct TokenShape {
  std::vector<Entry> customers;
  bool truncated = false;
  std::string own;          // the user's own customer; empty: none
  bool user = true;         // a "ctx_user" claim
  bool compressed = false;  // the groups compressed in "ctx_user_groups", not in "ctx_groups"
  bool directory = false;   // a "ctx_directory_context" claim
};

// Raw DEFLATE data (no zlib header) of text.
std::string deflate_raw(const std::string &text) {
  z_stream stream{};
  EXPECT_EQ(
      deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef *>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string token_of(const TokenShape &t) {
  std::string payload =
      "{\"user_id\":\"u1\",\"principal\":\"alice@acme.example\",\"name\":\"Alice\",\"sub\":\"s-1\","
      "\"amr\":[\"pwd\",\"mfa\"]";
  if (!t.customers.empty()) {
    payload += ",\"customers\":[";
    for (size_t i = 0; i < t.customers.size(); ++i) {
      const Entry &e = t.customers[i];
      payload += (i ? "," : "") + quoted("{\"CustomerId\":\"" + e.id + "\",\"ServiceProfile\":\"" +
                                         e.profile + "\",\"AccessType\":\"" + e.access + "\"}");
    }
    payload += "]";
  }
  if (t.truncated) payload += ",\"customers_truncated\":true";
  if (t.user) {
    std::string user = "{\"oid\":\"o-1\",\"upn\":\"alice@acme\",\"customers\":[";
    if (!t.own.empty()) user += "\"cust:/vmq/" + t.own + "\"";
    payload += ",\"ctx_user\":" + quoted(user + "]}");
  }
  if (t.directory) {
    payload +=
        ",\"ctx_directory_context\":" +
        quoted(
            "{\"forest\":\"f1\",\"domain\":\"d1\",\"identityProvider\":\"idp\",\"tenant\":\"t1\"}");
  }
  if (t.compressed) {
    const std::string packed = base64(deflate_raw("{\"value\":[\"g1\",\"g2\",\"g3\"]}"));
    payload += ",\"ctx_user_groups\":" +
               quoted("{\"type\":\"compressed\",\"alg\":\"deflate\",\"value\":\"" + packed + "\"}");
  } else {
    payload += ",\"ctx_groups\":[\"g1\",\"g2\"]";
  }
  payload += ",\"ctx_admin_groups\":[\"admins\"]";
  payload += ",\"exp\":" + std::to_string(kNow + 3600) + "}";
  const std::string header = base64url("{\"alg\":\"RS256\",\"typ\":\"JWT\"}");
  const std::string body = base64url(payload);
  return header + "." + body + "." + base64url(std::string(kTrustKey) + ":" + header + "." + body);
}

std::string da_answer(bool full) {
  return "{\"customers\":[{\"customerId\":\"globex\",\"serviceProfile\":\"other\",\"fullAccess\":"
         "true},{\"customerId\":\"acme\",\"serviceProfile\":\"da-retail\",\"fullAccess\":" +
         std::string(full ? "true" : "false") + "}]}";
}

std::string array_text(const tarvex_array *array) {
  if (array == nullptr) return "<null>";
  std::string text = "[";
  for (uint64_t i = 0; i < array->count; ++i) text += (i ? "," : "") + str(array->items[i]);
  return text + "]";
}

// What a run hands out: its code, and every field of the identity or the
// access status, as one comparable text.
struct Outcome {
  tarvex_result rc = TARVEX_OK;
  std::optional<uint32_t> status;  // identity status or access status; none: nothing handed out
  std::string fields;
  bool operator==(const Outcome &o) const {
    return rc == o.rc && status == o.status && fields == o.fields;
  }
};

std::ostream &operator<<(std::ostream &out, const Outcome &o) {
  out << tarvex_result_name(o.rc);
  if (o.status) out << ", status " << *o.status << " " << o.fields;
  return out;
}

Outcome identity_outcome(tarvex_result rc, tarvex_identity *i) {
  Outcome o;
  o.rc = rc;
  if (i == nullptr) return o;
  std::ostringstream f;
  f << "customer " << str(i->customer) << " user_id " << str(i->user_id) << " principal "
    << str(i->principal) << " name " << str(i->name) << " sub " << str(i->sub) << " amr "
    << array_text(i->amr) << " admin_access " << i->admin_access << " groups "
    << array_text(i->groups) << " admin_groups "
    << (i->admin_claims != nullptr ? array_text(i->admin_claims->groups) : "<null>");
  if (i->directory_claims != nullptr) {
    f << " directory_claims {" << str(i->directory_claims->forest) << " "
      << str(i->directory_claims->domain) << " " << str(i->directory_claims->identity_provider)
      << " " << str(i->directory_claims->tenant) << "}";
  }
  if (i->user_claims != nullptr) {
    f << " user_claims {" << str(i->user_claims->oid) << " " << str(i->user_claims->upn) << " "
      << array_text(i->user_claims->customers) << "}";
  }
  f << " service " << str(i->service) << " instance " << str(i->instance) << " service_profile "
    << str(i->service_profile) << " multi_tenant " << i->multi_tenant << " bearer_token "
    << str(i->bearer_token).size() << " servicekey " << str(i->servicekey).size();
  o.status = i->status;
  o.fields = f.str();
  tarvex_free_identity(i);
  return o;
}

// Whether the outcome lets the caller in.
bool admits(const Outcome &o, bool access) {
  return o.rc == TARVEX_OK && o.status &&
         *o.status == (access ? TARVEX_ACCESS_GRANTED : TARVEX_STATUS_ACCEPTED);
}

// The synchronous form with its background refreshes answered inside the
// host's callback or later (the newest first); the asynchronous one answered
// inside the callback or later, or cancelled while its first exchange is
// under way.
enum class Mode { kSync, kSyncRefreshLater, kAsyncAtOnce, kAsyncLater, kAsyncCancelled };
constexpr Mode kModes[] = {Mode::kSync, Mode::kSyncRefreshLater, Mode::kAsyncAtOnce,
                           Mode::kAsyncLater, Mode::kAsyncCancelled};
const char *mode_name(Mode mode) {
  switch (mode) {
    case Mode::kSync:
      return "sync";
    case Mode::kSyncRefreshLater:
      return "sync, background refreshes answered later, newest first";
    case Mode::kAsyncAtOnce:
      return "async, answered inside the callback";
    case Mode::kAsyncLater:
      return "async, answered later";
    case Mode::kAsyncCancelled:
      return "async, cancelled during its first exchange";
  }
  return "?";
}

// The caches a run meets: empty, filled by an earlier run, or filled and
// expired a short while ago, so that the synchronous form serves them while
// background refreshes run, and the fetches that fail fall back on them.
enum class Caches {
  kCold,
  kWarm,
  kStale,
  kStaleRemoteDown,        // every remote service answering 503, use_stale off
  kStaleCircuitsOpen,      // the circuit of every remote service open
  kPreconfiguredTrustDown  // cold, the Trust keys preconfigured and their fetch answering 503
};
constexpr Caches kCaches[] = {Caches::kCold,
                              Caches::kWarm,
                              Caches::kStale,
                              Caches::kStaleRemoteDown,
                              Caches::kStaleCircuitsOpen,
                              Caches::kPreconfiguredTrustDown};
const char *caches_name(Caches caches) {
  switch (caches) {
    case Caches::kCold:
      return "Cold";
    case Caches::kWarm:
      return "Warm";
    case Caches::kStale:
      return "Stale";
    case Caches::kStaleRemoteDown:
      return "StaleRemoteDown";
    case Caches::kStaleCircuitsOpen:
      return "StaleCircuitsOpen";
    case Caches::kPreconfiguredTrustDown:
      return "PreconfiguredTrustDown";
  }
  return "?";
}
// Every lifetime of the runs, and how long after the warming run the stale
// runs come.
constexpr int32_t kLifetime = 100;
constexpr time_t kStaleAfter = 150;

bool stale(Caches caches) {
  return caches == Caches::kStale || caches == Caches::kStaleRemoteDown ||
         caches == Caches::kStaleCircuitsOpen;
}
// Whether the remote services cannot give the answers that the caches hold.
bool unreachable(Caches caches) {
  return caches == Caches::kStaleRemoteDown || caches == Caches::kStaleCircuitsOpen ||
         caches == Caches::kPreconfiguredTrustDown;
}

// Whether a synchronous run starts background refreshes that reach the host.
bool refreshes(Caches caches) {
  return caches == Caches::kStale || caches == Caches::kPreconfiguredTrustDown;
}

bool synchronous(Mode mode) { return mode == Mode::kSync || mode == Mode::kSyncRefreshLater; }

struct Done {
  int calls = 0;
  static void callback(tarvex_async_result *, void *userdata) {
    static_cast<Done *>(userdata)->calls++;
  }
};

// One test per state of the caches, so that they run side by side.
class EntryPointSweep : public FlowTest, public ::testing::WithParamInterface<Caches> {
 protected:
  void SetUp() override {
    // Counting from here on, so that the live blocks count every block made
    // since (the seam counts only once a test has touched it).
    tarvex::testing::reset_allocations();
    // Small caches: every run clears them all, and clearing visits every bucket.
    for (uint32_t cache = TARVEX_CACHE_CAPABILITIES; cache <= TARVEX_CACHE_POLICY; ++cache) {
      ASSERT_EQ(tarvex_global_set_capacity(cache, 64), TARVEX_OK);
    }
    FlowTest::SetUp();
    ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_SERVICE_NAME, "billing"), TARVEX_OK);
    ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_INSTANCE_NAME, "billing-1"), TARVEX_OK);
    install_fake_signer(context());
    signed_.method = TARVEX_METHOD_GET;
    signed_.url = const_cast<char *>(kSignedUrl);
    requirement_.customer = "acme";
    requirement_.allow_custom_admin = -1;
    requirement_.include_user = 1;
    requirement_.include_groups = 1;
    requirement_.include_admin_groups = 1;
    requirement_.include_directory = 1;
    for (uint32_t option : {TARVEX_CONFIG_POLICY_LIFETIME, TARVEX_CONFIG_PUBLICKEY_LIFETIME,
                            TARVEX_CONFIG_CAPABILITIES_LIFETIME, TARVEX_CONFIG_BLACKLIST_LIFETIME,
                            TARVEX_CONFIG_CUSTOMER_LIFETIME}) {
      ASSERT_EQ(tarvex_config_int(context(), option, kLifetime), TARVEX_OK);
    }
    ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_PUBLICKEY_REFETCH, 1), TARVEX_OK);
    // Stand-ins for the Trust service's own keys.
    ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_TRUST_PUBLICKEYS, kTrustKey),
              TARVEX_OK);
    // Thousands of runs: only the lines of failures are kept.
    log_.attach(context(), TARVEX_LOG_WARNING);
    ASSERT_EQ(tarvex_async_result_init(context(), tarvex::out(reused_)), TARVEX_OK);
  }

  void TearDown() override {
    reused_.reset();
    FlowTest::TearDown();
    for (uint32_t cache = TARVEX_CACHE_CAPABILITIES; cache <= TARVEX_CACHE_POLICY; ++cache) {
      EXPECT_EQ(tarvex_global_set_capacity(cache, 0), TARVEX_OK);
    }
  }

  // Brings the caches into the state of the run: the warming run at kNow and,
  // for stale caches, the clock moved on past every lifetime.
  // The host's rules are set again for the run, so that replies limited to a
  // number of requests count from its start.
  void prepare(Caches caches, const std::function<void()> &rules,
               const std::function<void()> &warming) {
    tarvex::testing::set_clock(kNow);
    // One failure opens a circuit, so that a failure of the library's own
    // taken for one of the host would show in the next run; off where fetches
    // fail, whose failures would open the circuit of a host that other
    // answers come from.
    tarvex_circuitbreaker_requirement breaker{1, 1, 300, nullptr};
    if (caches == Caches::kStaleRemoteDown || caches == Caches::kPreconfiguredTrustDown) {
      breaker = {0, 2, 30, nullptr};
    }
    ASSERT_EQ(tarvex_config_circuitbreaker_requirement(context(), &breaker), TARVEX_OK);
    // Expired answers served at once while background refreshes run, but
    // where the remote services fail: there the synchronous form asks them
    // first and falls back on the expired answers, as by default.
    ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_USE_STALE,
                                caches == Caches::kStaleRemoteDown ? 0 : 1),
              TARVEX_OK);
    host_.clear_rules();
    if (caches == Caches::kPreconfiguredTrustDown) {
      // Loaded by the run, as by the first validation of a process.
      tarvex_trustkeys_loaded.store(false);
      host_.on("/publickeys/trust", status_reply(503));
    }
    rules();
    if (caches == Caches::kCold || caches == Caches::kPreconfiguredTrustDown) return;
    warming();
    host_.clear_rules();
    rules();
    if (caches == Caches::kWarm) return;
    tarvex::testing::advance_clock(kStaleAfter);
    if (caches == Caches::kStaleRemoteDown) {
      host_.clear_rules();
      host_.on("", status_reply(503));
    }
    if (caches == Caches::kStaleCircuitsOpen) {
      for (const char *url :
           {"https://trust.example.test/", "https://customers.example.test/",
            "https://delegatedadministration.example.test/", "https://policysets.example.test/"}) {
        tarvex_request request{};
        request.method = TARVEX_METHOD_GET;
        request.url = const_cast<char *>(url);
        tarvex_response failed{};
        failed.status = 503;
        ASSERT_EQ(tarvex_circuit_record(context(), &request, &failed), TARVEX_OK);
      }
    }
  }

  // The answers every scenario starts from; a scenario's own rules come first.
  void standard_rules() {
    host_.on("/capabilities/servicekeys", ok(capabilities()));
    host_.on("/publickeys/trust", ok(kTrustKeys));
    host_.on("/publickeys/orders", ok(keyset("retail", "caller-key")));
    host_.on("/publickeys/billing", ok(keyset("wholesale", kOwnKey)));
    host_.on("customers.example.test/acme/customers/acme", ok(customer_record("retail")));
    host_.on("/tokens/blacklist/query", ok("false"));
    host_.on("delegatedadministration.example.test/acme/", ok(da_answer(true)));
    host_.on("/policysets/query", ok(kGranted));
  }

  // Every cache, the parsed policies and the circuit table empty: what is
  // left allocated after this is what the runs could not give back.
  void fresh_state() {
    tarvex_global_cache_clear();
    tarvex_cache_clear(tarvex_policy_cache);
    tarvex_parsed_policies_clear();
    tarvex_circuit_release_all();
    host_.clear_requests();
    store_.clear();
    log_.clear();
  }

  // Answers the host's exchanges and the replay store's questions, and those
  // they lead to, until none is left.
  void answer_everything() {
    do {
      host_.answer_all();
    } while (store_.answer_one());
  }

  // Answers the background refreshes that a synchronous run left waiting,
  // the newest first.
  void answer_newest_first() {
    while (host_.pending() > 0) host_.answer(host_.pending() - 1);
  }

  std::string servicekey(const std::string &nonce, const std::string &signer, time_t made,
                         bool legacy) {
    CallerKey key;
    if (legacy) {
      key.algorithm = TARVEX_ALGORITHM_QX_RSA_SHA256;
      key.legacy_layout = true;
    }
    key.timestamp = static_cast<double>(made);
    key.url = kSignedUrl;
    key.nonce = nonce;
    key.signer = signer;
    return caller_servicekey(key);
  }

  static std::string header(const std::string &bearer, const std::string &servicekey) {
    char *value = nullptr;
    EXPECT_EQ(tarvex_create_autheader(bearer.empty() ? nullptr : bearer.c_str(),
                                      servicekey.empty() ? nullptr : servicekey.c_str(), 1, &value),
              TARVEX_OK);
    return take(value);
  }

  std::string proof() {
    const std::string expiration = std::to_string(kNow + 600);
    const std::string signed_text =
        "orders;orders-1;retail;" + expiration + ";pfjtqutl;0;retail;caller-key";
    return base64(
        "{\"service\":\"orders\",\"instanceId\":\"orders-1\",\"serviceProfile\":\"retail\","
        "\"expiration\":" +
        expiration + ",\"signature\":\"" + fake_signature(kTrustKey, signed_text) +
        "\",\"thumbprint\":\"pfjtqutl\",\"publicKeys\":" + keyset("retail", "caller-key") + "}");
  }

  // Whether a synchronous run asked for anything through the asynchronous
  // request callback since the requests were last cleared.
  bool background_requests() const {
    for (const SeenRequest &seen : host_.requests()) {
      if (seen.async) return true;
    }
    return false;
  }

  // Drives an asynchronous run as its host would: the exchanges answered
  // inside the callback or afterwards, the completion counted.
  template <typename Begin, typename End>
  // Every run reuses one result, as a host that keeps its results does: what
  // a failed run left in it must go with the reset.
  Outcome run_async(Mode mode, Begin begin, End end) {
    tarvex_async_result *result = reused_.get();
    EXPECT_EQ(tarvex_async_result_reset(result), TARVEX_OK);
    tarvex_result rc = TARVEX_OK;
    const bool later = mode == Mode::kAsyncLater || mode == Mode::kAsyncCancelled;
    host_.set_deferred(later);
    store_.set_deferred(later);
    Done done;
    rc = begin(result, &done);
    Outcome outcome;
    if (rc == TARVEX_OK) {
      if (mode == Mode::kAsyncCancelled && host_.pending() > 0) {
        EXPECT_EQ(tarvex_async_result_cancel(result), TARVEX_OK);
      }
      answer_everything();
      EXPECT_EQ(done.calls, 1) << "the completion callback runs exactly once";
      EXPECT_EQ(tarvex_async_top(result), &result->base_operation) << "every operation popped";
      outcome = end(result);
    } else {
      EXPECT_EQ(done.calls, 0) << "no completion after a refused begin";
      outcome.rc = rc;
    }
    answer_everything();
    EXPECT_LE(done.calls, 1);
    host_.set_deferred(false);
    store_.set_deferred(false);
    return outcome;
  }

  Outcome validate(Mode mode, const std::string &value, const char *with_proof = nullptr) {
    if (synchronous(mode)) {
      host_.set_deferred(mode == Mode::kSyncRefreshLater);
      tarvex_identity *identity = nullptr;
      tarvex_result rc = tarvex_validate_identity_with_proof(context(), value.c_str(), with_proof,
                                                             &signed_, &requirement_, &identity);
      answer_newest_first();
      host_.set_deferred(false);
      return identity_outcome(rc, identity);
    }
    return run_async(
        mode,
        [&](tarvex_async_result *result, Done *done) {
          return tarvex_async_validate_identity_begin(result, value.c_str(), &signed_,
                                                      &requirement_, Done::callback, done);
        },
        [](tarvex_async_result *result) {
          tarvex_identity *identity = nullptr;
          tarvex_result rc = tarvex_async_validate_identity_end(result, &identity);
          return identity_outcome(rc, identity);
        });
  }

  Outcome check_access(Mode mode, const tarvex_policy *required, size_t count,
                       const tarvex_access_query &query) {
    if (synchronous(mode)) {
      host_.set_deferred(mode == Mode::kSyncRefreshLater);
      uint32_t status = 77;
      tarvex_result rc = tarvex_check_access(context(), required, count, &query, &status);
      answer_newest_first();
      host_.set_deferred(false);
      return Outcome{rc, status, ""};
    }
    return run_async(
        mode,
        [&](tarvex_async_result *result, Done *done) {
          return tarvex_async_check_access_begin(result, required, count, &query, Done::callback,
                                                 done);
        },
        [](tarvex_async_result *result) {
          uint32_t status = 77;
          tarvex_result rc = tarvex_async_check_access_end(result, &status);
          return Outcome{rc, status, ""};
        });
  }

  // Fails allocation n = 1, 2, ... of run (after warm, uncounted) until a run
  // no longer reaches its failing allocation. Returns the allocations of the
  // run without failures. A cached answer whose copy or key cannot be made
  // counts as not cached; with lookups_may_miss (the remote services down)
  // such a run ends as the failed fetch leaves it, which may reject the caller
  // but never admits one that the run without failures does not.
  // After every run, after (when given) looks at what the run left behind.
  long sweep(const std::function<void()> &warm, const std::function<Outcome()> &run, bool access,
             bool lookups_may_miss = false,
             const std::function<void(const Outcome &)> &after = nullptr) {
    fresh_state();
    const long before = tarvex::testing::live_allocations();
    warm();
    tarvex::testing::reset_allocations();
    const Outcome expected = run();
    const long count = tarvex::testing::allocations();
    tarvex::testing::reset_allocations();
    if (after) after(expected);
    fresh_state();
    EXPECT_EQ(tarvex::testing::live_allocations(), before) << "without failures";
    for (long n = 1;; ++n) {
      const long start = tarvex::testing::live_allocations();
      warm();
      tarvex::testing::fail_allocation(n);
      const Outcome outcome = run();
      const bool hit = tarvex::testing::allocation_failed();
      tarvex::testing::reset_allocations();
      if (after) {
        SCOPED_TRACE("after failing allocation " + std::to_string(n));
        after(outcome);
      }
      fresh_state();
      EXPECT_EQ(tarvex::testing::live_allocations(), start) << "failing allocation " << n;
      if (!hit) {
        EXPECT_EQ(outcome, expected) << "allocation " << n << " was not reached";
        break;
      }
      EXPECT_FALSE(admits(outcome, access) && !admits(expected, access))
          << "failing allocation " << n << " of " << count << " let the caller in: " << outcome;
      // A failure that the library works around (a cache put or a cache key
      // it cannot make) gives the outcome of the run without failures; the
      // version header reports its failure as TARVEX_ERR_FAILED.
      if (lookups_may_miss && !admits(outcome, access)) {
        EXPECT_TRUE(outcome.rc == TARVEX_OK || !outcome.status || access)
            << "an identity handed out with a failure";
      } else if (outcome.rc == TARVEX_ERR_NO_MEMORY || outcome.rc == TARVEX_ERR_FAILED) {
        if (access) {
          EXPECT_TRUE(!outcome.status || *outcome.status == TARVEX_ACCESS_DENIED) << outcome;
        } else {
          EXPECT_FALSE(outcome.status) << "an identity handed out with a failure";
        }
      } else {
        EXPECT_EQ(outcome, expected) << "failing allocation " << n << " of " << count;
      }
      if (n > 100000) {
        ADD_FAILURE() << "the runs do not end";
        break;
      }
    }
    return count;
  }

  FakeReplayStore store_;  // asked only once attached
  tarvex::Ptr<tarvex_async_result> reused_;
  tarvex_request signed_{};
  tarvex_validation_requirement requirement_{};
};

// A reply of the host for URLs holding fragment, for `times` requests of each
// run (0: all).
struct Rule {
  Rule(std::string fragment_, Reply reply_, int times_ = 0)
      : fragment(std::move(fragment_)), reply(std::move(reply_)), times(times_) {}
  std::string fragment;
  Reply reply;
  int times;
};

// The identity scenarios, each with the status its run without failures ends in.
struct IdentityRow {
  const char *why;
  std::string bearer;      // token, or empty
  bool servicekey = true;  // the header carries the caller's service key
  std::string signer = "caller-key";
  std::vector<Rule> rules;  // before the standard ones
  uint32_t customer_checks = 2;
  bool proof = false;  // synchronous only
  uint32_t status = TARVEX_STATUS_ACCEPTED;
  bool store = false;  // the shared replay store is asked, from this row on
  tarvex_result rc = TARVEX_OK;
  bool legacy = false;  // a service key of algorithm 1 in the legacy layout
  const char *customer = "acme";
};

TEST_P(EntryPointSweep, IdentityValidationsFailOnlyAsNoMemoryOrTheirOwnVerdict) {
  const Caches caches = GetParam();
  const std::string member = token_of({{}, false, "acme"});
  const std::string admin = token_of({{{"acme", "retail", "full"}}, false, ""});
  const std::string truncated = token_of({{{"globex", "other", "full"}}, true, ""});
  const std::string foreign = token_of({{}, false, "globex"});
  const std::string compressed = token_of({{}, false, "acme", true, true, true});
  const std::string groups_only = token_of({{}, false, "", false, true, false});
  const std::vector<IdentityRow> rows = {
      {"service key, the customer shares the caller's profile",
       "",
       true,
       "caller-key",
       {},
       2,
       false,
       TARVEX_STATUS_ACCEPTED},
      {"service key, the profile shared only with the target service",
       "",
       true,
       "caller-key",
       {{"customers.example.test/acme/customers/acme", ok(customer_record("other"))},
        {"/publickeys/billing", ok(keyset("retail", kOwnKey))}},
       2,
       false,
       TARVEX_STATUS_ACCEPTED},
      {"service key, no profile shared",
       "",
       true,
       "caller-key",
       {{"customers.example.test/acme/customers/acme", ok(customer_record("other"))}},
       2,
       false,
       TARVEX_STATUS_NOT_AUTHORIZED},
      {"service key with another key's signature",
       "",
       true,
       "someone-else",
       {},
       2,
       false,
       TARVEX_STATUS_BAD_SERVICEKEY},
      {"service key with a proof of the caller's keys",
       "",
       true,
       "caller-key",
       {},
       2,
       true,
       TARVEX_STATUS_ACCEPTED},
      {"bearer token of a member", member, false, "", {}, 2, false, TARVEX_STATUS_ACCEPTED},
      {"bearer token of an administrator named in the token, active",
       admin,
       false,
       "",
       {},
       1,
       false,
       TARVEX_STATUS_ACCEPTED},
      {"bearer token of an administrator found through DA, active",
       truncated,
       false,
       "",
       {},
       1,
       false,
       TARVEX_STATUS_ACCEPTED},
      {"bearer token of an administrator found through DA, custom access refused",
       truncated,
       false,
       "",
       {{"delegatedadministration.example.test/acme/", ok(da_answer(false))}},
       1,
       false,
       TARVEX_STATUS_NOT_AUTHORIZED},
      {"bearer token of an inactive administrator",
       admin,
       false,
       "",
       {{"/policysets/query", ok("{\"policies\":[]}")}},
       1,
       false,
       TARVEX_STATUS_NOT_AUTHORIZED},
      {"bearer token of another customer's member",
       foreign,
       false,
       "",
       {},
       2,
       false,
       TARVEX_STATUS_NOT_AUTHORIZED},
      {"blacklisted bearer token",
       member,
       false,
       "",
       {{"/tokens/blacklist/query", ok("true")}},
       2,
       false,
       TARVEX_STATUS_BAD_BEARER_TOKEN},
      {"service key and the bearer token of an administrator found through DA",
       truncated,
       true,
       "caller-key",
       {},
       3,
       false,
       TARVEX_STATUS_ACCEPTED},
      {"service key of algorithm 1 in the legacy layout",
       "",
       true,
       "caller-key",
       {},
       2,
       false,
       TARVEX_STATUS_ACCEPTED,
       false,
       TARVEX_OK,
       true},
      {"service key signed with a key that only a refetch of the caller's keys brings",
       "",
       true,
       "caller-key",
       {{"/publickeys/orders", ok(keyset("retail", "old-key")), 1}},
       2,
       false,
       TARVEX_STATUS_ACCEPTED},
      {"bearer token of a member with compressed groups and directory claims",
       compressed,
       false,
       "",
       {},
       2,
       false,
       TARVEX_STATUS_ACCEPTED},
      {"bearer token without user claims, admitted by its compressed groups",
       groups_only,
       false,
       "",
       {},
       2,
       false,
       TARVEX_STATUS_ACCEPTED},
      {"bearer token of an administrator, DA failing",
       truncated,
       false,
       "",
       {{"delegatedadministration.example.test/acme/", status_reply(500)}},
       1,
       false,
       TARVEX_STATUS_INCOMPLETE,
       false,
       TARVEX_ERR_HTTP_STATUS},
      {"service key and bearer token, the key's signature another key's: the token is not read",
       member,
       true,
       "someone-else",
       {},
       2,
       false,
       TARVEX_STATUS_BAD_SERVICEKEY},
      {"service key for the root customer, the profile shared with this service",
       "",
       true,
       "caller-key",
       {{"/publickeys/billing", ok(keyset("retail", kOwnKey))}},
       2,
       false,
       TARVEX_STATUS_ACCEPTED,
       false,
       TARVEX_OK,
       false,
       "root"},
      {"service key whose nonce the shared replay store records",
       "",
       true,
       "caller-key",
       {},
       2,
       false,
       TARVEX_STATUS_ACCEPTED,
       true},
      {"service key and bearer token, the nonce recorded by the shared replay store",
       truncated,
       true,
       "caller-key",
       {},
       3,
       false,
       TARVEX_STATUS_ACCEPTED,
       true},
  };
  // The count of live blocks sees what the caches keep, and their clearing.
  {
    host_.clear_rules();
    standard_rules();
    requirement_.customer_checks = 2;
    fresh_state();
    const long before = tarvex::testing::live_allocations();
    EXPECT_EQ(validate(Mode::kSync, header(member, "")).status,
              std::optional<uint32_t>(TARVEX_STATUS_ACCEPTED));
    EXPECT_GT(tarvex::testing::live_allocations(), before);
    fresh_state();
    EXPECT_EQ(tarvex::testing::live_allocations(), before);
  }
  for (const IdentityRow &row : rows) {
    auto rules = [&] {
      for (const Rule &rule : row.rules) host_.on(rule.fragment, rule.reply, rule.times);
      standard_rules();
    };
    requirement_.customer_checks = row.customer_checks;
    requirement_.customer = row.customer;
    if (row.store) store_.attach(context());
    const std::string warming =
        header(row.bearer, row.servicekey ? servicekey("fedcba9876543210fedcba9876543210",
                                                       row.signer, kNow - 10, row.legacy)
                                          : "");
    const std::string with_proof = row.proof ? proof() : "";
    const char *proof_text = row.proof ? with_proof.c_str() : nullptr;
    for (Mode mode : kModes) {
      // Proofs come with the synchronous form only.
      if (row.proof && mode != Mode::kSync && mode != Mode::kSyncRefreshLater) continue;
      // The preconfigured capability admits the default algorithm alone,
      // where the Trust service admits both: a failure that makes the run
      // ask the Trust service (a stand-in that cannot be stored or read, a
      // background refresh that cannot start) rightly admits the key that
      // the stand-in refused.
      if (row.legacy && caches == Caches::kPreconfiguredTrustDown) continue;
      SCOPED_TRACE(std::string(row.why) + ", " + mode_name(mode));
      const time_t made = (stale(caches) ? kNow + kStaleAfter : kNow) - 10;
      const std::string swept =
          header(row.bearer, row.servicekey ? servicekey("0123456789abcdef0123456789abcdef",
                                                         row.signer, made, row.legacy)
                                            : "");
      const std::string again =
          header(row.bearer, row.servicekey ? servicekey("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                                                         row.signer, made, row.legacy)
                                            : "");
      std::optional<Outcome> next;  // of the validation after the run without failures
      Outcome plain;
      bool refreshed = false, asked = false;
      long count = sweep(
          [&] { prepare(caches, rules, [&] { validate(mode, warming, proof_text); }); },
          [&] {
            host_.clear_requests();
            plain = validate(mode, swept, proof_text);
            refreshed = synchronous(mode) && background_requests();
            asked = !store_.questions().empty();
            return plain;
          },
          false, unreachable(caches),
          [&](const Outcome &outcome) {
            // An admitted key has used up its nonce, even when a
            // later step ran out of memory.
            if (row.servicekey && !row.legacy && admits(outcome, false)) {
              const Outcome replayed = validate(Mode::kSync, swept, proof_text);
              EXPECT_EQ(replayed.status, std::optional<uint32_t>(TARVEX_STATUS_BAD_SERVICEKEY))
                  << "a replay of the admitted key: " << replayed;
            }
            // What a failing run could not keep is not lost for good: the
            // next validation ends as the one after the run without failures.
            const Outcome repeated = validate(Mode::kSync, again, proof_text);
            if (!next) {
              next = repeated;
            } else {
              EXPECT_EQ(repeated, *next) << "the next validation";
            }
          });
      EXPECT_EQ(refreshed, refreshes(caches) && synchronous(mode))
          << "background refreshes of the stale answers";
      if (mode != Mode::kAsyncCancelled) {
        EXPECT_EQ(asked, row.store) << "the shared replay store asked";
      }
      EXPECT_GT(count, 0);
      // The scenario does what its name says, also on the preconfigured
      // Trust keys; with the remote services down or refused the answers
      // without a stale fallback are missing; a cancelled run ends as such.
      if (mode == Mode::kAsyncCancelled) {
        if (caches == Caches::kCold) {
          EXPECT_EQ(plain.rc, TARVEX_ERR_CANCELLED) << plain;
        }
      } else if (!unreachable(caches) || caches == Caches::kPreconfiguredTrustDown) {
        EXPECT_EQ(plain.rc, row.rc) << plain;
        if (row.rc == TARVEX_OK) {
          EXPECT_EQ(plain.status, std::optional<uint32_t>(row.status)) << plain;
        }
      }
    }
  }
}

// One required policy over the test's own strings (the checks only read it).
class Required {
 public:
  Required(std::vector<const char *> permissions, std::vector<const char *> scopes)
      : permissions_(std::move(permissions)), scopes_(std::move(scopes)) {
    permission_array_ = {const_cast<char **>(permissions_.data()), permissions_.size()};
    scope_array_ = {const_cast<char **>(scopes_.data()), scopes_.size()};
    policy_.permissions = &permission_array_;
    policy_.scopes = &scope_array_;
  }
  Required(const Required &) = delete;
  Required &operator=(const Required &) = delete;
  const tarvex_policy *get() const { return &policy_; }

 private:
  std::vector<const char *> permissions_, scopes_;
  tarvex_array permission_array_{}, scope_array_{};
  tarvex_policy policy_{};
};

// Access checks read no Trust keys: they run in every state of the caches
// but the preconfigured one.
class AccessSweep : public EntryPointSweep {};
constexpr Caches kAccessCaches[] = {Caches::kCold, Caches::kWarm, Caches::kStale,
                                    Caches::kStaleRemoteDown, Caches::kStaleCircuitsOpen};

TEST_P(AccessSweep, AccessChecksFailOnlyAsNoMemoryOrTheirOwnDecision) {
  const Caches caches = GetParam();
  standard_rules();
  const Required read({"QX:acme:orders:read"}, {"QX:acme:x"});
  const Required write({"QX:acme:orders:write"}, {"QX:acme:x"});
  tarvex_access_query service{};
  service.customer = "acme";
  service.service = "orders";
  service.instance = "orders-1";
  service.bearer_token = "token";
  const char *groups[] = {"admins", "ops"};
  tarvex_array group_array{const_cast<char **>(groups), 2};
  tarvex_admin_claims admin_claims{};
  admin_claims.groups = &group_array;
  tarvex_access_query user{};
  user.customer = "acme";
  user.user = "u1";
  user.admin_claims = &admin_claims;
  // Alternatives: the first is not granted, the second is.
  const tarvex_policy write_or_read[] = {*write.get(), *read.get()};
  const Required templated({"QX:[customer]:[service]:read"}, {"QX:[customer]:x"});
  struct Row {
    const char *why;
    const tarvex_policy *required;
    size_t count;
    const tarvex_access_query &query;
    uint32_t status;
    bool from_template;  // the required policy made by tarvex_required_policy in the run
    std::string granted = kGranted;  // the policy service's answer
  };
  // Many policies, the one that grants last: an answer read and parsed in
  // many steps.
  std::string many = "{\"policies\":[";
  for (int i = 0; i < 40; ++i) {
    many += "{\"permissions\":[\"QX:acme:p" + std::to_string(i) +
            ":read\"],\"scopes\":[\"QX:acme:*\"]},";
  }
  many += "{\"permissions\":[\"QX:acme:orders:read\"],\"scopes\":[\"QX:acme:*\"]}]}";
  const Row rows[] = {
      {"a calling service granted the policy", read.get(), 1, service, TARVEX_ACCESS_GRANTED,
       false},
      {"a calling service without the policy", write.get(), 1, service, TARVEX_ACCESS_DENIED,
       false},
      {"a calling service granted the second of two alternatives", write_or_read, 2, service,
       TARVEX_ACCESS_GRANTED, false},
      {"an administrator granted the policy", read.get(), 1, user, TARVEX_ACCESS_GRANTED, false},
      {"a calling service granted the policy made from a template", templated.get(), 1, service,
       TARVEX_ACCESS_GRANTED, true},
      {"a calling service granted the last of 41 policies", read.get(), 1, service,
       TARVEX_ACCESS_GRANTED, false, many},
  };
  for (const Row &row : rows) {
    auto run_check = [&](Mode mode) -> Outcome {
      if (!row.from_template) return check_access(mode, row.required, row.count, row.query);
      tarvex::Ptr<tarvex_policy> made;
      tarvex_result rc =
          tarvex_required_policy(row.required, "acme", "orders", "retail", tarvex::out(made));
      if (rc != TARVEX_OK) return Outcome{rc, TARVEX_ACCESS_DENIED, ""};
      return check_access(mode, made.get(), 1, row.query);
    };
    for (Mode mode : kModes) {
      SCOPED_TRACE(std::string(row.why) + ", " + mode_name(mode));
      std::optional<Outcome> next;  // of the check after the run without failures
      Outcome plain;
      bool refreshed = false;
      long count = sweep(
          [&] {
            prepare(
                caches,
                [&] {
                  host_.on("/policysets/query", ok(row.granted));
                  standard_rules();
                },
                [&] { run_check(mode); });
          },
          [&] {
            host_.clear_requests();
            plain = run_check(mode);
            refreshed = synchronous(mode) && background_requests();
            return plain;
          },
          true, unreachable(caches),
          [&](const Outcome &) {
            // What a failing run could not keep is not lost for good.
            const Outcome repeated = run_check(Mode::kSync);
            if (!next) {
              next = repeated;
            } else {
              EXPECT_EQ(repeated, *next) << "the next check";
            }
          });
      EXPECT_EQ(refreshed, refreshes(caches) && synchronous(mode))
          << "background refresh of the stale answer";
      EXPECT_GT(count, 0);
      if (mode != Mode::kAsyncCancelled) {
        EXPECT_EQ(plain, (Outcome{TARVEX_OK, row.status, ""}));
      } else if (caches == Caches::kCold) {
        EXPECT_EQ(plain, (Outcome{TARVEX_ERR_CANCELLED, TARVEX_ACCESS_DENIED, ""}));
      }
    }
  }
}

std::string param_name(const ::testing::TestParamInfo<Caches> &param) {
  return caches_name(param.param);
}
INSTANTIATE_TEST_SUITE_P(Caches, EntryPointSweep, ::testing::ValuesIn(kCaches), param_name);
INSTANTIATE_TEST_SUITE_P(Caches, AccessSweep, ::testing::ValuesIn(kAccessCaches), param_name);

}  // namespace
}  // namespace tarvex::test
