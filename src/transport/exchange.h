// The exchange with the host's request callbacks: sending behind the circuit
// breaker, reading the body, logging failures, and the stale decision.
#ifndef TARVEX_SRC_TRANSPORT_EXCHANGE_H
#define TARVEX_SRC_TRANSPORT_EXCHANGE_H

#include "core/internal.h"

// Passes request to the host's request callback unless the host's circuit is
// open (then response->status is 503 and the result TARVEX_ERR_CIRCUIT_OPEN).
// A request without a timeout gets the context's for the call only; a timeout
// of 0 or below is replaced by the context's. Returns TARVEX_OK,
// TARVEX_ERR_BAD_ARGUMENT, TARVEX_ERR_NO_REQUEST_CALLBACK without callback,
// TARVEX_ERR_CIRCUIT_OPEN, or the circuit breaker's code.
tarvex_result tarvex_send(tarvex_context *context, tarvex_request *request,
                          tarvex_response *response);

// Passes the result's request to the host's asynchronous request callback,
// which calls tarvex_async_next (perhaps before this returns, perhaps later on
// another thread). Returns TARVEX_OK once the callback has returned; from then
// on the result belongs to the continuation and the caller must not touch it.
// On any other result (TARVEX_ERR_BAD_ARGUMENT, TARVEX_ERR_NO_REQUEST_CALLBACK,
// TARVEX_ERR_CIRCUIT_OPEN, the circuit breaker's code) the host was not
// called, the result's continuation is cleared and the caller unwinds at once.
tarvex_result tarvex_async_send(tarvex_async_result *result);

// Records the outcome with the circuit breaker, checks the status and reads
// the whole body (at most max_response_size bytes, NUL-terminated) into a new
// string in *body, or NULL when the response has no reader. Returns TARVEX_OK;
// TARVEX_ERR_BAD_ARGUMENT for a NULL body; TARVEX_ERR_BAD_RESPONSE for a NULL
// response or a bad reader count; TARVEX_ERR_HTTP_STATUS for a status outside
// 200..299; TARVEX_ERR_ABORTED when the reader aborted; TARVEX_ERR_NO_MEMORY;
// the circuit breaker's code.
tarvex_result tarvex_read_body(const tarvex_context *context, const tarvex_request *request,
                               const tarvex_response *response, char **body);

// Logs the level-3 line for a request that ended with result (nothing for TARVEX_OK).
void tarvex_log_request_failure(const tarvex_context *context, const tarvex_request *request,
                                const tarvex_response *response, tarvex_result result);

// Whether an expired cached entry is served now while a background refresh
// fetches a new one. entry is the cached value (NULL: none);
// stale_limit_override is used when positive, else the context's stale_limit.
bool tarvex_refresh_stale(const tarvex_context *context, const char *entry,
                          int64_t seconds_until_expiry, int32_t lifetime,
                          int32_t stale_limit_override);

#endif
