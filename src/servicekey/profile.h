// Service profiles: a calling service whose service key is valid is accepted
// only when its profile (from its public key set) equals the customer's
// profile (from the Customers service) or, failing that, the profile of the
// target service (from the target's public key set).
//
// Cache entry: serviceprofile_cache maps the Customers URL's host part (lower
// case, "customers" substituted, trailing "/" removed, no scheme), ":" and the
// lower-cased customer to the customer's profile, or to the empty text when
// the Customers service named none, for publickey_lifetime seconds. Nothing
// is cached or read when publickey_lifetime is below 1. A 403 or 404 answer
// means that the customer has no profile; it is not cached.
#ifndef TARVEX_SRC_SERVICEKEY_PROFILE_H
#define TARVEX_SRC_SERVICEKEY_PROFILE_H

#include "async/internal.h"

// Profile statuses of the check.
inline constexpr uint32_t TARVEX_PROFILE_ACCEPTED = TARVEX_STATUS_ACCEPTED;
inline constexpr uint32_t TARVEX_PROFILE_NOT_ACCEPTABLE = TARVEX_STATUS_NOT_AUTHORIZED;

// The cache key of a customer's profile into a new string. Returns TARVEX_OK;
// TARVEX_ERR_BAD_ARGUMENT for NULL arguments or an empty customer;
// TARVEX_ERR_NO_SERVICE_URL; TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_service_profile_cache_key(const tarvex_context *context, const char *customer,
                                               char **out);

// The customer's profile into a new string in *out, or NULL when the customer
// has none: "root" (any case) has none and nothing is asked; otherwise from
// the cache or a GET to the Customers service, signed with the library's own
// service key. Returns TARVEX_OK (also for a 403 or 404 answer); the code of
// a failed request (TARVEX_ERR_HTTP_STATUS, TARVEX_ERR_CIRCUIT_OPEN, the
// service key's TARVEX_ERR_NO_SERVICE_NAME or TARVEX_ERR_NO_SIGN_CALLBACK,
// TARVEX_ERR_FAILED when the version header cannot be made, ...); the JSON
// reader's code for an answer it cannot read; TARVEX_ERR_NO_REQUEST_CALLBACK.
tarvex_result tarvex_get_service_profile(tarvex_context *context, const char *customer, char **out);

// Compares the identity's service_profile with the customer's and then the
// target's, setting *status to TARVEX_PROFILE_ACCEPTED or
// TARVEX_PROFILE_NOT_ACCEPTABLE, and applies the outcome to the identity as
// tarvex_apply_service_profile does. A NULL service_profile is accepted
// without any request. Returns TARVEX_OK or the failing lookup's code (the
// identity's status is then left as it was).
tarvex_result tarvex_validate_service_profile(tarvex_context *context, tarvex_identity *identity,
                                              const tarvex_validation_requirement *requirement,
                                              uint32_t *status);

// The end of a profile check in both forms: a failure (code nonzero) logs the
// line naming the customer and the caller and leaves the identity's status;
// otherwise the identity's status becomes status, with the level-1 line when
// it is not TARVEX_PROFILE_ACCEPTED. Returns code.
tarvex_result tarvex_apply_service_profile(const tarvex_context *context, tarvex_identity *identity,
                                           const tarvex_validation_requirement *requirement,
                                           tarvex_result code, uint32_t status);

// The check on a running result (operation 15, with the Customers exchange as
// operation 16 and the target's key lookup): sets *status, records a failure
// on the operation that is on top when this is called (first error wins) and
// calls resume exactly once, perhaps before this returns. It does not apply
// the outcome to the identity. identity, requirement and status must stay
// valid until resume has run. A NULL result, or one without context, is
// ignored.
void tarvex_async_validate_service_profile(tarvex_async_result *result,
                                           const tarvex_identity *identity,
                                           const tarvex_validation_requirement *requirement,
                                           uint32_t *status, tarvex_async_step resume);

#endif
