// The customer and administrator checks of a bearer token: which customer the
// token acts for, whether its user is a member of the required customer or
// one of its administrators, and the identity the claims are moved into.
//
// A requirement's customer_checks is a bit mask: 1 the administrator check
// (the customer is named in the token's "customers" claim, or, when that list
// was truncated, in the delegated administration service's answer; an
// administrator must also hold at least one access policy for the customer),
// 2 the member check (the user's own "cust:/vmq/" customer of the "ctx_user"
// claim). 0 reads as 1, except where the customer is decided. The member
// check reads the user claims, so it needs include_user, include_groups or
// include_directory; without them it admits no token.
//
// Delegated administration (DA): a GET to the DA URL, the customer (one
// percent-encoded path segment) and "administrators/customers/?id=" with the
// whole user id percent-encoded as a query value, with the "Authorization"
// and version headers. Its answer lists the customers the user administers;
// it is cached in customer_cache under the user id for customer_lifetime
// seconds (nothing is cached or read below 1), with replacement and no stale
// use.
//
// Both forms of the DA lookup and of the administrator activity check take
// every decision in the same functions and differ only in the exchange.
#ifndef TARVEX_SRC_BEARER_CUSTOMER_H
#define TARVEX_SRC_BEARER_CUSTOMER_H

#include "async/internal.h"
#include "bearer/claims.h"

// The first entry of claims' "customers" whose customer_id equals customer
// ignoring case (whole ids only), or NULL; also NULL for NULL arguments. An
// entry without customer_id never matches.
tarvex_customer_entry *tarvex_find_customer_entry(tarvex_token_claims *claims,
                                                  const char *customer);

// The user's own customer: the text after "cust:/vmq/" (any case) of the
// first such element of the user claims' customers, or NULL. Points into
// claims.
const char *tarvex_own_customer(const tarvex_token_claims *claims);

// Decides the customer a token acts for from the raw customer_checks.
// *customer borrows the requirement's customer or the user's own customer in
// claims. *status is TARVEX_STATUS_NOT_AUTHORIZED when the member check finds
// an own customer that differs from a non-empty required one (ignoring case),
// else TARVEX_STATUS_ACCEPTED. Returns TARVEX_OK; TARVEX_ERR_MISSING_DATA
// (status NOT_AUTHORIZED, no customer) when there is no customer at all;
// TARVEX_ERR_BAD_ARGUMENT for NULL arguments.
tarvex_result tarvex_resolve_customer(const tarvex_validation_requirement *requirement,
                                      const tarvex_token_claims *claims, uint32_t *status,
                                      const char **customer);

// customer_checks with 0 read as 1.
uint32_t tarvex_customer_checks(const tarvex_validation_requirement *requirement);

// Moves user_id, principal, name, sub, amr, directory_claims, groups,
// admin_claims (and user_claims when the requirement's include_user is set)
// from claims into identity, clearing them in claims, and sets the status:
// with an entry, NOT_AUTHORIZED for a custom administrator (custom) when
// custom administrators are not allowed (the requirement's
// allow_custom_admin, or the context's when it is -1), else ACCEPTED;
// without, NOT_AUTHORIZED unless bit 2 of checks is set and the token has
// user claims (then ACCEPTED, and identity's customer a copy of the user's
// own customer when there is one), or has none but groups or directory
// claims. User claims that could not be read admit nothing. Returns
// TARVEX_OK; TARVEX_ERR_NO_CONTEXT; TARVEX_ERR_BAD_ARGUMENT for a NULL
// identity, claims or requirement; TARVEX_ERR_NO_MEMORY when the customer
// cannot be copied.
tarvex_result tarvex_fill_identity(const tarvex_context *context, tarvex_identity *identity,
                                   tarvex_token_claims *claims, const tarvex_customer_entry *entry,
                                   const tarvex_validation_requirement *requirement, bool custom,
                                   uint32_t checks);

// Releases the three strings of an entry and sets them to NULL. NULL is ignored.
void tarvex_reset_customer_entry(tarvex_customer_entry *entry);

// The DA's GET for customer and user into request (URL and headers; release
// with tarvex_release_request). Written only on success. Returns TARVEX_OK;
// TARVEX_ERR_BAD_ARGUMENT; the URL builder's or service key's code;
// TARVEX_ERR_FAILED when the version header cannot be built;
// TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_da_request(tarvex_context *context, const char *customer, const char *user,
                                tarvex_request *request);

// Searches a DA answer for the object whose member "customerId" (name in any
// case) holds exactly customer (letter case and length included) and reads
// its "CustomerId", "ServiceProfile" and "FullAccess" into entry
// (access_type "custom" when "FullAccess" is false). The object runs from the
// nearest "{" before the match to its own closing "}". entry is reset first
// and stays empty when nothing matches (also for a NULL answer, or a NULL or
// empty customer). Returns TARVEX_OK; the JSON reader's code for a member
// that cannot be read; TARVEX_ERR_NO_MEMORY; TARVEX_ERR_BAD_ARGUMENT for a
// NULL entry.
tarvex_result tarvex_da_find_entry(const char *answer, const char *customer,
                                   tarvex_customer_entry *entry);

// The synchronous DA lookup: the cached answer for user, or the DA's answer,
// which is cached; then the search. Returns TARVEX_OK (entry empty when the
// user does not administer customer); the exchange's code
// (TARVEX_ERR_HTTP_STATUS, TARVEX_ERR_CIRCUIT_OPEN, ...) or the search's;
// TARVEX_ERR_BAD_ARGUMENT for NULL arguments.
tarvex_result tarvex_get_customer(tarvex_context *context, const char *customer, const char *user,
                                  tarvex_customer_entry *entry);

// The same on a running result (operation 10, with the exchange as operation
// 9). The code is recorded on the operation on top when this is called
// (first error wins; TARVEX_ERR_NO_REQUEST_CALLBACK without asynchronous
// request callback) and continuation is called exactly once, perhaps before
// this returns. customer, user and entry must stay valid until then.
void tarvex_async_get_customer(tarvex_async_result *result, const char *customer, const char *user,
                               tarvex_customer_entry *entry, tarvex_async_step continuation);

// The administrator path after the blacklist check, in the steps both forms
// share.

// The token's entry for the required customer (administrator check only), or
// NULL; *ask_da is set when there is none, the token's list was truncated and
// the DA can be asked (the token names a user and the requirement a customer).
tarvex_customer_entry *tarvex_admin_entry(tarvex_token_claims *claims,
                                          const tarvex_validation_requirement *requirement,
                                          bool *ask_da);

// The entry fetched from the DA when it names customer (ignoring case), else NULL.
tarvex_customer_entry *tarvex_admin_fetched_entry(tarvex_customer_entry *fetched,
                                                  const char *customer);

// Sets *custom for a custom administrator's entry and fills the identity
// (tarvex_fill_identity). *check_activity is set, and the status made
// NOT_AUTHORIZED, when the identity was accepted as an administrator: the
// activity query then decides. Returns tarvex_fill_identity's code.
tarvex_result tarvex_admin_decide(const tarvex_context *context, tarvex_identity *identity,
                                  tarvex_token_claims *claims, const tarvex_customer_entry *entry,
                                  const tarvex_validation_requirement *requirement, bool *custom,
                                  bool *check_activity);

// The end of the path: after an activity check, admin_access is 1 (2 for a
// custom administrator) when the identity was accepted and 0 otherwise; the
// entry's service profile moves into an identity that has none.
void tarvex_admin_finish(tarvex_identity *identity, tarvex_customer_entry *entry, bool custom,
                         bool checked);

// The administrator activity check: the identity's user (with its admin
// claims and the bearer token) is active for customer when the policy
// service grants it at least one policy. The status becomes ACCEPTED then
// and stays NOT_AUTHORIZED otherwise, also when the policy service answers
// outside 2xx or its circuit is open. Returns TARVEX_OK or any other failure
// of the retrieval (TARVEX_ERR_MISSING_DATA for an identity without user, ...).
tarvex_result tarvex_check_active_admin(tarvex_context *context, tarvex_identity *identity,
                                        const char *customer, const char *token);

// The same on a running result (operation 11): the code is recorded on the
// operation on top when this is called and continuation is called exactly
// once. identity, customer and token must stay valid until then.
void tarvex_async_check_active_admin(tarvex_async_result *result, tarvex_identity *identity,
                                     const char *customer, const char *token,
                                     tarvex_async_step continuation);

#endif
