// The decisions of service key validation: the signed text per algorithm,
// the signature verdict, age boundaries and the clock-skew note, the nonce
// record and its lifetime, and the validation steps around the public key
// lookups in both forms.
#include "servicekey/validation.h"

#include <string>
#include <vector>

#include "cache/registry.h"
#include "flow.h"

namespace tarvex::test {
namespace {

// Tests service key validation from its single steps up to a whole run. Keys are built as a
// CallerKey, encoded and decoded again, so the steps receive what a parsed header would give them.
// The age check runs against a test clock and leaves its nonce in a process-wide cache. As every
// key here carries the same nonce, loops that present several timed keys empty the caches first.
// StepsTest goes on to script the host's replies and runs the full validation in its synchronous
// and asynchronous forms, comparing result, status, profile and number of requests.
constexpr char kUrl[] = "https://billing.example.test/v1/invoices";
constexpr char kNonce[] = "0123456789abcdef0123456789abcdef";

using KeyPtr = tarvex::Ptr<tarvex_servicekey>;

// Uses EXPECT because ASSERT returns without a value and so does not compile in a function that
// returns one. The decoded key belongs to the returned pointer.
KeyPtr decoded(const CallerKey &caller) {
  tarvex_servicekey *key = nullptr;
  EXPECT_EQ(tarvex_decode_servicekey(caller_servicekey(caller).c_str(), &key), TARVEX_OK);
  return KeyPtr(key);
}

// The nonce is fixed, so to the nonce cache two keys from here are the same key, even with
// different time stamps. Clear the caches between them unless a replay is wanted.
CallerKey key_at(double timestamp) {
  CallerKey caller;
  caller.url = kUrl;
  caller.timestamp = timestamp;
  caller.nonce = kNonce;
  return caller;
}

class ServicekeyValidationTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    request_.method = TARVEX_METHOD_GET;
    // The field is a plain char pointer, hence the cast. It refers to a constant, so nothing may
    // free it or write through it.
    request_.url = const_cast<char *>(kUrl);
    requirement_.customer = "acme";
  }

  // ASSERT leaves this helper alone on failure; the calling test carries on with the earlier
  // settings. The two values are set by position and have the same type, so swapping them would
  // still compile.
  void set_requirement(uint32_t max_age, uint32_t clock_skew) {
    tarvex_servicekey_requirement requirement{max_age, clock_skew};
    ASSERT_EQ(tarvex_config_servicekey_requirement(context(), &requirement), TARVEX_OK);
  }

  struct Aged {
    tarvex_result rc;
    uint32_t status;
    int stop;
  };
  // Runs the age and nonce step alone. The identity starts as BAD_SERVICEKEY and the status as 99,
  // so a status the step never wrote fails the comparison below instead of passing for a verdict.
  // On a refusal the step must put the same status in both places.
  Aged check_age(const tarvex_servicekey &key) {
    tarvex_identity identity{};
    identity.status = TARVEX_STATUS_BAD_SERVICEKEY;
    int stop = 0;
    uint32_t status = 99;
    tarvex_result rc = tarvex_check_servicekey_age(context(), &stop, &identity, &key, &status);
    if (status != TARVEX_STATUS_ACCEPTED) {
      EXPECT_EQ(identity.status, status);
    }
    return Aged{rc, status, stop};
  }

  tarvex_request request_{};
  tarvex_validation_requirement requirement_{};
};

TEST_F(ServicekeyValidationTest, SignedTextPerAlgorithm) {
  struct Case {
    const char *reason;
    uint32_t algorithm;
    double timestamp;
    const char *nonce;
    tarvex_result rc;
    std::string text;
  };
  // The second row carries a time stamp and a nonce that must be ignored: the algorithm decides
  // the text, not which fields are filled. The fraction .4 gives 1700000000 whether it is cut or
  // rounded, so that row settles only that no decimals are written.
  const Case cases[] = {
      {"legacy: the URL", 1, 0, nullptr, TARVEX_OK, kUrl},
      {"legacy name in the current layout: still the URL alone", 1, 1700000000, kNonce, TARVEX_OK,
       kUrl},
      {"current: URL, time stamp and nonce", 2, 1700000000, kNonce, TARVEX_OK,
       std::string(kUrl) + "\n1700000000\n" + kNonce},
      {"a time stamp is written in whole seconds", 2, 1700000000.4, "n", TARVEX_OK,
       std::string(kUrl) + "\n1700000000\nn"},
      {"any other algorithm", 3, 1700000000, kNonce, TARVEX_ERR_FAILED, "<null>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    tarvex_servicekey key{};
    key.algorithm = c.algorithm;
    key.timestamp = c.timestamp;
    key.nonce = const_cast<char *>(c.nonce);
    char *text = nullptr;
    EXPECT_EQ(tarvex_servicekey_signed_text(&key, &request_, &text), c.rc);
    // For the unsupported algorithm "<null>" is expected, so the text must still be null after the
    // error.
    EXPECT_EQ(take(text), c.text);
  }
}

TEST_F(ServicekeyValidationTest, SignatureVerdicts) {
  KeyPtr key = decoded(key_at(kNow));
  // Parses a set, verifies the key against it and frees the set again. A null text stands for
  // having no set at all, in which case null goes to both the verification and the free call.
  auto verdict = [&](const char *set_text, tarvex_result *rc) {
    tarvex_keyset *set = nullptr;
    if (set_text != nullptr) {
      EXPECT_EQ(tarvex_parse_keyset(set_text, &set), TARVEX_OK);
    }
    uint32_t status = 99;
    *rc = tarvex_verify_servicekey(context(), key.get(), &request_, set, &status);
    tarvex_free_keyset(set);
    return status;
  };
  struct Case {
    const char *reason;
    const char *set;
    uint32_t status;
    const char *line;
  };
  // A key that does not match must not end the search, as the first row shows. Finding no match is
  // a verdict and not an error: the call still returns TARVEX_OK, and the logged count tells an
  // empty search (0) from a failed one (3).
  const Case cases[] = {
      {"the second key verifies", R"({"items":["other","caller-key"]})", TARVEX_STATUS_ACCEPTED,
       nullptr},
      {"three keys, none verifies", R"({"items":["k1","k2","k3"]})", TARVEX_STATUS_BAD_SERVICEKEY,
       "Could not find matching public key for service key: 3 public key(s) tried."},
      {"no set", nullptr, TARVEX_STATUS_BAD_SERVICEKEY,
       "Could not find matching public key for service key: 0 public key(s) tried."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    log_.clear();
    tarvex_result rc = TARVEX_ERR_FAILED;
    EXPECT_EQ(verdict(c.set, &rc), c.status);
    EXPECT_EQ(rc, TARVEX_OK);
    if (c.line != nullptr) {
      EXPECT_TRUE(logged(TARVEX_LOG_INFO, c.line));
    }
  }

  // A verification that cannot be made ends the loop with its code.
  ASSERT_EQ(tarvex_config_verify_callback(
                context(),
                [](tarvex_context *, const unsigned char *, size_t, const unsigned char *, size_t,
                   const char *) -> int32_t { return -1; }),
            TARVEX_OK);
  tarvex_result rc = TARVEX_OK;
  // The callback now answers -1, which is neither a match nor a mismatch. The status is the same
  // as for a mismatch, so only the result code and the error line tell the two apart.
  EXPECT_EQ(verdict(R"({"items":["k1","k2"]})", &rc), TARVEX_STATUS_BAD_SERVICEKEY);
  EXPECT_EQ(rc, TARVEX_ERR_FAILED);
  EXPECT_TRUE(logged(TARVEX_LOG_ERROR, "Could not validate service key signature."));
}

// A key passes while its age lies between -skew and max_age + skew, both ends included: with 1800
// and 300 that is from 300 seconds ahead to 2100 seconds old. The note follows a separate rule. It
// appears above 300 seconds of age whatever skew is set, and is absent in the rows that have
// reached max_age, such as 1800 of 1800 or 660 of 600. At 599 seconds it reads 9 minutes and 59
// seconds.
TEST_F(ServicekeyValidationTest, AgeBoundariesWithTheDefaultAndOtherSkews) {
  struct Case {
    const char *reason;
    uint32_t max_age;
    uint32_t skew;
    double offset;  // the key's time stamp relative to now
    uint32_t status;
    const char *note;  // the clock-skew line, or NULL when none is logged
  };
  const Case cases[] = {
      {"10 seconds old", 1800, 300, -10, 0, nullptr},
      {"200 seconds ahead", 1800, 300, 200, 0, nullptr},
      {"300 seconds ahead", 1800, 300, 300, 0, nullptr},
      {"301 seconds ahead", 1800, 300, 301, 2, nullptr},
      {"400 seconds ahead", 1800, 300, 400, 2, nullptr},
      {"300 seconds old: no note yet", 1800, 300, -300, 0, nullptr},
      {"301 seconds old", 1800, 300, -301, 0,
       "Validating service key with a clock skew of 5 minutes and 1 seconds."},
      {"600 seconds old", 1800, 300, -600, 0,
       "Validating service key with a clock skew of 10 minutes and 0 seconds."},
      {"2000 seconds old: 200 past max_age", 1800, 300, -2000, 0, nullptr},
      {"2100 seconds old: the last accepted second", 1800, 300, -2100, 0, nullptr},
      {"2101 seconds old", 1800, 300, -2101, 2, nullptr},
      {"2200 seconds old", 1800, 300, -2200, 2, nullptr},
      {"no skew: max_age exactly", 1800, 0, -1800, 0, nullptr},
      {"no skew: one second more", 1800, 0, -1801, 2, nullptr},
      {"no skew: one second ahead", 1800, 0, 1, 2, nullptr},
      {"skew 60, max_age 600: 660 old", 600, 60, -660, 0, nullptr},
      {"skew 60, max_age 600: 661 old", 600, 60, -661, 2, nullptr},
      {"skew 60: 60 ahead", 600, 60, 60, 0, nullptr},
      {"skew 60: 61 ahead", 600, 60, 61, 2, nullptr},
      {"skew 60: the note is fixed at 300 seconds", 600, 60, -599, 0,
       "Validating service key with a clock skew of 9 minutes and 59 seconds."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // Without this, the nonce accepted in an earlier row would get the next key refused as a
    // replay, whatever its age.
    tarvex_global_cache_clear();
    log_.clear();
    set_requirement(c.max_age, c.skew);
    KeyPtr key = decoded(key_at(kNow + c.offset));
    Aged aged = check_age(*key);
    EXPECT_EQ(aged.rc, TARVEX_OK);
    EXPECT_EQ(aged.status, c.status);
    EXPECT_EQ(aged.stop, c.status != 0 ? 1 : 0);
    EXPECT_EQ(logged(TARVEX_LOG_WARNING, "Rejecting service key with expired signature."),
              c.status != 0);
    // Searches for any line with these words, so that a row without a note also fails on a note
    // with unexpected minutes or seconds.
    bool noted = false;
    for (const LogLine &line : log_.lines()) {
      noted = noted || line.text.find("clock skew") != std::string::npos;
    }
    EXPECT_EQ(noted, c.note != nullptr);
    if (c.note != nullptr) {
      EXPECT_TRUE(logged(TARVEX_LOG_WARNING, c.note));
    }
    EXPECT_EQ(cached(tarvex_nonce_cache, kNonce).empty(), c.status != 0)
        << "only an accepted key records its nonce";
  }
}

TEST_F(ServicekeyValidationTest, LegacyKeysAreNeverAgedAndRecordNoNonce) {
  CallerKey caller = key_at(0);
  caller.algorithm = TARVEX_ALGORITHM_QX_RSA_SHA256;
  caller.legacy_layout = true;
  KeyPtr key = decoded(caller);
  // Guards the premise of the test: by its time stamp of 0 this key would be far too old, so its
  // acceptance below shows that age was not judged. The second presentation would be refused if
  // the first had left a record of the key.
  ASSERT_EQ(key->timestamp, 0);
  for (int presentation = 0; presentation < 2; ++presentation) {
    Aged aged = check_age(*key);
    EXPECT_EQ(aged.status, TARVEX_STATUS_ACCEPTED);
    EXPECT_EQ(aged.stop, 0);
  }
  EXPECT_EQ(cached(tarvex_nonce_cache, "true"), "");
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ServicekeyValidationTest, TheNonceLivesAsLongAsTheKeyIsAccepted) {
  struct Case {
    const char *reason;
    uint32_t max_age;
    uint32_t skew;
    double offset;
    int64_t lifetime;
  };
  // The lifetime is max_age + skew + 1, plus the seconds the key is ahead of the clock: 1800 + 300
  // + 1 = 2101, and 2301 for a key 200 seconds ahead. Being 10 seconds old does not shorten it.
  const Case cases[] = {
      {"defaults", 1800, 300, -10, 2101},
      {"other settings", 600, 60, 0, 661},
      {"a key from ahead of the clock: until its last accepted second", 1800, 300, 200, 2301},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    tarvex_global_cache_clear();
    set_requirement(c.max_age, c.skew);
    KeyPtr key = decoded(key_at(kNow + c.offset));
    ASSERT_EQ(check_age(*key).status, TARVEX_STATUS_ACCEPTED);
    int expired = 0;
    int64_t until = 0;
    char *value = tarvex_cache_get(tarvex_nonce_cache, kNonce, -1, 0, &expired, &until);
    EXPECT_EQ(take(value), "true");
    EXPECT_EQ(expired, 0);
    EXPECT_EQ(until, c.lifetime);
    // Presented again just before the record expires, and just after.
    clock_.advance(c.lifetime - 1);
    // In the last two rows the key's age is now exactly the limit (660 and 2100), so the age check
    // would pass it and the nonce record has to refuse it. In the first row the key is 2110
    // seconds old and is past the limit as well.
    EXPECT_EQ(check_age(*key).status, TARVEX_STATUS_BAD_SERVICEKEY);
    // The next key is stamped relative to kNow. Left 2100 seconds on, the clock would make the
    // second row's key too old for its limit of 660.
    tarvex::testing::set_clock(kNow);
  }
}

TEST_F(ServicekeyValidationTest, ReplayOfAKeyFromAheadOfTheClockAfterMaxAgePlusSkew) {
  // A key stamped 200 seconds ahead is still accepted 2150 seconds later
  // (2150 - 200 - 1800 = 150 <= 300); a nonce record of only max_age +
  // clock_skew (2100) seconds had expired by then and let the replay through.
  KeyPtr key = decoded(key_at(kNow + 200));
  ASSERT_EQ(check_age(*key).status, TARVEX_STATUS_ACCEPTED);
  clock_.advance(2150);
  // The key is 1950 seconds old here, within the limit of 2100, so the refusal has to come from
  // the nonce record. The log line confirms which check it was.
  EXPECT_EQ(check_age(*key).status, TARVEX_STATUS_BAD_SERVICEKEY);
  EXPECT_TRUE(logged(TARVEX_LOG_WARNING, "Rejecting service key with invalid nonce."));
}

// Three ways for storing the nonce to fail, in an order that matters: the first acceptance leaves
// the record that the second presentation runs into. A nonce already seen and a full cache are
// refusals with TARVEX_OK; lack of memory is returned as an error.
TEST_F(ServicekeyValidationTest, NonceStoreFailures) {
  KeyPtr key = decoded(key_at(kNow));
  const std::string seen =
      std::string("Could not cache nonce value ") + kNonce + ". (error code 20)";
  ASSERT_EQ(check_age(*key).status, TARVEX_STATUS_ACCEPTED);
  Aged again = check_age(*key);
  EXPECT_EQ(again.rc, TARVEX_OK);
  EXPECT_EQ(again.status, TARVEX_STATUS_BAD_SERVICEKEY);
  EXPECT_EQ(again.stop, 1);
  EXPECT_TRUE(logged(TARVEX_LOG_WARNING, seen));
  EXPECT_TRUE(logged(TARVEX_LOG_WARNING, "Rejecting service key with invalid nonce."));

  // A full nonce cache rejects the key.
  tarvex_cache *full = nullptr;
  ASSERT_EQ(tarvex_cache_create(&full, 1), TARVEX_OK);
  ASSERT_EQ(tarvex_cache_put(full, "other", "true", 600, 0, 0), TARVEX_OK);
  // The one-entry cache becomes the global one, and full now holds the real cache. Until they are
  // swapped back use EXPECT only: a failing ASSERT would return with the small cache still
  // installed for later tests.
  std::swap(full, tarvex_nonce_cache);
  log_.clear();
  Aged refused = check_age(*key);
  EXPECT_EQ(refused.rc, TARVEX_OK);
  EXPECT_EQ(refused.status, TARVEX_STATUS_BAD_SERVICEKEY);
  EXPECT_TRUE(logged(TARVEX_LOG_WARNING,
                     std::string("Could not cache nonce value ") + kNonce + ". (error code 19)"));

  // Running out of memory is a failure of the validation.
  log_.clear();
  // Makes room, so that the next attempt fails for want of memory and not because the cache is
  // full.
  tarvex_cache_clear(tarvex_nonce_cache);
  tarvex::testing::fail_allocation(1, true);
  Aged failed = check_age(*key);
  tarvex::testing::fail_allocation(0);
  EXPECT_EQ(failed.rc, TARVEX_ERR_NO_MEMORY);
  EXPECT_EQ(failed.stop, 1);
  EXPECT_TRUE(logged(TARVEX_LOG_ERROR,
                     std::string("Could not validate signature nonce value: ") + kNonce + "."));
  // The swap has to come before the destroy call, or the global pointer would be left on a
  // destroyed cache.
  std::swap(full, tarvex_nonce_cache);
  tarvex_cache_destroy(full);
}

// The validation steps around the public key lookups, through both forms.
class StepsTest : public ServicekeyValidationTest {
 protected:
  void SetUp() override {
    ServicekeyValidationTest::SetUp();
    requirement_.skip_service_profile = 1;
  }

  // The signature covers the minimum and maximum algorithm joined by a newline and is made with
  // trust-key, the key the trust set lists. Changing an algorithm or that key in one place alone
  // breaks the match.
  void standard_rules() {
    host_.on("/capabilities/servicekeys",
             Reply{200,
                   "{\"minSigningAlgorithm\":\"QX-RSA-SHA256\",\"maxSigningAlgorithm\":\"QX-RSA-"
                   "SHA256-2\",\"signature\":\"" +
                       fake_signature("trust-key", "QX-RSA-SHA256\nQX-RSA-SHA256-2") + "\"}",
                   true, 0});
    host_.on("/publickeys/trust", Reply{200, R"({"items":["trust-key"]})", true, 0});
  }

  struct Seen {
    tarvex_result rc;
    uint32_t status;
    std::string profile;
    uint32_t multi_tenant;
  };
  // Runs one full validation and returns copies of the outcome. The asynchronous form gets a key
  // of its own, rebuilt from the time stamp alone, so pass keys made by key_at: any other
  // difference, such as the algorithm, would be lost in that form.
  Seen validate(Form form, const tarvex_servicekey &key) {
    tarvex_identity identity{};
    identity.status = TARVEX_STATUS_BAD_SERVICEKEY;
    tarvex_result rc = TARVEX_OK;
    if (form == Form::kSync) {
      rc =
          tarvex_validate_servicekey(context(), nullptr, &key, &request_, &requirement_, &identity);
    } else {
      tarvex_servicekey *copy = nullptr;
      EXPECT_EQ(tarvex_decode_servicekey(caller_servicekey(key_at(key.timestamp)).c_str(), &copy),
                TARVEX_OK);
      rc = run_async([&](tarvex_async_result *result, tarvex_async_step next) {
        tarvex_async_validate_servicekey(result, copy, &request_, &requirement_, &identity, next);
      });
    }
    // The strings are copied before the reset releases the identity's fields.
    Seen seen{rc, identity.status, str(identity.service_profile), identity.multi_tenant};
    tarvex_reset_identity(&identity);
    return seen;
  }
};

TEST_F(StepsTest, PublicKeyLookupsAndTheOneRefetch) {
  ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_PUBLICKEY_REFETCH, 1), TARVEX_OK);
  constexpr char kCaller[] = "/publickeys/orders/orders-1";
  // Each set names a different profile, so the profile in the outcome reveals which set was used
  // last.
  const Reply stale{200, R"({"serviceProfile":"old","items":["old-key"]})", true, 0};
  const Reply rotated{200, R"({"serviceProfile":"new","items":["caller-key"]})", true, 0};
  struct Case {
    const char *reason;
    std::vector<Reply> answers;  // of the caller's key requests, in order
    tarvex_result rc;
    uint32_t status;
    std::string profile;
    size_t lookups;
  };
  // The third row scripts a matching answer that must never be requested, which shows that there
  // is one refetch at most. A failed first lookup leaves the status incomplete, while a failed
  // refetch keeps the rejection already reached but not the profile "old". A 503 yields no set,
  // and so no second request.
  const Case cases[] = {
      {"found at once", {rotated}, TARVEX_OK, TARVEX_STATUS_ACCEPTED, "new", 1},
      {"found by the refetch", {stale, rotated}, TARVEX_OK, TARVEX_STATUS_ACCEPTED, "new", 2},
      {"the refetch is final; its set's profile stays",
       {stale, stale, rotated},
       TARVEX_OK,
       TARVEX_STATUS_BAD_SERVICEKEY,
       "old",
       2},
      {"the lookup fails: incomplete",
       {Reply{200, "", true, TARVEX_READ_ABORTED}},
       TARVEX_ERR_ABORTED,
       TARVEX_STATUS_INCOMPLETE,
       "<null>",
       1},
      {"the refetch fails: the status stays 2",
       {stale, Reply{200, "", true, TARVEX_READ_ABORTED}},
       TARVEX_ERR_ABORTED,
       TARVEX_STATUS_BAD_SERVICEKEY,
       "<null>",
       2},
      {"no set at all: nothing to refetch for",
       {status_reply(503)},
       TARVEX_OK,
       TARVEX_STATUS_BAD_SERVICEKEY,
       "<null>",
       1},
  };
  KeyPtr key = decoded(key_at(kNow));
  for (const Case &c : cases) {
    for (Form form : kBothForms) {
      SCOPED_TRACE(std::string(c.reason) + ", " + form_name(form));
      // Both forms present the same nonce and ask for the same public keys. A leftover record
      // would refuse the key, and a cached set would spare a request and spoil the count.
      tarvex_global_cache_clear();
      host_.clear_requests();
      host_.clear_rules();
      // Each answer is registered for a single use, so successive requests for the caller's keys
      // receive them in order.
      for (const Reply &answer : c.answers) host_.on(kCaller, answer, 1);
      standard_rules();
      Seen seen = validate(form, *key);
      EXPECT_EQ(seen.rc, c.rc);
      EXPECT_EQ(seen.status, c.status);
      EXPECT_EQ(seen.profile, c.profile);
      size_t lookups = 0;
      // The host also records the capabilities and trust key requests, so only URLs that contain
      // the caller's path are counted.
      for (const std::string &url : host_.urls()) {
        lookups += url.find(kCaller) != std::string::npos ? 1 : 0;
      }
      EXPECT_EQ(lookups, c.lookups);
    }
  }
}

}  // namespace
}  // namespace tarvex::test
