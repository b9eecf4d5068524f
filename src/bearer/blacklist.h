// The token blacklist: the Trust service answers, for one bearer token,
// whether it was revoked ("true") or not ("false").
//
// Request: POST to the Trust URL, the customer (one percent-encoded path
// segment) and "tokens/blacklist/query", with the body
// {"bearerToken":"<token>"} and the headers "Authorization" (a new service
// key over the request's method and URL), "Content-Type" and the version
// header.
//
// Cache entries: blacklist_cache maps the Trust URL without scheme and
// trailing "/", ":" and the token's signature segment, all lower case, to the
// answer text as received, for blacklist_lifetime seconds with stale_limit as
// grace. Nothing is cached or read when blacklist_lifetime is below 1. An
// expired answer stands in for a fresh one within the stale window,
// min(stale_limit, clock_skew + 3900) seconds past its expiry: at once while a
// background refresh runs (the synchronous form with use_stale), and in both
// forms when the Trust service cannot answer. Past the window it is removed
// when a query fails.
//
// Both forms take every decision in the same functions (the cache key and
// lookup, reading an answer, the stale fallback) and differ only in the
// exchange.
#ifndef TARVEX_SRC_BEARER_BLACKLIST_H
#define TARVEX_SRC_BEARER_BLACKLIST_H

#include "async/internal.h"
#include "tarvex/identity.h"
#include "transport/records.h"

// The cache key of a token's answers into a new string. Returns TARVEX_OK;
// TARVEX_ERR_BAD_ARGUMENT for a NULL context, a NULL or empty segment;
// tarvex_service_url's code (TARVEX_ERR_NO_SERVICE_URL without template);
// TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_blacklist_cache_key(const tarvex_context *context, const char *signature,
                                         char **out);

// The query's body for token, written as a JSON string value, into a new
// string. Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT, TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_blacklist_body(const char *token, char **out);

// The three headers of the query for request's method and URL into a new
// array (release with tarvex_release_headers). On failure *headers is NULL and
// *count 0. Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT; the code of the
// service key or header value (TARVEX_ERR_NO_SERVICE_NAME,
// TARVEX_ERR_NO_SIGN_CALLBACK, ...); TARVEX_ERR_FAILED when the version header
// cannot be built; TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_blacklist_headers(tarvex_context *context, const tarvex_request *request,
                                       tarvex_kvpair **headers, size_t *count);

// The synchronous check of a token (its whole text and its signature segment)
// for customer: *status is TARVEX_STATUS_ACCEPTED when the token is not
// blacklisted and TARVEX_STATUS_BAD_BEARER_TOKEN when it is (or could not be
// told). A valid answer of the Trust service is cached.
// With use_stale, an expired answer inside the refresh window of the stale
// decision is used at once while a background refresh (operation 23) asks
// the Trust service through the asynchronous request callback. Returns
// TARVEX_OK (also for a blacklisted token, after "Rejecting blacklisted bearer
// token."); otherwise, after "Could not check whether the token was
// blacklisted.": TARVEX_ERR_MISSING_DATA for a NULL or empty customer,
// TARVEX_ERR_BAD_RESPONSE for an answer other than "true" or "false" (any
// case), or the exchange's code (TARVEX_ERR_HTTP_STATUS,
// TARVEX_ERR_CIRCUIT_OPEN, TARVEX_ERR_NO_REQUEST_CALLBACK, ...) when no usable
// stale answer stands in. TARVEX_ERR_BAD_ARGUMENT for NULL arguments.
tarvex_result tarvex_check_token_blacklist(tarvex_context *context, const char *token,
                                           const char *signature, const char *customer,
                                           uint32_t *status);

// The same on a running result (operation 6, with the query as operation
// 19). *status is set to TARVEX_STATUS_BAD_BEARER_TOKEN first and to
// TARVEX_STATUS_ACCEPTED when the token is not blacklisted;
// a failure is recorded on the operation that is on top when this is called
// (first error wins): TARVEX_ERR_NO_REQUEST_CALLBACK without asynchronous
// request callback, TARVEX_ERR_MISSING_DATA without customer, and the codes
// of the synchronous form. continuation is called exactly once, perhaps
// before this returns. The lines that tell the outcome are the caller's
// (tarvex_log_blacklist_outcome). token and customer are read before this
// returns; status must stay valid until continuation has run. A NULL result,
// or one without context, is ignored.
void tarvex_async_check_token_blacklist(tarvex_async_result *result, const char *token,
                                        const char *signature, const char *customer,
                                        uint32_t *status, tarvex_async_step continuation);

// The lines that end a check: "Could not check whether the token was
// blacklisted." (level 3) for a nonzero code, else "Rejecting blacklisted
// bearer token." (level 2) for a status other than TARVEX_STATUS_ACCEPTED.
void tarvex_log_blacklist_outcome(const tarvex_context *context, tarvex_result code,
                                  uint32_t status);

#endif
