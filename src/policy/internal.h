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
// other. Every set handed out holds at least one; no policies is no set. A
// set parsed from a cached answer may be shared by several holders (shares
// counts the holders besides the first): every holder only reads it and
// releases its hold with tarvex_free_policy_set.
struct tarvex_policy_set {
  tarvex_policy *policies;
  uint64_t count;
  uint32_t shares;
};

// Lets go of one hold on the set; the last one resets every policy and
// releases the array and the set. NULL is ignored.
void tarvex_free_policy_set(tarvex_policy_set *set);
// Drops one hold; true when it was the last, and the set is to be released.
bool tarvex_policy_set_release_share(tarvex_policy_set *set);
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

// Retrieval.

// What the cache lookup found. key is owned (NULL when none could be made),
// text is an owned copy of the cached answer or NULL.
struct tarvex_policy_lookup {
  char *key;
  char *text;
  int expired;
  int64_t seconds_until_expiry;
};
void tarvex_policy_lookup_release(tarvex_policy_lookup *lookup);

// Builds the cache key of query ("host part of the policy service URL",
// customer, user, service and instance, lower-cased, each with its ":" and "%"
// percent-encoded, joined by ":") and peeks into the policy cache with
// policy_lifetime as maximum lifetime. Never fails: without a key (a query
// lacking customer or both user and service, or memory) it logs the level-2
// line and *lookup stays empty.
void tarvex_policy_cache_lookup(const tarvex_context *context, const tarvex_access_query *query,
                                tarvex_policy_lookup *lookup);

// Fills request with the POST of query to the policy service (URL with the
// customer as one encoded path segment, JSON body of the identities and the
// bearer token, the Authorization, Content-Type and version headers) and
// clears response when one is given. A body of max_response_size bytes or
// more gives TARVEX_ERR_NO_MEMORY. request is written only on success; it is
// released with tarvex_release_request (or with the asynchronous result).
// Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT; the URL builder's or service
// key's code; TARVEX_ERR_NO_MEMORY; TARVEX_ERR_FAILED for a version header
// that cannot be built.
tarvex_result tarvex_policy_request(tarvex_context *context, const tarvex_access_query *query,
                                    tarvex_request *request, tarvex_response *response);

// What the outcome of one exchange (tarvex_exchange or
// tarvex_async_exchange_end: its code, status and body) makes of a retrieval,
// before any use of an expired answer: the body is parsed and cached under
// key, and the set handed to *out (released when out is NULL). A 404 answer
// and an answer without policies give TARVEX_OK with no set and take the
// key's entry out of the cache. Returns TARVEX_OK; the exchange's failure; the
// parser's failure.
tarvex_result tarvex_policy_receive(const tarvex_context *context, const tarvex_access_query *query,
                                    tarvex_policy_set **out, const char *key,
                                    tarvex_result exchanged, uint32_t status, const char *body);

// Reads the "policies" array of an answer into a new set in *out (NULL when
// there are none). Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT for NULL out;
// TARVEX_ERR_NO_MEMORY; TARVEX_ERR_BAD_RESPONSE when "policies" or one of its
// elements cannot be read; the array reader's code for a policy's lists.
tarvex_result tarvex_parse_policies(const char *text, tarvex_policy_set **out);

// As tarvex_parse_policies for an answer read from the policy cache under key:
// a set parsed from a byte-equal text before is handed out again (shared),
// and a new one is kept for the next reader. Returns as tarvex_parse_policies.
tarvex_result tarvex_parse_cached_policies(const char *key, const char *text,
                                           tarvex_policy_set **out);
// Releases every kept set (process deinitialisation).
void tarvex_parsed_policies_clear();

// The policies that the policy service grants to query, from the cache or
// fetched through the request callback (an expired answer may be served while
// a background refresh runs, and is used when the fetch fails). *out is NULL
// when there are none. Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT;
// TARVEX_ERR_NO_REQUEST_CALLBACK; TARVEX_ERR_MISSING_DATA for a bad query; the
// fetch's failure.
tarvex_result tarvex_get_access_policies(tarvex_context *context, const tarvex_access_query *query,
                                         tarvex_policy_set **out);

// The same on a running asynchronous result. The outcome is recorded on the
// result's top operation (first error wins) and continuation is called with
// the result when the retrieval ends, also when it ends at once; *out, when
// out is not NULL, receives the set. query and out must stay valid until then.
// With a NULL continuation only TARVEX_ERR_BAD_ARGUMENT is recorded.
void tarvex_async_get_access_policies(tarvex_async_result *result, const tarvex_access_query *query,
                                      tarvex_policy_set **out, tarvex_async_step continuation);

// The exchange of one policy request on a running result (operation 18): the
// answer is received into *out (released when out is NULL) and cached under
// key; the code is recorded and continuation called. key, query and out must
// stay valid until then.
void tarvex_async_fetch_policies(tarvex_async_result *result, const tarvex_access_query *query,
                                 const char *key, tarvex_policy_set **out,
                                 tarvex_async_step continuation);

#endif
