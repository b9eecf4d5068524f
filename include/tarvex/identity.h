/* Identity validation: what a validation must check, the identity record it
 * hands out with its claim records, and the synchronous and asynchronous
 * entry points. */
#ifndef TARVEX_IDENTITY_H
#define TARVEX_IDENTITY_H

#include "tarvex/async.h"
#include "tarvex/common.h"
#include "tarvex/context.h"
#include "tarvex/transport.h"

TARVEX_BEGIN_DECLS

/* Values of tarvex_identity.status. */
#define TARVEX_STATUS_ACCEPTED 0u
#define TARVEX_STATUS_INCOMPLETE 1u
#define TARVEX_STATUS_BAD_SERVICEKEY 2u
#define TARVEX_STATUS_BAD_BEARER_TOKEN 3u
#define TARVEX_STATUS_NOT_AUTHORIZED 4u

typedef struct tarvex_user_claims {
  char *oid;
  char *sid;
  char *upn;
  char *email;
  tarvex_array *customers; /* at most one "cust:/vmq/" entry */
} tarvex_user_claims;

typedef struct tarvex_directory_claims {
  char *forest;
  char *domain;
  char *identity_provider;
  char *tenant;
} tarvex_directory_claims;

typedef struct tarvex_admin_claims {
  tarvex_array *groups;
} tarvex_admin_claims;

/* Every string, array and claim record is owned by the identity. */
typedef struct tarvex_identity {
  uint32_t status;
  char *customer;
  char *user_id;
  char *principal;
  char *name;
  char *sub;
  tarvex_array *amr;
  uint32_t admin_access; /* 0 own customer, 1 full administrator, 2 custom administrator */
  tarvex_user_claims *user_claims;
  tarvex_directory_claims *directory_claims;
  tarvex_array *groups;
  tarvex_admin_claims *admin_claims;
  char *service;
  char *instance;
  char *service_profile;
  uint32_t multi_tenant;
  char *bearer_token;
  char *servicekey;
} tarvex_identity;

/* Releases every string, array and claim record and sets them to NULL;
 * status, admin_access and multi_tenant stay. NULL is ignored. */
TARVEX_EXPORT void tarvex_reset_identity(tarvex_identity *identity);
/* Reset, then frees the record. NULL is ignored. */
TARVEX_EXPORT void tarvex_free_identity(tarvex_identity *identity);
TARVEX_EXPORT void tarvex_reset_user_claims(tarvex_user_claims *claims);
TARVEX_EXPORT void tarvex_free_user_claims(tarvex_user_claims *claims);
TARVEX_EXPORT void tarvex_reset_directory_claims(tarvex_directory_claims *claims);
TARVEX_EXPORT void tarvex_free_directory_claims(tarvex_directory_claims *claims);
TARVEX_EXPORT void tarvex_reset_admin_claims(tarvex_admin_claims *claims);
TARVEX_EXPORT void tarvex_free_admin_claims(tarvex_admin_claims *claims);

/* What a validation checks and which claims it wants. Owned by the host; the
 * library only reads it (and an asynchronous validation keeps a pointer to it
 * until its completion callback has run). A field outside its accepted values
 * makes the validation return TARVEX_ERR_BAD_ARGUMENT before anything else. */
typedef struct tarvex_validation_requirement {
  /* Customer the caller is validated for; must be non-empty for service keys.
   * "root" skips the Customers lookup of the service profile check. Copied
   * into an identity that carries no customer of its own. */
  const char *customer;
  int32_t allow_custom_admin;    /* -1 (the context's setting), 0 or 1 */
  /* Bearer tokens: 1 the administrator check, 2 the member check, 3 both; 0
   * means 1. The member check reads the user claims, so it needs
   * include_user, include_groups or include_directory: without any of them
   * it admits no token, and only the administrator check can. */
  uint32_t customer_checks;
  uint32_t include_user;         /* 0 or 1 */
  uint32_t include_groups;       /* 0 or 1 */
  uint32_t skip_service_profile; /* nonzero: no service profile check for service keys */
  /* Service whose profile a calling service may share when the customer's
   * differs; NULL or empty: the context's own service and instance. */
  const char *target_service;
  const char *target_instance;
  uint32_t include_directory;    /* 0 or 1 */
  uint32_t include_admin_groups; /* 0 or 1 */
} tarvex_validation_requirement;

/* Validates the credentials of an incoming request's Authorization value: a
 * service key ("DravoAuth service=..."), a bearer token, or both (the bearer
 * token is examined only when the service key was accepted).
 *
 * signed_request describes the incoming request: only its URL is read, and it
 * must be the URL the calling service signed, character for character. It and
 * a non-empty requirement->customer are needed when the value carries a
 * service key (else TARVEX_ERR_MISSING_DATA). A URL holding a control byte
 * (0x00 to 0x1F or 0x7F) is never signed by this library: its service key is
 * rejected (status TARVEX_STATUS_BAD_SERVICEKEY) before any remote request.
 *
 * On TARVEX_OK, *out holds NULL (the value carried no credential) or a new
 * identity, released by the caller with tarvex_free_identity, whose status
 * tells whether the caller is accepted (TARVEX_STATUS_ACCEPTED) or why not.
 * A credential that is merely not valid is no failure. On any other result
 * *out is NULL and nothing is left allocated: TARVEX_ERR_BAD_ARGUMENT for a
 * NULL argument, a requirement outside its values or a value outside the
 * header grammar; TARVEX_ERR_NO_REQUEST_CALLBACK; TARVEX_ERR_MISSING_DATA;
 * TARVEX_ERR_NO_MEMORY; the code of a remote lookup that failed
 * (TARVEX_ERR_HTTP_STATUS, TARVEX_ERR_CIRCUIT_OPEN, ...); TARVEX_ERR_FAILED
 * for a bearer token without "exp", or when the shared replay store
 * (TARVEX_CONFIG_REPLAY_STORE) could not say whether the service key's nonce
 * was used before; TARVEX_ERR_MISSING_DATA for a bearer token when neither
 * the requirement nor the token's user claims name a customer. A nonce that
 * the process, or the shared store, saw before rejects the key
 * (TARVEX_STATUS_BAD_SERVICEKEY).
 *
 * A bearer token is accepted when its signature verifies with the Trust
 * keys, it has not expired, the Trust service does not list it as revoked
 * and requirement->customer_checks admits its user (an administrator active
 * at the policy service, or a member of the customer); otherwise the status
 * is TARVEX_STATUS_BAD_BEARER_TOKEN or TARVEX_STATUS_NOT_AUTHORIZED. When the
 * delegated administration service, asked about a token whose customer list
 * was truncated, cannot answer, the result is that lookup's code. */
TARVEX_EXPORT tarvex_result tarvex_validate_identity(
    tarvex_context *context, const char *authorization, const tarvex_request *signed_request,
    const tarvex_validation_requirement *requirement, tarvex_identity **out);

/* As tarvex_validate_identity, with proof (NULL or empty: none) the base64
 * proof of the calling service's public keys that the Trust service signed.
 * A proof that has expired leads to the Trust service; one for another
 * service or instance gives TARVEX_ERR_PROOF_MISMATCH, one that no Trust key
 * verifies TARVEX_ERR_PROOF_SIGNATURE. */
TARVEX_EXPORT tarvex_result tarvex_validate_identity_with_proof(
    tarvex_context *context, const char *authorization, const char *proof,
    const tarvex_request *signed_request, const tarvex_validation_requirement *requirement,
    tarvex_identity **out);

/* Starts the validation of tarvex_validate_identity on an idle result, making
 * every remote request through the context's asynchronous request callback.
 * signed_request, requirement and the result's context must stay alive and
 * unchanged until done has run.
 *
 * TARVEX_OK: done(result, done_userdata) is called exactly once, perhaps
 * before this returns, on the thread that runs the last step; collect the
 * outcome there or later with tarvex_async_validate_identity_end. Any other
 * result means done will not be called: TARVEX_ERR_BAD_ARGUMENT (NULL
 * argument, requirement outside its values, value outside the header
 * grammar), TARVEX_ERR_NO_CONTEXT, TARVEX_ERR_NO_REQUEST_CALLBACK (no
 * asynchronous request callback), TARVEX_ERR_FAILED or TARVEX_ERR_CANCELLED
 * (the result was not idle), TARVEX_ERR_NO_MEMORY. A result that failed after
 * it was started stays running; reset it with tarvex_async_result_reset
 * before using it again. */
TARVEX_EXPORT tarvex_result tarvex_async_validate_identity_begin(
    tarvex_async_result *result, const char *authorization, const tarvex_request *signed_request,
    const tarvex_validation_requirement *requirement, tarvex_async_done_callback done,
    void *done_userdata);

/* Collects the run's outcome once done was called: the result code that
 * tarvex_validate_identity would return, and in *out the identity (NULL when
 * the value carried no credential), released by the caller with
 * tarvex_free_identity. Call it once per run. Returns TARVEX_ERR_BAD_ARGUMENT
 * for a NULL result or one without context, or while the run has operations
 * pending; with a NULL out it releases the run's identity and also gives
 * TARVEX_ERR_BAD_ARGUMENT. TARVEX_ERR_CANCELLED when the run was cancelled,
 * TARVEX_ERR_FAILED when it has not completed (nothing is touched then). On
 * any other nonzero result *out is NULL and the run's identity is released. */
TARVEX_EXPORT tarvex_result tarvex_async_validate_identity_end(tarvex_async_result *result,
                                                               tarvex_identity **out);

TARVEX_END_DECLS

#endif
