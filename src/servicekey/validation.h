// Validation of a received service key once it is decoded: the URL it was
// made for, its signing algorithm, its signature against the calling
// service's public keys (with one refetch), its age, its nonce, and then the
// service profile check. Both forms take every decision in the functions
// below and differ only in how the remote data arrives.
//
// Nonces: nonce_cache maps the nonce text of every accepted key in the
// current layout to "true", stored without replace, so that a second use
// fails with TARVEX_ERR_CACHE_EXISTS while the first is live. The entry lives
// max_age + clock_skew seconds, and longer for a key whose time stamp lies
// ahead of the clock: until the last second at which the key itself would
// still be accepted.
//
// Shared replay store: when the context has one, a nonce that nonce_cache
// accepted is then recorded in the store for the same lifetime (at least one
// second), the synchronous form through its record callback, the
// asynchronous one through async_record, with the result's continuation set
// and tarvex_async_set_replay_answer carrying the answer (operation 12 stays
// on top meanwhile). Recorded before rejects the key as a local replay does;
// a store that could not answer ends the validation with TARVEX_ERR_FAILED
// and status TARVEX_STATUS_INCOMPLETE.
#ifndef TARVEX_SRC_SERVICEKEY_VALIDATION_H
#define TARVEX_SRC_SERVICEKEY_VALIDATION_H

#include "servicekey/trustkeys.h"

// Age in seconds beyond which an accepted key is logged with its clock skew,
// whatever the configured skew.
inline constexpr double TARVEX_SKEW_NOTE_SECONDS = 300;

// The text the calling service signed into a new string: the URL for
// algorithm 1; URL, "\n", time stamp ("%.0f"), "\n", nonce for algorithm 2.
// Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT for NULL arguments or a request
// without URL; TARVEX_ERR_FAILED for any other algorithm; TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_servicekey_signed_text(const tarvex_servicekey *key,
                                            const tarvex_request *signed_request, char **out);

// Sets *status to TARVEX_STATUS_ACCEPTED when a key of the set (NULL: none)
// verifies the key's signature over its signed text, else to
// TARVEX_STATUS_BAD_SERVICEKEY. Returns TARVEX_OK, the signed text's code or
// the first failing verification's code (each logged).
tarvex_result tarvex_verify_servicekey(tarvex_context *context, const tarvex_servicekey *key,
                                       const tarvex_request *signed_request,
                                       const tarvex_keyset *keys, uint32_t *status);

// The age and nonce checks. Sets *status to TARVEX_STATUS_ACCEPTED, or, when
// it rejects the key (from the future, too old, nonce used before, nonce
// cache full, clock unreadable while storing the nonce), to
// TARVEX_STATUS_BAD_SERVICEKEY together with the identity's status, and sets
// *stop. *stop is never cleared. Returns TARVEX_OK (also for a rejection), or
// the nonce store's code for any other failure (with *stop set).
tarvex_result tarvex_check_servicekey_age(const tarvex_context *context, int *stop,
                                          tarvex_identity *identity, const tarvex_servicekey *key,
                                          uint32_t *status);

// The synchronous validation of a decoded key into identity, whose status
// starts at TARVEX_STATUS_BAD_SERVICEKEY and whose service and instance are
// the key's: the public keys come from proof (NULL or empty: none) or the
// Trust service. Sets the identity's status, service_profile and
// multi_tenant. Returns TARVEX_OK (the status tells the verdict) or the code
// of a failed step: the capabilities lookup, the public key lookup (status
// TARVEX_STATUS_INCOMPLETE) or its refetch, a verification, the nonce store,
// the shared replay store (TARVEX_ERR_FAILED), the profile check.
tarvex_result tarvex_validate_servicekey(tarvex_context *context, const char *proof,
                                         const tarvex_servicekey *key,
                                         const tarvex_request *signed_request,
                                         const tarvex_validation_requirement *requirement,
                                         tarvex_identity *identity);

// The same on a running result (operation 12, with operations 13 and 14 for
// the signing algorithm, 7 for the public keys and 15 for the profile). It
// takes key over (released when the validation ends, also when it cannot
// start). The outcome is in the identity's status and a failure is recorded
// on the operation that is on top when this is called (first error wins);
// resume is called exactly once, perhaps before this returns. signed_request,
// requirement and identity must stay valid until then. A NULL result, or one
// without context, is ignored (and key released).
void tarvex_async_validate_servicekey(tarvex_async_result *result, tarvex_servicekey *key,
                                      const tarvex_request *signed_request,
                                      const tarvex_validation_requirement *requirement,
                                      tarvex_identity *identity, tarvex_async_step resume);

#endif
