// The asynchronous engine: the result record, the stack of operation records
// and the helpers that every asynchronous step uses.
//
// One step that needs an exchange pushes an operation, fills the result's
// request, sets `next` to its response continuation and calls
// tarvex_async_send. Once that returned 0 the step returns at once: the host
// may already have run the continuation, and even completed and released the
// result. The continuation pops the operation (tarvex_async_pop_step), checks
// that the result still runs (tarvex_async_expect_running), reads the body,
// releases the request, clears the response and ends with
// tarvex_async_unwind, which records its result code on the operation below
// and calls the popped operation's `resume`. A failed send unwinds the same
// way at once. The outermost step ends the run with tarvex_async_complete.
#ifndef TARVEX_SRC_ASYNC_INTERNAL_H
#define TARVEX_SRC_ASYNC_INTERNAL_H

#include <stddef.h>

#include <type_traits>

#include "core/internal.h"
#include "tarvex/async.h"

// Operation types.
enum : uint32_t {
  TARVEX_OP_CHECK_ACCESS = 0,
  TARVEX_OP_GET_ACCESS_POLICIES = 1,
  TARVEX_OP_VALIDATE_IDENTITY = 2,
  TARVEX_OP_VALIDATE_BEARER_TOKEN = 3,
  TARVEX_OP_VALIDATE_JWT_TOKEN = 4,
  TARVEX_OP_VALIDATE_JWT_SIGNATURE = 5,
  TARVEX_OP_CHECK_TOKEN_BLACKLIST = 6,
  TARVEX_OP_GET_PUBLIC_KEYS = 7,
  TARVEX_OP_FETCH_PUBLIC_KEYS = 8,
  TARVEX_OP_QUERY_CUSTOMERS_CONTENT = 9,
  TARVEX_OP_GET_CUSTOMER = 10,
  TARVEX_OP_CHECK_ACTIVE_ADMIN = 11,
  TARVEX_OP_VALIDATE_SERVICEKEY = 12,
  TARVEX_OP_VALIDATE_SIGNING_ALGORITHM = 13,
  TARVEX_OP_GET_SERVICEKEY_CAPABILITIES = 14,
  TARVEX_OP_VALIDATE_SERVICE_PROFILE = 15,
  TARVEX_OP_GET_SERVICE_PROFILE = 16,
  TARVEX_OP_FETCH_SERVICEKEY_CAPABILITIES = 17,
  TARVEX_OP_FETCH_ACCESS_POLICIES = 18,
  TARVEX_OP_QUERY_TOKEN_BLACKLIST = 19,
  TARVEX_OP_BACKGROUND_CAPABILITIES_REFRESH = 20,
  TARVEX_OP_BACKGROUND_PUBLIC_KEYS_REFRESH = 21,
  TARVEX_OP_BACKGROUND_ACCESS_POLICIES_REFRESH = 22,
  TARVEX_OP_BACKGROUND_BLACKLIST_REFRESH = 23,
  TARVEX_OP_LAST = TARVEX_OP_BACKGROUND_BLACKLIST_REFRESH,
};
// Type of an idle base operation.
inline constexpr int32_t TARVEX_OP_IDLE = -1;

typedef void (*tarvex_async_step)(tarvex_async_result *result);

// Bytes of operation-specific data each operation record carries.
inline constexpr size_t TARVEX_OP_DATA_SIZE = 256;

struct tarvex_async_op {
  tarvex_async_step resume;  // continues the operation below; NULL for none
  tarvex_async_op *above;    // pushed after this one; NULL for the top
  tarvex_result error;       // first result code recorded for this operation
  // Zero-filled when the operation is pushed; read through tarvex_op_data.
  alignas(max_align_t) unsigned char data[TARVEX_OP_DATA_SIZE];
  int32_t type;  // 0..23, TARVEX_OP_IDLE for an idle base operation
};
// Held only before it is pushed; a popped one goes to tarvex_async_op_release.
TARVEX_DELETER(tarvex_async_op, tarvex_free);

struct tarvex_async_result {
  tarvex_async_done_callback done;
  void *done_userdata;
  tarvex_context *context;
  uint32_t owns_context;  // context is a clone that deinit releases
  tarvex_async_step next;
  tarvex_request request;
  tarvex_response response;
  int32_t timeout_storage;
  // Guards status, and the base operation while tarvex_async_result_reset clears it.
  tarvex_mutex lock;
  tarvex_async_op base_operation;
  uint32_t status TARVEX_GUARDED_BY(lock);
  uint32_t headers_borrowed;  // request.headers lives in an operation record
  // What the host's replay store answered (tarvex_async_set_replay_answer);
  // set to TARVEX_REPLAY_NO_ANSWER each time the store is asked.
  int32_t replay_answer;
};

// The data area of an operation, seen as the owning step's record. The record
// must be valid when zero-filled and need no destructor: the step releases
// what it owns before the operation is released.
template <typename T>
T *tarvex_op_data(tarvex_async_op *op) noexcept {
  static_assert(sizeof(T) <= TARVEX_OP_DATA_SIZE, "operation data does not fit");
  static_assert(alignof(T) <= alignof(max_align_t), "operation data is over-aligned");
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "operation data must be a plain record");
  return reinterpret_cast<T *>(op->data);
}

// Idle becomes running: TARVEX_OK; a cancelled result gives
// TARVEX_ERR_CANCELLED, any other status TARVEX_ERR_FAILED;
// TARVEX_ERR_BAD_ARGUMENT for NULL.
tarvex_result tarvex_async_start(tarvex_async_result *result);

// Pushes a zero-filled operation of type (0..23, else TARVEX_ERR_FAILED) on a
// running result (otherwise tarvex_async_result_status_expect's code) and
// hands it out in *op. Returns TARVEX_OK, TARVEX_ERR_FAILED,
// TARVEX_ERR_CANCELLED, TARVEX_ERR_BAD_ARGUMENT, TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_async_push(tarvex_async_result *result, uint32_t type, tarvex_async_op **op);

// With nothing pushed: the base operation when its type is expected_type.
// Otherwise the top operation, unlinked, when its type is expected_type. NULL
// (stack unchanged) on a type mismatch. Release with tarvex_async_op_release.
tarvex_async_op *tarvex_async_pop(tarvex_async_result *result, uint32_t expected_type);

// Releases a popped operation; the base operation is part of the result and is kept.
void tarvex_async_op_release(tarvex_async_result *result, tarvex_async_op *op);

// The top operation: the base operation when nothing is pushed. NULL for NULL.
tarvex_async_op *tarvex_async_top(tarvex_async_result *result);

// Records a nonzero code on the top operation unless it holds one already.
void tarvex_async_record_error(tarvex_async_result *result, tarvex_result code);

// Type of an operation: set gives TARVEX_OK (TARVEX_ERR_BAD_ARGUMENT for NULL
// or a type above 23); check gives TARVEX_OK when op has the type,
// TARVEX_ERR_FAILED when not, TARVEX_ERR_BAD_ARGUMENT for NULL or a type above 23.
tarvex_result tarvex_async_set_type(tarvex_async_op *op, uint32_t type);
tarvex_result tarvex_async_type_check(const tarvex_async_op *op, uint32_t type);

// Releases the request's header values (not "Content-Type" ones), its header
// array unless headers_borrowed, URL, body, and a timeout that does not point
// at timeout_storage; clears them, headers_borrowed and timeout_storage.
void tarvex_async_release_request(tarvex_async_result *result);

// Sets the response's status, reader and reader userdata to 0.
void tarvex_async_clear_response(tarvex_async_result *result);

// Sets the completion callback that tarvex_async_complete calls.
void tarvex_async_set_done(tarvex_async_result *result, tarvex_async_done_callback done,
                           void *userdata);

// An idle result that runs on its own clone of context and releases itself
// when it completes (its completion callback is tarvex_async_background_finish).
// Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT, TARVEX_ERR_NO_MEMORY,
// TARVEX_ERR_FAILED or the clone's code; *out is NULL on failure.
tarvex_result tarvex_async_background_result(tarvex_context *context, tarvex_async_result **out);

// Completion callback of background results: resets and releases the result.
void tarvex_async_background_finish(tarvex_async_result *result, void *userdata);

// Ends a background refresh whose base operation has type: logs "Finishing
// background <name> refresh [async result %p, op %p]" (level 0), "Active
// operation in unexpected state" (level 3) when the base operation is not alone
// on the stack or of another type, lets release free what the refresh copied
// into the base operation, logs a recorded failure and a failed completion as
// "Could not complete background <name> refresh [result %p, error %d]."
// (level 2), and completes the result, which releases it.
void tarvex_async_background_end(tarvex_async_result *result, uint32_t type, const char *name,
                                 void (*release)(tarvex_async_op *base));

// A background result (as above) that is already running and whose base
// operation has type, which must be 20..23 (else TARVEX_ERR_BAD_ARGUMENT).
// Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT; TARVEX_ERR_NO_REQUEST_CALLBACK
// when the context has no asynchronous request callback, checked before
// anything is made, so that the caller fetches synchronously instead; or the
// failing code of the creation. On failure nothing is handed out and nothing
// is left behind.
tarvex_result tarvex_async_background_begin(tarvex_context *context, uint32_t type,
                                            tarvex_async_result **out);

// Helpers of the continuations.

// The result's status, read under its lock; TARVEX_ASYNC_IDLE for NULL.
uint32_t tarvex_async_status(tarvex_async_result *result);

// 0 when the result is running. Otherwise logs "Could not <action> due to
// unexpected async status [async result %p, status %d]." (level 2), where
// action is for example "complete get publickeys", and returns
// TARVEX_ERR_CANCELLED when the result was cancelled, TARVEX_ERR_FAILED for any
// other status (TARVEX_ERR_BAD_ARGUMENT for NULL).
tarvex_result tarvex_async_expect_running(tarvex_async_result *result, const char *action);

// Pops the operation of type that a continuation finishes. When the top
// operation is of another type or has no resume, logs "Error with active
// operation or its next method." (level 3), records TARVEX_ERR_BAD_ARGUMENT on the top operation
// and returns NULL with the stack unchanged. When expected is not NULL and
// the popped operation is another one, logs "Possible async operation stack
// corruption [result %p]" (level 2) and still returns the popped operation.
tarvex_async_op *tarvex_async_pop_step(tarvex_async_result *result, uint32_t type,
                                       const tarvex_async_op *expected);

// Ends a popped operation: records code on the operation below it (first
// error wins), releases op (the base operation is kept) and calls op's resume
// when it has one. resume may complete and release the result, so the caller
// touches neither once this was called.
void tarvex_async_unwind(tarvex_async_result *result, tarvex_async_op *op, tarvex_result code);

#endif
