// Bearer tokens as JSON Web Tokens signed with RS256 by the Trust service:
// splitting, the header's signing algorithm, the signature against the Trust
// service's public keys (with one refetch), and the expiry.
//
// A token is three base64url segments joined by ".": header, payload,
// signature. The signed text is the first two segments exactly as they stand,
// joined by one ".". The segments are decoded with tarvex_jwt_decode_segment
// (codec/base64.h).
//
// One signature has one spelling. The segment decoder, like the base64
// decoder under it, accepts "=" padding, the standard alphabet's "+" and "/",
// and ignores the unused low bits of the last character, so one signature can
// be written several ways. A signature segment in any other than its
// canonical base64url spelling is refused: a revoked token respelled would
// still verify, but would get another blacklist cache key and reach the Trust
// service as another text.
//
// The synchronous and asynchronous forms of the signature check take every
// decision in the same functions (the header and spelling checks, the
// verification, whether to refetch) and differ only in how the key set arrives.
#ifndef TARVEX_SRC_BEARER_JWT_H
#define TARVEX_SRC_BEARER_JWT_H

#include "async/internal.h"
#include "codec/base64.h"
#include "servicekey/trustkeys.h"

// Splits token at "." into the caller's array (a trailing "." adds no part,
// consecutive dots give empty parts). At most four parts are made: a count of
// 4 means "more than three". Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for a
// NULL or empty token, TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_jwt_split(const char *token, tarvex_array *segments);

// The signed text, header "." payload, into a new string. Returns TARVEX_OK,
// TARVEX_ERR_BAD_ARGUMENT for NULL segments, TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_jwt_signed_text(const char *header, const char *payload, char **out);

// The header check: *accepted becomes true when the header segment decodes to
// JSON whose "alg" equals the context's bearer token algorithm ignoring case.
// An empty header, or an "alg" that is absent or another, is a rejection
// (TARVEX_OK, *accepted false). Returns TARVEX_OK; the decoder's code
// (TARVEX_ERR_FAILED for a length of 4k+1, TARVEX_ERR_BAD_ARGUMENT for text
// that is not base64url) after "Could not decode the token header."; the JSON
// reader's code after "Could not read the token signing algorithm.";
// TARVEX_ERR_NO_MEMORY; TARVEX_ERR_BAD_ARGUMENT for NULL arguments.
tarvex_result tarvex_jwt_check_header(const tarvex_context *context, const char *header,
                                      bool *accepted);

// Whether a signature segment is written canonically: only base64url
// characters (no "=", "+" or "/"), and no bits set in the unused low bits of
// its last character. Text that is not base64url at all (other characters, a
// length of 4k+1) is left to the decoder to refuse, and so is NULL: both
// count as canonical here.
bool tarvex_jwt_signature_canonical(const char *segment);

// Verifies the decoded signature over signed_text with each key of keys (NULL:
// none) in order; the first that reports it valid sets *status to
// TARVEX_STATUS_ACCEPTED. Any other outcome sets *status to
// TARVEX_STATUS_BAD_BEARER_TOKEN: a segment that is not canonical (no key is
// tried), no key that verifies ("Could not find matching public key for
// bearer token: %d public key(s) tried.", level 1). Returns TARVEX_OK (also
// for a signature that does not verify); TARVEX_ERR_BAD_ARGUMENT for a NULL
// status or segment; the decoder's code; the verification's code
// (TARVEX_ERR_NO_VERIFY_CALLBACK, TARVEX_ERR_FAILED), each after "Could not
// validate bearer token signature.".
tarvex_result tarvex_jwt_verify_signature(tarvex_context *context, const char *signature,
                                          const char *signed_text, const tarvex_keyset *keys,
                                          uint32_t *status);

// The synchronous signature check of a split token: the header check, the
// spelling of the signature, the Trust key set for customer (NULL or empty:
// "root"), the verification, and when no key verified a key set in hand one
// more lookup bypassing the cache and one more verification
// (publickey_lifetime at least 1 and publickey_refetch set). *status is
// TARVEX_STATUS_ACCEPTED when a key verified the signature and
// TARVEX_STATUS_BAD_BEARER_TOKEN otherwise. Returns TARVEX_OK (also
// for a rejection) or the code of a failed step (header, lookup,
// verification) after "Could not validate the bearer token signature.". The
// rejection line is the caller's.
tarvex_result tarvex_validate_jwt_signature(tarvex_context *context, const char *header,
                                            const char *payload, const char *signature,
                                            const char *customer, uint32_t *status);

// The same on a running result (operation 5, with the key lookups as
// operation 7). *status is set to TARVEX_STATUS_BAD_BEARER_TOKEN first; a failure is recorded on
// the operation that is on top when this is called (first error wins), a rejection records nothing.
// continuation is called exactly once, perhaps before this returns. header and payload are read
// before this returns; signature, customer and status must stay valid until continuation has run.
// A NULL result, or one without context, is ignored.
void tarvex_async_validate_jwt_signature(tarvex_async_result *result, const char *header,
                                         const char *payload, const char *signature,
                                         const char *customer, uint32_t *status,
                                         tarvex_async_step continuation);

// The expiry of a decoded payload. *status is TARVEX_STATUS_ACCEPTED when the
// token has not expired or the context's bearer token requirement does not
// check expiry, and TARVEX_STATUS_BAD_BEARER_TOKEN when "exp" is positive and lies more than
// clock_skew seconds before now (or the clock cannot be read); an "exp" of 0 or less never expires.
// An expired token is logged at level 2: with now, "exp" and the clock skew when detailed is set
// (the synchronous form's line), without them otherwise. Returns TARVEX_OK; TARVEX_ERR_FAILED when
// "exp" is missing, not a number, not finite or out of range, and the JSON reader's other codes,
// after "Could not read the token expiration timestamp."; TARVEX_ERR_BAD_ARGUMENT for NULL
// arguments.
tarvex_result tarvex_check_token_expiry(const tarvex_context *context, const char *payload,
                                        bool detailed, uint32_t *status);

#endif
