/* Asynchronous results: the state of one non-blocking run. */
#ifndef TARVEX_ASYNC_H
#define TARVEX_ASYNC_H

#include "tarvex/common.h"
#include "tarvex/context.h"
#include "tarvex/transport.h"

TARVEX_BEGIN_DECLS

/* Status of an asynchronous result. */
#define TARVEX_ASYNC_IDLE 0u
#define TARVEX_ASYNC_RUNNING 1u
#define TARVEX_ASYNC_CANCELLED 2u
#define TARVEX_ASYNC_COMPLETE 3u

/* Completion callback, called once when a run has finished. */
typedef void (*tarvex_async_done_callback)(tarvex_async_result *result, void *userdata);

/* Creates an idle result that runs with context (not copied: it must outlive
 * the result). Returns 0, 3, 2, 1. Release with tarvex_async_result_deinit. */
TARVEX_EXPORT tarvex_result tarvex_async_result_init(tarvex_context *context,
                                                     tarvex_async_result **out);
/* Releases a result that has completed or was never started. NULL is ignored. */
TARVEX_EXPORT void tarvex_async_result_deinit(tarvex_async_result *result);
/* Makes a finished result idle again. Returns 0, 3, 1 while operations are pending. */
TARVEX_EXPORT tarvex_result tarvex_async_result_reset(tarvex_async_result *result);
/* Returns 0 when the status equals status, 16 when cancelled, else 1 (3 for bad arguments). */
TARVEX_EXPORT tarvex_result tarvex_async_result_status_expect(tarvex_async_result *result,
                                                              uint32_t status);
/* Marks an idle or running result cancelled; the run unwinds at its next step.
 * Returns 0, 1 when the result already finished or was cancelled, 3. */
TARVEX_EXPORT tarvex_result tarvex_async_result_cancel(tarvex_async_result *result);
/* Hands out the context the result runs with. */
TARVEX_EXPORT tarvex_result tarvex_async_result_source(tarvex_async_result *result,
                                                       tarvex_context **out);
/* Resumes the run after the host filled the response. NULL is ignored. */
TARVEX_EXPORT void tarvex_async_next(tarvex_async_result *result);
/* Completes the run and calls its completion callback. Returns 0, 3, 1. */
TARVEX_EXPORT tarvex_result tarvex_async_complete(tarvex_async_result *result);
/* Hands out the result's request; its timeout points into the result. */
TARVEX_EXPORT tarvex_result tarvex_async_get_request(tarvex_async_result *result,
                                                     tarvex_request **out);
/* Hands out the result's response record for the host to fill. */
TARVEX_EXPORT tarvex_result tarvex_async_get_response(tarvex_async_result *result,
                                                      tarvex_response **out);

TARVEX_END_DECLS

#endif
