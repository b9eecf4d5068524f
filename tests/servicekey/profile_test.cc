// Service profile checks through the scripted host: the comparisons from one
// table run through both forms, the Customers request and its cache, and
// allocation failures.
#include "servicekey/profile.h"

#include <string>
#include <vector>

#include "cache/registry.h"
#include "flow.h"

namespace tarvex::test {
namespace {

constexpr char kCustomerUrl[] = "https://customers.example.test/acme/customers/acme";
constexpr char kTargetUrl[] = "https://trust.example.test/acme/publickeys/billing/billing-1";

Reply ok(const std::string &body) { return Reply{200, body, true, 0}; }

// An empty profile is written as null and not as "", so keyset("") stands for a target that names
// no profile. The text goes in unescaped and must hold no quotes or backslashes.
std::string keyset(const std::string &profile) {
  return "{\"isMultiTenantService\":false,\"serviceProfile\":" +
         (profile.empty() ? std::string("null") : "\"" + profile + "\"") +
         ",\"items\":[\"some-key\"]}";
}

class ProfileTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_SERVICE_NAME, "billing"), TARVEX_OK);
    ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_INSTANCE_NAME, "billing-1"), TARVEX_OK);
    install_fake_signer(context());
    requirement_.customer = "acme";
  }

  // A status still at 99 means that the check ended without writing to the identity; a finished
  // check gives 0 or 4 in these tests.
  struct Checked {
    tarvex_result rc;
    uint32_t status;  // the identity's
  };
  // Runs one check in the given form and reports the identity's status, so that one expected value
  // serves both forms. The synchronous call sets that status itself, whereas the asynchronous one
  // needs the extra apply call. The identity borrows string literals, so it must not be released.
  Checked check(Form form, const char *caller_profile) {
    tarvex_identity identity{};
    identity.status = 99;
    identity.service = const_cast<char *>("orders");
    identity.service_profile = const_cast<char *>(caller_profile);
    uint32_t status = 99;
    tarvex_result rc = TARVEX_OK;
    if (form == Form::kSync) {
      rc = tarvex_validate_service_profile(context(), &identity, &requirement_, &status);
    } else {
      // The lambda passes on addresses of locals, so the whole chain has to end before this
      // function returns.
      rc = run_async([&](tarvex_async_result *result, tarvex_async_step next) {
        tarvex_async_validate_service_profile(result, &identity, &requirement_, &status, next);
      });
      // The asynchronous check leaves the identity to its caller.
      tarvex_apply_service_profile(context(), &identity, &requirement_, rc, status);
    }
    return Checked{rc, identity.status};
  }

  tarvex_validation_requirement requirement_{};
};

// Host and lower-cased customer make the key, so "ACME" and "acme" share one entry. Without a
// Customers URL there is no host to build it from.
TEST_F(ProfileTest, TheCacheKeyIsTheCustomersHostAndTheCustomer) {
  char *key = nullptr;
  ASSERT_EQ(tarvex_service_profile_cache_key(context(), "ACME", &key), TARVEX_OK);
  EXPECT_EQ(take(key), "customers.example.test:acme");
  EXPECT_EQ(tarvex_service_profile_cache_key(context(), "", &key), TARVEX_ERR_BAD_ARGUMENT);
  tarvex::Ptr<tarvex_context> bare = make_context();
  EXPECT_EQ(tarvex_service_profile_cache_key(bare.get(), "acme", &key), TARVEX_ERR_NO_SERVICE_URL);
}

// A refused profile is TARVEX_OK with status 4, while a check that could not be finished returns
// an error and leaves the status at 99.
struct Scenario {
  const char *reason;
  const char *customer;
  const char *caller;  // the caller's profile (NULL: its key set names none)
  const char *cached;  // a cached profile of the customer (NULL: none)
  std::vector<std::pair<std::string, Reply>> rules;
  tarvex_result rc;
  uint32_t status;
  // The full list in order, so a request too many fails the row as well.
  std::vector<std::string> urls;
  const char *line;
};

TEST_F(ProfileTest, ComparisonsAreTheSameInBothForms) {
  // Takes a raw JSON value, so a string brings its own quotes and "null" gives no profile. The
  // target helper takes the bare name, since keyset adds the quotes.
  auto customer = [](const char *profile) {
    return std::pair<std::string, Reply>{
        "/customers/acme", ok(std::string("{\"id\":\"acme\",\"serviceProfile\":") + profile + "}")};
  };
  auto target = [](const char *profile) {
    return std::pair<std::string, Reply>{"/publickeys/billing", ok(keyset(profile))};
  };
  const char *kFailing = "Failing authorization due to invalid or unknown service profile.";
  // A customer's profile that matches ends the check after one request; otherwise the target's key
  // set is asked. Answers 403 and 404 both lead on to the target, and the 404 row ends in 4 only
  // because its target holds "other". A 500 ends the check with an error instead.
  const Scenario scenarios[] = {
      {"the customer's profile, in another case",
       "acme",
       "Retail",
       nullptr,
       {customer("\"retail\"")},
       TARVEX_OK,
       0,
       {kCustomerUrl},
       nullptr},
      {"the target's profile",
       "acme",
       "retail",
       nullptr,
       {customer("\"wholesale\""), target("RETAIL")},
       TARVEX_OK,
       0,
       {kCustomerUrl, kTargetUrl},
       nullptr},
      {"neither",
       "acme",
       "retail",
       nullptr,
       {customer("\"wholesale\""), target("wholesale")},
       TARVEX_OK,
       4,
       {kCustomerUrl, kTargetUrl},
       kFailing},
      {"the customer has none, the target none",
       "acme",
       "retail",
       nullptr,
       {customer("null"), target("")},
       TARVEX_OK,
       4,
       {kCustomerUrl, kTargetUrl},
       kFailing},
      {"Customers answers 404",
       "acme",
       "retail",
       nullptr,
       {{"/customers/acme", status_reply(404)}, target("other")},
       TARVEX_OK,
       4,
       {kCustomerUrl, kTargetUrl},
       kFailing},
      {"Customers answers 403: the target decides",
       "acme",
       "retail",
       nullptr,
       {{"/customers/acme", status_reply(403)}, target("retail")},
       TARVEX_OK,
       0,
       {kCustomerUrl, kTargetUrl},
       nullptr},
      {"Customers answers 500",
       "acme",
       "retail",
       nullptr,
       {{"/customers/acme", status_reply(500)}},
       TARVEX_ERR_HTTP_STATUS,
       99,
       {kCustomerUrl},
       "Could not validate service profile: customer='acme', service='orders', instance=''"},
      {"an answer that cannot be read",
       "acme",
       "retail",
       nullptr,
       {{"/customers/acme", ok("{\"serviceProfile\":\"retail")}},
       TARVEX_ERR_FAILED,
       99,
       {kCustomerUrl},
       nullptr},
      {"the target's keys cannot be had",
       "acme",
       "retail",
       nullptr,
       {customer("null"), {"/publickeys/billing", Reply{200, "", true, TARVEX_READ_ABORTED}}},
       TARVEX_ERR_ABORTED,
       99,
       {kCustomerUrl, kTargetUrl},
       nullptr},
      {"root asks no Customers service",
       "ROOT",
       "retail",
       nullptr,
       {target("retail")},
       TARVEX_OK,
       0,
       {"https://trust.example.test/ROOT/publickeys/billing/billing-1"},
       nullptr},
      {"a cached empty profile goes to the target without a request",
       "acme",
       "retail",
       "",
       {target("retail")},
       TARVEX_OK,
       0,
       {kTargetUrl},
       nullptr},
      {"a cached profile", "acme", "retail", "retail", {}, TARVEX_OK, 0, {}, nullptr},
      {"a caller without profile is accepted without any request",
       "acme",
       nullptr,
       nullptr,
       {},
       TARVEX_OK,
       0,
       {},
       nullptr},
  };
  for (const Scenario &s : scenarios) {
    for (Form form : kBothForms) {
      SCOPED_TRACE(std::string(s.reason) + ", " + form_name(form));
      // The cache outlives a single check: without this, a profile fetched in the synchronous run
      // would spare the asynchronous run its request and the URL lists would differ.
      tarvex_global_cache_clear();
      host_.clear_requests();
      host_.clear_rules();
      log_.clear();
      for (const auto &[fragment, reply] : s.rules) host_.on(fragment, reply);
      requirement_.customer = s.customer;
      // NULL leaves the cache without an entry, so Customers is asked; "" stores an entry saying
      // that the customer has no profile, which skips that request.
      if (s.cached != nullptr) {
        char *key = nullptr;
        ASSERT_EQ(tarvex_service_profile_cache_key(context(), s.customer, &key), TARVEX_OK);
        put_aged(tarvex_serviceprofile_cache, take(key), s.cached, 1800, 10);
      }
      Checked checked = check(form, s.caller);
      EXPECT_EQ(checked.rc, s.rc);
      EXPECT_EQ(checked.status, s.status);
      EXPECT_EQ(host_.urls(), s.urls);
      if (s.line != nullptr) {
        EXPECT_TRUE(log_.contains(s.line)) << s.line;
      }
    }
  }
}

// The slash and the space in the customer have to be encoded, or "a/b c" would add a path segment
// to the URL.
TEST_F(ProfileTest, TheCustomersRequestIsSignedAndItsAnswerCached) {
  requirement_.customer = "a/b c";
  const std::string url = "https://customers.example.test/a%2Fb%20c/customers/a%2Fb%20c";
  host_.on("/customers/", ok("{\"id\":\"x\",\"serviceProfile\":\"retail\"}"));
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    tarvex_global_cache_clear();
    host_.clear_requests();
    EXPECT_EQ(check(form, "retail").status, 0u);
    EXPECT_EQ(check(form, "retail").status, 0u) << "cached";
    // Two checks and one request: the second check was answered from the cache.
    ASSERT_EQ(host_.request_count(), 1u);
    const SeenRequest seen = host_.requests()[0];
    EXPECT_EQ(seen.url, url) << "the customer is one encoded segment in both places";
    ASSERT_EQ(seen.headers.size(), 2u);
    EXPECT_EQ(seen.headers[0].first, "Authorization");
    EXPECT_EQ(seen.headers[1].first, "Norvel-Tarvex-Version");
    char *servicekey = nullptr;
    ASSERT_EQ(tarvex_parse_autheader(seen.headers[0].second.c_str(), nullptr, &servicekey),
              TARVEX_OK);
    tarvex_servicekey *key = nullptr;
    ASSERT_EQ(tarvex_decode_servicekey(servicekey, &key), TARVEX_OK);
    // The record is still read after this, so decoding must have copied the strings it keeps.
    tarvex_free(servicekey);
    EXPECT_EQ(str(key->service), "billing");
    EXPECT_EQ(str(key->instance), "billing-1");
    char stamp[25];
    tarvex_format_seconds(stamp, sizeof stamp, key->timestamp);
    // The fake signer's output is readable, so this compares the signed text itself: the encoded
    // URL, the time stamp and the nonce, each on its own line. The stamp is formatted again
    // because the record holds it as a number.
    EXPECT_EQ(unbase64(key->signature),
              std::string(kOwnKey) + ":" + url + "\n" + stamp + "\n" + str(key->nonce));
    tarvex_free_servicekey(key);
  }
  char *key = nullptr;
  ASSERT_EQ(tarvex_service_profile_cache_key(context(), "a/b c", &key), TARVEX_OK);
  EXPECT_EQ(cached(tarvex_serviceprofile_cache, take(key)), "retail");
}

// The two lifetimes are set against each other: -1 for public keys turns storing off, while 900
// for customers would allow it. If the profile cache went by the customer lifetime, the second
// check would send no request and one URL would be missing.
TEST_F(ProfileTest, TheCacheFollowsThePublicKeyLifetime) {
  ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_PUBLICKEY_LIFETIME, -1), TARVEX_OK);
  ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_CUSTOMER_LIFETIME, 900), TARVEX_OK);
  host_.on("/customers/acme", ok("{\"serviceProfile\":\"retail\"}"));
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    host_.clear_requests();
    EXPECT_EQ(check(form, "retail").status, 0u);
    EXPECT_EQ(check(form, "retail").status, 0u);
    EXPECT_EQ(host_.urls(), (std::vector<std::string>{kCustomerUrl, kCustomerUrl}));
  }
  char *key = nullptr;
  ASSERT_EQ(tarvex_service_profile_cache_key(context(), "acme", &key), TARVEX_OK);
  EXPECT_EQ(cached(tarvex_serviceprofile_cache, take(key)), "");
}

// The customer's profile does not match and the target's does, so an undisturbed run passes
// through both requests before it is accepted.
TEST_F(ProfileTest, RunningOutOfMemoryLeavesNothingBehind) {
  host_.on("/customers/acme", ok("{\"serviceProfile\":\"wholesale\"}"));
  host_.on("/publickeys/billing", ok(keyset("retail")));
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    tarvex_async_result *result = nullptr;
    alloc_sweep(
        [&] {
          // A profile cached by an earlier attempt would skip the Customers request and the
          // allocations made for it.
          tarvex_global_cache_clear();
          if (form == Form::kAsync) result = caller_result();
        },
        [&]() -> tarvex_result {
          tarvex_identity identity{};
          identity.service_profile = const_cast<char *>("retail");
          uint32_t status = 99;
          tarvex_result rc = TARVEX_OK;
          if (form == Form::kSync) {
            rc = tarvex_validate_service_profile(context(), &identity, &requirement_, &status);
          } else {
            tarvex_async_validate_service_profile(result, &identity, &requirement_, &status,
                                                  caller_next);
            rc = finish_caller(result);
          }
          // An attempt may succeed although an allocation failed, but then the decision must still
          // be right: OK with status 4 would turn a lack of memory into a refusal.
          if (rc == TARVEX_OK) {
            EXPECT_EQ(status, 0u);
          }
          return rc;
        },
        // A failed put is only logged; a version header that cannot be made
        // is a plain failure.
        {TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED, TARVEX_OK});
  }
}

}  // namespace
}  // namespace tarvex::test
