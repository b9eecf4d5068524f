// The token blacklist through the scripted host: cache keys, the query's
// request, both checks from one table of scenarios, the stale decision and
// its background refresh, and allocation failures.
#include "bearer/blacklist.h"

#include <string>
#include <thread>
#include <vector>

#include "cache/registry.h"
#include "flow.h"

namespace tarvex::test {
namespace {

constexpr char kToken[] = "eyJhbGciOiJSUzI1NiJ9.eyJ1c2VyX2lkIjoidTEifQ.SigNa-ture_1";
constexpr char kSignature[] = "SigNa-ture_1";
constexpr char kQueryUrl[] = "https://trust.example.test/acme/tokens/blacklist/query";

Reply answer(const char *text) { return Reply{200, text, true, 0}; }

class BlacklistTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_SERVICE_NAME, "orders"), TARVEX_OK);
    install_fake_signer(context());
  }

  struct Outcome {
    tarvex_result rc;
    uint32_t status;
  };

  Outcome check(Form form, const char *customer, const char *token = kToken,
                const char *signature = kSignature) {
    uint32_t status = 99;
    if (form == Form::kSync) {
      tarvex_result rc =
          tarvex_check_token_blacklist(context(), token, signature, customer, &status);
      return {rc, status};
    }
    tarvex_result rc = run_async([&](tarvex_async_result *result, tarvex_async_step next) {
      tarvex_async_check_token_blacklist(result, token, signature, customer, &status, next);
    });
    return {rc, status};
  }

  std::string key(const char *signature = kSignature) {
    char *text = nullptr;
    EXPECT_EQ(tarvex_blacklist_cache_key(context(), signature, &text), TARVEX_OK);
    return take(text);
  }
};

TEST_F(BlacklistTest, CacheKeysBodiesAndHeaders) {
  EXPECT_EQ(key(), "trust.example.test:signa-ture_1");
  EXPECT_EQ(key("SIGNA-TURE_1"), key()) << "signatures differing in case share an entry";
  ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_SERVICE_URL,
                                 "HTTP://[service].Example:8080/Base//"),
            TARVEX_OK);
  EXPECT_EQ(key(), "trust.example:8080/base:signa-ture_1");
  // A Trust URL longer than the key's buffer on the stack.
  const std::string path(300, 'p');
  ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_SERVICE_URL,
                                 ("https://[service].example/" + path + "/").c_str()),
            TARVEX_OK);
  EXPECT_EQ(key(), "trust.example/" + path + ":signa-ture_1");
  char *out = nullptr;
  EXPECT_EQ(tarvex_blacklist_cache_key(context(), "", &out), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_blacklist_cache_key(nullptr, "x", &out), TARVEX_ERR_BAD_ARGUMENT);
  tarvex::Ptr<tarvex_context> bare = make_context();
  EXPECT_EQ(tarvex_blacklist_cache_key(bare.get(), "x", &out), TARVEX_ERR_NO_SERVICE_URL);
  EXPECT_EQ(out, nullptr);

  ASSERT_EQ(tarvex_blacklist_body(kToken, &out), TARVEX_OK);
  EXPECT_EQ(take(out), std::string("{\"bearerToken\":\"") + kToken + "\"}");
  ASSERT_EQ(tarvex_blacklist_body("a\"b\\c\n", &out), TARVEX_OK);
  EXPECT_EQ(take(out), R"({"bearerToken":"a\"b\\c\n"})");

  tarvex_request request{};
  request.method = TARVEX_METHOD_POST;
  request.url = const_cast<char *>(kQueryUrl);
  tarvex_kvpair *headers = nullptr;
  size_t count = 0;
  ASSERT_EQ(tarvex_blacklist_headers(context(), &request, &headers, &count), TARVEX_OK);
  ASSERT_EQ(count, 3u);
  EXPECT_STREQ(headers[0].key, "Authorization");
  EXPECT_EQ(std::string(headers[0].value).rfind("DravoAuth service=\"", 0), 0u) << headers[0].value;
  EXPECT_STREQ(headers[1].key, "Content-Type");
  EXPECT_STREQ(headers[1].value, "application/json");
  EXPECT_STREQ(headers[2].key, "Norvel-Tarvex-Version");
  tarvex_release_headers(&headers, &count);

  tarvex::Ptr<tarvex_context> unnamed = make_context();
  EXPECT_EQ(tarvex_blacklist_headers(unnamed.get(), &request, &headers, &count),
            TARVEX_ERR_NO_SERVICE_NAME);
  EXPECT_EQ(headers, nullptr);
}

// One entry in blacklist_cache before a scenario.
struct Entry {
  const char *answer;
  int32_t lifetime;
  time_t age;
};

struct Scenario {
  const char *why;
  std::vector<Entry> cached;
  std::vector<Reply> replies;
  int32_t lifetime;
  const char *customer;
  tarvex_result rc;
  uint32_t status;
  size_t queries;
  const char *after;  // what the entry holds afterwards ("": nothing)
};

TEST_F(BlacklistTest, ChecksTakeTheSameDecisionsInBothForms) {
  // With the default stale limit and clock skew the stale window is 4200 s.
  const Scenario scenarios[] = {
      {"false: not blacklisted and cached",
       {},
       {answer("false")},
       900,
       "acme",
       TARVEX_OK,
       0,
       1,
       "false"},
      {"true: blacklisted", {}, {answer("true")}, 900, "acme", TARVEX_OK, 3, 1, "true"},
      {"TRUE in capitals", {}, {answer("TRUE")}, 900, "acme", TARVEX_OK, 3, 1, "TRUE"},
      {"False in another case", {}, {answer("False")}, 900, "acme", TARVEX_OK, 0, 1, "False"},
      {"another answer is invalid",
       {},
       {answer("maybe")},
       900,
       "acme",
       TARVEX_ERR_BAD_RESPONSE,
       3,
       1,
       ""},
      {"no body is invalid",
       {},
       {Reply{200, "", false, 0}},
       900,
       "acme",
       TARVEX_ERR_BAD_RESPONSE,
       3,
       1,
       ""},
      {"a live answer is used without a request",
       {{"true", 900, 10}},
       {answer("false")},
       900,
       "acme",
       TARVEX_OK,
       3,
       0,
       "true"},
      {"a live false",
       {{"false", 900, 899}},
       {answer("true")},
       900,
       "acme",
       TARVEX_OK,
       0,
       0,
       "false"},
      {"a live answer of another text",
       {{"junk", 900, 10}},
       {answer("false")},
       900,
       "acme",
       TARVEX_ERR_BAD_RESPONSE,
       3,
       0,
       "junk"},
      {"an expired answer is queried again and replaced",
       {{"true", 900, 960}},
       {answer("false")},
       900,
       "acme",
       TARVEX_OK,
       0,
       1,
       "false"},
      {"Trust fails: an answer expired 60 s ago stands in",
       {{"true", 900, 960}},
       {status_reply(503)},
       900,
       "acme",
       TARVEX_OK,
       3,
       1,
       "true"},
      {"Trust answers invalid text: the expired answer stands in",
       {{"false", 900, 960}},
       {answer("maybe")},
       900,
       "acme",
       TARVEX_OK,
       0,
       1,
       "false"},
      {"an answer just inside the stale window stands in",
       {{"false", 900, 900 + 4199}},
       {status_reply(0)},
       900,
       "acme",
       TARVEX_OK,
       0,
       1,
       "false"},
      {"an answer beyond the stale window is removed",
       {{"false", 900, 900 + 4200}},
       {status_reply(500)},
       900,
       "acme",
       TARVEX_ERR_HTTP_STATUS,
       3,
       1,
       ""},
      {"Trust fails with nothing cached",
       {},
       {status_reply(503)},
       900,
       "acme",
       TARVEX_ERR_HTTP_STATUS,
       3,
       1,
       ""},
      {"an aborted answer with nothing cached",
       {},
       {Reply{200, "true", true, TARVEX_READ_ABORTED}},
       900,
       "acme",
       TARVEX_ERR_ABORTED,
       3,
       1,
       ""},
      {"without lifetime every check queries and nothing is cached",
       {},
       {answer("false")},
       -1,
       "acme",
       TARVEX_OK,
       0,
       1,
       ""},
      {"without lifetime no entry is read or touched",
       {{"true", 900, 10}},
       {status_reply(503)},
       -1,
       "acme",
       TARVEX_ERR_HTTP_STATUS,
       3,
       1,
       "true"},
      {"no customer", {}, {answer("false")}, 900, "", TARVEX_ERR_MISSING_DATA, 3, 0, ""},
      {"a NULL customer", {}, {answer("false")}, 900, nullptr, TARVEX_ERR_MISSING_DATA, 3, 0, ""},
  };
  const std::string entry_key = key();
  for (Form form : kBothForms) {
    for (const Scenario &s : scenarios) {
      SCOPED_TRACE(std::string(form_name(form)) + ": " + s.why);
      tarvex_global_cache_clear();
      host_.clear_rules();
      host_.clear_requests();
      ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_BLACKLIST_LIFETIME, s.lifetime),
                TARVEX_OK);
      for (const Entry &e : s.cached) {
        put_aged(tarvex_blacklist_cache, entry_key, e.answer, e.lifetime, e.age);
      }
      for (const Reply &reply : s.replies) host_.on("/tokens/blacklist/query", reply);
      Outcome outcome = check(form, s.customer);
      EXPECT_EQ(outcome.rc, s.rc);
      EXPECT_EQ(outcome.status, s.status);
      std::vector<SeenRequest> seen = host_.requests();
      EXPECT_EQ(seen.size(), s.queries);
      for (const SeenRequest &r : seen) {
        EXPECT_EQ(r.async, form == Form::kAsync);
        EXPECT_EQ(r.method, TARVEX_METHOD_POST);
        EXPECT_EQ(r.url, kQueryUrl);
        EXPECT_EQ(r.body, std::string("{\"bearerToken\":\"") + kToken + "\"}");
        ASSERT_EQ(r.headers.size(), 3u);
        EXPECT_EQ(r.headers[0].first, "Authorization");
        EXPECT_EQ(r.headers[1],
                  (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
        EXPECT_EQ(r.headers[2].first, "Norvel-Tarvex-Version");
      }
      EXPECT_EQ(cached(tarvex_blacklist_cache, entry_key), s.after);
    }
  }
}

TEST_F(BlacklistTest, AnAnswerServesTheTokenAndItsOtherCaseUntilItExpires) {
  host_.on("/tokens/blacklist/query", answer("false"));
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    tarvex_global_cache_clear();
    host_.clear_requests();
    EXPECT_EQ(check(form, "acme").status, 0u);
    clock_.advance(899);
    EXPECT_EQ(check(form, "acme", "a.b.sIGnA-TuRE_1", "sIGnA-TuRE_1").status, 0u);
    EXPECT_EQ(host_.request_count(), 1u) << "one query within the lifetime";
    clock_.advance(1);
    EXPECT_EQ(check(form, "acme").status, 0u);
    EXPECT_EQ(host_.request_count(), 2u);
    tarvex::testing::set_clock(kNow);
  }
}

TEST_F(BlacklistTest, TheCustomerIsOnePathSegment) {
  host_.on("/tokens/blacklist/query", answer("false"));
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    host_.clear_requests();
    tarvex_global_cache_clear();
    EXPECT_EQ(check(form, "a/b c?").rc, TARVEX_OK);
    EXPECT_EQ(host_.urls(), std::vector<std::string>{
                                "https://trust.example.test/a%2Fb%20c%3F/tokens/blacklist/query"});
  }
}

TEST_F(BlacklistTest, AnOpenCircuitWithNothingCachedFails) {
  tarvex_circuitbreaker_requirement breaker{1, 1, 30, nullptr};
  ASSERT_EQ(tarvex_config_circuitbreaker_requirement(context(), &breaker), TARVEX_OK);
  host_.on("/tokens/blacklist/query", status_reply(0));
  EXPECT_EQ(check(Form::kSync, "acme").rc, TARVEX_ERR_HTTP_STATUS);
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    host_.clear_requests();
    EXPECT_EQ(check(form, "acme").rc, TARVEX_ERR_CIRCUIT_OPEN);
    EXPECT_EQ(host_.request_count(), 0u);
  }
  EXPECT_TRUE(log_.contains("failed with a broken circuit error."));
}

TEST_F(BlacklistTest, TheOutcomeIsLoggedInEachFormsWords) {
  host_.on("/tokens/blacklist/query", answer("true"));
  EXPECT_EQ(check(Form::kSync, "acme").status, 3u);
  EXPECT_TRUE(logged(TARVEX_LOG_WARNING, "Rejecting blacklisted bearer token."));
  EXPECT_TRUE(logged(TARVEX_LOG_DEBUG,
                     std::string("Querying token blacklist from Trust: POST ") + kQueryUrl));
  log_.clear();
  EXPECT_EQ(check(Form::kSync, "").rc, TARVEX_ERR_MISSING_DATA);
  EXPECT_TRUE(logged(TARVEX_LOG_ERROR, "Could not check whether the token was blacklisted."));

  // The asynchronous form leaves the outcome's lines to its caller.
  log_.clear();
  tarvex_global_cache_clear();
  EXPECT_EQ(check(Form::kAsync, "acme").status, 3u);
  EXPECT_FALSE(log_.contains("Rejecting blacklisted bearer token."));
  EXPECT_TRUE(log_.contains("Async query of token blacklist from Trust [async result "));
  EXPECT_TRUE(
      log_.contains(std::string("Received response for query token blacklist [async "
                                "result ")));
  EXPECT_TRUE(log_.contains("Completing check token blacklist [async result "));
  log_.clear();
  EXPECT_EQ(check(Form::kAsync, "acme").status, 3u);
  EXPECT_TRUE(log_.contains("Using cached result for check token blacklist [result "));
  log_.clear();
  EXPECT_EQ(check(Form::kAsync, "").rc, TARVEX_ERR_MISSING_DATA);
  EXPECT_TRUE(log_.contains("Could not asynchronously check token blacklist [result "));
  EXPECT_TRUE(log_.contains(", error 8]."));

  log_.clear();
  tarvex_log_blacklist_outcome(context(), TARVEX_OK, 3);
  tarvex_log_blacklist_outcome(context(), TARVEX_ERR_BAD_RESPONSE, 3);
  tarvex_log_blacklist_outcome(context(), TARVEX_OK, 0);
  std::vector<LogLine> lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Rejecting blacklisted bearer token.");
  EXPECT_EQ(lines[1].text, "Could not check whether the token was blacklisted.");
}

TEST_F(BlacklistTest, AsyncChecksWithoutCallbackOrAnsweredLater) {
  tarvex::Ptr<tarvex_context> sync_only = make_context();
  ASSERT_EQ(tarvex_config_string(sync_only.get(), TARVEX_CONFIG_SERVICE_URL, kTemplate), TARVEX_OK);
  std::swap(context_, sync_only);
  EXPECT_EQ(check(Form::kAsync, "acme").rc, TARVEX_ERR_NO_REQUEST_CALLBACK);
  std::swap(context_, sync_only);

  host_.on("/tokens/blacklist/query", answer("false"));
  host_.set_deferred(true);
  uint32_t status = 99;
  tarvex_result rc = run_async([&](tarvex_async_result *result, tarvex_async_step next) {
    tarvex_async_check_token_blacklist(result, kToken, kSignature, "acme", &status, next);
    ASSERT_EQ(host_.pending(), 1u);
    EXPECT_EQ(status, 3u) << "not known yet";
    std::thread later([&] { host_.answer(); });
    later.join();
  });
  EXPECT_EQ(rc, TARVEX_OK);
  EXPECT_EQ(status, 0u);
}

TEST_F(BlacklistTest, ACancelledRunTakesNoStaleAnswer) {
  put_aged(tarvex_blacklist_cache, key(), "false", 900, 960);
  host_.on("/tokens/blacklist/query", answer("false"));
  host_.set_deferred(true);
  uint32_t status = 99;
  tarvex_result rc = run_async([&](tarvex_async_result *result, tarvex_async_step next) {
    tarvex_async_check_token_blacklist(result, kToken, kSignature, "acme", &status, next);
    ASSERT_EQ(tarvex_async_result_cancel(result), TARVEX_OK);
  });
  EXPECT_EQ(rc, TARVEX_ERR_CANCELLED);
  EXPECT_EQ(status, 3u);
  EXPECT_EQ(cached(tarvex_blacklist_cache, key()), "false") << "and drops nothing";
  EXPECT_TRUE(
      log_.contains("Could not complete query token blacklist due to unexpected async status"));
}

// With use_stale the synchronous check answers from an expired answer at
// once and refreshes it through the asynchronous request callback.
class StaleBlacklistTest : public BlacklistTest {
 protected:
  void SetUp() override {
    BlacklistTest::SetUp();
    ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_USE_STALE, 1), TARVEX_OK);
    host_.on("/tokens/blacklist/query", answer("true"));
    host_.set_deferred(true);
  }
};

TEST_F(StaleBlacklistTest, AnExpiredAnswerIsUsedWhileABackgroundQueryRefreshesIt) {
  const std::string entry = key();
  put_aged(tarvex_blacklist_cache, entry, "false", 900, 960);
  EXPECT_EQ(check(Form::kSync, "acme").status, 0u) << "the expired answer, at once";
  std::vector<SeenRequest> seen = host_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].async);
  EXPECT_EQ(seen[0].url, kQueryUrl);
  EXPECT_TRUE(log_.contains("Beginning background token blacklist refresh [async result "));
  EXPECT_EQ(cached(tarvex_blacklist_cache, entry), "false");

  // The refresh runs on a clone: the host's context may go first.
  context_.reset();
  ASSERT_TRUE(host_.answer());
  EXPECT_EQ(cached(tarvex_blacklist_cache, entry), "true");
  EXPECT_TRUE(log_.contains("Finishing background token blacklist refresh [async result "));
  EXPECT_FALSE(log_.contains("Could not complete background token blacklist refresh"));
}

TEST_F(StaleBlacklistTest, TheStaleDecisionLimitsWhatIsUsedAtOnce) {
  struct Case {
    time_t past_expiry;
    bool at_once;
    const char *why;
  };
  // Lifetime 900 and a stale window of 4200: the refresh window is min(4200, 900, 1800).
  const Case cases[] = {
      {60, true, "60 s past expiry"},
      {899, true, "just inside the refresh window"},
      {900, false, "past the refresh window: queried first"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    tarvex_global_cache_clear();
    host_.clear_requests();
    put_aged(tarvex_blacklist_cache, key(), "false", 900, 900 + c.past_expiry);
    host_.set_deferred(c.at_once);
    EXPECT_EQ(check(Form::kSync, "acme").status, c.at_once ? 0u : 3u);
    std::vector<SeenRequest> seen = host_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].async, c.at_once);
    host_.answer_all();
    EXPECT_EQ(cached(tarvex_blacklist_cache, key()), "true");
  }
}

TEST_F(StaleBlacklistTest, WithoutStaleUseTheTrustServiceIsAskedFirst) {
  ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_USE_STALE, 0), TARVEX_OK);
  put_aged(tarvex_blacklist_cache, key(), "false", 900, 960);
  EXPECT_EQ(check(Form::kSync, "acme").status, 3u);
  std::vector<SeenRequest> seen = host_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].async);
}

TEST_F(StaleBlacklistTest, WithoutAsyncRequestCallbackTheCheckQueriesItself) {
  tarvex::Ptr<tarvex_context> sync_only = make_context();
  tarvex_context *host_context = context();
  ASSERT_EQ(tarvex_config_string(sync_only.get(), TARVEX_CONFIG_SERVICE_URL, kTemplate), TARVEX_OK);
  ASSERT_EQ(tarvex_config_string(sync_only.get(), TARVEX_CONFIG_SERVICE_NAME, "orders"), TARVEX_OK);
  install_fake_signer(sync_only.get());
  ASSERT_EQ(tarvex_config_string(sync_only.get(), TARVEX_CONFIG_USERDATA,
                                 reinterpret_cast<const char *>(&host_)),
            TARVEX_OK);
  ASSERT_EQ(tarvex_config_request_callback(sync_only.get(), host_context->request_callback),
            TARVEX_OK);
  ASSERT_EQ(tarvex_config_int(sync_only.get(), TARVEX_CONFIG_USE_STALE, 1), TARVEX_OK);
  LogRecorder log;
  log.attach(sync_only.get());
  put_aged(tarvex_blacklist_cache, key(), "false", 900, 960);
  uint32_t status = 99;
  EXPECT_EQ(tarvex_check_token_blacklist(sync_only.get(), kToken, kSignature, "acme", &status),
            TARVEX_OK);
  EXPECT_EQ(status, 3u) << "the answer of the Trust service";
  std::vector<SeenRequest> seen = host_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].async);
  EXPECT_TRUE(
      log.contains("Could not start background token blacklist refresh [result (nil), error 7]."));
}

TEST_F(StaleBlacklistTest, AFailedRefreshKeepsTheExpiredAnswerAndSaysSo) {
  host_.clear_rules();
  host_.on("/tokens/blacklist/query", status_reply(503));
  put_aged(tarvex_blacklist_cache, key(), "false", 900, 960);
  EXPECT_EQ(check(Form::kSync, "acme").status, 0u);
  host_.answer_all();
  EXPECT_EQ(cached(tarvex_blacklist_cache, key()), "false");
  EXPECT_TRUE(log_.contains("Could not complete background token blacklist refresh [result "));
  EXPECT_TRUE(log_.contains(", error 10]."));
}

TEST_F(StaleBlacklistTest, RefreshesSurviveAllocationFailures) {
  host_.set_deferred(false);
  const std::string entry = key();
  alloc_sweep(
      [&] {
        tarvex_global_cache_clear();
        put_aged(tarvex_blacklist_cache, entry, "false", 900, 960);
      },
      [&]() -> tarvex_result {
        uint32_t status = 99;
        tarvex_result rc =
            tarvex_check_token_blacklist(context(), kToken, kSignature, "acme", &status);
        // Without the expired answer (a failed copy out of the cache) the
        // Trust service's own answer comes back.
        if (rc == TARVEX_OK) {
          EXPECT_NE(status, 99u);
        }
        return rc;
      },
      // A refresh that could not start, or an answer that could not be
      // cached, only costs the cache; a version header that cannot be built
      // is a plain failure.
      {TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED, TARVEX_OK});
}

TEST_F(BlacklistTest, ChecksSurviveAllocationFailures) {
  host_.on("/tokens/blacklist/query", answer("false"));
  const std::string entry = key();
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    for (time_t age : {time_t{-1}, time_t{10}, time_t{960}}) {
      SCOPED_TRACE(age < 0 ? "nothing cached" : age < 900 ? "live" : "expired");
      tarvex_async_result *result = nullptr;
      alloc_sweep(
          [&] {
            tarvex_global_cache_clear();
            if (age >= 0) put_aged(tarvex_blacklist_cache, entry, "false", 900, age);
            if (form == Form::kAsync) result = caller_result();
          },
          [&]() -> tarvex_result {
            uint32_t status = 99;
            tarvex_result rc = TARVEX_OK;
            if (form == Form::kSync) {
              rc = tarvex_check_token_blacklist(context(), kToken, kSignature, "acme", &status);
            } else {
              tarvex_async_check_token_blacklist(result, kToken, kSignature, "acme", &status,
                                                 caller_next);
              rc = finish_caller(result);
            }
            if (rc == TARVEX_OK) {
              EXPECT_EQ(status, 0u);
            }
            return rc;
          },
          {TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED, TARVEX_OK});
    }
  }
}

}  // namespace
}  // namespace tarvex::test
