// Bearer tokens minted by the stub Trust service: their signatures checked
// against its keys, their claims read, and the blacklist asked, over real
// HTTP through the libcurl adapter and with real RSA keys through the OpenSSL
// adapter, synchronously and asynchronously.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "async/internal.h"
#include "bearer/blacklist.h"
#include "bearer/claims.h"
#include "bearer/jwt.h"
#include "cache/cache.h"
#include "cache/registry.h"
#include "codec/base64.h"
#include "support.h"
#include "tarvex/curl.h"
#include "tarvex/openssl.h"
#include "tarvex/stub.h"

namespace {

namespace stub = tarvex::stub;
using tarvex::Ptr;
using tarvex::test::LogRecorder;
using tarvex::test::make_context;
using tarvex::test::take;

enum class Form { kSync, kAsync };
constexpr Form kBothForms[] = {Form::kSync, Form::kAsync};
const char *form_name(Form form) { return form == Form::kSync ? "sync" : "async"; }

constexpr auto kPatience = std::chrono::seconds(20);

// Two Trust keys let a token be signed by the second one, which shows that the library picks the
// right key out of the set. The token named "revoked" is on the blacklist from the start.
stub::Scenario make_scenario() {
  stub::Scenario s;
  s.trust_key_count = 2;
  // The blacklist route answers only requests signed with a key of "orders".
  s.require_service_keys = true;
  stub::Service orders;
  orders.name = "orders";
  orders.profile = "retail";
  s.services = {orders};
  stub::Token revoked;
  revoked.user_id = "u-gone";
  s.tokens = {{"revoked", revoked}};
  s.blacklist = {"revoked"};
  return s;
}

// One server for the whole process, started on first use and never deleted, so it outlasts every
// test and every thread that may still talk to it. Its counters and faults are therefore shared
// state, which SetUp resets.
stub::Server &server() {
  static stub::Server *instance = [] {
    auto *s = new stub::Server(make_scenario());
    s->start(0);
    return s;
  }();
  return *instance;
}

// The three segments of a token.
struct Segments {
  std::string header, payload, signature;
};

// Gives three empty strings, besides a failed expectation, when the token does not have exactly
// three parts. The parts are copied before the array that holds them is reset.
Segments split(const std::string &token) {
  tarvex_array parts{};
  EXPECT_EQ(tarvex_jwt_split(token.c_str(), &parts), TARVEX_OK);
  Segments s;
  EXPECT_EQ(parts.count, 3u) << token;
  if (parts.count == 3) s = {parts.items[0], parts.items[1], parts.items[2]};
  tarvex_reset_array(&parts);
  return s;
}

std::string decoded_payload(const Segments &s) {
  char *text = nullptr;
  EXPECT_EQ(tarvex_jwt_decode_segment(s.payload.c_str(), TARVEX_NUL_TERMINATED, &text, nullptr),
            TARVEX_OK);
  return take(text);
}

// An asynchronous run whose caller waits, on the test's thread, for the step
// that the adapter's thread completes.
class Waiter {
 public:
  // The completion callback. It finds its Waiter through the pointer that begin() stored in the
  // operation's data. It notifies with the mutex held because the Waiter lives on the caller's
  // stack: end() cannot return, and the Waiter cannot be destroyed, until this lock is released.
  static void next(tarvex_async_result *result) {
    Waiter *self = *tarvex_op_data<Waiter *>(&result->base_operation);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->calls_++;
    self->changed_.notify_all();
  }
  // Prepares a run by hand as the library would for a whole validation: init, start, type, then
  // the pointer to this Waiter. The pointer must be in place before the step under test is called,
  // since next() reads it as soon as the step completes.
  tarvex_async_result *begin(tarvex_context *context) {
    tarvex_async_result *result = nullptr;
    EXPECT_EQ(tarvex_async_result_init(context, &result), TARVEX_OK);
    EXPECT_EQ(tarvex_async_start(result), TARVEX_OK);
    // The caller's operation: the JWT validation that runs these steps.
    EXPECT_EQ(tarvex_async_set_type(&result->base_operation, TARVEX_OP_VALIDATE_JWT_TOKEN),
              TARVEX_OK);
    *tarvex_op_data<Waiter *>(&result->base_operation) = this;
    return result;
  }
  // Waits for the step, then takes its result code and gives up the run. Call it once for each
  // begin().
  tarvex_result end(tarvex_async_result *result) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate looks at calls_ and not at the notification alone, so a step that completed
    // before this wait began is not missed.
    EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return calls_ > 0; }));
    EXPECT_EQ(calls_, 1);
    lock.unlock();
    // The error lives inside the result, so it is copied before the deinit.
    tarvex_result rc = result->base_operation.error;
    tarvex_async_result_deinit(result);
    return rc;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

struct Outcome {
  tarvex_result rc;
  uint32_t status;
  // Comparing code and status together lets one EXPECT_EQ check both, and the operator below
  // prints both when they differ.
  bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Outcome &o) {
  return out << "{rc " << o.rc << ", status " << o.status << "}";
}

class BearerThroughTheStub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tarvex_curl_options options{};
    // The stub is reached over plain HTTP, which the adapter has to be told to allow.
    options.allow_plain_http = 1;
    ASSERT_EQ(tarvex_curl_global_init(&options), TARVEX_OK);
  }
  static void TearDownTestSuite() { tarvex_curl_global_deinit(); }

  // Sets up a context that acts as the service "orders": its name and its private key must belong
  // together, because the stub answers the blacklist route only when the request's signature
  // verifies. The server's counters and faults are cleared first, as an earlier test may have left
  // some.
  void SetUp() override {
    ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
    server().reset_stats();
    server().clear_faults();
    context_ = make_context();
    tarvex_context *c = context_.get();
    ASSERT_EQ(tarvex_config_string(c, TARVEX_CONFIG_SERVICE_URL, server().url_template().c_str()),
              TARVEX_OK);
    ASSERT_EQ(tarvex_config_string(c, TARVEX_CONFIG_SERVICE_NAME, "orders"), TARVEX_OK);
    const stub::Scenario scenario = server().scenario();
    const std::string own_key = stub::service_keys(scenario, "orders").at(0).private_key;
    ASSERT_EQ(tarvex_config_string(c, TARVEX_CONFIG_RSAKEY, own_key.c_str()), TARVEX_OK);
    ASSERT_EQ(tarvex_curl_install(c), TARVEX_OK);
    ASSERT_EQ(tarvex_openssl_install(c), TARVEX_OK);
    log_.attach(c);
  }
  void TearDown() override {
    // The server outlives this test, and a fault left set after a failed assertion would reach the
    // next user of it.
    server().clear_faults();
    tarvex_global_deinit();
  }

  tarvex_context *context() { return context_.get(); }

  // Runs the signature check in the given form and returns code and status, so that one table
  // serves both forms. In the asynchronous form the waiter, the status and the segments must all
  // stay alive until end() returns, since the adapter's thread may use them until then.
  Outcome signature(Form form, const Segments &s, const char *customer) {
    // 99 is a status that no test here expects, so a call that reports success without writing the
    // status is noticed.
    uint32_t status = 99;
    tarvex_result rc = TARVEX_OK;
    if (form == Form::kSync) {
      rc = tarvex_validate_jwt_signature(context(), s.header.c_str(), s.payload.c_str(),
                                         s.signature.c_str(), customer, &status);
    } else {
      Waiter waiter;
      tarvex_async_result *result = waiter.begin(context());
      tarvex_async_validate_jwt_signature(result, s.header.c_str(), s.payload.c_str(),
                                          s.signature.c_str(), customer, &status, Waiter::next);
      rc = waiter.end(result);
    }
    return {rc, status};
  }

  // As signature(), for the blacklist query. The library takes the whole token, which goes into
  // the request body, and its signature segment, from which the cache key is made.
  Outcome blacklist(Form form, const std::string &token, const char *customer) {
    const Segments s = split(token);
    uint32_t status = 99;
    tarvex_result rc = TARVEX_OK;
    if (form == Form::kSync) {
      rc = tarvex_check_token_blacklist(context(), token.c_str(), s.signature.c_str(), customer,
                                        &status);
    } else {
      Waiter waiter;
      tarvex_async_result *result = waiter.begin(context());
      tarvex_async_check_token_blacklist(result, token.c_str(), s.signature.c_str(), customer,
                                         &status, Waiter::next);
      rc = waiter.end(result);
    }
    return {rc, status};
  }

  // The key under which the library caches the answer for this token, so that a test can plant an
  // answer or read one. It is made from the signature segment and the context; the customer has no
  // part in it.
  std::string blacklist_key(const std::string &token) {
    char *key = nullptr;
    EXPECT_EQ(tarvex_blacklist_cache_key(context(), split(token).signature.c_str(), &key),
              TARVEX_OK);
    return take(key);
  }

  Ptr<tarvex_context> context_;
  LogRecorder log_;
};

TEST_F(BearerThroughTheStub, MintedSignaturesVerifyWithTheTrustKeys) {
  ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_PUBLICKEY_REFETCH, 1), TARVEX_OK);
  stub::Token by_second;
  by_second.user_id = "u1";
  // Keys count from 0, so this is the second of the scenario's two.
  by_second.trust_key = 1;
  const Segments good = split(server().mint_token(by_second));
  // Header and signature stay those of the good token while the payload comes from a token of
  // another user, so a matching key is found and only the RSA check can tell.
  Segments tampered = good;
  stub::Token other;
  other.user_id = "u2";
  tampered.payload = split(server().mint_token(other)).payload;
  stub::Token foreign = by_second;
  foreign.signing_key = stub::pooled_key(2048, 7).private_key;
  stub::Token hs256 = by_second;
  hs256.alg = "HS256";
  Segments padded = good;
  // Fills the length up to a multiple of four. With 342 characters, 342 % 4 is 2 and two '=' are
  // added; with 344 the outer % 4 turns the 4 into 0 and nothing is added, which is why the padded
  // check below is conditional.
  padded.signature.append((4 - padded.signature.size() % 4) % 4, '=');

  struct Case {
    const char *why;
    Segments token;
    Outcome outcome;
    uint64_t key_requests;  // with nothing cached at the start
  };
  // With the refetch switched on above, a signature that fails under the fetched keys makes the
  // library fetch them once more, hence 2 requests: the first fetch and the refetch. The good
  // token needs only the first.
  const Case cases[] = {
      {"signed by the second Trust key", good, {TARVEX_OK, 0}, 1},
      {"another payload under the same signature", tampered, {TARVEX_OK, 3}, 2},
      {"signed by a key that is no Trust key: refetched once",
       split(server().mint_token(foreign)),
       {TARVEX_OK, 3},
       2},
      {"another algorithm: no key is fetched",
       split(server().mint_token(hs256)),
       {TARVEX_OK, 3},
       0},
  };
  for (Form form : kBothForms) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(form_name(form)) + ": " + c.why);
      // Each case starts with no keys, or the keys fetched by the case before would lower the
      // number of requests.
      tarvex_global_cache_clear();
      server().reset_stats();
      EXPECT_EQ(signature(form, c.token, "acme"), c.outcome);
      EXPECT_EQ(server().requests(stub::Route::trust_publickeys), c.key_requests);
      // After the reset there is no last request to look at when the case made none.
      if (c.key_requests > 0) {
        EXPECT_EQ(server().last_request(stub::Route::trust_publickeys)->target,
                  "/trust/acme/publickeys/trust");
      }
    }
    // Cached keys serve the next token without a request; the Trust
    // service's set is multi-tenant, so it serves root too.
    server().reset_stats();
    // The last case cleared the cache and fetched nothing, so the first of these three calls makes
    // the single request and the other two, with the same customer and with none, are served from
    // the cache.
    EXPECT_EQ(signature(form, good, "acme"), (Outcome{TARVEX_OK, 0}));
    EXPECT_EQ(signature(form, good, "acme"), (Outcome{TARVEX_OK, 0}));
    EXPECT_EQ(signature(form, good, nullptr), (Outcome{TARVEX_OK, 0}));
    EXPECT_EQ(server().requests(stub::Route::trust_publickeys), 1u);
    // The same signature respelled with padding verifies with RSA but is refused.
    if (padded.signature != good.signature) {
      EXPECT_EQ(signature(form, padded, "acme"), (Outcome{TARVEX_OK, 3}));
    }
  }
}

TEST_F(BearerThroughTheStub, MintedClaimsReadWhole) {
  stub::Token t;
  t.user_id = "u1";
  t.principal = "alice@acme.example";
  t.name = "Alice, A.";
  t.sub = "s-1";
  t.amr = {"pwd", "mfa"};
  // The second customer has an empty profile, which must come back as null and not as an empty
  // string.
  t.customers = {{"acme", "retail", "custom"}, {"globex", "", "full"}};
  t.customers_truncated = true;
  // The braces, brackets and commas inside these strings must not be taken for the structure of
  // the JSON around them. Of the three customers here only "cust:/vmq/acme" is expected back.
  t.user = stub::UserContext{"o1",
                             "s}1",
                             "u1@acme.example",
                             "e@acme.example",
                             {"x,y]", "cust:/vmq/acme", "cust:/vmq/globex"}};
  t.directory = stub::DirectoryContext{"f1", "d1", "idp", "t}1"};
  // Enough names, group-0 to group-499, that a list cut short or inflated only in part shows in
  // the count or in the last item.
  for (int i = 0; i < 500; ++i) t.groups.push_back("group-" + std::to_string(i));
  t.groups_form = stub::GroupsForm::compressed;
  t.admin_groups = {"a1", "a2"};
  t.exp = 2'000'000'000;
  const std::string payload = decoded_payload(split(server().mint_token(t)));

  // The optional sections are wanted only when the requirement asks for them, so all four are
  // switched on here.
  tarvex_validation_requirement all{};
  all.include_user = all.include_groups = all.include_directory = all.include_admin_groups = 1;
  tarvex_token_claims claims{};
  ASSERT_EQ(tarvex_parse_token_claims(context(), &all, payload.c_str(), &claims), TARVEX_OK);
  EXPECT_STREQ(claims.user_id, "u1");
  EXPECT_STREQ(claims.principal, "alice@acme.example");
  EXPECT_STREQ(claims.name, "Alice, A.");
  EXPECT_STREQ(claims.sub, "s-1");
  ASSERT_NE(claims.amr, nullptr);
  EXPECT_EQ(claims.amr->count, 2u);
  ASSERT_EQ(claims.customer_count, 2u);
  EXPECT_STREQ(claims.customers[0].customer_id, "acme");
  EXPECT_STREQ(claims.customers[0].service_profile, "retail");
  EXPECT_STREQ(claims.customers[0].access_type, "custom");
  EXPECT_STREQ(claims.customers[1].customer_id, "globex");
  EXPECT_EQ(claims.customers[1].service_profile, nullptr);
  EXPECT_EQ(claims.customers_truncated, 1u);
  ASSERT_NE(claims.user_claims, nullptr);
  EXPECT_STREQ(claims.user_claims->sid, "s}1");
  EXPECT_STREQ(claims.user_claims->email, "e@acme.example");
  ASSERT_NE(claims.user_claims->customers, nullptr);
  ASSERT_EQ(claims.user_claims->customers->count, 1u);
  EXPECT_STREQ(claims.user_claims->customers->items[0], "cust:/vmq/acme");
  ASSERT_NE(claims.directory_claims, nullptr);
  EXPECT_STREQ(claims.directory_claims->tenant, "t}1");
  ASSERT_NE(claims.groups, nullptr);
  ASSERT_EQ(claims.groups->count, 500u) << "inflated from the compressed claim";
  EXPECT_STREQ(claims.groups->items[499], "group-499");
  ASSERT_NE(claims.admin_claims, nullptr);
  EXPECT_EQ(claims.admin_claims->groups->count, 2u);
  EXPECT_EQ(claims.user_claims_unreadable, 0u);
  // The claims are released as a whole. The payload is a string of the test's own and is still
  // good for the expiry check.
  tarvex_reset_token_claims(&claims);

  // The minted expiry, against the library's clock.
  tarvex::testing::set_clock(2'000'000'000 + 300);
  uint32_t status = 99;
  EXPECT_EQ(tarvex_check_token_expiry(context(), payload.c_str(), true, &status), TARVEX_OK);
  EXPECT_EQ(status, 0u) << "within the clock skew";
  tarvex::testing::set_clock(2'000'000'000 + 301);
  EXPECT_EQ(tarvex_check_token_expiry(context(), payload.c_str(), true, &status), TARVEX_OK);
  EXPECT_EQ(status, 3u);
  // The test clock belongs to no context, so it would stay set for the tests that follow.
  tarvex::testing::clear_clock();
}

TEST_F(BearerThroughTheStub, TheBlacklistIsAskedWithASignedQuery) {
  const std::string revoked = server().named_token("revoked");
  stub::Token fresh_token;
  fresh_token.user_id = "u1";
  const std::string fresh = server().mint_token(fresh_token);
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    // Without this the asynchronous form would find the answers of the synchronous one and send no
    // query.
    tarvex_global_cache_clear();
    server().reset_stats();
    EXPECT_EQ(blacklist(form, revoked, "acme"), (Outcome{TARVEX_OK, 3}));
    auto seen = server().last_request(stub::Route::trust_blacklist);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->target, "/trust/acme/tokens/blacklist/query");
    EXPECT_EQ(seen->body, "{\"bearerToken\":\"" + revoked + "\"}");
    EXPECT_EQ(seen->header("Content-Type"), "application/json");
    EXPECT_EQ(seen->header("Norvel-Tarvex-Version"), TARVEX_VERSION);
    // rfind with position 0 matches only at the start, so this asks whether the header begins with
    // that text.
    EXPECT_EQ(seen->header("Authorization")->rfind("DravoAuth service=\"", 0), 0u);

    EXPECT_EQ(blacklist(form, fresh, "acme"), (Outcome{TARVEX_OK, 0}));
    // Both answers are cached: no further query.
    EXPECT_EQ(blacklist(form, revoked, "acme"), (Outcome{TARVEX_OK, 3}));
    EXPECT_EQ(blacklist(form, fresh, "acme"), (Outcome{TARVEX_OK, 0}));
    // Four lookups so far in this form, two for each token, but one query per token.
    EXPECT_EQ(server().requests(stub::Route::trust_blacklist), 2u);

    // The customer is one path segment (a token of its own, not yet cached).
    stub::Token other = fresh_token;
    // The cache key leaves the customer out, so asking again about the fresh token for "ac me"
    // would be answered from the cache and no path would be seen. The space must arrive as %20.
    other.user_id = std::string("u-") + form_name(form);
    EXPECT_EQ(blacklist(form, server().mint_token(other), "ac me"), (Outcome{TARVEX_OK, 0}));
    EXPECT_EQ(server().last_request(stub::Route::trust_blacklist)->target,
              "/trust/ac%20me/tokens/blacklist/query");
  }
}

TEST_F(BearerThroughTheStub, BlacklistFaultsAndStaleAnswers) {
  stub::Token t;
  t.user_id = "u1";
  const std::string token = server().mint_token(t);
  const std::string key = blacklist_key(token);
  // Stores an answer as if it had been put age seconds ago, by setting the clock back for the time
  // of the put. With a life of 900 and an age of 960 the answer expired 60 seconds ago.
  auto put_aged = [&](const char *answer, time_t age) {
    tarvex::testing::set_clock(time(nullptr) - age);
    EXPECT_EQ(tarvex_cache_put(tarvex_blacklist_cache, key.c_str(), answer, 900, 1, 0), TARVEX_OK);
    tarvex::testing::clear_clock();
  };
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    tarvex_global_cache_clear();
    // With nothing cached the 503 becomes an error. The same fault with an expired answer at hand
    // gives that answer, "true", and so status 3.
    server().set_fault(stub::Route::trust_blacklist, {.status = 503});
    EXPECT_EQ(blacklist(form, token, "acme").rc, TARVEX_ERR_HTTP_STATUS);
    put_aged("true", 960);
    EXPECT_EQ(blacklist(form, token, "acme"), (Outcome{TARVEX_OK, 3})) << "the expired answer";

    server().set_fault(stub::Route::trust_blacklist, {.garbage = true});
    // The expired answer must go, or it would stand in for the error expected here. The dropped
    // connection below needs no second clearing, since an unreadable response leaves no answer
    // behind.
    tarvex_global_cache_clear();
    EXPECT_EQ(blacklist(form, token, "acme").rc, TARVEX_ERR_BAD_RESPONSE);
    server().set_fault(stub::Route::trust_blacklist, {.drop = true});
    EXPECT_EQ(blacklist(form, token, "acme").rc, TARVEX_ERR_HTTP_STATUS);
    server().clear_faults();
  }

  // A query that the stub cannot verify is refused with 401.
  ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_SERVICE_NAME, "billing"), TARVEX_OK);
  tarvex_global_cache_clear();
  EXPECT_EQ(blacklist(Form::kSync, token, "acme").rc, TARVEX_ERR_HTTP_STATUS);
  EXPECT_TRUE(log_.contains("responded with error code 401."));
}

TEST_F(BearerThroughTheStub, StaleAnswersAreRefreshedThroughTheAdapter) {
  ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_USE_STALE, 1), TARVEX_OK);
  const std::string revoked = server().named_token("revoked");
  const std::string key = blacklist_key(revoked);
  tarvex::testing::set_clock(time(nullptr) - 960);
  // The planted answer is the opposite of what the stub says about this token. A "true" in the
  // cache at the end can therefore only come from the refresh.
  ASSERT_EQ(tarvex_cache_put(tarvex_blacklist_cache, key.c_str(), "false", 900, 1, 0), TARVEX_OK);
  tarvex::testing::clear_clock();
  EXPECT_EQ(blacklist(Form::kSync, revoked, "acme"), (Outcome{TARVEX_OK, 0}))
      << "the expired answer, at once";
  // The host's context may go at once: the refresh runs on its own clone.
  context_.reset();
  ASSERT_TRUE(log_.wait_for("Finishing background token blacklist refresh", kPatience));
  // The first line shows that the refresh has its answer, the second that its run is over. Both
  // are awaited before the cache and the counters are read.
  ASSERT_TRUE(log_.wait_for("Async operation complete for result", kPatience));
  int expired = 0;
  int64_t until = 0;
  EXPECT_EQ(take(tarvex_cache_get(tarvex_blacklist_cache, key.c_str(), -1, 0, &expired, &until)),
            "true");
  // The first call was answered from the cache alone, so the refresh is the only query.
  EXPECT_EQ(server().requests(stub::Route::trust_blacklist), 1u);
}

}  // namespace
