/*
 * Checks how settings reach a tarvex_context: tarvex_config and the typed setters validate a
 * value, then store or copy it, and the tests read the context's fields directly to see the
 * outcome. Many tests are tables whose rows give the input, the result code and the field
 * afterwards. Where a rejected value must leave the old one alone, a valid value is stored first,
 * or a new context shows its default. Some tests make an allocation fail, which can cost the old
 * value even though the call reports an error.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>

#include "core/settings.h"
#include "fixtures.h"
#include "support.h"

namespace {

using tarvex::test::make_context;
using tarvex::test::str;

int log_sink(tarvex_context *, uint32_t, const char *, size_t, void *) { return 0; }
// Reports count bytes as produced but writes none, so it serves only to be stored and compared by
// address.
size_t rand_fake(tarvex_context *, unsigned char *, size_t count) { return count; }

// Reads back the field behind an option. The 64-bit result keeps signed and unsigned fields apart:
// a signed -1 stays -1, while an unsigned 0xFFFFFFFF reads as 4294967295, so the two cannot be
// mistaken for each other in a comparison.
int64_t integer_setting(const tarvex_context &c, uint32_t option) {
  switch (option) {
    case TARVEX_CONFIG_POLICY_LIFETIME:
      return c.policy_lifetime;
    case TARVEX_CONFIG_SIGNING_ALGORITHM:
      return c.signing_algorithm;
    case TARVEX_CONFIG_PUBLICKEY_LIFETIME:
      return c.publickey_lifetime;
    case TARVEX_CONFIG_CAPABILITIES_LIFETIME:
      return c.capabilities_lifetime;
    case TARVEX_CONFIG_BLACKLIST_LIFETIME:
      return c.blacklist_lifetime;
    case TARVEX_CONFIG_PUBLICKEY_REFETCH:
      return c.publickey_refetch;
    case TARVEX_CONFIG_ALLOW_CUSTOM_ADMIN:
      return c.allow_custom_admin;
    case TARVEX_CONFIG_CUSTOMER_LIFETIME:
      return c.customer_lifetime;
    case TARVEX_CONFIG_STALE_LIMIT:
      return c.stale_limit;
    case TARVEX_CONFIG_MAX_RESPONSE_SIZE:
      return c.max_response_size;
    case TARVEX_CONFIG_REQUEST_TIMEOUT:
      return c.request_timeout;
    case TARVEX_CONFIG_USE_STALE:
      return c.use_stale;
    default:
      // No row expects this number, so an option added to the table without a case here fails the
      // comparison.
      return -12345;
  }
}

// Gives each test its own context. googletest builds a new fixture object for every test, so a
// setting stored in one test is not seen in the next.
class Config : public ::testing::Test {
 protected:
  tarvex::Ptr<tarvex_context> context_ = make_context();
  tarvex_context *c() { return context_.get(); }
};

TEST_F(Config, IntegerOptions) {
  struct Case {
    uint32_t option;
    int32_t value;
    tarvex_result rc;
    // The field after the call. A refused value shows the default of a new context here, such as
    // 600 after 14401. For the unsigned stale limit, -1 converts to 4294967295, which is above
    // 86400.
    int64_t stored;
    const char *reason;
  } cases[] = {
      {TARVEX_CONFIG_POLICY_LIFETIME, 0, 0, 600, "0 selects the default"},
      {TARVEX_CONFIG_POLICY_LIFETIME, -1, 0, -1, "-1 is stored: caching off"},
      {TARVEX_CONFIG_POLICY_LIFETIME, 14400, 0, 14400, "upper bound"},
      {TARVEX_CONFIG_POLICY_LIFETIME, 14401, 3, 600, "above the bound"},
      {TARVEX_CONFIG_POLICY_LIFETIME, -2, 3, 600, "below -1"},
      {TARVEX_CONFIG_PUBLICKEY_LIFETIME, 0, 0, 1800, "default"},
      {TARVEX_CONFIG_CAPABILITIES_LIFETIME, 0, 0, 3600, "default"},
      {TARVEX_CONFIG_BLACKLIST_LIFETIME, 5, 0, 5, "stored"},
      {TARVEX_CONFIG_CUSTOMER_LIFETIME, 0, 0, 900, "default"},
      {TARVEX_CONFIG_SIGNING_ALGORITHM, 1, 0, 1, "legacy"},
      {TARVEX_CONFIG_SIGNING_ALGORITHM, 0, 3, 2, "0 is rejected, not a default"},
      {TARVEX_CONFIG_SIGNING_ALGORITHM, 3, 3, 2, "no such algorithm"},
      {TARVEX_CONFIG_STALE_LIMIT, 86400, 0, 86400, "upper bound"},
      {TARVEX_CONFIG_STALE_LIMIT, 86401, 3, 86400, "one more"},
      {TARVEX_CONFIG_STALE_LIMIT, -1, 3, 86400, "unsigned option"},
      {TARVEX_CONFIG_STALE_LIMIT, 60, 0, 60, "stored"},
      {TARVEX_CONFIG_MAX_RESPONSE_SIZE, 262144, 0, 262144, "upper bound"},
      {TARVEX_CONFIG_MAX_RESPONSE_SIZE, 262145, 3, 65536, "one more"},
      {TARVEX_CONFIG_MAX_RESPONSE_SIZE, 0, 0, 65536, "default"},
      {TARVEX_CONFIG_REQUEST_TIMEOUT, 100, 0, 100, "upper bound"},
      {TARVEX_CONFIG_REQUEST_TIMEOUT, 101, 3, 10, "one more"},
      {TARVEX_CONFIG_USE_STALE, 1, 0, 1, "on"},
      {TARVEX_CONFIG_USE_STALE, -1, 0, 0, "-1 is stored as 0"},
      {TARVEX_CONFIG_USE_STALE, 2, 3, 0, "not a flag"},
      {TARVEX_CONFIG_PUBLICKEY_REFETCH, 1, 0, 1, "on"},
      {TARVEX_CONFIG_ALLOW_CUSTOM_ADMIN, 1, 0, 1, "on"},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(testing::Message()
                 << "option " << row.option << " value " << row.value << ": " << row.reason);
    // A new context per row keeps the rows independent: with a shared one, 14401 would find the
    // 14400 of the row before and not the default 600.
    tarvex::Ptr<tarvex_context> context = make_context();
    EXPECT_EQ(tarvex_config(context.get(), row.option, row.value), row.rc);
    EXPECT_EQ(integer_setting(*context, row.option), row.stored);
  }
}

// A setter that is handed an option of another kind returns success and leaves the context alone.
// Callers therefore cannot learn from the result code that a value was ignored.
TEST_F(Config, SettersIgnoreOptionsOfAnotherKind) {
  tarvex::Ptr<tarvex_context> fresh = make_context();
  EXPECT_EQ(tarvex_config(c(), 0u, 5), TARVEX_OK);
  EXPECT_EQ(tarvex_config(c(), 30u, 5), TARVEX_OK);
  EXPECT_EQ(tarvex_config_int(c(), TARVEX_CONFIG_SERVICE_NAME, 5), TARVEX_OK);
  EXPECT_EQ(tarvex_config_string(c(), TARVEX_CONFIG_POLICY_LIFETIME, "5"), TARVEX_OK);
  // Compares the raw bytes, pointers included. This holds only while two contexts from
  // make_context start out identical; a string allocated separately for each would make them
  // differ.
  EXPECT_EQ(memcmp(c(), fresh.get(), sizeof(tarvex_context)), 0) << "nothing changed";

  EXPECT_EQ(tarvex_config(nullptr, TARVEX_CONFIG_POLICY_LIFETIME, 5), TARVEX_ERR_BAD_ARGUMENT);
  // A null context is an error even with option 0, which tarvex_config accepts and ignores on a
  // valid context above.
  EXPECT_EQ(tarvex_config_int(nullptr, 0, 0), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_config_string(nullptr, 0, ""), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(Config, StringOptions) {
  struct Case {
    uint32_t option;
    const char *value;
    tarvex_result rc;
    const char *stored;  // after "old" was set
    const char *reason;
  } cases[] = {
      {TARVEX_CONFIG_SERVICE_URL, "https://[service].test//", 0, "https://[service].test",
       "every trailing slash goes"},
      {TARVEX_CONFIG_SERVICE_URL, "https://trust.test/", 3, "https://[service].old",
       "no placeholder"},
      {TARVEX_CONFIG_SERVICE_URL, "", 3, "https://[service].old", "empty"},
      {TARVEX_CONFIG_SERVICE_URL, nullptr, 3, "https://[service].old", "NULL"},
      {TARVEX_CONFIG_SERVICE_NAME, "svc", 0, "svc", "copied"},
      {TARVEX_CONFIG_SERVICE_NAME, "", 3, "old", "empty keeps the old value"},
      {TARVEX_CONFIG_INSTANCE_NAME, nullptr, 3, "old", "NULL keeps the old value"},
      {TARVEX_CONFIG_VERSION_SUFFIX, "host/2", 0, "host/2", "copied"},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(testing::Message() << "option " << row.option << ": " << row.reason);
    tarvex::Ptr<tarvex_context> context = make_context();
    // Keeps the address of the member, not its value, because the setter replaces the pointer
    // stored there. Options other than the first three fall through to version_suffix, so a
    // further string option in the table needs its own branch.
    char **field = row.option == TARVEX_CONFIG_SERVICE_URL     ? &context->service_url
                   : row.option == TARVEX_CONFIG_SERVICE_NAME  ? &context->service_name
                   : row.option == TARVEX_CONFIG_INSTANCE_NAME ? &context->instance_name
                                                               : &context->version_suffix;
    // A service URL must contain the placeholder, so the plain text old would be refused as the
    // starting value.
    const char *old = row.option == TARVEX_CONFIG_SERVICE_URL ? "https://[service].old" : "old";
    ASSERT_EQ(tarvex_config(context.get(), row.option, old), TARVEX_OK);
    // Taken before the call, so the last check can tell if the slashes were trimmed in the
    // caller's text instead of in the copy.
    std::string value = str(row.value);
    EXPECT_EQ(tarvex_config(context.get(), row.option, row.value), row.rc);
    EXPECT_STREQ(*field, row.stored);
    // Compares pointers, not text: equal pointers would mean the context relies on memory that the
    // host may free.
    EXPECT_NE(*field, row.value) << "the value is copied";
    EXPECT_EQ(str(row.value), value) << "the host's text is not touched";
  }
}

TEST_F(Config, UserdataIsStoredNotCopied) {
  int marker = 0;
  ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_USERDATA, &marker), TARVEX_OK);
  void *out = nullptr;
  ASSERT_EQ(tarvex_userdata(c(), &out), TARVEX_OK);
  EXPECT_EQ(out, &marker);
  ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_USERDATA, nullptr), TARVEX_OK);
  ASSERT_EQ(tarvex_userdata(c(), &out), TARVEX_OK);
  EXPECT_EQ(out, nullptr);
}

TEST_F(Config, RsakeyIsCheckedStoredAndReadBack) {
  char *out = nullptr;
  // A missing key counts as success with a null output, so the code alone does not tell whether a
  // key is set.
  ASSERT_EQ(tarvex_read_config(c(), TARVEX_CONFIG_RSAKEY, &out), TARVEX_OK);
  EXPECT_EQ(out, nullptr) << "no key set";

  ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_RSAKEY, tarvex::test::kPublicKeyA), TARVEX_OK);
  struct Case {
    const char *value;
    tarvex_result rc;
    const char *reason;
  } rejected[] = {
      {"not base64!", 3, "the decoder's code for malformed base64"},
      {tarvex::test::kKeyWithoutExponent, 1, "the decoder's code for a missing element"},
      {"<RSAKeyValue></RSAKeyValue>", 3, "the XML itself is not a key text"},
  };
  for (const auto &row : rejected) {
    SCOPED_TRACE(row.reason);
    EXPECT_EQ(tarvex_config(c(), TARVEX_CONFIG_RSAKEY, row.value), row.rc);
    EXPECT_STREQ(c()->rsakey, tarvex::test::kPublicKeyA) << "the old key stays";
  }
  ASSERT_EQ(tarvex_read_config(c(), TARVEX_CONFIG_RSAKEY, &out), TARVEX_OK);
  ASSERT_NE(out, c()->rsakey) << "a fresh copy";
  EXPECT_EQ(tarvex::test::take(out), tarvex::test::kPublicKeyA);

  EXPECT_EQ(tarvex_config(c(), TARVEX_CONFIG_RSAKEY, ""), TARVEX_OK);
  EXPECT_EQ(c()->rsakey, nullptr) << "empty clears";
  // Another key is stored first, since clearing an already empty field would prove nothing.
  ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_RSAKEY, tarvex::test::kPublicKeyB), TARVEX_OK);
  EXPECT_EQ(tarvex_config(c(), TARVEX_CONFIG_RSAKEY, nullptr), TARVEX_OK);
  EXPECT_EQ(c()->rsakey, nullptr) << "NULL clears";

  EXPECT_EQ(tarvex_read_config(c(), TARVEX_CONFIG_USERDATA, &out), TARVEX_ERR_UNSUPPORTED);
  EXPECT_EQ(tarvex_read_config(nullptr, TARVEX_CONFIG_RSAKEY, &out), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_read_config(c(), TARVEX_CONFIG_RSAKEY, nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(Config, TrustPublickeysNeedEveryElementToDecode) {
  const std::string two = std::string(tarvex::test::kPublicKeyA) + ";" + tarvex::test::kPublicKeyB;
  ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_TRUST_PUBLICKEYS, two.c_str()), TARVEX_OK);
  EXPECT_EQ(str(c()->trust_publickeys), two) << "the whole text is kept";
  struct Case {
    std::string value;
    tarvex_result rc;
    const char *reason;
  } rejected[] = {
      {std::string(tarvex::test::kPublicKeyA) + ";" + tarvex::test::kKeyWithoutExponent, 1,
       "second element lacks the exponent"},
      {std::string(tarvex::test::kPublicKeyA) + ";;" + tarvex::test::kPublicKeyB, 3,
       "an empty element is no key"},
      {"", 3, "empty"},
  };
  for (const auto &row : rejected) {
    SCOPED_TRACE(row.reason);
    EXPECT_EQ(tarvex_config(c(), TARVEX_CONFIG_TRUST_PUBLICKEYS, row.value.c_str()), row.rc);
    EXPECT_EQ(str(c()->trust_publickeys), two);
  }
  // Unlike the single key, this list cannot be cleared by null or by an empty text.
  EXPECT_EQ(tarvex_config_string(c(), TARVEX_CONFIG_TRUST_PUBLICKEYS, nullptr),
            TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(Config, CallbacksAreRequired) {
  EXPECT_EQ(tarvex_config(c(), TARVEX_CONFIG_RAND_CALLBACK, &rand_fake), TARVEX_OK);
  EXPECT_EQ(c()->rand_callback, &rand_fake);
  for (uint32_t option :
       {TARVEX_CONFIG_SIGN_CALLBACK, TARVEX_CONFIG_REQUEST_CALLBACK, TARVEX_CONFIG_RAND_CALLBACK,
        TARVEX_CONFIG_VERIFY_CALLBACK, TARVEX_CONFIG_ASYNC_REQUEST_CALLBACK}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(tarvex_config(c(), option, nullptr), TARVEX_ERR_BAD_ARGUMENT);
  }
  EXPECT_EQ(c()->rand_callback, &rand_fake) << "a callback cannot be removed";
  EXPECT_EQ(tarvex_config_rand_callback(nullptr, &rand_fake), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(Config, ReplayStoreNeedsBothCallbacksOrNeither) {
  int userdata = 0;
  auto record = [](tarvex_context *, const char *, size_t, uint32_t, void *) -> int32_t {
    return 1;
  };
  auto async_record = [](tarvex_async_result *, const char *, size_t, uint32_t, void *) {
    return 0;
  };
  const tarvex_replay_store both{record, async_record, &userdata};
  struct Case {
    const char *reason;
    tarvex_replay_store store;
    tarvex_result rc;
    bool on;  // afterwards, starting from both callbacks set
  };
  const Case cases[] = {
      {"both callbacks", both, TARVEX_OK, true},
      {"only the synchronous one: either form must be able to ask",
       {record, nullptr, &userdata},
       TARVEX_ERR_BAD_ARGUMENT,
       true},
      {"only the asynchronous one",
       {nullptr, async_record, &userdata},
       TARVEX_ERR_BAD_ARGUMENT,
       true},
      {"neither: the store is turned off", {nullptr, nullptr, &userdata}, TARVEX_OK, false},
  };
  for (const Case &row : cases) {
    SCOPED_TRACE(row.reason);
    tarvex::Ptr<tarvex_context> context = make_context();
    // Each row starts from a full store, so a refusal that had already written half of the new one
    // would show as a missing callback.
    ASSERT_EQ(tarvex_config(context.get(), TARVEX_CONFIG_REPLAY_STORE, &both), TARVEX_OK);
    EXPECT_EQ(tarvex_config(context.get(), TARVEX_CONFIG_REPLAY_STORE, &row.store), row.rc);
    const tarvex_replay_store &stored = context->replay_store;
    EXPECT_EQ(stored.record != nullptr, row.on);
    EXPECT_EQ(stored.async_record != nullptr, row.on);
    // The last row passes a userdata pointer too; turning the store off drops it along with the
    // callbacks.
    EXPECT_EQ(stored.userdata, row.on ? &userdata : nullptr);
  }
  EXPECT_EQ(tarvex_config(c(), TARVEX_CONFIG_REPLAY_STORE, (const tarvex_replay_store *)nullptr),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_config_replay_store(nullptr, &both), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(c()->replay_store.record, nullptr) << "off unless set";
}

TEST_F(Config, LogCallback) {
  int userdata = 0;
  struct Case {
    uint32_t level;
    tarvex_result rc;
    bool stored;
    const char *reason;
  } cases[] = {
      {TARVEX_LOG_WARNING, 0, true, "a level"},
      {TARVEX_LOG_OFF, 0, false, "off stores no callback"},
      {4, 3, false, "no such level"},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.reason);
    tarvex::Ptr<tarvex_context> context = make_context();
    EXPECT_EQ(
        tarvex_config(context.get(), TARVEX_CONFIG_LOG_CALLBACK, &log_sink, row.level, &userdata),
        row.rc);
    EXPECT_EQ(context->log_callback, row.stored ? &log_sink : nullptr);
    // Level off still counts as accepted: threshold and userdata are stored although the callback
    // is not. A refused level leaves the new context's threshold at off.
    if (row.rc == TARVEX_OK) {
      EXPECT_EQ(context->log_threshold, row.level);
      EXPECT_EQ(context->log_userdata, &userdata);
    } else {
      EXPECT_EQ(context->log_threshold, TARVEX_LOG_OFF);
    }
  }
  EXPECT_EQ(tarvex_config_log_callback(c(), nullptr, 0, nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(Config, ServicekeyRequirement) {
  struct Case {
    tarvex_servicekey_requirement value;
    tarvex_result rc;
    // Both limits are checked before either is stored. For {10, 301} the skew is too large, so
    // max_age stays at the default 1800 and does not become 10.
    uint32_t max_age, clock_skew;
    const char *reason;
  } cases[] = {
      {{0, 0}, 0, 0, 0, "0 is stored, not a default"},
      {{0xFFFFFFFF, 0xFFFFFFFF}, 0, 1800, 300, "-1 selects the defaults"},
      {{1800, 300}, 0, 1800, 300, "upper bounds"},
      {{1801, 10}, 3, 1800, 300, "max age too long: neither is stored"},
      {{10, 301}, 3, 1800, 300, "skew too large: neither is stored"},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.reason);
    tarvex::Ptr<tarvex_context> context = make_context();
    EXPECT_EQ(tarvex_config(context.get(), TARVEX_CONFIG_SERVICEKEY_REQUIREMENT, &row.value),
              row.rc);
    EXPECT_EQ(context->servicekey_requirement.max_age, row.max_age);
    EXPECT_EQ(context->servicekey_requirement.clock_skew, row.clock_skew);
  }
  EXPECT_EQ(tarvex_config_servicekey_requirement(c(), nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(Config, BearertokenRequirement) {
  const tarvex_bearertoken_requirement ps256{"PS256", 0, 10};
  ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_BEARERTOKEN_REQUIREMENT, &ps256), TARVEX_OK);
  EXPECT_NE(c()->bearertoken_requirement.algorithm, ps256.algorithm) << "copied";
  EXPECT_STREQ(c()->bearertoken_requirement.algorithm, "PS256");
  EXPECT_EQ(c()->bearertoken_requirement.check_expiry, 0u);
  EXPECT_EQ(c()->bearertoken_requirement.clock_skew, 10u);

  // Null and -1 act differently: a null name keeps PS256, while 0xFFFFFFFF replaces the stored 0
  // and 10 with the defaults 1 and 300.
  const tarvex_bearertoken_requirement keep{nullptr, 0xFFFFFFFF, 0xFFFFFFFF};
  ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_BEARERTOKEN_REQUIREMENT, &keep), TARVEX_OK);
  EXPECT_STREQ(c()->bearertoken_requirement.algorithm, "PS256") << "NULL keeps the name";
  EXPECT_EQ(c()->bearertoken_requirement.check_expiry, 1u);
  EXPECT_EQ(c()->bearertoken_requirement.clock_skew, 300u);

  // Each has a valid name but one number out of range: 2 is no flag and 301 is above the limit.
  // PS256 must survive, so the numbers are checked before the name is touched.
  for (const tarvex_bearertoken_requirement &bad :
       {tarvex_bearertoken_requirement{"RS256", 2, 0},
        tarvex_bearertoken_requirement{"RS256", 0, 301}}) {
    EXPECT_EQ(tarvex_config(c(), TARVEX_CONFIG_BEARERTOKEN_REQUIREMENT, &bad),
              TARVEX_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(c()->bearertoken_requirement.algorithm, "PS256") << "nothing changed";
  }

  const tarvex_bearertoken_requirement lower{"rs256", 1, 0};
  ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_BEARERTOKEN_REQUIREMENT, &lower), TARVEX_OK);
  // Compares addresses: the constant is shared and not copied, so code that releases the name has
  // to tell it apart from an allocated one.
  EXPECT_EQ(c()->bearertoken_requirement.algorithm, tarvex_rs256_name)
      << "any spelling of RS256 is the constant";
  EXPECT_EQ(tarvex_config_bearertoken_requirement(c(), nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

// A failed copy of the algorithm name returned before check_expiry and
// clock_skew were stored, so the context kept checking with the old numbers.
TEST_F(Config, BearertokenAlgorithmCopyFailureStillStoresTheNumbers) {
  const tarvex_bearertoken_requirement ps256{"PS256", 1, 300};
  ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_BEARERTOKEN_REQUIREMENT, &ps256), TARVEX_OK);
  const tarvex_bearertoken_requirement es256{"ES256", 0, 10};
  // Set just before the call, so that the allocation to fail is the copy of the name. The numbers
  // 0 and 10 differ from the stored 1 and 300, which makes a skipped store visible.
  tarvex::testing::fail_allocation(1);
  EXPECT_EQ(tarvex_config(c(), TARVEX_CONFIG_BEARERTOKEN_REQUIREMENT, &es256),
            TARVEX_ERR_NO_MEMORY);
  tarvex::testing::reset_allocations();
  EXPECT_EQ(c()->bearertoken_requirement.algorithm, tarvex_rs256_name)
      << "the old name is released and the constant takes its place";
  EXPECT_EQ(c()->bearertoken_requirement.check_expiry, 0u);
  EXPECT_EQ(c()->bearertoken_requirement.clock_skew, 10u);
}

TEST_F(Config, CircuitbreakerRequirement) {
  const char *names[] = {"trust", "policysets"};
  tarvex_array exempt{const_cast<char **>(names), 2};
  const tarvex_circuitbreaker_requirement on{5, 1, 10, &exempt};
  ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_CIRCUITBREAKER_REQUIREMENT, &on), TARVEX_OK);
  // A reference into the context, so the checks in the loop below see the values left by each
  // later call.
  const tarvex_circuitbreaker_requirement &stored = c()->circuitbreaker_requirement;
  EXPECT_EQ(stored.failure_threshold, 5u);
  EXPECT_EQ(stored.success_threshold, 1u);
  EXPECT_EQ(stored.open_seconds, 10u);
  ASSERT_NE(stored.exempt_services, nullptr);
  ASSERT_NE(stored.exempt_services, &exempt);
  ASSERT_EQ(stored.exempt_services->count, 2u);
  // The copy is deep: the array and the strings in it are separate from the caller's, which may go
  // out of scope.
  EXPECT_NE(stored.exempt_services->items[0], names[0]);
  EXPECT_STREQ(stored.exempt_services->items[1], "policysets");

  const char *with_null[] = {"trust", nullptr};
  tarvex_array holey{const_cast<char **>(with_null), 2};
  tarvex_array empty{nullptr, 0};
  struct Case {
    tarvex_circuitbreaker_requirement value;
    tarvex_result rc;
    // What the context holds afterwards. When a number is out of range, all three stay at 5, 1 and
    // 10. A bad list is also refused with 3, but the numbers are stored all the same, so 7, 3 and
    // 40 remain.
    uint32_t failure, success, open;
    const char *reason;
  } cases[] = {
      {{5, 0, 30, nullptr}, 3, 5, 1, 10, "success threshold 0"},
      {{5, 2, 9, nullptr}, 3, 5, 1, 10, "open seconds below 10"},
      {{101, 2, 30, nullptr}, 3, 5, 1, 10, "failure threshold above 100"},
      {{5, 21, 301, nullptr}, 3, 5, 1, 10, "both out of range"},
      {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, nullptr}, 0, 0, 2, 30, "-1: breaker off, defaults"},
      {{7, 3, 40, &holey}, 3, 7, 3, 40, "a NULL item: numbers stored, list emptied"},
      {{8, 3, 40, &empty}, 3, 8, 3, 40, "no element"},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.reason);
    // The context is shared by the rows, so each begins by restoring the values 5, 1 and 10 and
    // the list of two names.
    ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_CIRCUITBREAKER_REQUIREMENT, &on), TARVEX_OK);
    EXPECT_EQ(tarvex_config(c(), TARVEX_CONFIG_CIRCUITBREAKER_REQUIREMENT, &row.value), row.rc);
    EXPECT_EQ(stored.failure_threshold, row.failure);
    EXPECT_EQ(stored.success_threshold, row.success);
    EXPECT_EQ(stored.open_seconds, row.open);
    // Three outcomes share this check. With {5, 0, 30} and no list, the refusal leaves the old
    // list, so both sides are false. An accepted null list clears it. A faulty list is refused but
    // has cleared the old one too, which is why the code alone cannot decide.
    EXPECT_EQ(stored.exempt_services == nullptr, row.rc == TARVEX_OK || row.value.exempt_services)
        << "rejected numbers keep the list; accepted ones replace it";
  }
  EXPECT_EQ(tarvex_config_circuitbreaker_requirement(c(), nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

// An out-of-memory copy of the service URL was reported as a bad argument.
TEST_F(Config, ServiceUrlCopyFailureReportsNoMemory) {
  // An old value is needed to tell two failures apart: a refused URL keeps it, but a failed copy
  // loses it and leaves the field null, so the host has to set the URL again.
  ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_SERVICE_URL, "https://[service].old"), TARVEX_OK);
  tarvex::testing::fail_allocation(1);
  EXPECT_EQ(tarvex_config(c(), TARVEX_CONFIG_SERVICE_URL, "https://[service].new"),
            TARVEX_ERR_NO_MEMORY);
  tarvex::testing::reset_allocations();
  EXPECT_EQ(c()->service_url, nullptr) << "the old value was released first";
}

// A failed copy of the key in tarvex_read_config looked like "no key set".
TEST_F(Config, ReadConfigCopyFailureIsReported) {
  ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_RSAKEY, tarvex::test::kPublicKeyA), TARVEX_OK);
  // Starts as a value other than null, so the check at the end proves that the failed read cleared
  // the output.
  char *out = reinterpret_cast<char *>(1);
  tarvex::testing::fail_allocation(1);
  EXPECT_EQ(tarvex_read_config(c(), TARVEX_CONFIG_RSAKEY, &out), TARVEX_ERR_NO_MEMORY);
  tarvex::testing::reset_allocations();
  EXPECT_EQ(out, nullptr);
}

TEST_F(Config, OwnedSettingsUnderAllocationFailures) {
  const std::string keys = std::string(tarvex::test::kPublicKeyA) + ";" + tarvex::test::kPublicKeyB;
  const char *names[] = {"trust", "customers"};
  tarvex_array exempt{const_cast<char **>(names), 2};
  const tarvex_circuitbreaker_requirement breaker{5, 2, 30, &exempt};
  const tarvex_bearertoken_requirement bearer{"PS256", 1, 300};
  // tarvex_init and the steps run inside the body, so a failure may hit the context itself or one
  // of its settings. The Ptr releases the context on every way out, with whatever settings it had
  // by then.
  tarvex::test::alloc_sweep([&] {
    tarvex::Ptr<tarvex_context> context;
    tarvex_result rc = tarvex_init(tarvex::out(context));
    if (rc != TARVEX_OK) return rc;
    // std::function gives the differing lambdas one type, and the list lives until the loop ends.
    // The lambdas refer to context, which must stay declared outside the loop.
    for (auto step : std::initializer_list<std::function<tarvex_result()>>{
             [&] { return tarvex_config(context.get(), 1u, "https://[service].test/"); },
             [&] { return tarvex_config(context.get(), 2u, "svc"); },
             [&] { return tarvex_config(context.get(), 3u, "i1"); },
             [&] { return tarvex_config(context.get(), 20u, "host/1"); },
             [&] { return tarvex_config(context.get(), 27u, tarvex::test::kPublicKeyA); },
             [&] { return tarvex_config(context.get(), 28u, keys.c_str()); },
             [&] { return tarvex_config(context.get(), 15u, &bearer); },
             [&] { return tarvex_config(context.get(), 22u, &breaker); },
             [&] {
               // The returned key belongs to the caller, so a Ptr takes it even though the text is
               // not looked at.
               tarvex::Ptr<char> out;
               return tarvex_read_config(context.get(), 27u, tarvex::out(out));
             },
         }) {
      // Stops at the first error, since a later success would overwrite rc and hide it from the
      // sweep.
      rc = step();
      if (rc != TARVEX_OK) break;
    }
    return rc;
  });
}

}  // namespace
