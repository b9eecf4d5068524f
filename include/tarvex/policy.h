/* Access policies: what a caller requires, whose policies count, and the access check. */
#ifndef TARVEX_POLICY_H
#define TARVEX_POLICY_H

#include "tarvex/async.h"
#include "tarvex/common.h"
#include "tarvex/context.h"
#include "tarvex/identity.h"

TARVEX_BEGIN_DECLS

/* An access policy: permissions and the scopes they apply to. Every entry is a
 * scope string, "QX:" followed by segments separated by ":"; in a required
 * policy a segment "ANY" matches any granted segment and "ALL" only a granted
 * "*", and a "*" in a segment of either side matches any run of characters.
 * Both arrays and their strings are owned by the record. */
typedef struct tarvex_policy {
  tarvex_array *permissions;
  tarvex_array *scopes;
} tarvex_policy;

/* Whose policies count: the customer and the administrator and/or calling
 * service acting for it. Everything is owned by the caller. */
typedef struct tarvex_access_query {
  const char *customer;                    /* required */
  const char *user;                        /* administrator's user id, or NULL */
  const char *service;                     /* calling service, or NULL */
  const char *instance;                    /* its instance, or NULL or empty */
  const tarvex_admin_claims *admin_claims; /* the administrator's groups, or NULL */
  const char *bearer_token;                /* passed on to the policy service, or NULL */
} tarvex_access_query;

/* Values of the access status that the checks hand out. */
#define TARVEX_ACCESS_GRANTED 0u
#define TARVEX_ACCESS_DENIED 1u

/* Releases both arrays and sets them to NULL; the record stays. NULL is ignored. */
TARVEX_EXPORT void tarvex_reset_policy(tarvex_policy *policy);
/* Reset, then frees the record. NULL is ignored. */
TARVEX_EXPORT void tarvex_free_policy(tarvex_policy *policy);

/* Builds the concrete policy a caller requires from a template whose strings
 * may hold "[customer]", "[service]" and "[profile]" any number of times.
 * Each string has every "[customer]" replaced by customer, then every
 * "[service]" by service, then every "[profile]" by profile (each step works
 * on the previous one's result); a NULL value removes its placeholder.
 * On TARVEX_OK *out holds a new policy, released with tarvex_free_policy.
 * Returns TARVEX_ERR_BAD_ARGUMENT for a NULL out or template, a template
 * without permissions or scopes or with an empty list, or a NULL entry;
 * TARVEX_ERR_NO_MEMORY. *out is NULL on failure. */
TARVEX_EXPORT tarvex_result tarvex_required_policy(const tarvex_policy *template_policy,
                                                   const char *customer, const char *service,
                                                   const char *profile, tarvex_policy **out);

/* Decides whether the policies that the policy service grants to query hold
 * one of count required policies (alternatives: any one satisfied grants
 * access). A required policy is satisfied when every one of its permissions is
 * granted, together with one of its scopes, by one granted policy. The granted
 * policies are cached process-wide (TARVEX_CONFIG_POLICY_LIFETIME).
 * *status is TARVEX_ACCESS_GRANTED or TARVEX_ACCESS_DENIED; it is DENIED
 * whenever the result is not TARVEX_OK. A policy service that answers 404 or
 * grants nothing gives TARVEX_OK and DENIED.
 * Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT for a NULL argument or count 0;
 * TARVEX_ERR_MISSING_DATA when the first required policy has an empty or no
 * permission and scope list, or the query lacks a customer, lacks both user and
 * service, or names an instance without a service; TARVEX_ERR_NO_REQUEST_CALLBACK;
 * the retrieval's failure (TARVEX_ERR_HTTP_STATUS, TARVEX_ERR_CIRCUIT_OPEN,
 * TARVEX_ERR_BAD_RESPONSE, TARVEX_ERR_ABORTED, TARVEX_ERR_NO_MEMORY, ...) unless
 * an answer that expired less than TARVEX_CONFIG_STALE_LIMIT seconds ago is
 * cached, which is then used. */
TARVEX_EXPORT tarvex_result tarvex_check_access(tarvex_context *context,
                                                const tarvex_policy *required, uint64_t count,
                                                const tarvex_access_query *query, uint32_t *status);

/* Starts the same check on an idle asynchronous result. The required policies
 * and the query are referenced, not copied: they must stay valid until
 * tarvex_async_check_access_end has returned. On TARVEX_OK the check runs
 * through the host's asynchronous request callback and done is called once
 * (with result and userdata) when it has finished; then call the end function.
 * Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT (NULL argument, count 0);
 * TARVEX_ERR_MISSING_DATA as tarvex_check_access; TARVEX_ERR_NO_CONTEXT;
 * TARVEX_ERR_NO_REQUEST_CALLBACK without asynchronous request callback;
 * TARVEX_ERR_CANCELLED for a cancelled result, TARVEX_ERR_FAILED for one that
 * is not idle. done is not called when the result is not TARVEX_OK. */
TARVEX_EXPORT tarvex_result tarvex_async_check_access_begin(
    tarvex_async_result *result, const tarvex_policy *required, uint64_t count,
    const tarvex_access_query *query, tarvex_async_done_callback done, void *userdata);

/* Collects the outcome of a finished check into *status, as tarvex_check_access.
 * Returns what tarvex_check_access would, and also TARVEX_ERR_BAD_ARGUMENT when
 * the check's operations are still pending, or when the result ran no check;
 * TARVEX_ERR_CANCELLED after a cancellation; TARVEX_ERR_FAILED when the run did
 * not complete. */
TARVEX_EXPORT tarvex_result tarvex_async_check_access_end(tarvex_async_result *result,
                                                          uint32_t *status);

TARVEX_END_DECLS

#endif
