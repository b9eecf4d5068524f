// The exchanges of the remote-data flows, in the order every caller uses:
// build the request, send it, read the body, log a failure, release.
//
// A flow's synchronous and asynchronous forms share everything around the
// exchange (cache keys, parsing, caching, decisions) and differ only in which
// of the two exchanges below they make:
//
//   synchronous:  tarvex_exchange(context, &request, &status, &body)
//   asynchronous: fill the result's request, then
//                 tarvex_async_exchange(result, continuation); the
//                 continuation calls tarvex_async_exchange_end(result,
//                 &status, &body) and goes on exactly as the synchronous form
//                 does after tarvex_exchange.
#ifndef TARVEX_SRC_TRANSPORT_FETCH_H
#define TARVEX_SRC_TRANSPORT_FETCH_H

#include "async/internal.h"
#include "transport/endpoints.h"
#include "transport/exchange.h"
#include "transport/records.h"

// Builds the headers of a Trust GET into a new array: the version header and,
// with a metadata record, the metadata header. On failure *headers is NULL
// and *count 0. Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT; TARVEX_ERR_FAILED
// when the version header cannot be built; TARVEX_ERR_NO_MEMORY; or the
// metadata header's code. Release with tarvex_release_headers.
tarvex_result tarvex_get_headers(const tarvex_context *context, const tarvex_metadata *metadata,
                                 tarvex_kvpair **headers, size_t *count);

// Releases what a library request owns (URL, body, header array) and empties it.
void tarvex_release_request(tarvex_request *request);

// One synchronous exchange: tarvex_send, then tarvex_read_body. A failed read
// is logged with tarvex_log_request_failure; a failed send is passed on
// without a further line (the open circuit logs inside the send). *status
// receives the response's status (503 for an open circuit, 0 without
// response) and *body the body or NULL, released by the caller. Returns
// TARVEX_OK or the code of the send or of the read (TARVEX_ERR_HTTP_STATUS
// for an answer outside 2xx, with *status telling which).
tarvex_result tarvex_exchange(tarvex_context *context, tarvex_request *request, uint32_t *status,
                              char **body);

// Moves a request that a flow built into the result's request record, which
// owns its URL, body and headers from then on; built is left empty. Returns
// the record.
tarvex_request *tarvex_async_take_request(tarvex_async_result *result, tarvex_request *built);

// Ends a lookup step whose exchange did not start: the operation it pushed
// (op, of type) is popped and unwound with rc; when none was pushed, or it is
// no longer on top, rc is recorded and continuation (if any) runs.
void tarvex_async_abandon_lookup(tarvex_async_result *result, const tarvex_async_op *op,
                                 uint32_t type, tarvex_result rc, tarvex_async_step continuation);

// Hands the result's request, which the caller has filled, to the host's
// asynchronous request callback with next as the continuation. TARVEX_OK
// means the exchange is under way: the caller returns at once and touches
// the result no more. On any other code (TARVEX_ERR_BAD_ARGUMENT,
// TARVEX_ERR_NO_REQUEST_CALLBACK, TARVEX_ERR_CIRCUIT_OPEN, the circuit
// breaker's code) the host was not called, the request is released and the
// caller unwinds at once.
tarvex_result tarvex_async_exchange(tarvex_async_result *result, tarvex_async_step next);

// Called by the continuation: reads the body of the result's exchange as
// tarvex_exchange does (same outputs, codes and failure line), then releases
// the request and clears the response.
tarvex_result tarvex_async_exchange_end(tarvex_async_result *result, uint32_t *status, char **body);

// Releases the result's request and clears its response without reading the
// body: the end of an exchange whose run is no longer running.
void tarvex_async_exchange_drop(tarvex_async_result *result);

// Whether an expired cached answer may stand in for a failed fetch: its age
// past expiry (the magnitude of seconds_until_expiry) is below the context's
// stale_limit.
bool tarvex_stale_usable(const tarvex_context *context, int64_t seconds_until_expiry);

#endif
