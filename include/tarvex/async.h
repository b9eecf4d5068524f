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
 * the result). Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT for NULL arguments;
 * TARVEX_ERR_NO_MEMORY; TARVEX_ERR_FAILED when its lock cannot be initialised.
 * Release with tarvex_async_result_deinit. */
TARVEX_EXPORT tarvex_result tarvex_async_result_init(tarvex_context *context,
                                                     tarvex_async_result **out);
/* Releases a result that has completed or was never started. NULL is ignored. */
TARVEX_EXPORT void tarvex_async_result_deinit(tarvex_async_result *result);
/* Makes a finished result idle again. Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT
 * for NULL, TARVEX_ERR_FAILED while operations are pending. */
TARVEX_EXPORT tarvex_result tarvex_async_result_reset(tarvex_async_result *result);
/* Returns TARVEX_OK when the status equals status, TARVEX_ERR_CANCELLED when
 * the result was cancelled, else TARVEX_ERR_FAILED; TARVEX_ERR_BAD_ARGUMENT for
 * NULL or a status above TARVEX_ASYNC_COMPLETE. */
TARVEX_EXPORT tarvex_result tarvex_async_result_status_expect(tarvex_async_result *result,
                                                              uint32_t status);
/* Marks an idle or running result cancelled; the run unwinds at its next step.
 * Returns TARVEX_OK, TARVEX_ERR_FAILED when the result already finished or was
 * cancelled, TARVEX_ERR_BAD_ARGUMENT for NULL or a result without context. */
TARVEX_EXPORT tarvex_result tarvex_async_result_cancel(tarvex_async_result *result);
/* Hands out the context the result runs with. Returns TARVEX_OK,
 * TARVEX_ERR_BAD_ARGUMENT (*out is then NULL). */
TARVEX_EXPORT tarvex_result tarvex_async_result_source(tarvex_async_result *result,
                                                       tarvex_context **out);
/* Resumes the run after the host filled the response. NULL is ignored. */
TARVEX_EXPORT void tarvex_async_next(tarvex_async_result *result);
/* Completes the run and calls its completion callback. Returns TARVEX_OK,
 * TARVEX_ERR_BAD_ARGUMENT for NULL, TARVEX_ERR_FAILED while operations are
 * pending or when no completion callback is set. */
TARVEX_EXPORT tarvex_result tarvex_async_complete(tarvex_async_result *result);
/* Hands out the result's request; its timeout points into the result.
 * Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT (*out is then NULL). */
TARVEX_EXPORT tarvex_result tarvex_async_get_request(tarvex_async_result *result,
                                                     tarvex_request **out);
/* Sets what a replay store answered (TARVEX_REPLAY_RECORDED, TARVEX_REPLAY_SEEN
 * or a negative failure, tarvex/context.h) before the host calls
 * tarvex_async_next. Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for NULL. */
TARVEX_EXPORT tarvex_result tarvex_async_set_replay_answer(tarvex_async_result *result,
                                                           int32_t answer);
/* Hands out the result's response record for the host to fill. Returns
 * TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT (*out is then NULL). */
TARVEX_EXPORT tarvex_result tarvex_async_get_response(tarvex_async_result *result,
                                                      tarvex_response **out);

TARVEX_END_DECLS

#endif
