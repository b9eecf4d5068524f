/* Access policies: what a caller requires, whose policies count, and the access check. */
#ifndef TARVEX_POLICY_H
#define TARVEX_POLICY_H

#include "tarvex/common.h"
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

TARVEX_END_DECLS

#endif
