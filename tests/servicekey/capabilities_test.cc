// Signing-algorithm capabilities through the scripted host: the verdict from
// one table of scenarios run through both forms, verification, judging, the
// stale decision with its background refresh and the preconfigured capability.
#include "servicekey/capabilities.h"

#include <string>
#include <vector>

#include "cache/registry.h"
#include "core/fixtures.h"
#include "flow.h"
#include "servicekey/preconfigured.h"

namespace tarvex::test {
namespace {

// The Trust keys that the scripted host serves. Signatures made with either string verify;
// not-a-trust-key, used by the forged scenario, is not in items.
constexpr char kTrustKeys[] =
    R"({"isMultiTenantService":true,"serviceProfile":null,"items":["trust-T1-key","trust-T2-key"]})";
constexpr char kCapsUrl[] = "https://trust.example.test/acme/capabilities/servicekeys";
constexpr char kTrustKeysUrl[] = "https://trust.example.test/acme/publickeys/trust";
// These are the names of algorithms 1 and 2, in that order. The tests use the numbers in keys and
// records and the names in JSON.
constexpr char kLegacy[] = "QX-RSA-SHA256";
constexpr char kCurrent[] = "QX-RSA-SHA256-2";

// A capabilities text signed with key over the text the library rebuilds
// (signed_text empty: that of min and max as given).
std::string caps(const std::string &min, const std::string &max, const std::string &key,
                 std::string signed_text = "") {
  // Minimum, line feed, maximum: for kLegacy and kCurrent that is QX-RSA-SHA256, a line break,
  // QX-RSA-SHA256-2. A caller passes its own signed_text where the names in the JSON differ from
  // those the library rebuilds, as with lower case or an unknown maximum. An empty key leaves the
  // signature empty.
  if (signed_text.empty()) signed_text = min + "\n" + max;
  std::string signature = key.empty() ? "" : fake_signature(key, signed_text);
  return "{\"minSigningAlgorithm\":\"" + min + "\",\"maxSigningAlgorithm\":\"" + max +
         "\",\"signature\":\"" + signature + "\"}";
}

Reply ok(const std::string &body) { return Reply{200, body, true, 0}; }

// The two parts answer different questions. TARVEX_OK with status 2 is a rejection that was
// properly reached; an error in rc means that no judgement was possible, and the scenarios expect
// status 2 then as well. Status 0 is acceptance.
struct Verdict {
  tarvex_result rc;
  uint32_t status;
};

class CapabilitiesTest : public FlowTest {
 protected:
  // The base fixture comes first because the cache key is derived from the service URL in its
  // context. key_ is a copy and does not follow if a test changes that URL.
  void SetUp() override {
    FlowTest::SetUp();
    char *text = nullptr;
    ASSERT_EQ(tarvex_capabilities_cache_key(context(), &text), TARVEX_OK);
    key_ = take(text);
  }

  // Both forms get the same key, so their results can be compared directly. status starts at 99,
  // which no test expects, so a form that fails to write it is noticed. key and status are locals
  // reached by address in the asynchronous call, so run_async must not return before that call is
  // finished.
  Verdict verdict(Form form, uint32_t algorithm, const char *customer = "acme") {
    tarvex_servicekey key{};
    key.algorithm = algorithm;
    key.service = const_cast<char *>("orders");
    uint32_t status = 99;
    tarvex_result rc = TARVEX_OK;
    if (form == Form::kSync) {
      rc = tarvex_validate_signing_algorithm(context(), customer, &key, &status);
    } else {
      rc = run_async([&](tarvex_async_result *result, tarvex_async_step next) {
        tarvex_async_validate_signing_algorithm(result, customer, &key, &status, next);
      });
    }
    return Verdict{rc, status};
  }

  std::string key_;
};

TEST_F(CapabilitiesTest, TheCacheKeyIsTheWholeTrustUrl) {
  EXPECT_EQ(key_, "https://trust.example.test//");
  ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_SERVICE_URL, "HTTPS://[service].Ex.TEST"),
            TARVEX_OK);
  char *text = nullptr;
  ASSERT_EQ(tarvex_capabilities_cache_key(context(), &text), TARVEX_OK);
  EXPECT_EQ(take(text), "https://trust.ex.test//");
  tarvex::Ptr<tarvex_context> bare = make_context();
  EXPECT_EQ(tarvex_capabilities_cache_key(bare.get(), &text), TARVEX_ERR_NO_SERVICE_URL);
  // A template too long for the lookup's own buffer.
  const std::string host = std::string(300, 'h') + ".test";
  ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_SERVICE_URL,
                                 ("https://[service]." + host).c_str()),
            TARVEX_OK);
  ASSERT_EQ(tarvex_capabilities_cache_key(context(), &text), TARVEX_OK);
  EXPECT_EQ(take(text), "https://trust." + host + "//");
  host_.on("/capabilities/", ok(caps(kLegacy, kCurrent, "trust-T1-key")));
  host_.on("/publickeys/trust", ok(kTrustKeys));
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    EXPECT_EQ(verdict(form, 2).status, 0u);
  }
  // Two verdicts, two requests: the first fetches the capabilities and the Trust keys, the second
  // finds the entry. If the long key were not found again, the second verdict would have to ask
  // once more.
  EXPECT_EQ(host_.request_count(), 2u) << "cached under the long key";
}

struct Scenario {
  const char *reason;
  const char *cached;  // capabilities entry put before (NULL: none)
  // Seconds since the entry was stored, against a lifetime of 3600: 10 is fresh, 4000 is 400 past
  // the end and can still stand in, 3600 + 86400 = 90000 is too old even for that. Unused when
  // cached is NULL.
  time_t cached_age;
  std::vector<std::pair<std::string, Reply>> replies;
  uint32_t algorithm;
  tarvex_result rc;
  uint32_t status;
  std::vector<std::string> urls;
  std::string cached_after;  // "" nothing
  const char *line;          // a line that must have been logged, or NULL
};

TEST_F(CapabilitiesTest, VerdictsAreTheSameInBothForms) {
  // The forged and unsigned rows depend on this: they expect the Trust keys to be asked for a
  // second time when no key matches.
  ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_PUBLICKEY_REFETCH, 1), TARVEX_OK);
  // Signed with the second key of the list, so verification has to go on after the first one does
  // not match.
  const std::string both = caps(kLegacy, kCurrent, "trust-T2-key");
  const std::string current_only = caps(kCurrent, kCurrent, "trust-T1-key");
  const std::string forged = caps(kLegacy, kCurrent, "not-a-trust-key");
  const std::string unsigned_caps = caps(kLegacy, kCurrent, "");
  const std::string unknown_min = caps("QX-RSA-SHA1", kCurrent, "trust-T1-key");
  // The JSON carries qx-rsa-sha256, but the signature is over QX-RSA-SHA256. It matches only if
  // the library rebuilds the text from the recognised algorithms instead of copying the names it
  // received.
  const std::string lower = caps("qx-rsa-sha256", "QX-RSA-SHA256-2", "trust-T1-key",
                                 std::string(kLegacy) + "\n" + kCurrent);
  // The unknown maximum adds nothing after the line feed, so the signature holds and the text is
  // cached. The maximum then counts as 0, and no algorithm lies in the range.
  const std::string unknown_max =
      caps(kLegacy, "QX-RSA-SHA512", "trust-T1-key", std::string(kLegacy) + "\n");
  const std::vector<std::string> fetched{kCapsUrl, kTrustKeysUrl};
  const std::vector<std::string> refetched{kCapsUrl, kTrustKeysUrl, kTrustKeysUrl};
  const std::pair<std::string, Reply> trust{"/publickeys/trust", ok(kTrustKeys)};
  auto answer = [](const std::string &body) {
    return std::pair<std::string, Reply>{"/capabilities/", ok(body)};
  };
  // The rows hold c_str() pointers into the strings above, which therefore have to outlive the
  // table. Where the host fails, an old entry decides the verdict if it can still be used; without
  // one the failure reaches rc.
  const Scenario scenarios[] = {
      {"both allowed: a current key",
       nullptr,
       0,
       {answer(both), trust},
       2,
       TARVEX_OK,
       0,
       fetched,
       both,
       nullptr},
      {"both allowed: a legacy key, with a note",
       nullptr,
       0,
       {answer(both), trust},
       1,
       TARVEX_OK,
       0,
       fetched,
       both,
       "Validating legacy signature: algorithm=QX-RSA-SHA256, service=orders, instance="},
      {"only the current algorithm: a legacy key is rejected",
       nullptr,
       0,
       {answer(current_only), trust},
       1,
       TARVEX_OK,
       2,
       fetched,
       current_only,
       "Unsupported signing algorithm: QX-RSA-SHA256"},
      {"signed by no Trust key: rejected after one refetch, not cached",
       nullptr,
       0,
       {answer(forged), trust},
       2,
       TARVEX_OK,
       2,
       refetched,
       "",
       "Could not retrieve the service keys capabilities from Trust."},
      {"unsigned: rejected",
       nullptr,
       0,
       {answer(unsigned_caps), trust},
       2,
       TARVEX_OK,
       2,
       refetched,
       "",
       nullptr},
      {"an unrecognised minimum leaves nothing to verify: rejected, not cached",
       nullptr,
       0,
       {answer(unknown_min), trust},
       2,
       TARVEX_OK,
       2,
       fetched,
       "",
       nullptr},
      {"names in another case are verified in their exact form",
       nullptr,
       0,
       {answer(lower), trust},
       2,
       TARVEX_OK,
       0,
       fetched,
       lower,
       nullptr},
      {"an unknown maximum ends the signed text and allows nothing",
       nullptr,
       0,
       {answer(unknown_max), trust},
       1,
       TARVEX_OK,
       2,
       fetched,
       unknown_max,
       "Unsupported signing algorithm: QX-RSA-SHA256"},
      {"a fresh entry is used without request or verification",
       forged.c_str(),
       10,
       {},
       2,
       TARVEX_OK,
       0,
       {},
       forged,
       nullptr},
      {"an expired entry is fetched again",
       current_only.c_str(),
       4000,
       {answer(both), trust},
       1,
       TARVEX_OK,
       0,
       fetched,
       both,
       nullptr},
      {"Trust failing: the expired entry stands in",
       current_only.c_str(),
       4000,
       {{"/capabilities/", status_reply(503)}},
       1,
       TARVEX_OK,
       2,
       {kCapsUrl},
       current_only,
       "Unsupported signing algorithm: QX-RSA-SHA256"},
      {"Trust failing with nothing usable: the failure",
       nullptr,
       0,
       {{"/capabilities/", status_reply(503)}},
       2,
       TARVEX_ERR_HTTP_STATUS,
       2,
       {kCapsUrl},
       "",
       "Could not retrieve the service keys capabilities from Trust."},
      {"past stale_limit the expired entry is dropped",
       both.c_str(),
       3600 + 86400,
       {{"/capabilities/", status_reply(503)}},
       2,
       TARVEX_ERR_HTTP_STATUS,
       2,
       {kCapsUrl},
       "",
       nullptr},
      {"an answer that does not parse: the expired entry stands in",
       both.c_str(),
       4000,
       {answer(R"({"minSigningAlgorithm":"QX-RSA-SHA256)")},
       2,
       TARVEX_OK,
       0,
       {kCapsUrl},
       both,
       nullptr},
      {"the Trust keys cannot be read: the failure",
       nullptr,
       0,
       {answer(both), {"/publickeys/trust", Reply{200, kTrustKeys, true, TARVEX_READ_ABORTED}}},
       2,
       TARVEX_ERR_ABORTED,
       2,
       fetched,
       "",
       nullptr},
      {"the Trust service has no keys: rejected",
       nullptr,
       0,
       {answer(both), {"/publickeys/trust", status_reply(404)}},
       2,
       TARVEX_OK,
       2,
       fetched,
       "",
       "Could not find matching public key for service key capabilities: 0 public key(s) tried."},
      {"an algorithm other than 1 or 2 is rejected at once",
       nullptr,
       0,
       {},
       3,
       TARVEX_OK,
       2,
       {},
       "",
       nullptr},
  };
  for (Form form : kBothForms) {
    for (const Scenario &s : scenarios) {
      SCOPED_TRACE(std::string(form_name(form)) + ": " + s.reason);
      // The cache, host rules, recorded requests and log outlive an iteration. All four are
      // emptied first so that a row sees just what it sets up itself, and no Trust keys cached by
      // the row before.
      tarvex_global_cache_clear();
      host_.clear_rules();
      host_.clear_requests();
      log_.clear();
      if (s.cached != nullptr)
        put_aged(tarvex_capabilities_cache, key_, s.cached, 3600, s.cached_age);
      for (const auto &[fragment, reply] : s.replies) host_.on(fragment, reply);
      Verdict v = verdict(form, s.algorithm);
      EXPECT_EQ(v.rc, s.rc);
      EXPECT_EQ(v.status, s.status);
      EXPECT_EQ(host_.urls(), s.urls);
      // An empty string means that there is no entry, which is how a row states that nothing may
      // be stored. This matters after a rejected signature: a fresh entry is used without
      // verification, so storing the text would let it through next time.
      EXPECT_EQ(cached(tarvex_capabilities_cache, key_), s.cached_after);
      if (s.line != nullptr) {
        EXPECT_TRUE(log_.contains(s.line)) << s.line;
      }
      // Only the synchronous form logs the rejection: the asynchronous one
      // leaves it to its caller.
      EXPECT_EQ(logged(TARVEX_LOG_WARNING, "Rejecting service key with invalid signing algorithm."),
                form == Form::kSync && s.status == 2 && s.rc == TARVEX_OK);
    }
  }
}

TEST_F(CapabilitiesTest, AFailedSynchronousVerdictSaysWhichAlgorithm) {
  host_.on("/capabilities/", status_reply(500));
  EXPECT_EQ(verdict(Form::kSync, 2).rc, TARVEX_ERR_HTTP_STATUS);
  EXPECT_TRUE(
      logged(TARVEX_LOG_ERROR, "Could not retrieve the service keys capabilities from Trust."));
  EXPECT_TRUE(logged(TARVEX_LOG_ERROR, "Could not validate signing algorithm: QX-RSA-SHA256-2."));
}

// The cache key has no customer in it, so the entry fetched for acme also answers for globex and
// initech, in either form. The customer shows in the request path.
TEST_F(CapabilitiesTest, OneEntryServesEveryCustomer) {
  host_.on("/capabilities/", ok(caps(kLegacy, kCurrent, "trust-T1-key")));
  host_.on("/publickeys/trust", ok(kTrustKeys));
  EXPECT_EQ(verdict(Form::kSync, 2, "acme").status, 0u);
  EXPECT_EQ(verdict(Form::kAsync, 2, "globex").status, 0u);
  EXPECT_EQ(verdict(Form::kSync, 2, "initech").status, 0u);
  EXPECT_EQ(host_.urls(), (std::vector<std::string>{kCapsUrl, kTrustKeysUrl}));
  // The customer is one encoded path segment.
  tarvex_global_cache_clear();
  host_.clear_requests();
  verdict(Form::kAsync, 2, "a/../b");
  EXPECT_EQ(host_.urls().front(), "https://trust.example.test/a%2F..%2Fb/capabilities/servicekeys");
  EXPECT_EQ(host_.requests().front().header("Norvel-Tarvex-Version"),
            std::optional<std::string>(TARVEX_VERSION));
}

TEST_F(CapabilitiesTest, WithoutLifetimeNothingIsCached) {
  ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_CAPABILITIES_LIFETIME, -1), TARVEX_OK);
  host_.on("/capabilities/", ok(caps(kLegacy, kCurrent, "trust-T1-key")));
  host_.on("/publickeys/trust", ok(kTrustKeys));
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    host_.clear_requests();
    EXPECT_EQ(verdict(form, 2).status, 0u);
    EXPECT_EQ(verdict(form, 2).status, 0u);
    EXPECT_EQ(cached(tarvex_capabilities_cache, key_), "");
    // The capabilities are fetched each time, the Trust keys once (cached).
    std::vector<std::string> urls{kCapsUrl, kCapsUrl};
    // The Trust keys stay cached from one form to the next, since the loop clears just the
    // requests. They are therefore asked for once, between the two capabilities fetches of the
    // first form. This relies on kSync coming first in kBothForms.
    if (form == Form::kSync) urls.insert(urls.begin() + 1, kTrustKeysUrl);
    EXPECT_EQ(host_.urls(), urls);
  }
}

// An algorithm passes when min <= algorithm <= max: with 2 to 2, algorithm 1 is below and fails.
// Both ends must also be known, so 0 to 2 and 1 to 3 fail for algorithm 2 although it lies between
// them. The legacy note needs algorithm 1 and a range that also allows 2.
TEST_F(CapabilitiesTest, Judging) {
  struct Case {
    uint32_t min, max, algorithm;
    tarvex_result rc;
    const char *line;
    const char *reason;
  };
  const Case cases[] = {
      {1, 2, 1, TARVEX_OK, "Validating legacy signature", "legacy key within both"},
      {1, 2, 2, TARVEX_OK, nullptr, "current key within both"},
      {1, 1, 1, TARVEX_OK, nullptr, "legacy only: no note"},
      {2, 2, 1, TARVEX_ERR_FAILED, "Unsupported signing algorithm: QX-RSA-SHA256", "below"},
      {1, 1, 2, TARVEX_ERR_FAILED, "Unsupported signing algorithm: QX-RSA-SHA256-2", "above"},
      {0, 2, 2, TARVEX_ERR_FAILED,
       "Unsupported service keys capabilities: min=, max=QX-RSA-SHA256-2", "no minimum"},
      {1, 3, 2, TARVEX_ERR_FAILED, "Unsupported service keys capabilities: min=QX-RSA-SHA256, max=",
       "a maximum beyond the known algorithms"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    log_.clear();
    tarvex_capabilities record{c.min, c.max, nullptr};
    tarvex_servicekey key{};
    key.algorithm = c.algorithm;
    EXPECT_EQ(tarvex_judge_algorithm(context(), &record, &key), c.rc);
    if (c.line != nullptr) {
      EXPECT_TRUE(log_.contains(c.line));
    } else {
      EXPECT_TRUE(log_.lines().empty());
    }
  }
}

TEST_F(CapabilitiesTest, Verifying) {
  // The key set and the record borrow what they point to: string literals, a local array and the
  // buffer of signature. None of it may be released through the library, and signature must stay
  // unchanged while record is in use.
  tarvex_keyset keys{};
  char *items[] = {const_cast<char *>("trust-T1-key"), const_cast<char *>("trust-T2-key")};
  keys.keys = {items, 2};
  std::string signature = fake_signature("trust-T2-key", std::string(kLegacy) + "\n" + kCurrent);
  tarvex_capabilities record{1, 2, signature.data()};
  uint32_t status = 99;
  EXPECT_EQ(tarvex_verify_capabilities(context(), &record, &keys, &status), TARVEX_OK);
  EXPECT_EQ(status, 0u);
  // No key set counts as no matching key: the call itself succeeds and the rejection is in status.
  EXPECT_EQ(tarvex_verify_capabilities(context(), &record, nullptr, &status), TARVEX_OK);
  EXPECT_EQ(status, 2u);
  record.min_algorithm = 0;
  EXPECT_EQ(tarvex_verify_capabilities(context(), &record, &keys, &status),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(status, 2u);
  // Restored so that the next call gets as far as the verify callback.
  record.min_algorithm = 1;
  // A verification that cannot be made ends the check with its code.
  ASSERT_EQ(tarvex_config_verify_callback(
                context(),
                [](tarvex_context *, const unsigned char *, size_t, const unsigned char *, size_t,
                   const char *) -> int32_t { return -1; }),
            TARVEX_OK);
  EXPECT_EQ(tarvex_verify_capabilities(context(), &record, &keys, &status), TARVEX_ERR_FAILED);
  EXPECT_EQ(status, 2u);
  EXPECT_TRUE(logged(TARVEX_LOG_ERROR, "Could not validate service key capabilities signature."));
}

TEST_F(CapabilitiesTest, ParsesCapabilitiesTexts) {
  struct Case {
    const char *text;
    tarvex_result rc;
    uint32_t min, max;
    const char *signature;
    const char *reason;
  };
  const Case cases[] = {
      {R"({"minSigningAlgorithm":"QX-RSA-SHA256","maxSigningAlgorithm":"qx-rsa-sha256-2","signature":"c2ln"})",
       TARVEX_OK, 1, 2, "c2ln", "names ignore case"},
      {R"({"maxSigningAlgorithm":"QX-RSA-SHA1","signature":""})", TARVEX_OK, 0, 0, "<null>",
       "missing and unknown names count as 0; an empty signature is none"},
      {R"({"minSigningAlgorithm":"QX-RSA-SHA256)", TARVEX_ERR_FAILED, 0, 0, "", "unterminated"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // A failed parse has to overwrite this with NULL, since record takes the pointer over in both
    // cases and would release it.
    tarvex_capabilities *raw = reinterpret_cast<tarvex_capabilities *>(1);
    EXPECT_EQ(tarvex_parse_capabilities(c.text, &raw), c.rc);
    tarvex::Ptr<tarvex_capabilities> record(raw);
    if (c.rc != TARVEX_OK) {
      EXPECT_EQ(record, nullptr);
      continue;
    }
    EXPECT_EQ(record->min_algorithm, c.min);
    EXPECT_EQ(record->max_algorithm, c.max);
    EXPECT_EQ(str(record->signature), c.signature);
  }
}

TEST_F(CapabilitiesTest, ThePreconfiguredCapabilityStandsInForAnUnreachableTrustService) {
  ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_TRUST_PUBLICKEYS, kPublicKeyA),
            TARVEX_OK);
  // Loading the configured Trust keys also plants a capabilities entry with minimum and maximum
  // both at algorithm 2. Its signature is empty, which would be rejected in a fetched answer, but
  // an entry taken from the cache is not verified.
  tarvex_load_trust_keys(context());
  EXPECT_EQ(
      cached(tarvex_capabilities_cache, key_),
      R"({"maxSigningAlgorithm":"QX-RSA-SHA256-2","minSigningAlgorithm":"QX-RSA-SHA256-2","signature":""})");
  host_.on("/capabilities/", status_reply(503));
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    EXPECT_EQ(verdict(form, 2).status, 0u) << "the default algorithm is allowed";
    EXPECT_EQ(verdict(form, 1).status, 2u) << "and only it";
  }
  // One day on, the planted entry can no longer stand in, and the 503 comes through as the result.
  clock_.advance(86400);
  EXPECT_EQ(verdict(Form::kSync, 2).rc, TARVEX_ERR_HTTP_STATUS) << "older than stale_limit";
}

TEST_F(CapabilitiesTest, VerdictsSurviveAllocationFailures) {
  host_.on("/capabilities/", ok(caps(kLegacy, kCurrent, "trust-T1-key")));
  host_.on("/publickeys/trust", ok(kTrustKeys));
  const std::string stale = caps(kLegacy, kCurrent, "trust-T1-key");
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    // -1 stands for no entry at all; 10 and 4000 lie on either side of the 3600 second lifetime.
    // The sweep so covers fetching, plain use and replacing an expired entry.
    for (time_t age : {time_t{-1}, time_t{10}, time_t{4000}}) {
      SCOPED_TRACE(age < 0 ? "nothing cached" : age < 3600 ? "fresh" : "expired");
      tarvex_async_result *result = nullptr;
      tarvex_servicekey key{};
      key.algorithm = 2;
      uint32_t status = 0;
      // The first function puts the state back, the second makes the call under test, and the list
      // names the codes it may return. Resetting is needed because a run that succeeds can leave a
      // fresh entry, with which the next would have less to do.
      alloc_sweep(
          [&] {
            tarvex_global_cache_clear();
            if (age >= 0) put_aged(tarvex_capabilities_cache, key_, stale, 3600, age);
            if (form == Form::kAsync) result = caller_result();
          },
          [&]() -> tarvex_result {
            if (form == Form::kSync) {
              return tarvex_validate_signing_algorithm(context(), "acme", &key, &status);
            }
            tarvex_async_validate_signing_algorithm(result, "acme", &key, &status, caller_next);
            return finish_caller(result);
          },
          // A version header that cannot be built is a plain failure; a
          // failed copy into or out of a cache only costs the cache.
          {TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED, TARVEX_OK});
    }
  }
}

// stale_ allows algorithm 2 alone and fresh_ allows 1 as well, so a key with algorithm 1 shows
// which was used: status 2 for the old entry, 0 for the new.
class StaleCapabilitiesTest : public CapabilitiesTest {
 protected:
  void SetUp() override {
    CapabilitiesTest::SetUp();
    ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_USE_STALE, 1), TARVEX_OK);
    host_.on("/capabilities/", ok(fresh_));
    host_.on("/publickeys/trust", ok(kTrustKeys));
    // Asynchronous answers are held back until answer_all, which lets a test look at the moment
    // when the refresh is under way.
    host_.set_deferred(true);
  }
  const std::string stale_ = caps(kCurrent, kCurrent, "trust-T1-key");
  const std::string fresh_ = caps(kLegacy, kCurrent, "trust-T1-key");
};

TEST_F(StaleCapabilitiesTest, ExpiredCapabilitiesAreUsedWhileABackgroundRefreshRuns) {
  put_aged(tarvex_capabilities_cache, key_, stale_, 3600, 3700);
  EXPECT_EQ(verdict(Form::kSync, 1).status, 2u) << "judged with the stale entry";
  std::vector<SeenRequest> seen = host_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].async);
  EXPECT_EQ(seen[0].url, kCapsUrl);
  EXPECT_TRUE(log_.contains("Beginning background service key capabilities refresh"));
  context_.reset();  // the refresh runs on its own clone
  // Also answers the Trust keys request that the first answer sets off. Both URLs are needed
  // before fresh_ can be stored, because a fetched text is cached only once its signature has been
  // verified.
  host_.answer_all();
  EXPECT_EQ(host_.urls(), (std::vector<std::string>{kCapsUrl, kTrustKeysUrl}));
  EXPECT_EQ(cached(tarvex_capabilities_cache, key_), fresh_);
  EXPECT_TRUE(log_.contains("Finishing background service key capabilities refresh"));
}

TEST_F(StaleCapabilitiesTest, WithoutAsyncRequestCallbackTheVerdictFetchesItself) {
  // A context of its own that borrows the request and verify callbacks of the fixture but has no
  // asynchronous one. It gets a URL template that leads to the same key_, and host_ as its user
  // data so that the borrowed callbacks can reach it.
  tarvex::Ptr<tarvex_context> sync_only = make_context();
  ASSERT_EQ(tarvex_config_string(sync_only.get(), TARVEX_CONFIG_SERVICE_URL, kTemplate), TARVEX_OK);
  ASSERT_EQ(tarvex_config_string(sync_only.get(), TARVEX_CONFIG_USERDATA,
                                 reinterpret_cast<const char *>(&host_)),
            TARVEX_OK);
  ASSERT_EQ(tarvex_config_request_callback(sync_only.get(), context()->request_callback),
            TARVEX_OK);
  ASSERT_EQ(tarvex_config_verify_callback(sync_only.get(), context()->verify_callback), TARVEX_OK);
  ASSERT_EQ(tarvex_config_int(sync_only.get(), TARVEX_CONFIG_USE_STALE, 1), TARVEX_OK);
  LogRecorder log;
  log.attach(sync_only.get());
  put_aged(tarvex_capabilities_cache, key_, stale_, 3600, 3700);
  tarvex_servicekey key{};
  key.algorithm = 1;
  uint32_t status = 99;
  EXPECT_EQ(tarvex_validate_signing_algorithm(sync_only.get(), "acme", &key, &status), TARVEX_OK);
  EXPECT_EQ(status, 0u) << "judged with the fetched answer";
  EXPECT_TRUE(log.contains(
      "Could not start background service key capabilities refresh [result (nil), error 7]."));
  for (const SeenRequest &seen : host_.requests()) EXPECT_FALSE(seen.async);
}

TEST_F(StaleCapabilitiesTest, RefreshesSurviveAllocationFailures) {
  // Undoes the setting from SetUp, so that the refresh is answered within the swept call and its
  // allocations can fail too.
  host_.set_deferred(false);
  tarvex_servicekey key{};
  key.algorithm = 2;
  uint32_t status = 0;
  alloc_sweep(
      [&] {
        // Puts the expired entry back for the next run: a refresh that worked has replaced it with
        // a fresh one, and no refresh would start.
        tarvex_global_cache_clear();
        put_aged(tarvex_capabilities_cache, key_, stale_, 3600, 3700);
      },
      [&]() -> tarvex_result {
        return tarvex_validate_signing_algorithm(context(), "acme", &key, &status);
      },
      {TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED, TARVEX_OK});
}

}  // namespace
}  // namespace tarvex::test
