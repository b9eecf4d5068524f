/*
 * Tests that identity records and their claim records release what they own, keep their verdict
 * fields, and accept repeated resets and null pointers. One helper fills a record completely from
 * library allocations, and another checks that its owning pointers are null again. The tests empty
 * such a record as a whole, or its claim records first and then the whole. The last test fills it
 * while allocations fail, so that incomplete records have to be released too.
 */
#include <gtest/gtest.h>

#include <initializer_list>

#include "codec/strings.h"
#include "support.h"

namespace {

// The copy comes from the library's allocator because the resets under test have to release it.
tarvex_result set_string(char **field, const char *value) { return tarvex_strdup(value, field); }

tarvex_result set_array(tarvex_array **field, std::initializer_list<const char *> values) {
  return tarvex_alloc_array(values.begin(), values.size(), field);
}

// Fills every member of an identity from library allocations, stopping at the
// first failure, so that a sweep leaves records filled to every extent.
tarvex_result fill_identity(tarvex_identity *identity) {
  // These three values differ from zero, so that a test can tell whether a reset kept them or
  // cleared them.
  identity->status = TARVEX_STATUS_NOT_AUTHORIZED;
  identity->admin_access = 2;
  identity->multi_tenant = 1;
  tarvex_result rc = TARVEX_OK;
  // Keeps the first error. The argument is evaluated before rc is looked at, so a plain step after
  // a failure still makes its allocation and may fill its field; only the blocks guarded by rc are
  // skipped.
  auto step = [&rc](tarvex_result next) {
    if (rc == TARVEX_OK) rc = next;
  };
  step(set_string(&identity->customer, "cust1"));
  step(set_string(&identity->user_id, "u1"));
  step(set_string(&identity->principal, "p@example.test"));
  step(set_string(&identity->name, "Name"));
  step(set_string(&identity->sub, "sub1"));
  step(set_array(&identity->amr, {"pwd", "mfa"}));
  if (rc == TARVEX_OK) {
    // Ownership passes to the identity before the claims are filled, so a failure among them
    // leaves everything reachable for the identity's release.
    identity->user_claims = tarvex::make_record<tarvex_user_claims>().release();
    if (identity->user_claims == nullptr) rc = TARVEX_ERR_NO_MEMORY;
  }
  if (rc == TARVEX_OK) {
    // Reached only with rc still OK, which means that the claim record exists and can be written
    // through.
    tarvex_user_claims *user = identity->user_claims;
    step(set_string(&user->oid, "oid"));
    step(set_string(&user->sid, "sid"));
    step(set_string(&user->upn, "upn"));
    step(set_string(&user->email, "e@example.test"));
    step(set_array(&user->customers, {"cust:/vmq/cust1"}));
  }
  if (rc == TARVEX_OK) {
    identity->directory_claims = tarvex::make_record<tarvex_directory_claims>().release();
    if (identity->directory_claims == nullptr) rc = TARVEX_ERR_NO_MEMORY;
  }
  if (rc == TARVEX_OK) {
    tarvex_directory_claims *directory = identity->directory_claims;
    step(set_string(&directory->forest, "forest"));
    step(set_string(&directory->domain, "domain"));
    step(set_string(&directory->identity_provider, "idp"));
    step(set_string(&directory->tenant, "tenant"));
  }
  step(set_array(&identity->groups, {"g1", "g2", "g3"}));
  if (rc == TARVEX_OK) {
    identity->admin_claims = tarvex::make_record<tarvex_admin_claims>().release();
    if (identity->admin_claims == nullptr) rc = TARVEX_ERR_NO_MEMORY;
  }
  // The guard is on the whole statement because evaluating the argument already dereferences
  // admin_claims, which is null when its allocation failed.
  if (rc == TARVEX_OK) step(set_array(&identity->admin_claims->groups, {"admins"}));
  step(set_string(&identity->service, "svc"));
  step(set_string(&identity->instance, "i1"));
  step(set_string(&identity->service_profile, "profile"));
  step(set_string(&identity->bearer_token, "token"));
  step(set_string(&identity->servicekey, "key"));
  return rc;
}

void expect_released(const tarvex_identity &identity) {
  // Strings, arrays and claim records have different pointer types; as const void pointers they
  // can be checked in one loop. The status and access numbers are left to the caller.
  const void *pointers[] = {
      identity.customer,
      identity.user_id,
      identity.principal,
      identity.name,
      identity.sub,
      identity.amr,
      identity.user_claims,
      identity.directory_claims,
      identity.groups,
      identity.admin_claims,
      identity.service,
      identity.instance,
      identity.service_profile,
      identity.bearer_token,
      identity.servicekey,
  };
  for (const void *p : pointers) EXPECT_EQ(p, nullptr);
}

TEST(Identity, ResetReleasesMembersAndKeepsTheVerdict) {
  auto identity = tarvex::make_record<tarvex_identity>();
  ASSERT_NE(identity, nullptr);
  ASSERT_EQ(fill_identity(identity.get()), TARVEX_OK);
  tarvex_reset_identity(identity.get());
  expect_released(*identity);
  // The members are gone, but the values 1 and 2 and the status set by fill_identity must still be
  // there.
  EXPECT_EQ(identity->status, TARVEX_STATUS_NOT_AUTHORIZED);
  EXPECT_EQ(identity->admin_access, 2u);
  EXPECT_EQ(identity->multi_tenant, 1u);
  tarvex_reset_identity(identity.get());  // a second reset is harmless
  expect_released(*identity);
  // Releases the record itself, whose members are already null by now.
  identity.reset();
  tarvex_reset_identity(nullptr);
  tarvex_free_identity(nullptr);
}

TEST(Identity, ClaimRecordResets) {
  // This identity lives on the stack, so it may only be reset, never freed. The braces zero it, so
  // unfilled pointers are null.
  tarvex_identity identity{};
  ASSERT_EQ(fill_identity(&identity), TARVEX_OK);

  // The pointer stays usable after the reset below, which empties the claim record without
  // releasing it.
  tarvex_user_claims *user = identity.user_claims;
  tarvex_reset_user_claims(user);
  for (const void *p : {(const void *)user->oid, (const void *)user->sid, (const void *)user->upn,
                        (const void *)user->email, (const void *)user->customers}) {
    EXPECT_EQ(p, nullptr);
  }
  tarvex_directory_claims *directory = identity.directory_claims;
  tarvex_reset_directory_claims(directory);
  for (const char *p :
       {directory->forest, directory->domain, directory->identity_provider, directory->tenant}) {
    EXPECT_EQ(p, nullptr);
  }
  tarvex_reset_admin_claims(identity.admin_claims);
  EXPECT_EQ(identity.admin_claims->groups, nullptr);

  // Emptied claim records still belong to the identity and go with it.
  tarvex_reset_identity(&identity);
  expect_released(identity);

  // The plus sign turns each lambda into a plain function pointer. Lambdas have distinct types,
  // and the list needs a single one.
  for (auto release :
       {+[] { tarvex_reset_user_claims(nullptr); }, +[] { tarvex_free_user_claims(nullptr); },
        +[] { tarvex_reset_directory_claims(nullptr); },
        +[] { tarvex_free_directory_claims(nullptr); }, +[] { tarvex_reset_admin_claims(nullptr); },
        +[] { tarvex_free_admin_claims(nullptr); }}) {
    release();
  }
}

TEST(Identity, PartlyFilledRecordsAreReleased) {
  tarvex::test::alloc_sweep([] {
    // The owning pointer releases the record when the lambda returns, however far the filling got.
    // If the second string fails, for example, the customer is already set and has to be released
    // with it.
    auto identity = tarvex::make_record<tarvex_identity>();
    if (identity == nullptr) return TARVEX_ERR_NO_MEMORY;
    return fill_identity(identity.get());
  });
}

}  // namespace
