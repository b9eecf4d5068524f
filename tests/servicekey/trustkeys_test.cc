// Trust public key sets through the scripted host: cache keys, parsing,
// storing, both lookups from one table of scenarios, the stale decision and
// its background refresh, proofs and the preconfigured keys.
#include "servicekey/trustkeys.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache/registry.h"
#include "core/fixtures.h"
#include "flow.h"
#include "servicekey/capabilities.h"
#include "servicekey/preconfigured.h"

namespace tarvex::test {
namespace {

// Tests compare this text byte for byte with what the cache holds, because a fetched answer is
// cached as it arrived. ProofTest::proof() also spells out its flag, profile and keys by hand, so
// a change here has to be made there too.
constexpr char kSetA[] =
    R"({"isMultiTenantService":false,"serviceProfile":"retail","items":["keyA1","keyA2"]})";
constexpr char kSetB[] =
    R"({"isMultiTenantService":false,"serviceProfile":"retail","items":["keyB"]})";
// The flag alone moves an answer from the customer's key (K1) to the one for every customer (K2).
// The null profile lets the parsing cases tell null apart from an empty string.
constexpr char kMulti[] = R"({"isMultiTenantService":true,"serviceProfile":null,"items":["keyM"]})";
// This parses without error yet holds no keys, which separates "nothing usable" from "not
// parseable" (kMalformed).
constexpr char kEmpty[] = R"({"isMultiTenantService":false,"serviceProfile":null,"items":[]})";
// The array runs into the end of the text.
constexpr char kMalformed[] = R"({"isMultiTenantService":false,"items":["keyA1","keyA)";

// The path is customer, "publickeys", service. It matches the defaults of Lookup, so a plain
// lookup has to ask for exactly this URL.
constexpr char kOrdersUrl[] = "https://trust.example.test/acme/publickeys/orders";

// What a lookup handed out, comparable across the two forms.
struct Found {
  tarvex_result rc = TARVEX_OK;
  // Kept apart from rc because TARVEX_OK without a set is a regular outcome, for example when the
  // Trust service answers 500 and nothing is cached.
  bool has_set = false;
  std::vector<std::string> keys;
  std::string profile;
  uint32_t multi_tenant = 0;
};

// Takes ownership of raw and releases it on return, so a caller must not touch the pointer
// afterwards. The keys and the profile are copied out first.
Found describe(tarvex_result rc, tarvex_keyset *raw) {
  tarvex::Ptr<tarvex_keyset> set(raw);
  // Without a set the profile stays "", whereas a set whose profile is null reads "<null>" through
  // str(), so the two cannot be confused.
  Found found{rc, set != nullptr, {}, "", 0};
  if (set) {
    for (uint64_t i = 0; i < set->keys.count; ++i) found.keys.push_back(str(set->keys.items[i]));
    found.profile = str(set->service_profile);
    found.multi_tenant = set->multi_tenant;
  }
  return found;
}

// The defaults describe the lookup behind kOrdersUrl and k1(); a test overrides just the member it
// is about.
struct Lookup {
  const char *service = "orders";
  const char *instance = nullptr;
  const char *customer = "acme";
  int refetch = 0;
  const tarvex_metadata *metadata = nullptr;
};

class TrustKeysTest : public FlowTest {
 protected:
  // Runs one lookup in the chosen form and brings both to the same Found, so that a single table
  // can judge them. The forms take metadata and the out pointer in a different order, which is why
  // the calls are written out twice.
  Found lookup(Form form, const Lookup &l) {
    if (form == Form::kSync) {
      tarvex_keyset *set = nullptr;
      tarvex_result rc = tarvex_get_public_keys(context(), l.service, l.instance, l.customer,
                                                l.refetch, l.metadata, &set);
      return describe(rc, set);
    }
    tarvex_keyset *set = nullptr;
    // The library writes through &set while the run is going on, so set has to live in this frame
    // and is read only after run_async has returned.
    tarvex_result rc = run_async([&](tarvex_async_result *result, tarvex_async_step next) {
      tarvex_async_get_public_keys(result, l.service, l.instance, l.customer, l.refetch, &set,
                                   l.metadata, next);
    });
    return describe(rc, set);
  }

  // Asks the library for the key instead of building it here, so the tests follow its escaping and
  // lower-casing. The result depends on the service URL of the current context and must be
  // computed again once that URL changes.
  std::string key(const char *service, const char *instance, const char *customer) {
    char *text = nullptr;
    EXPECT_EQ(tarvex_keyset_cache_key(context(), service, instance, customer, &text), TARVEX_OK);
    return take(text);
  }
  std::string k1() { return key("orders", nullptr, "acme"); }
  // K2, the key for every customer, which ends in "*". Multi-tenant sets are stored here, and a
  // lookup tries this key before K1.
  std::string k2() { return key("orders", nullptr, nullptr); }
};

// One entry put into publickey_cache before a scenario.
struct Entry {
  bool every_customer;  // K2 rather than K1
  const char *text;
  // Lifetime and age are both in seconds. With lifetime 1800, an age of 10 leaves the entry fresh
  // and an age of 2000 makes it 200 s expired.
  int32_t lifetime;
  time_t age;
};

// One row gives the cache and the host's replies before a lookup, then everything observable after
// it: the result, the set, the requests and both cache entries.
struct Scenario {
  const char *reason;
  std::vector<Entry> cached;
  std::vector<std::pair<std::string, Reply>> replies;
  Lookup lookup;
  tarvex_result rc;
  std::optional<std::vector<std::string>> keys;  // nullopt: no set
  // The exact requests in order. An empty list means that the cache alone answered, and a single
  // URL also rules out a second attempt after a failure.
  std::vector<std::string> urls;
  const char *k1_after;  // what K1 and K2 hold afterwards ("": nothing)
  const char *k2_after;
};

// The last member is 0 for a body that can be read to its end; the aborted scenarios put
// TARVEX_READ_ABORTED there.
Reply ok(const char *body) { return Reply{200, body, true, 0}; }

TEST_F(TrustKeysTest, LookupsTakeTheSameDecisionsInBothForms) {
  const std::vector<std::string> a{"keyA1", "keyA2"};
  const std::vector<std::string> b{"keyB"};
  const std::vector<std::string> m{"keyM"};
  const std::vector<std::string> fetched{kOrdersUrl};
  const Lookup plain;
  Lookup refetch;
  refetch.refetch = 1;
  Lookup other_customer;
  other_customer.customer = "globex";
  // All cached entries have lifetime 1800. Age 2000 is 200 s past expiry and well inside
  // stale_limit (86400), so the set may stand in for a failed fetch. Age 1800 + 86400 + 1 = 88201
  // is one second beyond that limit, and there the set is dropped. In the row with both entries,
  // the expired K2 entry decides that a request is made, the single-tenant answer goes to K1, and
  // K2 keeps its old text.
  const Scenario scenarios[] = {
      {"nothing cached: fetched and cached under the customer's key",
       {},
       {{"/publickeys/", ok(kSetA)}},
       plain,
       TARVEX_OK,
       a,
       fetched,
       kSetA,
       ""},
      {"a multi-tenant set is cached for every customer",
       {},
       {{"/publickeys/", ok(kMulti)}},
       plain,
       TARVEX_OK,
       m,
       fetched,
       "",
       kMulti},
      {"a fresh entry answers without a request",
       {{false, kSetA, 1800, 10}},
       {},
       plain,
       TARVEX_OK,
       a,
       {},
       kSetA,
       ""},
      {"a multi-tenant entry serves another customer",
       {{true, kMulti, 1800, 10}},
       {},
       other_customer,
       TARVEX_OK,
       m,
       {},
       "",
       kMulti},
      {"an expired entry is fetched again and replaced",
       {{false, kSetA, 1800, 2000}},
       {{"/publickeys/", ok(kSetB)}},
       plain,
       TARVEX_OK,
       b,
       fetched,
       kSetB,
       ""},
      {"an expired every-customer entry is found before a fresh own one",
       {{true, kMulti, 1800, 2000}, {false, kSetA, 1800, 10}},
       {{"/publickeys/", ok(kSetB)}},
       plain,
       TARVEX_OK,
       b,
       fetched,
       kSetB,
       kMulti},
      {"an error status: the expired set stands in",
       {{false, kSetA, 1800, 2000}},
       {{"/publickeys/", status_reply(503)}},
       plain,
       TARVEX_OK,
       a,
       fetched,
       kSetA,
       ""},
      {"an error status with nothing cached: no set",
       {},
       {{"/publickeys/", status_reply(500)}},
       plain,
       TARVEX_OK,
       std::nullopt,
       fetched,
       "",
       ""},
      {"no answer at all: no set", {}, {}, plain, TARVEX_OK, std::nullopt, fetched, "", ""},
      {"past stale_limit the expired set is dropped",
       {{false, kSetA, 1800, 1800 + 86400 + 1}},
       {{"/publickeys/", status_reply(503)}},
       plain,
       TARVEX_OK,
       std::nullopt,
       fetched,
       "",
       ""},
      {"404 drops the expired set",
       {{false, kSetA, 1800, 2000}},
       {{"/publickeys/", status_reply(404)}},
       plain,
       TARVEX_OK,
       std::nullopt,
       fetched,
       "",
       ""},
      {"404 on a refetch drops even a fresh set",
       {{false, kSetA, 1800, 10}},
       {{"/publickeys/", status_reply(404)}},
       refetch,
       TARVEX_OK,
       std::nullopt,
       fetched,
       "",
       ""},
      {"a refetch the Trust service cannot answer keeps the fresh set",
       {{false, kSetA, 1800, 10}},
       {{"/publickeys/", status_reply(503)}},
       refetch,
       TARVEX_OK,
       std::nullopt,
       fetched,
       kSetA,
       ""},
      {"a refetch skips a fresh entry and replaces it",
       {{false, kSetA, 1800, 10}},
       {{"/publickeys/", ok(kSetB)}},
       refetch,
       TARVEX_OK,
       b,
       fetched,
       kSetB,
       ""},
      {"an aborted body without fallback is a failure",
       {},
       {{"/publickeys/", Reply{200, kSetA, true, TARVEX_READ_ABORTED}}},
       plain,
       TARVEX_ERR_ABORTED,
       std::nullopt,
       fetched,
       "",
       ""},
      {"an aborted body: the expired set stands in",
       {{false, kSetA, 1800, 2000}},
       {{"/publickeys/", Reply{200, kSetA, true, TARVEX_READ_ABORTED}}},
       plain,
       TARVEX_OK,
       a,
       fetched,
       kSetA,
       ""},
      {"an answer that does not parse is a failure",
       {},
       {{"/publickeys/", ok(kMalformed)}},
       plain,
       TARVEX_ERR_FAILED,
       std::nullopt,
       fetched,
       "",
       ""},
      {"an answer that does not parse: the expired set stands in",
       {{false, kSetB, 1800, 2000}},
       {{"/publickeys/", ok(kMalformed)}},
       plain,
       TARVEX_OK,
       b,
       fetched,
       kSetB,
       ""},
      {"an answer without keys gives no set and is not cached",
       {},
       {{"/publickeys/", ok(kEmpty)}},
       plain,
       TARVEX_OK,
       std::nullopt,
       fetched,
       "",
       ""},
  };
  for (Form form : kBothForms) {
    for (const Scenario &s : scenarios) {
      SCOPED_TRACE(std::string(form_name(form)) + ": " + s.reason);
      // Cache, rules and recorded requests are all emptied, so a row depends neither on its place
      // in the table nor on the form that ran before it.
      tarvex_global_cache_clear();
      host_.clear_rules();
      host_.clear_requests();
      for (const Entry &e : s.cached) {
        // Entries go directly into the cache with a chosen age, so the shared clock does not have
        // to move between rows.
        put_aged(tarvex_publickey_cache, e.every_customer ? k2() : k1(), e.text, e.lifetime, e.age);
      }
      for (const auto &[fragment, reply] : s.replies) host_.on(fragment, reply);
      Found found = lookup(form, s.lookup);
      EXPECT_EQ(found.rc, s.rc);
      // rc alone would not tell a lookup that found nothing from one that found a set, since both
      // can end in TARVEX_OK.
      EXPECT_EQ(found.has_set, s.keys.has_value());
      if (s.keys) {
        EXPECT_EQ(found.keys, *s.keys);
      }
      EXPECT_EQ(host_.urls(), s.urls);
      // Without use_stale a synchronous lookup never goes through the asynchronous callback, even
      // when the cached set has expired. StaleKeysTest covers the setting under which it does.
      for (const SeenRequest &seen : host_.requests()) EXPECT_EQ(seen.async, form == Form::kAsync);
      // Checking both keys shows where a set was stored and also that the other key was left
      // alone. cached() gives "" for a missing entry.
      EXPECT_EQ(cached(tarvex_publickey_cache, k1()), s.k1_after);
      EXPECT_EQ(cached(tarvex_publickey_cache, k2()), s.k2_after);
    }
  }
}

TEST_F(TrustKeysTest, RequestsCarryTheVersionAndMetadataHeaders) {
  ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_SERVICE_NAME, "billing"), TARVEX_OK);
  host_.on("/publickeys/", ok(kSetA));
  const uint32_t algorithm = TARVEX_ALGORITHM_QX_RSA_SHA256_2;
  // The metadata only points at algorithm, which therefore has to outlive the lookups in the loop.
  const tarvex_metadata metadata{TARVEX_METADATA_VALIDATE_SERVICEKEY, &algorithm};
  for (Form form : kBothForms) {
    for (const tarvex_metadata *given :
         {&metadata, static_cast<const tarvex_metadata *>(nullptr)}) {
      SCOPED_TRACE(std::string(form_name(form)) + (given ? " with metadata" : " without"));
      // Without this the set from the previous round would still be fresh and the lookup would
      // send no request to inspect.
      tarvex_global_cache_clear();
      host_.clear_requests();
      Lookup l;
      l.instance = "orders-1";
      l.metadata = given;
      EXPECT_EQ(lookup(form, l).rc, TARVEX_OK);
      std::vector<SeenRequest> seen = host_.requests();
      // An assertion that ends the test, because the checks below index seen[0].
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, TARVEX_METHOD_GET);
      EXPECT_EQ(seen[0].url, std::string(kOrdersUrl) + "/orders-1");
      EXPECT_EQ(seen[0].header("Norvel-Tarvex-Version"),
                std::optional<std::string>(TARVEX_VERSION));
      EXPECT_EQ(seen[0].header("Norvel-Tarvex-Metadata"),
                given ? std::optional<std::string>("operation/validate-service-key; "
                                                   "callee=billing/*; algorithm=QX-RSA-SHA256-2")
                      : std::nullopt);
      EXPECT_FALSE(seen[0].header("Authorization")) << "Trust GETs carry no service key";
      // The count proves that no further header goes out: version and metadata with metadata
      // given, the version alone without.
      EXPECT_EQ(seen[0].headers.size(), given ? 2u : 1u);
    }
  }
}

// Names that come from outside must not change the structure of the URL, so a separator or a dot
// segment inside a name has to be encoded.
TEST_F(TrustKeysTest, OutsideNamesAreOnePathSegmentEach) {
  struct Case {
    const char *service;
    const char *instance;
    const char *customer;
    const char *path;
    const char *reason;
  };
  // Dots are encoded only when they make up the whole segment: ".." becomes "%2E%2E", while
  // "a/../b" becomes "a%2F..%2Fb", where the encoded slashes already keep the dots harmless to the
  // path. The percent sign is encoded as well, so "%2F" turns into "%252F" and cannot be decoded
  // into a slash.
  const Case cases[] = {
      {"orders", nullptr, "acme", "acme/publickeys/orders", "unreserved names stay as they are"},
      {"Svc-1.a_b~", "I-2", "C.3", "C.3/publickeys/Svc-1.a_b~/I-2", "byte for byte"},
      {"a/b", "c?d#e", "x y", "x%20y/publickeys/a%2Fb/c%3Fd%23e",
       "slash, query and fragment stay inside their segment"},
      {"..", ".", "..", "%2E%2E/publickeys/%2E%2E/%2E", "dot segments cannot climb"},
      {"a/../b", "..%2F", "acme", "acme/publickeys/a%2F..%2Fb/..%252F",
       "an escape is encoded again"},
      {"orders", nullptr, nullptr, "/publickeys/orders", "no customer leaves its segment empty"},
  };
  for (Form form : kBothForms) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(form_name(form)) + ": " + c.reason);
      host_.clear_requests();
      Lookup l;
      l.service = c.service;
      l.instance = c.instance;
      l.customer = c.customer;
      // The result is ignored on purpose. No rule is set, so no lookup gets an answer, nothing is
      // cached, and each case sends its request without the cache being cleared.
      lookup(form, l);
      // kTrustUrl ends in a slash, so the case without a customer yields two slashes in a row; the
      // empty segment keeps the later ones in their places.
      EXPECT_EQ(host_.urls(), std::vector<std::string>{std::string(kTrustUrl) + c.path});
    }
  }
}

// The key is the Trust host followed by service, instance and customer, all in lower case. A null
// or empty instance or customer becomes "*".
TEST_F(TrustKeysTest, CacheKeysNameOneServiceInstanceAndCustomer) {
  EXPECT_EQ(key("SvcA", nullptr, "Cust1"), "trust.example.test/svca/*/cust1");
  EXPECT_EQ(key("SvcA", nullptr, nullptr), "trust.example.test/svca/*/*");
  EXPECT_EQ(key("SvcA", "", ""), "trust.example.test/svca/*/*");
  EXPECT_EQ(key("SvcA", "Inst", "Cust1"), "trust.example.test/svca/inst/cust1");
  // Parts that could run into each other, or stand for every instance or customer.
  EXPECT_NE(key("a/b", "c", "x"), key("a", "b/c", "x"));
  // The slash is first escaped to "%2F" and then lower-cased with the rest, which gives "a%2fb".
  EXPECT_EQ(key("a/b", "c", "x"), "trust.example.test/a%2fb/c/x");
  // A literal "*" in a name must differ from the placeholder for an absent part. Otherwise a
  // customer called "*" would share the entry that serves every customer.
  EXPECT_NE(key("svc", "*", "x"), key("svc", nullptr, "x"));
  EXPECT_NE(key("svc", nullptr, "*"), key("svc", nullptr, nullptr));
  // The percent sign is escaped too, so a name that already looks escaped does not meet the key of
  // the name it imitates.
  EXPECT_NE(key("a%2fb", "c", "x"), key("a/b", "c", "x"));

  // A pointer that is not null and never dereferenced; it shows that a failing call sets the
  // output to null itself.
  char *out = reinterpret_cast<char *>(1);
  EXPECT_EQ(tarvex_keyset_cache_key(context(), "", nullptr, nullptr, &out),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(tarvex_keyset_cache_key(context(), nullptr, nullptr, nullptr, &out),
            TARVEX_ERR_BAD_ARGUMENT);
  tarvex::Ptr<tarvex_context> bare = make_context();
  // The first part of the key is the Trust service's host, which comes from the service URL, so
  // without that URL there is no key.
  EXPECT_EQ(tarvex_keyset_cache_key(bare.get(), "svc", nullptr, nullptr, &out),
            TARVEX_ERR_NO_SERVICE_URL);
}

// A cut name could make two services share one cache entry or send the request to another host, so
// the whole length is checked in the key as well as in the URL.
TEST_F(TrustKeysTest, LongTemplatesAndNamesAreNotCut) {
  const std::string host = std::string(300, 'h') + ".test";
  // "[service]" in the template is replaced by "trust", so the expected host is "trust." followed
  // by the 304 characters of host.
  ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_SERVICE_URL,
                                 ("https://[service]." + host).c_str()),
            TARVEX_OK);
  const std::string service(300, 's');
  EXPECT_EQ(key(service.c_str(), nullptr, "acme"), "trust." + host + "/" + service + "/*/acme");
  host_.on("/publickeys/", ok(kSetA));
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    tarvex_global_cache_clear();
    host_.clear_requests();
    Lookup l;
    l.service = service.c_str();
    EXPECT_EQ(lookup(form, l).keys, (std::vector<std::string>{"keyA1", "keyA2"}));
    EXPECT_EQ(lookup(form, l).keys, (std::vector<std::string>{"keyA1", "keyA2"}));
    EXPECT_EQ(host_.urls(),
              std::vector<std::string>{"https://trust." + host + "/acme/publickeys/" + service})
        << "the second lookup was answered from the cache";
  }
}

TEST_F(TrustKeysTest, ParsesKeySetTexts) {
  struct Case {
    const char *text;
    tarvex_result rc;
    uint32_t multi_tenant;
    const char *profile;
    std::vector<std::string> keys;
    const char *reason;
  };
  // "{}" shows that the parser accepts a text without keys and returns an empty set. It is the
  // storing step that turns an empty set into no set, as the lookups and tarvex_store_keyset show
  // with kEmpty.
  const Case cases[] = {
      {kSetA, TARVEX_OK, 0, "retail", {"keyA1", "keyA2"}, "single-tenant with a profile"},
      {kMulti, TARVEX_OK, 1, "<null>", {"keyM"}, "multi-tenant, null profile"},
      {R"({"ISMULTITENANTSERVICE":true,"Items":["k"]})",
       TARVEX_OK,
       1,
       "<null>",
       {"k"},
       "member names ignore case"},
      {"{}", TARVEX_OK, 0, "<null>", {}, "no members: an empty set"},
      {kMalformed, TARVEX_ERR_FAILED, 0, "", {}, "an unterminated array"},
      {R"({"serviceProfile":"x)", TARVEX_ERR_FAILED, 0, "", {}, "an unterminated string"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // A non-null start value, so that the null check below proves the parser cleared the output on
    // failure.
    tarvex_keyset *raw = reinterpret_cast<tarvex_keyset *>(1);
    tarvex_result rc = tarvex_parse_keyset(c.text, &raw);
    EXPECT_EQ(rc, c.rc);
    if (rc != TARVEX_OK) {
      EXPECT_EQ(raw, nullptr);
      continue;
    }
    // describe() releases the parsed set, so raw is not used again after this line.
    Found found = describe(rc, raw);
    EXPECT_EQ(found.multi_tenant, c.multi_tenant);
    EXPECT_EQ(found.profile, c.profile);
    EXPECT_EQ(found.keys, c.keys);
  }
  tarvex_keyset *raw = nullptr;
  EXPECT_EQ(tarvex_parse_keyset(nullptr, &raw), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_parse_keyset(kSetA, nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(TrustKeysTest, StoringLogsWhatItCannotUseAndCapsTheLifetime) {
  // Qualified with this because the local variable hides the method of the same name from its own
  // initialiser on.
  const std::string k1 = this->k1();
  const std::string k2 = this->k2();
  tarvex_keyset *set = nullptr;
  // The last argument is a lifetime that bounds the entry; -1 gives no bound of its own and leaves
  // publickey_lifetime to decide.
  EXPECT_EQ(tarvex_store_keyset(context(), kMalformed, "orders", nullptr, "acme", &set, k1.c_str(),
                                k2.c_str(), -1),
            TARVEX_ERR_FAILED);
  EXPECT_TRUE(
      logged(TARVEX_LOG_ERROR,
             "Could not parse public keys: customer='acme', service='orders', instance=''"));
  EXPECT_EQ(tarvex_store_keyset(context(), kEmpty, "orders", "i1", nullptr, &set, k1.c_str(),
                                k2.c_str(), -1),
            TARVEX_OK);
  // An answer without keys is logged as an error but returned as TARVEX_OK with no set, so a
  // caller has to test the pointer and not just the result.
  EXPECT_EQ(set, nullptr);
  EXPECT_TRUE(logged(TARVEX_LOG_ERROR,
                     "Received empty public keys: customer='', service='orders', instance='i1'"));
  // Covers both calls above: neither the malformed nor the empty text may reach the cache.
  EXPECT_EQ(cached(tarvex_publickey_cache, k1), "");

  // A given lifetime shorter than publickey_lifetime bounds the entry.
  EXPECT_EQ(tarvex_store_keyset(context(), kSetA, "orders", nullptr, "acme", nullptr, k1.c_str(),
                                k2.c_str(), 60),
            TARVEX_OK);
  // One second more than the 60 given. Had the longer publickey_lifetime been used for the entry,
  // it would still be fresh here.
  clock_.advance(61);
  int expired = 0;
  int64_t until = 0;
  tarvex::Ptr<char> value(
      tarvex_cache_get(tarvex_publickey_cache, k1.c_str(), -1, 0, &expired, &until));
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(until, -1);

  // A full cache refuses the set, which is still handed out.
  tarvex_cache *full = nullptr;
  // With a limit of 1 the single entry put in next fills the cache, so a further one is refused.
  ASSERT_EQ(tarvex_cache_create(&full, 1), TARVEX_OK);
  ASSERT_EQ(tarvex_cache_put(full, "other", "x", -1, 1, 0), TARVEX_OK);
  // Exchanges the process-wide cache for the full one during a single call. The second swap has to
  // come before the destroy: until then full points at the real cache, which would be destroyed in
  // place of the small one.
  std::swap(full, tarvex_publickey_cache);
  EXPECT_EQ(tarvex_store_keyset(context(), kSetA, "orders", nullptr, "acme", &set, k1.c_str(),
                                k2.c_str(), -1),
            TARVEX_OK);
  std::swap(full, tarvex_publickey_cache);
  tarvex_cache_destroy(full);
  // The set was handed out although it could not be cached, so this test owns it, and describe()
  // releases it.
  EXPECT_EQ(describe(TARVEX_OK, set).keys, (std::vector<std::string>{"keyA1", "keyA2"}));
  EXPECT_TRUE(logged(TARVEX_LOG_WARNING,
                     "Could not cache public keys: customer='acme', service='orders', "
                     "instance='', error=19"));
}

TEST_F(TrustKeysTest, WithoutLifetimeEveryLookupFetchesAndNothingIsStored) {
  // A lifetime of -1 turns storing off altogether, so the second lookup of each form has to send a
  // request of its own.
  ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_PUBLICKEY_LIFETIME, -1), TARVEX_OK);
  host_.on("/publickeys/", ok(kSetA));
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    host_.clear_requests();
    EXPECT_EQ(lookup(form, Lookup{}).keys, (std::vector<std::string>{"keyA1", "keyA2"}));
    EXPECT_EQ(lookup(form, Lookup{}).keys, (std::vector<std::string>{"keyA1", "keyA2"}));
    EXPECT_EQ(host_.request_count(), 2u);
    EXPECT_EQ(cached(tarvex_publickey_cache, k1()), "");
  }
}

TEST_F(TrustKeysTest, AnOpenCircuitGivesNoSetOrTheStaleOne) {
  tarvex_circuitbreaker_requirement breaker{1, 1, 10, nullptr};
  ASSERT_EQ(tarvex_config_circuitbreaker_requirement(context(), &breaker), TARVEX_OK);
  host_.on("/publickeys/", status_reply(503));
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    // A host of its own for each form, whose circuit starts closed.
    ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_SERVICE_URL,
                                   form == Form::kSync ? "https://[service].one.test"
                                                       : "https://[service].two.test"),
              TARVEX_OK);
    // With this breaker a single 503 is enough to open the circuit. The lookup itself still ends
    // in TARVEX_OK because a missing set is not reported as an error.
    Found first = lookup(form, Lookup{});  // opens the circuit
    EXPECT_EQ(first.rc, TARVEX_OK);
    host_.clear_requests();
    // An open circuit is treated like a service that cannot be reached: no request, no set and no
    // failure.
    EXPECT_FALSE(lookup(form, Lookup{}).has_set);
    // Age 2400 is 600 s past expiry, so the set is no answer by itself but may stand in. k1() is
    // called here, after the URL change, because the host is part of the key.
    put_aged(tarvex_publickey_cache, k1(), kSetA, 1800, 2400);
    EXPECT_EQ(lookup(form, Lookup{}).keys, (std::vector<std::string>{"keyA1", "keyA2"}));
    EXPECT_EQ(host_.request_count(), 0u) << "the open circuit asks no host";
    EXPECT_TRUE(log_.contains("failed with a broken circuit error."));
  }
}

TEST_F(TrustKeysTest, MissingCallbacksAndArguments) {
  tarvex::Ptr<tarvex_context> bare = make_context();
  ASSERT_EQ(tarvex_config_string(bare.get(), TARVEX_CONFIG_SERVICE_URL, kTemplate), TARVEX_OK);
  tarvex_keyset *set = reinterpret_cast<tarvex_keyset *>(1);
  // This context has a service URL but no request callback, so the lookup gets as far as needing a
  // request and fails there.
  EXPECT_EQ(tarvex_get_public_keys(bare.get(), "orders", nullptr, "acme", 0, nullptr, &set),
            TARVEX_ERR_NO_REQUEST_CALLBACK);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(tarvex_get_public_keys(context(), nullptr, nullptr, "acme", 0, nullptr, &set),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_get_public_keys(nullptr, "orders", nullptr, "acme", 0, nullptr, &set),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_get_public_keys(context(), "orders", nullptr, "acme", 0, nullptr, nullptr),
            TARVEX_ERR_BAD_ARGUMENT);

  // The asynchronous form records its failures and still continues.
  ASSERT_EQ(tarvex_config_request_callback(bare.get(), [](tarvex_context *, const tarvex_request *,
                                                          tarvex_response *) { return 0; }),
            TARVEX_OK);
  // lookup() works on the fixture's context, so the bare one takes its place for a moment. The log
  // is attached after the swap and so follows the bare context.
  std::swap(context_, bare);
  log_.attach(context());
  // The bare context now has the synchronous callback only. The asynchronous form must not fall
  // back on it and reports the missing callback.
  EXPECT_EQ(lookup(Form::kAsync, Lookup{}).rc, TARVEX_ERR_NO_REQUEST_CALLBACK);
  std::swap(context_, bare);
  EXPECT_TRUE(log_.contains("Could not get public keys [result, "));
}

TEST_F(TrustKeysTest, AsyncLookupOfACancelledRunFetchesNothing) {
  host_.on("/publickeys/", ok(kSetA));
  // An expired set is put in place deliberately: an ordinary failed fetch would hand it out, and a
  // cancelled one must not.
  put_aged(tarvex_publickey_cache, k1(), kSetB, 1800, 2000);
  host_.set_deferred(true);
  tarvex_keyset *set = nullptr;
  tarvex_result rc = run_async([&](tarvex_async_result *result, tarvex_async_step next) {
    tarvex_async_get_public_keys(result, "orders", nullptr, "acme", 0, &set, nullptr, next);
    // The exchange has to be under way and unanswered at this point, otherwise the cancel would
    // come after the lookup had already finished.
    ASSERT_EQ(host_.pending(), 1u);
    ASSERT_EQ(tarvex_async_result_cancel(result), TARVEX_OK);
  });
  EXPECT_EQ(rc, TARVEX_ERR_CANCELLED);
  EXPECT_EQ(set, nullptr) << "a cancelled run takes no stale set either";
  EXPECT_EQ(cached(tarvex_publickey_cache, k1()), kSetB) << "and drops nothing";
  EXPECT_TRUE(log_.contains("Could not complete fetch publickeys due to unexpected async status"));
}

TEST_F(TrustKeysTest, AsyncLookupAnsweredLaterAndOutOfOrder) {
  host_.on("/publickeys/orders", ok(kSetA));
  host_.on("/publickeys/billing", ok(kSetB));
  host_.set_deferred(true);
  tarvex_keyset *orders = nullptr;
  tarvex_keyset *billing = nullptr;
  // Two runs, each waiting for its exchange; the second is answered first.
  tarvex_async_result *results[2] = {};
  // The runs are set up by hand because both have to be open at the same time, while run_async
  // carries a single run to its end.
  for (tarvex_async_result *&r : results) {
    ASSERT_EQ(tarvex_async_result_init(context(), &r), TARVEX_OK);
    ASSERT_EQ(tarvex_async_start(r), TARVEX_OK);
    ASSERT_EQ(tarvex_async_set_type(&r->base_operation, TARVEX_OP_VALIDATE_SERVICEKEY), TARVEX_OK);
  }
  // The continuation has nothing to do, since the outcome is read from the two output pointers and
  // from the runs themselves.
  auto noop = [](tarvex_async_result *) {};
  tarvex_async_get_public_keys(results[0], "orders", nullptr, "acme", 0, &orders, nullptr, noop);
  tarvex_async_get_public_keys(results[1], "billing", nullptr, "acme", 0, &billing, nullptr, noop);
  ASSERT_EQ(host_.pending(), 2u);
  // Answering on another thread shows that a run does not depend on the thread that started it.
  // The join before the checks makes the writes of that thread visible here.
  std::thread later([&] { host_.answer(1); });
  later.join();
  EXPECT_EQ(describe(TARVEX_OK, billing).keys, std::vector<std::string>{"keyB"});
  // Completing one run must leave the output of the other untouched.
  EXPECT_EQ(orders, nullptr);
  host_.answer(0);
  EXPECT_EQ(describe(TARVEX_OK, orders).keys, (std::vector<std::string>{"keyA1", "keyA2"}));
  for (tarvex_async_result *r : results) {
    EXPECT_EQ(r->base_operation.error, TARVEX_OK);
    // The lookup pushed steps of its own onto the run. With the base operation on top again, all
    // of them have been removed, as the caller's next step expects.
    EXPECT_EQ(tarvex_async_top(r), &r->base_operation);
    tarvex_async_result_deinit(r);
  }
}

// The synchronous lookup with use_stale serves an expired set at once and
// refreshes it through the asynchronous request callback.
class StaleKeysTest : public TrustKeysTest {
 protected:
  void SetUp() override {
    TrustKeysTest::SetUp();
    ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_USE_STALE, 1), TARVEX_OK);
    // The host answers with a set other than the cached one, so a test can tell the served keys
    // (keyA1, keyA2) from the refreshed ones (keyB).
    host_.on("/publickeys/", ok(kSetB));
    // Holds the refresh back until a test calls answer(), which makes the moment between serving
    // the old set and replacing it observable.
    host_.set_deferred(true);
  }
};

TEST_F(StaleKeysTest, AnExpiredSetIsServedWhileABackgroundRefreshRuns) {
  // Stored in a variable because the context is gone later in this test, and k1() would need it.
  const std::string k1 = this->k1();
  put_aged(tarvex_publickey_cache, k1, kSetA, 1800, 1900);
  Found found = lookup(Form::kSync, Lookup{});
  EXPECT_EQ(found.keys, (std::vector<std::string>{"keyA1", "keyA2"}));
  std::vector<SeenRequest> seen = host_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].async) << "the refresh goes through the asynchronous callback";
  EXPECT_EQ(seen[0].url, kOrdersUrl);
  EXPECT_TRUE(log_.contains("Beginning background public keys refresh [async result "));
  EXPECT_EQ(cached(tarvex_publickey_cache, k1), kSetA) << "not refreshed yet";

  // The host's context may go before the refresh ends: it runs on a clone.
  context_.reset();
  ASSERT_TRUE(host_.answer());
  EXPECT_EQ(cached(tarvex_publickey_cache, k1), kSetB);
  // The message still reaches log_ after the context was released, so the clone that carries the
  // refresh logs to the same place.
  EXPECT_TRUE(log_.contains("Finishing background public keys refresh [async result "));
  EXPECT_FALSE(log_.contains("Could not complete background public keys refresh"));
}

TEST_F(StaleKeysTest, TheStaleDecisionLimitsWhatIsServedAtOnce) {
  struct Case {
    time_t age;
    bool served_at_once;
    const char *reason;
  };
  // Lifetime 1800: the refresh window is min(1800, stale_limit, 1800) past expiry.
  const Case cases[] = {
      {1900, true, "100 s past expiry"},
      {1800 + 1799, true, "just inside the window"},
      {1800 + 1800, false, "past the window: fetched synchronously"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    tarvex_global_cache_clear();
    host_.clear_requests();
    put_aged(tarvex_publickey_cache, k1(), kSetA, 1800, c.age);
    // Answers are held back only where a background refresh is expected. The other case is a
    // synchronous fetch that has to finish inside the lookup.
    host_.set_deferred(c.served_at_once);
    Found found = lookup(Form::kSync, Lookup{});
    std::vector<SeenRequest> seen = host_.requests();
    // One request in either case: the lookup starts a refresh or fetches for itself, never both.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].async, c.served_at_once);
    const std::vector<std::string> expected = c.served_at_once
                                                  ? std::vector<std::string>{"keyA1", "keyA2"}
                                                  : std::vector<std::string>{"keyB"};
    EXPECT_EQ(found.keys, expected);
    // Completes the refresh if one is waiting, so both paths can be held to the same end state,
    // the new set in the cache.
    host_.answer_all();
    EXPECT_EQ(cached(tarvex_publickey_cache, k1()), kSetB);
  }
}

TEST_F(StaleKeysTest, WithoutAsyncRequestCallbackTheLookupFetchesItself) {
  tarvex::Ptr<tarvex_context> sync_only = make_context();
  ASSERT_EQ(tarvex_config_string(sync_only.get(), TARVEX_CONFIG_SERVICE_URL, kTemplate), TARVEX_OK);
  // The userdata is a pointer handed through the string setter. It leads the callback borrowed
  // from the fixture's context back to host_, where the request is recorded.
  ASSERT_EQ(tarvex_config_string(sync_only.get(), TARVEX_CONFIG_USERDATA,
                                 reinterpret_cast<const char *>(&host_)),
            TARVEX_OK);
  tarvex_context *host_context = context();
  ASSERT_EQ(tarvex_config_request_callback(sync_only.get(), host_context->request_callback),
            TARVEX_OK);
  ASSERT_EQ(tarvex_config_int(sync_only.get(), TARVEX_CONFIG_USE_STALE, 1), TARVEX_OK);
  LogRecorder log;
  log.attach(sync_only.get());
  // Age 1900 lies inside the refresh window, so with an asynchronous callback this set would have
  // been served at once. The missing callback is the only reason for the fetch.
  put_aged(tarvex_publickey_cache, k1(), kSetA, 1800, 1900);
  tarvex_keyset *set = nullptr;
  ASSERT_EQ(tarvex_get_public_keys(sync_only.get(), "orders", nullptr, "acme", 0, nullptr, &set),
            TARVEX_OK);
  EXPECT_EQ(describe(TARVEX_OK, set).keys, std::vector<std::string>{"keyB"});
  std::vector<SeenRequest> seen = host_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].async);
  // "(nil)" is how glibc prints a null pointer, so the expected text depends on the C library. No
  // run could be created, hence no address to print.
  EXPECT_TRUE(
      log.contains("Could not start background public keys refresh [result (nil), error 7]."));
}

TEST_F(StaleKeysTest, AFailedRefreshKeepsTheStaleSetAndSaysSo) {
  // SetUp already registered an answer for the same path, which has to go before the failing one
  // can take effect.
  host_.clear_rules();
  host_.on("/publickeys/", status_reply(503));
  put_aged(tarvex_publickey_cache, k1(), kSetA, 1800, 1900);
  EXPECT_EQ(lookup(Form::kSync, Lookup{}).keys, (std::vector<std::string>{"keyA1", "keyA2"}));
  host_.answer_all();
  // The caller was served before the refresh failed, and the entry stays as well, so later lookups
  // can still fall back on it.
  EXPECT_EQ(cached(tarvex_publickey_cache, k1()), kSetA);
  EXPECT_TRUE(log_.contains("Could not complete background public keys refresh [result "));
  EXPECT_TRUE(log_.contains(", error 10]."));
}

TEST_F(StaleKeysTest, RefreshesSurviveAllocationFailures) {
  // The refresh now finishes inside the lookup, which places its allocations within the sweep too.
  host_.set_deferred(false);
  // Computed once before the sweep, so that building the key does not use up the allocation meant
  // to fail.
  const std::string k1 = this->k1();
  alloc_sweep(
      [&] {
        tarvex_global_cache_clear();
        put_aged(tarvex_publickey_cache, k1, kSetA, 1800, 1900);
      },
      [&]() -> tarvex_result {
        tarvex::Ptr<tarvex_keyset> set;
        return tarvex_get_public_keys(context(), "orders", nullptr, "acme", 0, nullptr,
                                      tarvex::out(set));
      },
      // A failed copy into or out of the cache, or a refresh that could not
      // start, only costs the cache; a version header that cannot be built
      // is a plain failure.
      {TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED, TARVEX_OK});
}

// A stale set whose copy out of the cache fails is no candidate for the
// fallback, but it is still there: the failed fetch must not drop it (the
// preconfigured Trust keys, once dropped, never come back).
TEST_F(TrustKeysTest, StaleKeysAreNotDroppedWhenTheirCopyRunsOutOfMemory) {
  host_.on("/publickeys/", status_reply(503));
  const std::string k1 = this->k1();
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    // Lets the first allocation fail, then the second, and so on, until a round finishes without
    // reaching the failing one. The number of allocations need not be known.
    for (long n = 1;; ++n) {
      SCOPED_TRACE("failing allocation " + std::to_string(n));
      tarvex_global_cache_clear();
      put_aged(tarvex_publickey_cache, k1, kSetA, 1800, 2000);
      // Made before the failure is armed, so that setting up the caller's run is not what fails.
      tarvex_async_result *result = form == Form::kAsync ? caller_result() : nullptr;
      tarvex::testing::fail_allocation(n);
      tarvex_keyset *set = nullptr;
      if (form == Form::kSync) {
        // The result is ignored because it depends on which allocation failed. What has to hold in
        // all rounds is the cache entry checked below.
        tarvex_get_public_keys(context(), "orders", nullptr, "acme", 0, nullptr, &set);
      } else {
        tarvex_async_get_public_keys(result, "orders", nullptr, "acme", 0, &set, nullptr,
                                     caller_next);
      }
      const bool hit = tarvex::testing::allocation_failed();
      // The reset comes before the checks, since cached() needs memory for its copy and could hit
      // the armed failure. Whether it was hit is read first.
      tarvex::testing::reset_allocations();
      if (form == Form::kAsync) finish_caller(result);
      // Owns the set of this round, if there is one, because some rounds fail after the set was
      // handed out or in places that do not prevent it.
      tarvex::Ptr<tarvex_keyset> held(set);
      EXPECT_EQ(cached(tarvex_publickey_cache, k1), kSetA);
      // Placed after the check, so the last round, in which no allocation failed, is verified as
      // well.
      if (!hit) break;
    }
  }
}

TEST_F(TrustKeysTest, LookupsSurviveAllocationFailures) {
  host_.on("/publickeys/", ok(kSetA));
  const std::string k1 = this->k1();
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    for (time_t age : {time_t{-1}, time_t{10}, time_t{2000}}) {
      SCOPED_TRACE(age < 0 ? "nothing cached" : age < 1800 ? "fresh" : "expired");
      // Shared by the two functions below: the first makes a new run before each round, and the
      // second uses it up in finish_caller().
      tarvex_async_result *result = nullptr;
      alloc_sweep(
          [&] {
            tarvex_global_cache_clear();
            if (age >= 0) put_aged(tarvex_publickey_cache, k1, kSetB, 1800, age);
            if (form == Form::kAsync) result = caller_result();
          },
          [&]() -> tarvex_result {
            tarvex_keyset *set = nullptr;
            tarvex_result rc = TARVEX_OK;
            if (form == Form::kSync) {
              rc = tarvex_get_public_keys(context(), "orders", nullptr, "acme", 0, nullptr, &set);
            } else {
              tarvex_async_get_public_keys(result, "orders", nullptr, "acme", 0, &set, nullptr,
                                           caller_next);
              rc = finish_caller(result);
            }
            // Declared after the run has finished, because the asynchronous form may write set
            // until then.
            tarvex::Ptr<tarvex_keyset> held(set);
            return rc;
          },
          // A version header that cannot be built is a plain failure.
          {TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED, TARVEX_OK});
    }
  }
}

// Proofs: a key set that the Trust service signed for a calling service.
class ProofTest : public TrustKeysTest {
 protected:
  void SetUp() override {
    TrustKeysTest::SetUp();
    // Two rules, so that the keys which verify a proof and the keys a plain lookup of "orders"
    // returns stay distinguishable.
    host_.on("/publickeys/trust", ok(kTrustKeys));
    host_.on("/publickeys/orders", ok(kSetB));
    key_.algorithm = TARVEX_ALGORITHM_QX_RSA_SHA256_2;
    // The cast only satisfies the field's type. The name is a literal and must not be written to
    // or released through key_.
    key_.service = const_cast<char *>("orders");
  }

  static constexpr char kTrustKeys[] =
      R"({"isMultiTenantService":true,"serviceProfile":null,"items":["trust-T1-key","trust-T2-key"]})";

  // The defaults give a proof that is accepted, so a case changes one member and any refusal comes
  // from that change.
  struct Made {
    std::string service = "orders";
    std::optional<std::string> instance;
    std::optional<std::string> profile = "retail";
    // Held as text and pasted into the JSON unquoted, which lets a case supply a quoted word or a
    // number that is out of range.
    std::string expiration = std::to_string(kNow + 600);
    std::optional<std::string> thumbprint = "t2";  // ignoring case
    std::string signing_key = "trust-T2-key";
    std::string keys = kSetA;
    bool omit_keys = false;
    bool omit_signature = false;
  };

  // The proof's JSON text and its base64, signed over the text the library rebuilds.
  static std::string proof(const Made &m) {
    std::string set_profile = "retail";  // kSetA's
    // With the defaults this is "orders;;retail;", the expiration, then
    // ";t2;0;retail;keyA1;keyA2". An absent part is left empty but keeps its separator. The
    // portion for the key set is fixed to kSetA and does not follow m.keys, so a changed set no
    // longer fits its signature.
    std::string text = m.service + ";" + m.instance.value_or("") + ";" + m.profile.value_or("") +
                       ";" + m.expiration + ";" + m.thumbprint.value_or("") + ";0;" + set_profile +
                       ";keyA1;keyA2";
    std::string json = "{\"service\":\"" + m.service + "\"";
    if (m.instance) json += ",\"instanceId\":\"" + *m.instance + "\"";
    if (m.profile) json += ",\"serviceProfile\":\"" + *m.profile + "\"";
    json += ",\"expiration\":" + m.expiration;
    if (!m.omit_signature) {
      json += ",\"signature\":\"" + fake_signature(m.signing_key, text) + "\"";
    }
    if (m.thumbprint) json += ",\"thumbprint\":\"" + *m.thumbprint + "\"";
    if (!m.omit_keys) json += ",\"publicKeys\":" + m.keys;
    return base64(json + "}");
  }

  // Hides the fixture's take() for C strings within this class. key() still uses that one, since
  // it is defined in the base class.
  Found take(const std::string &text) {
    tarvex_keyset *set = nullptr;
    tarvex_result rc = tarvex_get_proof_keys(context(), text.c_str(), &key_, "acme", nullptr, &set);
    return describe(rc, set);
  }

  tarvex_servicekey key_{};
};

TEST_F(ProofTest, AnAcceptedProofHandsOutAndCachesItsSet) {
  Found found = take(proof(Made{}));
  EXPECT_EQ(found.rc, TARVEX_OK);
  EXPECT_EQ(found.keys, (std::vector<std::string>{"keyA1", "keyA2"}));
  EXPECT_EQ(found.profile, "retail");
  // The Trust keys are looked up for the same customer as the proof, hence "acme" in the path.
  EXPECT_EQ(host_.urls(),
            std::vector<std::string>{std::string(kTrustUrl) + "acme/publickeys/trust"})
      << "only the Trust keys are asked for";
  EXPECT_EQ(cached(tarvex_publickey_cache, k1()), kSetA);
  // Cached for the rest of the proof's validity only.
  clock_.advance(601);
  host_.clear_requests();
  // 601 s is one second past the proof's 600, so the cached set has expired. The lookup goes to
  // the Trust service and gets its keyB instead of the keys from the proof.
  EXPECT_EQ(lookup(Form::kSync, Lookup{}).keys, std::vector<std::string>{"keyB"});
  EXPECT_EQ(host_.request_count(), 1u);
}

TEST_F(ProofTest, RefusedProofs) {
  struct Case {
    const char *reason;
    Made made;
    tarvex_result rc;
  };
  // Builds a case from the accepted proof and a single change, which keeps the rows of the table
  // down to what makes them fail.
  auto with = [](auto change) {
    Made m;
    change(m);
    return m;
  };
  // proof() signs whatever the case sets, so the mismatch rows carry valid signatures and fail on
  // the names alone. Likewise "T9" is part of the signed text and fails only because no Trust key
  // has that thumbprint. 1e999 is too large for a double and becomes infinity;
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold.
  const Case cases[] = {
      {"a thumbprint that no Trust key holds", with([](Made &m) { m.thumbprint = "T9"; }),
       TARVEX_ERR_PROOF_SIGNATURE},
      {"signed by a key the thumbprint does not name",
       with([](Made &m) { m.signing_key = "trust-T1-key"; }), TARVEX_ERR_PROOF_SIGNATURE},
      {"signed by no Trust key", with([](Made &m) { m.signing_key = "other"; }),
       TARVEX_ERR_PROOF_SIGNATURE},
      {"a set changed after signing",
       with([](Made &m) { m.keys = R"({"isMultiTenantService":true,"items":["keyA1","keyA2"]})"; }),
       TARVEX_ERR_PROOF_SIGNATURE},
      {"another service's proof", with([](Made &m) { m.service = "billing"; }),
       TARVEX_ERR_PROOF_MISMATCH},
      {"an instance the key does not name", with([](Made &m) { m.instance = "orders-1"; }),
       TARVEX_ERR_PROOF_MISMATCH},
      {"no thumbprint", with([](Made &m) { m.thumbprint.reset(); }), TARVEX_ERR_BAD_ARGUMENT},
      {"no signature", with([](Made &m) { m.omit_signature = true; }), TARVEX_ERR_BAD_ARGUMENT},
      {"no key set", with([](Made &m) { m.omit_keys = true; }), TARVEX_ERR_BAD_ARGUMENT},
      {"an expiration that is no number", with([](Made &m) { m.expiration = "\"soon\""; }),
       TARVEX_ERR_FAILED},
      {"an infinite expiration", with([](Made &m) { m.expiration = "1e999"; }), TARVEX_ERR_FAILED},
      {"a negative expiration", with([](Made &m) { m.expiration = "-5"; }), TARVEX_ERR_FAILED},
      {"an expiration past the 64-bit range",
       with([](Made &m) { m.expiration = "18446744073709551616"; }), TARVEX_ERR_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // Also removes the Trust keys that an earlier case fetched, so each case starts from the same
    // state.
    tarvex_global_cache_clear();
    Found found = take(proof(c.made));
    EXPECT_EQ(found.rc, c.rc);
    EXPECT_FALSE(found.has_set);
    EXPECT_EQ(cached(tarvex_publickey_cache, k1()), "") << "a refused proof caches nothing";
  }
  EXPECT_EQ(take("not base64!").rc, TARVEX_ERR_BAD_ARGUMENT);
  // The Trust service without keys verifies nothing.
  host_.clear_rules();
  // This works because no Trust keys are cached at this point: fresh ones would verify the proof
  // without a request. A case that gets as far as the signature must therefore not become the last
  // in the table unless the cache is cleared here.
  host_.on("/publickeys/trust", status_reply(404));
  EXPECT_EQ(take(proof(Made{})).rc, TARVEX_ERR_PROOF_SIGNATURE);
}

TEST_F(ProofTest, NamesCompareWithoutCaseAndAbsentInstancesAlike) {
  key_.service = const_cast<char *>("ORDERS");
  EXPECT_EQ(take(proof(Made{})).rc, TARVEX_OK);
  // The key now names an instance, so the proof has to name the same one, in whatever case.
  key_.instance = const_cast<char *>("Orders-1");
  Made m;
  m.instance = "orders-1";
  EXPECT_EQ(take(proof(m)).rc, TARVEX_OK);
  EXPECT_EQ(take(proof(Made{})).rc, TARVEX_ERR_PROOF_MISMATCH) << "absent never equals present";
}

TEST_F(ProofTest, WithoutUsableProofTheTrustServiceIsAsked) {
  Made expired;
  // One second in the past. An expired proof is not an error like the refused ones; it counts as
  // no proof, and the usual lookup takes over.
  expired.expiration = std::to_string(kNow - 1);
  for (const std::string &text : {std::string(), proof(expired)}) {
    SCOPED_TRACE(text.empty() ? "no proof" : "an expired proof");
    tarvex_global_cache_clear();
    host_.clear_requests();
    tarvex_keyset *set = nullptr;
    tarvex_result rc = tarvex_get_proof_keys(context(), text.empty() ? nullptr : text.c_str(),
                                             &key_, "acme", nullptr, &set);
    EXPECT_EQ(describe(rc, set).keys, std::vector<std::string>{"keyB"});
    // Only the last request is compared, which leaves open whether anything was asked before it.
    EXPECT_EQ(host_.urls().back(), kOrdersUrl);
  }
}

TEST_F(ProofTest, ProofsSurviveAllocationFailures) {
  // Built outside the sweep, so its allocations are not counted. The sweep clears the cache before
  // each round, and the Trust keys are fetched again each time.
  const std::string text = proof(Made{});
  alloc_sweep([] { tarvex_global_cache_clear(); },
              [&]() -> tarvex_result {
                tarvex::Ptr<tarvex_keyset> set;
                return tarvex_get_proof_keys(context(), text.c_str(), &key_, "acme", nullptr,
                                             tarvex::out(set));
              },
              // The Trust keys' lookup may end with no set (22) or a plain
              // failure of its version header.
              {TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED, TARVEX_ERR_PROOF_SIGNATURE, TARVEX_OK});
}

// Trust keys that the host configures stand in while the Trust service fails.
class PreconfiguredTest : public TrustKeysTest {
 protected:
  void SetUp() override {
    TrustKeysTest::SetUp();
    // Several keys go into one setting, separated by semicolons, and their order is kept in the
    // set built from them.
    ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_TRUST_PUBLICKEYS,
                                   (std::string(kPublicKeyA) + ";" + kPublicKeyB).c_str()),
              TARVEX_OK);
  }
  // The configured keys are stored as a multi-tenant set, so they sit under the key for every
  // customer.
  std::string trust_key() { return key("trust", nullptr, nullptr); }
  // The exact text the library is expected to build from the setting. It has the form of a Trust
  // service answer, so the ordinary parser can read it.
  std::string preconfigured() {
    return std::string(R"({"isMultiTenantService":true,"serviceProfile":null,"items":[")") +
           kPublicKeyA + "\",\"" + kPublicKeyB + "\"]}";
  }
  // Keeps the default customer "acme", so these lookups reach the configured keys through the
  // entry for every customer.
  Lookup trust() {
    Lookup l;
    l.service = "trust";
    return l;
  }
};

TEST_F(PreconfiguredTest, LoadedOnceAsAnExpiredSetOfTheTrustService) {
  tarvex_load_trust_keys(context());
  EXPECT_EQ(cached(tarvex_publickey_cache, trust_key()), preconfigured());
  EXPECT_EQ(trust_key(), "trust.example.test/trust/*/*");
  // Later contexts with other keys change nothing in this process.
  tarvex::Ptr<tarvex_context> other = make_context();
  ASSERT_EQ(tarvex_config_string(other.get(), TARVEX_CONFIG_SERVICE_URL, kTemplate), TARVEX_OK);
  ASSERT_EQ(tarvex_config_string(other.get(), TARVEX_CONFIG_TRUST_PUBLICKEYS, kPublicKeyB),
            TARVEX_OK);
  // With the cache empty, a second load would show up as an entry. Neither the other context nor
  // the first one makes it, because loading happens once per process and not once per context.
  tarvex_global_cache_clear();
  tarvex_load_trust_keys(other.get());
  tarvex_load_trust_keys(context());
  EXPECT_EQ(cached(tarvex_publickey_cache, trust_key()), "");
}

// A load that ran out of memory left the process without its stand-ins for
// good; the next validation must load them again.
TEST_F(PreconfiguredTest, ALoadThatRanOutOfMemoryIsMadeAgain) {
  char *raw = nullptr;
  ASSERT_EQ(tarvex_capabilities_cache_key(context(), &raw), TARVEX_OK);
  // Taken before any allocation is made to fail, so the key is known in all rounds.
  const std::string capability_key = take(raw);
  for (long n = 1;; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    tarvex_global_cache_clear();
    // Puts the process back to the state before its first load; otherwise the load would be
    // skipped from the second round on.
    tarvex_trustkeys_loaded.store(false);
    tarvex::testing::fail_allocation(n);
    tarvex_load_trust_keys(context());
    const bool hit = tarvex::testing::allocation_failed();
    tarvex::testing::reset_allocations();
    // A second attempt with memory available. If the failed one had marked the keys as loaded,
    // this call would do nothing and the checks below would find no entry.
    tarvex_load_trust_keys(context());
    EXPECT_EQ(cached(tarvex_publickey_cache, trust_key()), preconfigured());
    // Loading also stores an entry for the capabilities, and a failure between the two entries
    // must not leave one of them missing for good.
    EXPECT_NE(cached(tarvex_capabilities_cache, capability_key), "");
    if (!hit) break;
  }
}

TEST_F(PreconfiguredTest, TheyStandInForAnUnreachableTrustService) {
  tarvex_load_trust_keys(context());
  const std::vector<std::string> both{kPublicKeyA, kPublicKeyB};
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    host_.clear_requests();
    EXPECT_EQ(lookup(form, trust()).keys, both) << "never fresh: the Trust service is asked";
    EXPECT_EQ(host_.request_count(), 1u);
  }
  // Older than stale_limit they are dropped.
  clock_.advance(86400);
  // The set was already expired when it was loaded, so moving the clock by stale_limit alone is
  // enough to take it past the limit.
  EXPECT_FALSE(lookup(Form::kSync, trust()).has_set);
  EXPECT_EQ(cached(tarvex_publickey_cache, trust_key()), "");
}

TEST_F(PreconfiguredTest, AnAnswerOfTheTrustServiceTakesOver) {
  tarvex_load_trust_keys(context());
  // A single-tenant answer goes under the customer's key; the expired
  // preconfigured set under every customer's key is still found first.
  host_.on("/publickeys/trust", ok(kSetA), 1);
  EXPECT_EQ(lookup(Form::kSync, trust()).keys, (std::vector<std::string>{"keyA1", "keyA2"}));
  // The answer went under another key, so the configured set remains and keeps sending lookups to
  // the Trust service even though a fresh set now lies under the customer's key.
  EXPECT_EQ(cached(tarvex_publickey_cache, trust_key()), preconfigured());
  EXPECT_EQ(cached(tarvex_publickey_cache, key("trust", nullptr, "acme")), kSetA);
  // A multi-tenant answer replaces it.
  host_.on("/publickeys/trust", ok(kMulti), 1);
  // This request is made because the expired entry for every customer is found first. The
  // multi-tenant answer goes under that same key and so ends the detour.
  EXPECT_EQ(lookup(Form::kSync, trust()).keys, std::vector<std::string>{"keyM"});
  EXPECT_EQ(cached(tarvex_publickey_cache, trust_key()), kMulti);
}

TEST_F(PreconfiguredTest, NothingIsLoadedBeforeGlobalInitialisation) {
  // Takes the library down on purpose, so that the load meets no caches to write to.
  tarvex_global_deinit();
  tarvex_load_trust_keys(context());
  ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
  EXPECT_FALSE(tarvex_trustkeys_loaded.load());
  tarvex_load_trust_keys(context());
  EXPECT_TRUE(tarvex_trustkeys_loaded.load());
}

// Several threads look up one expired set with use_stale: each starts a
// refresh, answered on another thread; every refresh releases itself.
TEST_F(StaleKeysTest, ThreadsServingStaleSetsReleaseTheirRefreshes) {
  constexpr int kThreads = 4;
  constexpr int kLookups = 8;
  put_aged(tarvex_publickey_cache, k1(), kSetA, 1800, 1900);
  // Answered with the same stale set, so that every lookup decides alike.
  host_.clear_rules();
  host_.on("/publickeys/", ok(kSetA));
  std::atomic<bool> done{false};
  std::thread answerer([&] {
    // Both conditions are needed: lookups that have returned may leave refreshes waiting, and a
    // moment with nothing pending does not mean that no more will come.
    while (!done.load() || host_.pending() > 0) {
      if (!host_.answer()) std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> served{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLookups; ++i) {
        tarvex::Ptr<tarvex_keyset> set;
        tarvex_result rc = tarvex_get_public_keys(context(), "orders", nullptr, "acme", 0, nullptr,
                                                  tarvex::out(set));
        // Counts only lookups that really got a set, since TARVEX_OK alone does not promise one.
        if (rc == TARVEX_OK && set) served++;
      }
    });
  }
  // The lookups must all have ended before done is set. Otherwise the answering thread could see
  // an empty queue and leave while another refresh is still to be started.
  for (std::thread &t : threads) t.join();
  done = true;
  answerer.join();
  // 4 threads with 8 lookups each make 32. None may come away empty, whether it met the expired
  // entry or one that a refresh had just replaced.
  EXPECT_EQ(served.load(), kThreads * kLookups);
}

}  // namespace
}  // namespace tarvex::test
