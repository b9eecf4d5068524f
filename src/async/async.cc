// Asynchronous results, their status and the stack of operation records.
#include <string.h>

#include "async/internal.h"
#include "transport/records.h"

namespace {

// Walks the above links up from the record embedded in the result. That record is part of the
// result's own memory, so the answer is not NULL even when nothing has been pushed.
tarvex_async_op *last_operation(tarvex_async_result *result) {
  tarvex_async_op *op = &result->base_operation;
  while (op->above != nullptr) op = op->above;
  return op;
}

bool valid_type(uint32_t type) { return type <= TARVEX_OP_LAST; }

// %p wants an object pointer; continuations are function pointers.
const void *as_pointer(tarvex_async_step step) {
  // The bytes are copied because C++ has no static_cast between function and object pointers; the
  // assertion stops the build where the two differ in size.
  const void *pointer = nullptr;
  static_assert(sizeof step == sizeof pointer);
  memcpy(&pointer, &step, sizeof pointer);
  return pointer;
}

tarvex_result new_result(tarvex_context *context, tarvex_async_result **out) {
  // Plain memory until its lock is initialised.
  tarvex::Ptr<void> block(tarvex_zero_alloc(sizeof(tarvex_async_result)));
  if (!block) return TARVEX_ERR_NO_MEMORY;
  auto *result = static_cast<tarvex_async_result *>(block.get());
  // A failure here frees only the block. The block leaves its guard after the lock exists, so no
  // path destroys a lock that was not initialised.
  if (tarvex_mutex_init(&result->lock) != TARVEX_OK) return TARVEX_ERR_FAILED;
  block.release();
  // Zero-filled, so the status is already TARVEX_ASYNC_IDLE; no other thread
  // knows the result yet.
  result->base_operation.type = TARVEX_OP_IDLE;
  // May be NULL: tarvex_async_background_result fills in the context later.
  result->context = context;
  *out = result;
  return TARVEX_OK;
}

}  // namespace

// Tests and changes the status under one lock, so of two threads starting the same idle result
// only one gets TARVEX_OK. A result cancelled before its start stays cancelled, and a running or
// complete one must be reset first.
tarvex_result tarvex_async_start(tarvex_async_result *result) {
  if (result == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex::MutexLock lock(&result->lock);
  if (result->status == TARVEX_ASYNC_IDLE) {
    result->status = TARVEX_ASYNC_RUNNING;
    return TARVEX_OK;
  }
  return result->status == TARVEX_ASYNC_CANCELLED ? TARVEX_ERR_CANCELLED : TARVEX_ERR_FAILED;
}

tarvex_result tarvex_async_push(tarvex_async_result *result, uint32_t type, tarvex_async_op **op) {
  if (op == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *op = nullptr;
  // Also rejects a NULL result. The status lock is free again afterwards; a cancellation arriving
  // from here on changes the status but not the stack, so the record is still linked and must be
  // popped as usual.
  tarvex_result rc = tarvex_async_result_status_expect(result, TARVEX_ASYNC_RUNNING);
  if (rc != TARVEX_OK) return rc;
  if (!valid_type(type)) return TARVEX_ERR_FAILED;
  auto record = tarvex::make_record<tarvex_async_op>();
  if (!record) return TARVEX_ERR_NO_MEMORY;
  tarvex_async_op *pushed = record.release();
  pushed->type = static_cast<int32_t>(type);
  last_operation(result)->above = pushed;
  *op = pushed;
  tarvex_log(result->context, TARVEX_LOG_DEBUG, "Pushed operation type %d [async result %p, op %p]",
             pushed->type, static_cast<void *>(result), static_cast<void *>(pushed));
  return TARVEX_OK;
}

// Unlinks the top operation and hands it to the caller, who passes it to tarvex_async_op_release.
// With base, A and B stacked, popping B's type clears A's above link and returns B; the next pop
// looks at A. With nothing pushed, the base itself is returned and stays in place.
tarvex_async_op *tarvex_async_pop(tarvex_async_result *result, uint32_t expected_type) {
  if (result == nullptr) return nullptr;
  tarvex_async_op *below = nullptr;
  tarvex_async_op *top = &result->base_operation;
  while (top->above != nullptr) {
    below = top;
    top = top->above;
  }
  // Checked before unlinking, so a wrong type leaves the stack as it was.
  if (tarvex_async_type_check(top, expected_type) != TARVEX_OK) return nullptr;
  if (below != nullptr) below->above = nullptr;
  return top;
}

// The base operation lies inside the result and must not be freed on its own, yet pop can return
// it, so it is skipped here. With a NULL result that test cannot be made, and op must then be a
// separately allocated record.
void tarvex_async_op_release(tarvex_async_result *result, tarvex_async_op *op) {
  if (op == nullptr || (result != nullptr && op == &result->base_operation)) return;
  tarvex_free(op);
}

tarvex_async_op *tarvex_async_top(tarvex_async_result *result) {
  return result != nullptr ? last_operation(result) : nullptr;
}

// Keeps the first error: if one step records TARVEX_ERR_NO_MEMORY and a later one
// TARVEX_ERR_FAILED on the same top operation, the former remains. TARVEX_OK is ignored, so
// callers can pass a result code without testing it.
void tarvex_async_record_error(tarvex_async_result *result, tarvex_result code) {
  if (result == nullptr || code == TARVEX_OK) return;
  tarvex_async_op *top = last_operation(result);
  if (top->error == TARVEX_OK) top->error = code;
}

tarvex_result tarvex_async_set_type(tarvex_async_op *op, uint32_t type) {
  if (op == nullptr || !valid_type(type)) return TARVEX_ERR_BAD_ARGUMENT;
  op->type = static_cast<int32_t>(type);
  return TARVEX_OK;
}

// Tells an unusable argument (TARVEX_ERR_BAD_ARGUMENT) from a valid type that simply differs
// (TARVEX_ERR_FAILED).
tarvex_result tarvex_async_type_check(const tarvex_async_op *op, uint32_t type) {
  if (op == nullptr || !valid_type(type)) return TARVEX_ERR_BAD_ARGUMENT;
  return op->type == static_cast<int32_t>(type) ? TARVEX_OK : TARVEX_ERR_FAILED;
}

void tarvex_async_release_request(tarvex_async_result *result) {
  if (result == nullptr) return;
  tarvex_request &request = result->request;
  // The values are reached through the array, so they go first. They are released even when the
  // array itself is borrowed.
  tarvex_release_header_values(request.headers, request.header_count);
  if (!result->headers_borrowed) tarvex_free(request.headers);
  request.headers = nullptr;
  request.header_count = 0;
  tarvex_free(request.url);
  request.url = nullptr;
  tarvex_free(request.body);
  request.body = nullptr;
  request.body_length = 0;
  // tarvex_async_get_request points the timeout into the result itself; only a timeout stored
  // elsewhere is a separate allocation.
  if (request.timeout != &result->timeout_storage) tarvex_free(request.timeout);
  request.timeout = nullptr;
  // Cleared last, because the flag decides above whether the array is freed.
  result->headers_borrowed = 0;
  result->timeout_storage = 0;
}

// Drops the body reader without calling it; status 0 again means that no response was obtained.
void tarvex_async_clear_response(tarvex_async_result *result) {
  if (result == nullptr) return;
  result->response.status = 0;
  result->response.read = nullptr;
  result->response.read_userdata = nullptr;
}

void tarvex_async_set_done(tarvex_async_result *result, tarvex_async_done_callback done,
                           void *userdata) {
  if (result == nullptr) return;
  result->done = done;
  result->done_userdata = userdata;
}

tarvex_result tarvex_async_background_result(tarvex_context *context, tarvex_async_result **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex::Ptr<tarvex_async_result> result;
  // Made without a context, so that if cloning fails, releasing the result leaves the caller's
  // context alone.
  tarvex_result rc = new_result(nullptr, tarvex::out(result));
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<tarvex_context> clone;
  rc = tarvex_clone(context, tarvex::out(clone));
  if (rc != TARVEX_OK) return rc;
  result->context = clone.release();
  // Set together with the clone: from here on tarvex_async_result_deinit also releases the
  // context.
  result->owns_context = 1;
  tarvex_async_set_done(result.get(), tarvex_async_background_finish, nullptr);
  *out = result.release();
  return TARVEX_OK;
}

// The done callback of background results. tarvex_async_complete calls it only with nothing
// stacked above the base, which is what the reset requires. The guard releases the result on
// leaving, after the warning has read its context.
void tarvex_async_background_finish(tarvex_async_result *result, void *) {
  if (result == nullptr) return;
  // Nobody waits for a background result: it releases itself once done.
  tarvex::Ptr<tarvex_async_result> finished(result);
  tarvex_result rc = tarvex_async_result_reset(result);
  if (rc != TARVEX_OK) {
    tarvex_log(result->context, TARVEX_LOG_WARNING,
               "Could not reset async result [result %p, error %d].", static_cast<void *>(result),
               static_cast<int>(rc));
  }
}

namespace {

// Uses result only as an address to print; the context comes separately.
void log_background_failure(const tarvex_context *context, tarvex_async_result *result,
                            const char *name, tarvex_result rc) {
  tarvex_log(context, TARVEX_LOG_WARNING,
             "Could not complete background %s refresh [result %p, error %d].", name,
             static_cast<void *>(result), static_cast<int>(rc));
}

}  // namespace

// Ends a background refresh: release cleans up what the base operation holds, then completing runs
// the done callback. An unexpected top or type is logged, but the run is still ended. The result
// must not be NULL and, once completed, must not be used by the caller.
void tarvex_async_background_end(tarvex_async_result *result, uint32_t type, const char *name,
                                 void (*release)(tarvex_async_op *base)) {
  const tarvex_context *context = result->context;
  tarvex_async_op *base = &result->base_operation;
  tarvex_log(context, TARVEX_LOG_DEBUG, "Finishing background %s refresh [async result %p, op %p]",
             name, static_cast<void *>(result), static_cast<void *>(base));
  if (tarvex_async_top(result) != base || tarvex_async_type_check(base, type) != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_ERROR, "Active operation in unexpected state");
  }
  // Must come before completing, since the done callback zeroes the base's data and frees the
  // result around it.
  release(base);
  if (base->error != TARVEX_OK) log_background_failure(context, result, name, base->error);
  // Completing releases the result; it is touched only when that failed.
  tarvex_result rc = tarvex_async_complete(result);
  if (rc != TARVEX_OK) log_background_failure(context, result, name, rc);
}

// Prepares a background run: on TARVEX_OK the caller gets a running result with its own context
// clone and the base operation marked with type. The range test relies on the background types
// being the last ones, up to TARVEX_OP_LAST.
tarvex_result tarvex_async_background_begin(tarvex_context *context, uint32_t type,
                                            tarvex_async_result **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (context == nullptr || type < TARVEX_OP_BACKGROUND_CAPABILITIES_REFRESH ||
      type > TARVEX_OP_LAST) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  // Checked before anything is made: the caller then fetches synchronously and
  // has nothing to release.
  if (context->async_request_callback == nullptr) return TARVEX_ERR_NO_REQUEST_CALLBACK;
  tarvex::Ptr<tarvex_async_result> result;
  tarvex_result rc = tarvex_async_background_result(context, tarvex::out(result));
  if (rc != TARVEX_OK) return rc;
  // Pushing operations requires the running status. If this or the next step fails, the guard
  // releases the result and its clone.
  rc = tarvex_async_start(result.get());
  if (rc == TARVEX_OK) rc = tarvex_async_set_type(&result->base_operation, type);
  if (rc != TARVEX_OK) return rc;
  *out = result.release();
  return TARVEX_OK;
}

// A snapshot: another thread may cancel the result right after the lock is released.
uint32_t tarvex_async_status(tarvex_async_result *result) {
  if (result == nullptr) return TARVEX_ASYNC_IDLE;
  tarvex::MutexLock lock(&result->lock);
  return result->status;
}

// The action completes the log sentence "Could not ... due to unexpected async status", so it
// should be a verb phrase.
tarvex_result tarvex_async_expect_running(tarvex_async_result *result, const char *action) {
  if (result == nullptr || action == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // One read, so that the line shows the status that gave the code.
  const uint32_t status = tarvex_async_status(result);
  if (status == TARVEX_ASYNC_RUNNING) return TARVEX_OK;
  tarvex_log(result->context, TARVEX_LOG_WARNING,
             "Could not %s due to unexpected async status [async result %p, status %d].", action,
             static_cast<void *>(result), static_cast<int>(status));
  return status == TARVEX_ASYNC_CANCELLED ? TARVEX_ERR_CANCELLED : TARVEX_ERR_FAILED;
}

// Pops the finishing operation for a step that will resume the one below. An operation without a
// resume step is refused like one of the wrong type. A mismatch with expected is only logged, and
// the popped operation is still returned.
tarvex_async_op *tarvex_async_pop_step(tarvex_async_result *result, uint32_t type,
                                       const tarvex_async_op *expected) {
  if (result == nullptr) return nullptr;
  const tarvex_async_op *top = last_operation(result);
  tarvex_async_op *popped = nullptr;
  if (top->resume != nullptr) popped = tarvex_async_pop(result, type);
  if (popped == nullptr) {
    tarvex_log(result->context, TARVEX_LOG_ERROR,
               "Error with active operation or its next method.");
    // The failed pop changed nothing, so the error lands on the operation that was refused, unless
    // it already holds one.
    tarvex_async_record_error(result, TARVEX_ERR_BAD_ARGUMENT);
    return nullptr;
  }
  if (expected != nullptr && popped != expected) {
    tarvex_log(result->context, TARVEX_LOG_WARNING,
               "Possible async operation stack corruption [result %p]",
               static_cast<void *>(result));
  }
  return popped;
}

// Passes the outcome of a popped operation down and continues there. With base, A and B stacked, B
// is popped first; then code is recorded on A, B is freed and B's resume step runs. An op still on
// the stack would receive the error itself and be freed while linked.
void tarvex_async_unwind(tarvex_async_result *result, tarvex_async_op *op, tarvex_result code) {
  if (result == nullptr || op == nullptr) return;
  tarvex_async_record_error(result, code);
  tarvex_async_step resume = op->resume;
  // Released before resuming: resume may end the run and release the result.
  tarvex_async_op_release(result, op);
  if (resume != nullptr) resume(result);
}

extern "C" {

TARVEX_EXPORT tarvex_result tarvex_async_result_init(tarvex_context *context,
                                                     tarvex_async_result **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  return new_result(context, out);
}

// Releases the context only if the result owns it, then the lock and the memory. Request fields
// and pushed operations are not covered: they go through tarvex_async_release_request and
// tarvex_async_op_release beforehand.
TARVEX_EXPORT void tarvex_async_result_deinit(tarvex_async_result *result) {
  if (result == nullptr) return;
  if (result->owns_context) tarvex_deinit(result->context);
  tarvex_mutex_destroy(&result->lock);
  tarvex_free(result);
}

TARVEX_EXPORT tarvex_result tarvex_async_result_reset(tarvex_async_result *result) {
  if (result == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex::MutexLock lock(&result->lock);
  // Clearing the base while operations are stacked would cut across a run in progress, so nothing
  // is changed. Otherwise any status is accepted, which makes a cancelled result usable again; the
  // request, response and done callback stay as they are.
  if (result->base_operation.above != nullptr) return TARVEX_ERR_FAILED;
  tarvex_async_op &base = result->base_operation;
  base.type = TARVEX_OP_IDLE;
  base.resume = nullptr;
  base.error = TARVEX_OK;
  // The next run's base operation starts from zeroed data, as after init.
  memset(base.data, 0, sizeof base.data);
  result->status = TARVEX_ASYNC_IDLE;
  return TARVEX_OK;
}

TARVEX_EXPORT tarvex_result tarvex_async_result_status_expect(tarvex_async_result *result,
                                                              uint32_t status) {
  if (result == nullptr || status > TARVEX_ASYNC_COMPLETE) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex::MutexLock lock(&result->lock);
  // Tested first, so expecting TARVEX_ASYNC_CANCELLED on a cancelled result gives TARVEX_OK; any
  // other expectation gives TARVEX_ERR_CANCELLED there.
  if (result->status == status) return TARVEX_OK;
  return result->status == TARVEX_ASYNC_CANCELLED ? TARVEX_ERR_CANCELLED : TARVEX_ERR_FAILED;
}

// Only marks the result: no callback is called and no operation is removed. The run notices at its
// next status check, for example in tarvex_async_push. A complete or already cancelled result
// gives TARVEX_ERR_FAILED.
TARVEX_EXPORT tarvex_result tarvex_async_result_cancel(tarvex_async_result *result) {
  if (result == nullptr || result->context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // The context outlives the result's run, so it may be read from any thread.
  const tarvex_context *context = result->context;
  tarvex_log(context, TARVEX_LOG_DEBUG, "Canceling async result %p", static_cast<void *>(result));
  bool cancelled = false;
  {
    tarvex::MutexLock lock(&result->lock);
    if (result->status == TARVEX_ASYNC_IDLE || result->status == TARVEX_ASYNC_RUNNING) {
      result->status = TARVEX_ASYNC_CANCELLED;
      cancelled = true;
    }
  }
  if (!cancelled) return TARVEX_ERR_FAILED;
  // Needs only the saved context and the address, because the run may go on in another thread once
  // the lock is free.
  tarvex_log(context, TARVEX_LOG_DEBUG, "Cancelled async result %p", static_cast<void *>(result));
  return TARVEX_OK;
}

// Lends the context without passing ownership; for a background result it is the clone, which goes
// away with the result.
TARVEX_EXPORT tarvex_result tarvex_async_result_source(tarvex_async_result *result,
                                                       tarvex_context **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (result == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = result->context;
  return TARVEX_OK;
}

TARVEX_EXPORT void tarvex_async_next(tarvex_async_result *result) {
  if (result == nullptr) return;
  tarvex_async_step next = result->next;
  // Cleared before the call, so the step can set its own successor and is not run twice. The
  // result is not touched after the call, as the step may end the run.
  result->next = nullptr;
  tarvex_log(result->context, TARVEX_LOG_DEBUG, "Async next [async result %p, next %p]",
             static_cast<void *>(result), as_pointer(next));
  if (next != nullptr) next(result);
}

TARVEX_EXPORT tarvex_result tarvex_async_complete(tarvex_async_result *result) {
  if (result == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // Refused before the status changes, so a failed call leaves the result as it was and done
  // uncalled.
  if (result->base_operation.above != nullptr || result->done == nullptr) {
    return TARVEX_ERR_FAILED;
  }
  tarvex_log(result->context, TARVEX_LOG_DEBUG, "Async operation complete for result %p",
             static_cast<void *>(result));
  {
    // The lock is held only for the status change: done may reset the result, which takes the same
    // lock, or release it, which destroys the lock.
    tarvex::MutexLock lock(&result->lock);
    // A cancelled result keeps its status, so the cancellation can still be reported; done is
    // called either way.
    if (result->status == TARVEX_ASYNC_RUNNING) result->status = TARVEX_ASYNC_COMPLETE;
  }
  // done may release the result; nothing touches it afterwards.
  result->done(result, result->done_userdata);
  return TARVEX_OK;
}

// Lends the request stored in the result. Its timeout is pointed at the result's own number, so
// that there is a place to write to without an allocation.
TARVEX_EXPORT tarvex_result tarvex_async_get_request(tarvex_async_result *result,
                                                     tarvex_request **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (result == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  result->request.timeout = &result->timeout_storage;
  *out = &result->request;
  return TARVEX_OK;
}

TARVEX_EXPORT tarvex_result tarvex_async_set_replay_answer(tarvex_async_result *result,
                                                           int32_t answer) {
  if (result == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  result->replay_answer = answer;
  return TARVEX_OK;
}

// Lends the response stored in the result, to be filled in place; it is valid only as long as the
// result.
TARVEX_EXPORT tarvex_result tarvex_async_get_response(tarvex_async_result *result,
                                                      tarvex_response **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (result == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = &result->response;
  return TARVEX_OK;
}

}  // extern "C"
