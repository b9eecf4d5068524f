// Policy records, required policies built from templates, and the checks of
// queries and required policies.
#include <gtest/gtest.h>

#include "policies.h"

namespace {

using tarvex::test::alloc_sweep;
using tarvex::test::List;
using tarvex::test::make_policy;
using tarvex::test::PolicyPtr;
using tarvex::test::Strings;
using tarvex::test::strings_of;

// Tests three steps around a required policy: filling a template with customer, service and
// profile, releasing policy records, and checking a query alone or together with a required
// policy. Templates come from make_policy, where an absent list becomes a null pointer and an
// empty list becomes a record with count zero; the library calls treat these two differently, so
// both are covered. This helper turns the out-parameter into an owning pointer and passes the
// result code back through rc. The tests share no state and can run in any order.
PolicyPtr required(const tarvex_policy *template_policy, const char *customer, const char *service,
                   const char *profile, tarvex_result *rc) {
  // The call must overwrite this value with null when it fails. If it did not, PolicyPtr would try
  // to free address 1.
  tarvex_policy *out = reinterpret_cast<tarvex_policy *>(1);
  *rc = tarvex_required_policy(template_policy, customer, service, profile, &out);
  return PolicyPtr(out);
}

TEST(RequiredPolicy, ReplacesEachPlaceholderInOrder) {
  struct Case {
    const char *reason;
    const char *text;
    const char *customer, *service, *profile;
    const char *expected;
  };
  // The placeholders are replaced in the order customer, service, profile, each over the result of
  // the step before. With customer "a[service]b", "QX:[customer]" becomes "QX:a[service]b" and
  // then "QX:asvcb". A profile of "[customer]" comes in last, after the customer step has passed,
  // and so stays as text.
  const Case cases[] = {
      {"customer and service", "QX:[customer]:[service]:*", "c1", "svc", nullptr, "QX:c1:svc:*"},
      {"a NULL profile removes its placeholder", "QX:[service]:read:[profile]", "c1", "svc",
       nullptr, "QX:svc:read:"},
      {"every occurrence", "QX:[customer]:[customer]:[service]", "c1", "s", "p", "QX:c1:c1:s"},
      {"the customer's own placeholder is replaced by the next step", "QX:[customer]",
       "a[service]b", "svc", nullptr, "QX:asvcb"},
      {"a profile holding an earlier placeholder keeps it", "QX:[profile]", "c1", "svc",
       "[customer]", "QX:[customer]"},
      {"no placeholder is copied unchanged", "QX:svc:read", "c1", "svc", "p", "QX:svc:read"},
      {"an empty string stays empty", "", "c1", "svc", "p", ""},
      {"NULL customer and service", "QX:[customer]:[service]", nullptr, nullptr, nullptr, "QX::"},
      {"placeholders are case-sensitive", "QX:[Customer]", "c1", "svc", "p", "QX:[Customer]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // Both lists get the same text, so one expected string shows that permissions and scopes go
    // through the same replacement.
    PolicyPtr template_policy = make_policy(Strings{c.text}, Strings{c.text});
    tarvex_result rc = TARVEX_ERR_FAILED;
    PolicyPtr policy = required(template_policy.get(), c.customer, c.service, c.profile, &rc);
    ASSERT_EQ(rc, TARVEX_OK);
    EXPECT_EQ(strings_of(policy->permissions), Strings{c.expected});
    EXPECT_EQ(strings_of(policy->scopes), Strings{c.expected});
  }
}

TEST(RequiredPolicy, KeepsTheOrderAndCountOfBothLists) {
  // The lists have different lengths, three and two, so a count or an item taken from the wrong
  // list would show.
  PolicyPtr template_policy =
      make_policy(Strings{"QX:[service]:read", "QX:[service]:write", "QX:x"},
                  Strings{"QX:[customer]:a", "QX:[customer]:b"});
  tarvex_result rc = TARVEX_ERR_FAILED;
  PolicyPtr policy = required(template_policy.get(), "acme", "orders", nullptr, &rc);
  ASSERT_EQ(rc, TARVEX_OK);
  EXPECT_EQ(strings_of(policy->permissions),
            (Strings{"QX:orders:read", "QX:orders:write", "QX:x"}));
  EXPECT_EQ(strings_of(policy->scopes), (Strings{"QX:acme:a", "QX:acme:b"}));
  EXPECT_EQ(policy->permissions->count, 3u);
  EXPECT_EQ(policy->scopes->count, 2u);
}

TEST(RequiredPolicy, RefusesTemplatesWithoutBothLists) {
  struct Case {
    const char *reason;
    List permissions, scopes;
  };
  // std::nullopt leaves the list pointer null and Strings{} gives a record with count zero. A
  // template is refused for either one, in either list.
  const Case cases[] = {
      {"no permissions", std::nullopt, Strings{"QX:a"}},
      {"no scopes", Strings{"QX:a"}, std::nullopt},
      {"an empty scope list", Strings{"QX:a"}, Strings{}},
      {"an empty permission list", Strings{}, Strings{"QX:a"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    PolicyPtr template_policy = make_policy(c.permissions, c.scopes);
    // rc starts as success, so a call that left it unwritten would fail the check below.
    tarvex_result rc = TARVEX_OK;
    PolicyPtr policy = required(template_policy.get(), "c1", "svc", nullptr, &rc);
    EXPECT_EQ(rc, TARVEX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(policy, nullptr);
  }
  tarvex_result rc = TARVEX_OK;
  EXPECT_EQ(required(nullptr, "c1", "svc", nullptr, &rc), nullptr);
  EXPECT_EQ(rc, TARVEX_ERR_BAD_ARGUMENT);
  PolicyPtr template_policy = make_policy(Strings{"QX:a"}, Strings{"QX:b"});
  EXPECT_EQ(tarvex_required_policy(template_policy.get(), "c1", "svc", nullptr, nullptr),
            TARVEX_ERR_BAD_ARGUMENT);

  // A count without an item table, and a NULL entry among the items.
  tarvex_array *scopes = template_policy->scopes;
  // The table is kept aside and put back after the check. The policy owns it, and the strings in
  // it could not be released through a null pointer.
  char **items = scopes->items;
  scopes->items = nullptr;
  EXPECT_EQ(required(template_policy.get(), "c1", "svc", nullptr, &rc), nullptr);
  EXPECT_EQ(rc, TARVEX_ERR_BAD_ARGUMENT);
  scopes->items = items;
  // The string is freed before its slot is cleared, as nothing else points to it. The count stays
  // 1, so the call meets a null entry inside the range it has to read.
  tarvex_free(items[0]);
  items[0] = nullptr;
  EXPECT_EQ(required(template_policy.get(), "c1", "svc", nullptr, &rc), nullptr);
  EXPECT_EQ(rc, TARVEX_ERR_BAD_ARGUMENT);
}

TEST(RequiredPolicy, FailedAllocationsHandOutNothing) {
  // The template is built before the sweep starts, so the allocations under test are those of
  // tarvex_required_policy and not those of the test's own records.
  PolicyPtr template_policy = make_policy(Strings{"QX:[service]:read", "QX:[service]:write"},
                                          Strings{"QX:[customer]:[profile]"});
  alloc_sweep([&] {
    tarvex_policy *out = nullptr;
    tarvex_result rc = tarvex_required_policy(template_policy.get(), "c1", "svc", "p", &out);
    if (rc != TARVEX_OK) {
      EXPECT_EQ(out, nullptr);
    }
    // This runs after a failure too: out is null then, and tarvex_free_policy accepts null.
    tarvex_free_policy(out);
    return rc;
  });
}

TEST(PolicyRecord, ResetReleasesBothListsAndKeepsTheRecord) {
  PolicyPtr policy = make_policy(Strings{"QX:a"}, Strings{"QX:b", "QX:c"});
  tarvex_reset_policy(policy.get());
  EXPECT_EQ(policy->permissions, nullptr);
  EXPECT_EQ(policy->scopes, nullptr);
  // The second reset works on the same record. It depends on the first one having set both list
  // pointers to null; otherwise the lists would be freed twice.
  tarvex_reset_policy(policy.get());
  tarvex_reset_policy(nullptr);
  tarvex_free_policy(nullptr);
  tarvex_free_policy_set(nullptr);
}

// Stores the pointers as given, without copying the text, so the strings must outlive the query.
// Members not set here, such as the bearer token and the admin claims, stay null.
tarvex_access_query query(const char *customer, const char *user, const char *service,
                          const char *instance) {
  tarvex_access_query q{};
  q.customer = customer;
  q.user = user;
  q.service = service;
  q.instance = instance;
  return q;
}

TEST(QueryCheck, NeedsACustomerAndSomeoneActingForIt) {
  struct Case {
    const char *reason;
    tarvex_access_query query;
    tarvex_result expected;
  };
  // A query needs a customer and, besides it, a user or a service. An instance needs a service
  // that is not empty, even when a user is given: "i1" with service "" is refused. An empty
  // instance counts as none, so it is accepted without a service.
  const Case cases[] = {
      {"customer and user", query("c1", "u1", nullptr, nullptr), TARVEX_OK},
      {"customer and service", query("c1", nullptr, "svc", nullptr), TARVEX_OK},
      {"service with instance", query("c1", nullptr, "svc", "i1"), TARVEX_OK},
      {"service with an empty instance", query("c1", nullptr, "svc", ""), TARVEX_OK},
      {"user with an empty instance", query("c1", "u1", nullptr, ""), TARVEX_OK},
      {"no customer", query(nullptr, "u1", "svc", nullptr), TARVEX_ERR_MISSING_DATA},
      {"neither user nor service", query("c1", nullptr, nullptr, nullptr), TARVEX_ERR_MISSING_DATA},
      {"an instance without service", query("c1", "u1", nullptr, "i1"), TARVEX_ERR_MISSING_DATA},
      {"an instance with an empty service", query("c1", "u1", "", "i1"), TARVEX_ERR_MISSING_DATA},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(tarvex_check_query(&c.query), c.expected);
  }
  EXPECT_EQ(tarvex_check_query(nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST(RequestCheck, LooksAtTheFirstRequiredPolicyThenTheQuery) {
  struct Case {
    const char *reason;
    List permissions, scopes;
    tarvex_access_query query;
    tarvex_result expected;
  };
  const tarvex_access_query good = query("c1", "u1", nullptr, nullptr);
  // One list may be absent as long as the other is there, unlike in a template, which needs both.
  // A list that is present but empty is refused even next to a filled one, so null and count zero
  // must not be treated alike here.
  const Case cases[] = {
      {"both lists", Strings{"QX:p"}, Strings{"QX:s"}, good, TARVEX_OK},
      {"permissions only", Strings{"QX:p"}, std::nullopt, good, TARVEX_OK},
      {"scopes only", std::nullopt, Strings{"QX:s"}, good, TARVEX_OK},
      {"neither list", std::nullopt, std::nullopt, good, TARVEX_ERR_MISSING_DATA},
      {"an empty scope list", Strings{"QX:p"}, Strings{}, good, TARVEX_ERR_MISSING_DATA},
      {"an empty permission list", Strings{}, Strings{"QX:s"}, good, TARVEX_ERR_MISSING_DATA},
      {"a bad query", Strings{"QX:p"}, Strings{"QX:s"}, query("c1", nullptr, nullptr, nullptr),
       TARVEX_ERR_MISSING_DATA},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    PolicyPtr policy = make_policy(c.permissions, c.scopes);
    // The call gets a pointer without a count, so it can judge no more than the first of several
    // required policies.
    EXPECT_EQ(tarvex_check_request(policy.get(), &c.query), c.expected);
  }
  PolicyPtr policy = make_policy(Strings{"QX:p"}, Strings{"QX:s"});
  // A null pointer is reported as a bad argument, which keeps it apart from the missing-data
  // result for a record or query that is there but incomplete.
  EXPECT_EQ(tarvex_check_request(nullptr, &good), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_check_request(policy.get(), nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

}  // namespace
