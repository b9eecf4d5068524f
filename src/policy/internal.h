// Access policies: the policy records, the checks of a query and of the
// required policies, scope and policy matching, the retrieval of the policies
// an identity holds from the policy service, and the access check.
//
// Ownership: a tarvex_policy_set and everything in it belong to whoever
// received it and are released with tarvex_free_policy_set. A query is always
// the caller's; the retrieval only reads it (a background refresh works on a
// deep copy of its own).
#ifndef TARVEX_SRC_POLICY_INTERNAL_H
#define TARVEX_SRC_POLICY_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "async/internal.h"
#include "core/internal.h"

// The policies the policy service grants: count records stored one after the
// other. Every set handed out holds at least one; no policies is no set.
struct tarvex_policy_set {
  tarvex_policy *policies;
  uint64_t count;
};

// Resets every policy, then releases the array and the set. NULL is ignored.
void tarvex_free_policy_set(tarvex_policy_set *set);
TARVEX_DELETER(tarvex_policy_set, tarvex_free_policy_set);

// TARVEX_OK when query names a customer, a user or a service, and a service
// when it names an instance; TARVEX_ERR_BAD_ARGUMENT for NULL;
// TARVEX_ERR_MISSING_DATA otherwise. An empty instance counts as none.
tarvex_result tarvex_check_query(const tarvex_access_query *query);

// Checks the first required policy (a present permission or scope list must
// hold entries, and one of the two must be present) and then the query, as
// tarvex_check_query. TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for NULL,
// TARVEX_ERR_MISSING_DATA.
tarvex_result tarvex_check_request(const tarvex_policy *required, const tarvex_access_query *query);

// Matching. Letters compare without regard to ASCII case.

// 1 when pattern, whose "*" match any run of characters, matches text; 0 when
// not or either is NULL. A text that goes on with nothing but "*" after the
// pattern is used up matches too. Lengths of TARVEX_NUL_TERMINATED take the
// string up to its NUL. Linear in the product of the lengths at worst.
int tarvex_wildcard_match(const char *pattern, size_t pattern_length, const char *text,
                          size_t text_length);

// 0 when the required scope string matches the granted one, 1 when not: both
// begin with "QX:", have as many segments, and each pair matches ("ANY" on the
// required side matches anything, "ALL" only "*", other segments when either
// matches the other as a wildcard pattern).
int tarvex_scope_match(const char *required, const char *granted);

// 0 when the granted set satisfies the required policy: each required
// permission is granted, with one of the required scopes, by one granted
// policy. 1 when not, and for a policy without permissions or scopes, or a
// NULL or empty set.
int tarvex_policy_match(const tarvex_policy *required, const tarvex_policy_set *granted);

#endif
