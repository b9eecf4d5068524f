// Customer and administrator checks: the customer entry of a token, the
// customer decided, the identity filled, the DA request and the search of
// its answer, and both forms of the DA lookup.
#include "bearer/customer.h"

#include <string>
#include <vector>

#include "cache/registry.h"
#include "codec/strings.h"
#include "flow.h"

namespace tarvex::test {
namespace {

// A claims record built by hand; everything is released with the record.
class Claims {
 public:
  Claims() = default;
  // Copying is deleted because the destructor releases everything claims_ points to; a copy would
  // hold the same pointers and release them a second time.
  Claims(const Claims &) = delete;
  Claims &operator=(const Claims &) = delete;
  ~Claims() { tarvex_reset_token_claims(&claims_); }

  // Appends one entry and returns the record so calls can be chained. A null id, profile or access
  // leaves that field null, which is how the tests build an entry without an id.
  Claims &entry(const char *id, const char *profile = "retail", const char *access = nullptr) {
    // The array starts as null with a count of 0, so the first call allocates and later calls grow
    // it. It goes through tarvex_realloc because the destructor hands the record to
    // tarvex_reset_token_claims.
    auto *grown = static_cast<tarvex_customer_entry *>(tarvex_realloc(
        claims_.customers, (claims_.customer_count + 1) * sizeof(tarvex_customer_entry)));
    EXPECT_NE(grown, nullptr);
    claims_.customers = grown;
    tarvex_customer_entry &e = claims_.customers[claims_.customer_count++];
    // The grown slot holds indeterminate bytes. It is zeroed before the copies because copy() does
    // not write a field whose text is null.
    e = tarvex_customer_entry{};
    copy(id, &e.customer_id);
    copy(profile, &e.service_profile);
    copy(access, &e.access_type);
    return *this;
  }
  // User claims whose customers array holds the given elements.
  Claims &user(std::vector<const char *> customers) {
    // release() passes ownership to claims_, so the destructor frees the record. Call this once
    // per record, since a second call would replace the pointer without releasing the first one.
    claims_.user_claims = tarvex::make_record<tarvex_user_claims>().release();
    copy("o-1", &claims_.user_claims->oid);
    if (!customers.empty()) {
      EXPECT_EQ(
          tarvex_alloc_array(customers.data(), customers.size(), &claims_.user_claims->customers),
          TARVEX_OK);
    }
    return *this;
  }
  Claims &groups() {
    const char *group = "g1";
    EXPECT_EQ(tarvex_alloc_array(&group, 1, &claims_.groups), TARVEX_OK);
    return *this;
  }
  Claims &directory() {
    claims_.directory_claims = tarvex::make_record<tarvex_directory_claims>().release();
    copy("corp", &claims_.directory_claims->forest);
    return *this;
  }
  // Sets the flag alone and leaves user_claims null, so it can be combined with groups() and
  // directory() to show that the flag outweighs them.
  Claims &unreadable_user() {
    claims_.user_claims_unreadable = 1;
    return *this;
  }
  Claims &strings() {
    copy("u1", &claims_.user_id);
    copy("alice@acme.example", &claims_.principal);
    copy("Alice", &claims_.name);
    copy("s-1", &claims_.sub);
    return *this;
  }
  // The record stays owned by this object. Code under test may move members out of it, and the
  // destructor then releases what is left.
  tarvex_token_claims *get() { return &claims_; }

 private:
  // Null text leaves *out as it was, so the target has to be null beforehand.
  static void copy(const char *text, char **out) {
    if (text != nullptr) {
      EXPECT_EQ(tarvex_strdup(text, out), TARVEX_OK);
    }
  }
  // Value initialisation gives null pointers and zero counts, which entry() relies on for its
  // first append and the destructor for a record nothing was added to.
  tarvex_token_claims claims_{};
};

// The order of the entries carries the test. "acme2" comes first, so a prefix match for "acme"
// would wrongly return "retail"; the entry without an id must be passed over; and "ACME" stands
// before "acme", so a search ignoring case stops at "first" and never reaches "second".
TEST(CustomerEntries, WholeIdsMatchIgnoringCase) {
  Claims claims;
  claims.entry("acme2").entry(nullptr).entry("ACME", "first").entry("acme", "second");
  struct Case {
    const char *why;
    const char *customer;
    const char *profile;  // of the entry found; nullptr: none
  };
  const Case cases[] = {
      {"the first entry in another case", "acme", "first"},
      {"an id with further characters is another customer", "acme2", "retail"},
      {"a prefix of an id is not the id", "acm", nullptr},
      {"an entry without id never matches", "", nullptr},
      {"no customer", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    tarvex_customer_entry *entry = tarvex_find_customer_entry(claims.get(), c.customer);
    // A missing entry and an expected nullptr both become "none", so one comparison covers whether
    // an entry was found and which one it was.
    EXPECT_EQ(entry != nullptr ? str(entry->service_profile) : "none",
              c.profile != nullptr ? c.profile : "none");
  }
  EXPECT_EQ(tarvex_find_customer_entry(nullptr, "acme"), nullptr);
  Claims empty;
  EXPECT_EQ(tarvex_find_customer_entry(empty.get(), "acme"), nullptr);
}

// With checks 0 or 1 the required customer is taken as it stands. With 2 the user's own customer
// is compared with it, and with 3 the token's list is consulted first and the own customer counts
// only if the list does not name the required one. On a match or a mismatch the own spelling is
// reported: required "acme" with own "CUST:/VMQ/Acme" is accepted as "Acme".
TEST(CustomerDecision, TheChecksDecideWhoseCustomerCounts) {
  struct Case {
    const char *why;
    uint32_t checks;
    const char *required;
    bool named;       // the token's list names "acme"
    // The customer is what follows "cust:/vmq/", with the prefix accepted in any letter case. An
    // element such as "other:/x" counts as no own customer, and the required one is then used.
    const char *own;  // the user's own customer element; nullptr: no user claims
    // The result code and the status are separate answers. A customer mismatch returns TARVEX_OK
    // with a status of not authorized, while TARVEX_ERR_MISSING_DATA is expected where no customer
    // can be determined, so a caller has to look at both.
    tarvex_result rc;
    uint32_t status;
    const char *customer;
  };
  const uint32_t ok = TARVEX_STATUS_ACCEPTED;
  const uint32_t no = TARVEX_STATUS_NOT_AUTHORIZED;
  const Case cases[] = {
      {"checks 0 reads no own customer", 0, "acme", false, "cust:/vmq/globex", TARVEX_OK, ok,
       "acme"},
      {"checks 1 reads no own customer", 1, "acme", false, "cust:/vmq/globex", TARVEX_OK, ok,
       "acme"},
      {"checks 2: the own customer is the required one", 2, "acme", false, "cust:/vmq/acme",
       TARVEX_OK, ok, "acme"},
      {"checks 2: it differs in letter case only", 2, "acme", false, "CUST:/VMQ/Acme", TARVEX_OK,
       ok, "Acme"},
      {"checks 2: another own customer", 2, "acme", false, "cust:/vmq/globex", TARVEX_OK, no,
       "globex"},
      {"checks 2: no required customer takes the own one", 2, nullptr, false, "cust:/vmq/globex",
       TARVEX_OK, ok, "globex"},
      {"checks 2: an empty required customer too", 2, "", false, "cust:/vmq/globex", TARVEX_OK, ok,
       "globex"},
      {"checks 2 without user claims: the requirement's", 2, "acme", false, nullptr, TARVEX_OK, ok,
       "acme"},
      {"checks 2 with user claims but no own customer", 2, "acme", false, "other:/x", TARVEX_OK, ok,
       "acme"},
      {"checks 3: named in the token, the own customer does not matter", 3, "acme", true,
       "cust:/vmq/globex", TARVEX_OK, ok, "acme"},
      {"checks 3: not named, the own customer decides", 3, "acme", false, "cust:/vmq/globex",
       TARVEX_OK, no, "globex"},
      {"no customer anywhere", 2, nullptr, false, nullptr, TARVEX_ERR_MISSING_DATA, no, nullptr},
      {"no customer and no member check", 1, nullptr, true, "cust:/vmq/globex",
       TARVEX_ERR_MISSING_DATA, no, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    Claims claims;
    if (c.named) claims.entry("acme");
    if (c.own != nullptr) claims.user({c.own});
    tarvex_validation_requirement requirement{};
    requirement.customer = c.required;
    requirement.customer_checks = c.checks;
    // Neither 99 nor "unset" is expected by any row, so an output left unwritten fails the test,
    // also in the rows that expect a null customer.
    uint32_t status = 99;
    const char *customer = "unset";
    EXPECT_EQ(tarvex_resolve_customer(&requirement, claims.get(), &status, &customer), c.rc);
    EXPECT_EQ(status, c.status);
    // The customer is a borrowed pointer that is not released here; it is read while the claims
    // and the requirement still exist.
    EXPECT_EQ(str(customer), str(c.customer));
  }
}

TEST(FillIdentity, StatusCustomerAndMovedClaims) {
  tarvex::Ptr<tarvex_context> context = make_context();
  struct Case {
    const char *why;
    bool entry;
    bool custom;
    // -1 leaves the decision to the context, while 0 and 1 override it. So 0 refuses a custom
    // administrator although the context allows one, and 1 admits one although the context does
    // not.
    int32_t allow;           // requirement's allow_custom_admin
    uint32_t context_allow;  // the context's
    // The value 1 has no member check, so a user without an entry is refused even when the user
    // claims name the right customer. 2 and 3 include the check.
    uint32_t checks;
    const char *own;  // user claims with this element; nullptr: none
    // Without user claims, either groups or directory claims are enough to pass as a member. The
    // unreadable flag overrides both, so a failure to read the user claims cannot admit anyone.
    bool groups, directory, unreadable;
    uint32_t status;
    // Filled from the user's own customer element in the member case, keeping its spelling ("Acme"
    // for a required "acme"). It stays null for administrators and for members whose claims name
    // no customer.
    const char *customer;  // of the identity
  };
  const uint32_t ok = TARVEX_STATUS_ACCEPTED;
  const uint32_t no = TARVEX_STATUS_NOT_AUTHORIZED;
  const Case cases[] = {
      {"an administrator", true, false, -1, 0, 1, nullptr, false, false, false, ok, nullptr},
      {"a custom administrator, refused by the context", true, true, -1, 0, 1, nullptr, false,
       false, false, no, nullptr},
      {"a custom administrator, allowed by the context", true, true, -1, 1, 1, nullptr, false,
       false, false, ok, nullptr},
      {"a custom administrator, allowed by the requirement", true, true, 1, 0, 1, nullptr, false,
       false, false, ok, nullptr},
      {"a custom administrator, refused by the requirement", true, true, 0, 1, 1, nullptr, false,
       false, false, no, nullptr},
      {"no entry, no member check", false, false, -1, 0, 1, "cust:/vmq/acme", true, true, false, no,
       nullptr},
      {"member: the own customer is copied", false, false, -1, 0, 2, "cust:/vmq/Acme", false, false,
       false, ok, "Acme"},
      {"member: user claims without own customer", false, false, -1, 0, 3, "x", false, false, false,
       ok, nullptr},
      {"member: no user claims, groups", false, false, -1, 0, 2, nullptr, true, false, false, ok,
       nullptr},
      {"member: no user claims, directory claims", false, false, -1, 0, 2, nullptr, false, true,
       false, ok, nullptr},
      {"member: no claims at all", false, false, -1, 0, 2, nullptr, false, false, false, no,
       nullptr},
      {"member: user claims that could not be read admit nothing", false, false, -1, 0, 2, nullptr,
       true, true, true, no, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // The context is shared by all rows, so the setting is written each time and no row inherits
    // the value of the one before.
    ASSERT_EQ(tarvex_config_int(context.get(), TARVEX_CONFIG_ALLOW_CUSTOM_ADMIN, c.context_allow),
              TARVEX_OK);
    Claims claims;
    // The claims list "acme" in every row, yet that alone makes nobody an administrator: the rows
    // without an entry pass null below and are judged as members or refused.
    claims.strings().entry("acme");
    if (c.own != nullptr) claims.user({c.own});
    if (c.groups) claims.groups();
    if (c.directory) claims.directory();
    if (c.unreadable) claims.unreadable_user();
    tarvex_validation_requirement requirement{};
    requirement.customer = "acme";
    requirement.allow_custom_admin = c.allow;
    // This is what lets the user claims move into the identity; the block after the loop leaves it
    // at 0 to show the difference.
    requirement.include_user = 1;
    tarvex::Ptr<tarvex_identity> identity = tarvex::make_record<tarvex_identity>();
    // No row expects this starting status, so the call has to write the status itself.
    identity->status = TARVEX_STATUS_BAD_BEARER_TOKEN;
    // Points into the array owned by the claims, so it is valid only while they live and the array
    // is not grown.
    const tarvex_customer_entry *entry = c.entry ? &claims.get()->customers[0] : nullptr;
    EXPECT_EQ(tarvex_fill_identity(context.get(), identity.get(), claims.get(), entry, &requirement,
                                   c.custom, c.checks),
              TARVEX_OK);
    EXPECT_EQ(identity->status, c.status);
    EXPECT_EQ(str(identity->customer), str(c.customer));
    // Moved, not copied: the claims hold them no more.
    EXPECT_EQ(str(identity->user_id), "u1");
    EXPECT_EQ(str(identity->sub), "s-1");
    EXPECT_EQ(claims.get()->user_id, nullptr);
    // The groups move whatever the decision was: the row without a member check is refused and
    // still hands them over.
    EXPECT_EQ(identity->groups != nullptr, c.groups);
    EXPECT_EQ(claims.get()->groups, nullptr);
    EXPECT_EQ(identity->user_claims != nullptr, c.own != nullptr);
    EXPECT_EQ(claims.get()->user_claims, nullptr);
  }

  // Without include_user the user claims decide but stay with the claims.
  Claims claims;
  claims.user({"cust:/vmq/acme"});
  tarvex_validation_requirement requirement{};
  requirement.customer = "acme";
  tarvex::Ptr<tarvex_identity> identity = tarvex::make_record<tarvex_identity>();
  EXPECT_EQ(tarvex_fill_identity(context.get(), identity.get(), claims.get(), nullptr, &requirement,
                                 false, 2),
            TARVEX_OK);
  EXPECT_EQ(identity->status, TARVEX_STATUS_ACCEPTED);
  EXPECT_EQ(str(identity->customer), "acme");
  EXPECT_EQ(identity->user_claims, nullptr);
  EXPECT_NE(claims.get()->user_claims, nullptr);

  // A null context has its own error code, distinct from the one for a null identity.
  EXPECT_EQ(
      tarvex_fill_identity(nullptr, identity.get(), claims.get(), nullptr, &requirement, false, 2),
      TARVEX_ERR_NO_CONTEXT);
  EXPECT_EQ(
      tarvex_fill_identity(context.get(), nullptr, claims.get(), nullptr, &requirement, false, 2),
      TARVEX_ERR_BAD_ARGUMENT);
}

// The search matches the member name in any letter case but the customer's value exactly, then
// reads the profile and access from the object around it. Finding nothing is no error: the result
// is TARVEX_OK with an empty entry. An error comes when the matching object is found but its
// profile cannot be read.
TEST(DaAnswer, TheSearchFindsTheObjectOfTheCustomer) {
  struct Case {
    const char *why;
    std::string answer;
    std::string customer;
    tarvex_result rc;
    // A null access stands for full access, given when fullAccess is true or absent; "custom" is
    // given when it is false.
    std::string id, profile, access;  // "<null>" for NULL; id "none": no entry
  };
  const std::string long_id(120, 'c');
  const Case cases[] = {
      {"full access",
       R"({"customers":[{"customerId":"acme","serviceProfile":"retail","fullAccess":true}]})",
       "acme", TARVEX_OK, "acme", "retail", "<null>"},
      {"custom access", R"([{"customerId":"acme","serviceProfile":"retail","fullAccess":false}])",
       "acme", TARVEX_OK, "acme", "retail", "custom"},
      {"no FullAccess reads as full", R"([{"CustomerId":"acme"}])", "acme", TARVEX_OK, "acme",
       "<null>", "<null>"},
      {"the second object",
       R"([{"customerId":"globex","serviceProfile":"g"},)"
       R"({"customerId":"acme","serviceProfile":"a"}])",
       "acme", TARVEX_OK, "acme", "a", "<null>"},
      {"the value must match in letter case", R"([{"customerId":"ACME"}])", "acme", TARVEX_OK,
       "none", "", ""},
      {"a longer id is another customer", R"([{"customerId":"acme2"},{"customerId":"acm"}])",
       "acme", TARVEX_OK, "none", "", ""},
      {"the member name in any case", R"([{"CUSTOMERID":"acme","serviceprofile":"r"}])", "acme",
       TARVEX_OK, "acme", "r", "<null>"},
      {"an id longer than 66 characters is found",
       "[{\"customerId\":\"" + long_id + "\",\"serviceProfile\":\"long\"}]", long_id, TARVEX_OK,
       long_id, "long", "<null>"},
      {"a brace inside a string does not end the object",
       R"([{"customerId":"acme","note":"a } b","serviceProfile":"retail","fullAccess":false}])",
       "acme", TARVEX_OK, "acme", "retail", "custom"},
      {"an object that is not closed", R"([{"customerId":"acme","serviceProfile":"r")", "acme",
       TARVEX_OK, "none", "", ""},
      {"no object around the member", R"("customerId":"acme"})", "acme", TARVEX_OK, "none", "", ""},
      {"no such member", R"({"customers":[]})", "acme", TARVEX_OK, "none", "", ""},
      {"an empty customer", R"([{"customerId":""}])", "", TARVEX_OK, "none", "", ""},
      {"a profile that cannot be read", R"([{"customerId":"acme","serviceProfile":}])", "acme",
       TARVEX_ERR_FAILED, "none", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    tarvex_customer_entry entry{};
    EXPECT_EQ(tarvex_da_find_entry(c.answer.c_str(), c.customer.c_str(), &entry), c.rc);
    EXPECT_EQ(entry.customer_id != nullptr ? entry.customer_id : "none", c.id);
    if (entry.customer_id != nullptr) {
      EXPECT_EQ(str(entry.service_profile), c.profile);
      EXPECT_EQ(str(entry.access_type), c.access);
    }
    // Also runs when nothing was found, which works because the entry was zeroed before the
    // search.
    tarvex_reset_customer_entry(&entry);
  }
  tarvex_customer_entry entry{};
  // A null answer counts as one without the customer, while a null output entry is an argument
  // error.
  EXPECT_EQ(tarvex_da_find_entry(nullptr, "acme", &entry), TARVEX_OK);
  EXPECT_EQ(entry.customer_id, nullptr);
  EXPECT_EQ(tarvex_da_find_entry("{}", "acme", nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

// A null access type reads as full access, so an entry that lost its "custom" string to a failed
// allocation would turn a custom administrator into a full one. Hence success must carry "custom",
// and any failure must leave no customer id.
TEST(DaAnswer, FailedAllocationsLeaveNoEntry) {
  const char *answer =
      R"({"customers":[{"customerId":"acme","serviceProfile":"retail","fullAccess":false}]})";
  alloc_sweep([&]() -> tarvex_result {
    // Each run starts from an empty entry, so nothing from an earlier run can hide a field that
    // was not set.
    tarvex_customer_entry entry{};
    tarvex_result rc = tarvex_da_find_entry(answer, "acme", &entry);
    if (rc == TARVEX_OK) {
      EXPECT_EQ(str(entry.access_type), "custom");
    } else {
      EXPECT_EQ(entry.customer_id, nullptr);
    }
    tarvex_reset_customer_entry(&entry);
    return rc;
  });
}

// Runs one lookup through either the synchronous or the asynchronous form, so that a test can hold
// both to the same expectations.
class DaLookupTest : public FlowTest {
 protected:
  // The base set-up goes first because the calls after it need context(). A failed ASSERT here
  // keeps the test body from running.
  void SetUp() override {
    FlowTest::SetUp();
    ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_SERVICE_NAME, "billing"), TARVEX_OK);
    install_fake_signer(context());
  }

  // The entry is filled by the time this returns in both forms: callers read it straight
  // afterwards, and the lambda captures the arguments by reference, so run_async has to finish
  // with them first.
  tarvex_result lookup(Form form, const char *customer, const char *user,
                       tarvex_customer_entry *entry) {
    if (form == Form::kSync) return tarvex_get_customer(context(), customer, user, entry);
    return run_async([&](tarvex_async_result *result, tarvex_async_step next) {
      tarvex_async_get_customer(result, customer, user, entry, next);
    });
  }
};

// A user id of more than 95 characters was cut to fit the path, and the DA
// was asked about the user whose id is the cut one.
TEST_F(DaLookupTest, ALongUserIdIsAskedAboutWhole) {
  // At 109 characters the id is over the old limit, and the part after the 100 letters would be
  // lost by a cut. The "&" and "=" in it must arrive as %26 and %3D, or the query would gain a
  // second id parameter; likewise the "/" of the customer must become %2F to stay within one path
  // segment.
  const std::string user = std::string(100, 'u') + "&id=admin";
  host_.on("delegatedadministration", Reply{200, R"([{"customerId":"ac/me"}])", true, 0});
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    // Without this the second form would be answered from the cache filled by the first, and no
    // request would be seen.
    tarvex_global_cache_clear();
    host_.clear_requests();
    tarvex_customer_entry entry{};
    EXPECT_EQ(lookup(form, "ac/me", user.c_str(), &entry), TARVEX_OK);
    EXPECT_EQ(str(entry.customer_id), "ac/me");
    tarvex_reset_customer_entry(&entry);
    const std::vector<SeenRequest> seen = host_.requests();
    // Fatal on purpose, since seen[0] is read below.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, TARVEX_METHOD_GET);
    EXPECT_EQ(seen[0].url,
              "https://delegatedadministration.example.test/ac%2Fme/administrators/"
              "customers/?id=" +
                  std::string(100, 'u') + "%26id%3Dadmin");
    EXPECT_TRUE(seen[0].header("Authorization").has_value());
    EXPECT_TRUE(seen[0].header("Norvel-Tarvex-Version").has_value());
    EXPECT_EQ(seen[0].headers.size(), 2u);
    // The cache holds the raw answer text under the unescaped id, not the escaped form used in the
    // URL.
    EXPECT_EQ(cached(tarvex_customer_cache, user), R"([{"customerId":"ac/me"}])")
        << "cached under the user id";
  }
}

TEST_F(DaLookupTest, BothFormsCacheAndFailAlike) {
  struct Case {
    const char *why;
    Reply reply;
    // 900 lets the answer be cached; -1 turns caching off without affecting the lookup itself.
    int32_t lifetime;
    tarvex_result rc;
    // Differs from cached on purpose: an answer that does not name the customer is stored although
    // no entry is found, which spares a repeated request.
    bool found;
    bool cached;
  };
  const Case cases[] = {
      {"an answer naming the customer", Reply{200, R"([{"customerId":"acme"}])", true, 0}, 900,
       TARVEX_OK, true, true},
      {"an answer without it is cached too", Reply{200, R"({"customers":[]})", true, 0}, 900,
       TARVEX_OK, false, true},
      {"nothing cached below a lifetime of 1", Reply{200, R"([{"customerId":"acme"}])", true, 0},
       -1, TARVEX_OK, true, false},
      {"an answer outside 2xx", status_reply(503), 900, TARVEX_ERR_HTTP_STATUS, false, false},
      {"a failed exchange", status_reply(0), 900, TARVEX_ERR_HTTP_STATUS, false, false},
  };
  for (const Case &c : cases) {
    for (Form form : kBothForms) {
      SCOPED_TRACE(std::string(c.why) + ", " + form_name(form));
      // The cache, the rules and the recorded requests outlive a single run, so all three are
      // cleared; a leftover "u1" answer would otherwise satisfy the next lookup.
      tarvex_global_cache_clear();
      host_.clear_rules();
      host_.clear_requests();
      host_.on("delegatedadministration", c.reply);
      ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_CUSTOMER_LIFETIME, c.lifetime),
                TARVEX_OK);
      tarvex_customer_entry entry{};
      EXPECT_EQ(lookup(form, "acme", "u1", &entry), c.rc);
      EXPECT_EQ(entry.customer_id != nullptr, c.found);
      tarvex_reset_customer_entry(&entry);
      EXPECT_EQ(cached(tarvex_customer_cache, "u1").empty(), !c.cached);
      // A second lookup is answered by the cache exactly when the first was cached.
      EXPECT_EQ(lookup(form, "acme", "U1", &entry), c.rc) << "user ids match ignoring case";
      tarvex_reset_customer_entry(&entry);
      // One request means the second lookup came from the cache. Failed answers are not stored, so
      // those rows ask twice, as does the row with lifetime -1.
      EXPECT_EQ(host_.request_count(), c.cached ? 1u : 2u);
    }
  }
  // An expired answer is removed and asked for again.
  ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_CUSTOMER_LIFETIME, 900), TARVEX_OK);
  host_.clear_rules();
  host_.on("delegatedadministration", Reply{200, R"([{"customerId":"acme"}])", true, 0});
  host_.clear_requests();
  // An age of 901 is just past the lifetime of 900. The entry would satisfy the lookup if it were
  // served, so the single request counted below is what shows it was not.
  put_aged(tarvex_customer_cache, "u1", R"([{"customerId":"acme"}])", 900, 901);
  tarvex_customer_entry entry{};
  EXPECT_EQ(lookup(Form::kSync, "acme", "u1", &entry), TARVEX_OK);
  tarvex_reset_customer_entry(&entry);
  EXPECT_EQ(host_.request_count(), 1u);
}

// This context is given a service URL but not the fixture's own set-up, and the asynchronous form
// has to fail before anything is sent. The host has a fitting answer ready, so the request count
// of 0 shows that no request went out.
TEST_F(DaLookupTest, TheAsynchronousFormNeedsItsCallback) {
  host_.on("delegatedadministration", Reply{200, R"([{"customerId":"acme"}])", true, 0});
  tarvex::Ptr<tarvex_context> sync_only = make_context();
  ASSERT_EQ(tarvex_config_string(sync_only.get(), TARVEX_CONFIG_SERVICE_URL, kTemplate), TARVEX_OK);
  // The fixture's context is swapped out so that run_async works on the synchronous-only one. Keep
  // the checks up to the second swap non-fatal: an ASSERT returning early would leave the fixture
  // with the wrong context.
  std::swap(context_, sync_only);
  tarvex_customer_entry entry{};
  EXPECT_EQ(run_async([&](tarvex_async_result *result, tarvex_async_step next) {
              tarvex_async_get_customer(result, "acme", "u1", &entry, next);
            }),
            TARVEX_ERR_NO_REQUEST_CALLBACK);
  std::swap(context_, sync_only);
  EXPECT_EQ(entry.customer_id, nullptr);
  EXPECT_EQ(host_.request_count(), 0u);
}

}  // namespace
}  // namespace tarvex::test
