// The result record, its status and the operation stack, driven directly.
#include <string.h>

#include "async/internal.h"
#include "codec/strings.h"
#include "support.h"
#include "transport/endpoints.h"

namespace tarvex::test {
namespace {

// Tests the asynchronous result record by calling the engine's own functions, without sending a
// request. A result goes from idle to running to complete, or to cancelled, and a reset brings it
// back to idle; while it runs, operations are stacked on a base operation inside the record, and
// errors collect on the top one. The fixture gives a test one idle result on a context with a log
// recorder, and many checks compare exact log lines. Later tests cover background results, which
// run on their own clone of the context and are released by their finisher, and allocation
// failures.
class AsyncResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.attach(context_.get());
    tarvex_async_result *raw = nullptr;
    ASSERT_EQ(tarvex_async_result_init(context_.get(), &raw), TARVEX_OK);
    result_.reset(raw);
  }

  tarvex_async_result *result() { return result_.get(); }

  uint32_t status() { return tarvex_async_status(result()); }

  // Static, so that it converts to the plain function pointer the result stores; the counter
  // arrives through userdata.
  static void count_done(tarvex_async_result *, void *userdata) { ++*static_cast<int *>(userdata); }

  tarvex::Ptr<tarvex_context> context_ = make_context();
  LogRecorder log_;
  // Declared after the context and the recorder and so destroyed before them: the result borrows
  // the context and may still log while it is released.
  tarvex::Ptr<tarvex_async_result> result_;
  int done_calls_ = 0;
};

TEST_F(AsyncResultTest, InitGivesAnIdleResultOnTheHostsContext) {
  EXPECT_EQ(status(), TARVEX_ASYNC_IDLE);
  EXPECT_EQ(result()->base_operation.type, TARVEX_OP_IDLE);
  // With nothing pushed the top is the base operation inside the record, not NULL, so code that
  // works on the top needs no special case for an empty stack.
  EXPECT_EQ(tarvex_async_top(result()), &result()->base_operation);
  tarvex_context *source = nullptr;
  ASSERT_EQ(tarvex_async_result_source(result(), &source), TARVEX_OK);
  EXPECT_EQ(source, context_.get());
  // Zero marks the context as the host's, so releasing the result leaves it alone; background
  // results have 1 here.
  EXPECT_EQ(result()->owns_context, 0u);

  // Starts out non-NULL so that the failing call can be seen to clear it.
  tarvex_async_result *out = result();
  EXPECT_EQ(tarvex_async_result_init(nullptr, &out), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(tarvex_async_result_init(context_.get(), nullptr), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_async_result_source(nullptr, &source), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(source, nullptr);
  tarvex_async_result_deinit(nullptr);
}

TEST_F(AsyncResultTest, StatusExpectComparesUnderTheLock) {
  struct Case {
    const char *why;
    uint32_t (*arrange)(tarvex_async_result *);  // returns the status reached
  };
  const Case cases[] = {
      {"idle after init", [](tarvex_async_result *) { return TARVEX_ASYNC_IDLE; }},
      {"running after start",
       [](tarvex_async_result *r) {
         EXPECT_EQ(tarvex_async_start(r), TARVEX_OK);
         return TARVEX_ASYNC_RUNNING;
       }},
      {"cancelled while idle",
       [](tarvex_async_result *r) {
         EXPECT_EQ(tarvex_async_result_cancel(r), TARVEX_OK);
         return TARVEX_ASYNC_CANCELLED;
       }},
      {"complete",
       [](tarvex_async_result *r) {
         EXPECT_EQ(tarvex_async_start(r), TARVEX_OK);
         EXPECT_EQ(tarvex_async_complete(r), TARVEX_OK);
         return TARVEX_ASYNC_COMPLETE;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    tarvex_async_result *r = nullptr;
    ASSERT_EQ(tarvex_async_result_init(context_.get(), &r), TARVEX_OK);
    tarvex::Ptr<tarvex_async_result> owner(r);
    // Set for all cases because the last one completes the result, which is refused without a
    // callback.
    tarvex_async_set_done(r, count_done, &done_calls_);
    const uint32_t reached = c.arrange(r);
    for (uint32_t s = TARVEX_ASYNC_IDLE; s <= TARVEX_ASYNC_COMPLETE; ++s) {
      // A mismatch on a cancelled result has its own code, so callers can tell a cancellation from
      // a wrong state. Expecting running gives TARVEX_ERR_CANCELLED on a cancelled result, but
      // TARVEX_ERR_FAILED on an idle one.
      tarvex_result expected = s == reached                        ? TARVEX_OK
                               : reached == TARVEX_ASYNC_CANCELLED ? TARVEX_ERR_CANCELLED
                                                                   : TARVEX_ERR_FAILED;
      EXPECT_EQ(tarvex_async_result_status_expect(r, s), expected) << "status " << s;
    }
    // The first value past the four statuses is a bad argument, whatever state the result is in.
    EXPECT_EQ(tarvex_async_result_status_expect(r, 4), TARVEX_ERR_BAD_ARGUMENT);
  }
  EXPECT_EQ(tarvex_async_result_status_expect(nullptr, 0), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(AsyncResultTest, StartRunsAnIdleResultOnly) {
  EXPECT_EQ(tarvex_async_start(result()), TARVEX_OK);
  // A second start is refused and leaves the first run going.
  EXPECT_EQ(tarvex_async_start(result()), TARVEX_ERR_FAILED);
  EXPECT_EQ(status(), TARVEX_ASYNC_RUNNING);
  EXPECT_EQ(tarvex_async_result_cancel(result()), TARVEX_OK);
  // Cancellation sticks: without a reset the result cannot be started again.
  EXPECT_EQ(tarvex_async_start(result()), TARVEX_ERR_CANCELLED);
  EXPECT_EQ(status(), TARVEX_ASYNC_CANCELLED);
  EXPECT_EQ(tarvex_async_start(nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(AsyncResultTest, CancelMarksIdleOrRunningResultsOnce) {
  EXPECT_EQ(tarvex_async_start(result()), TARVEX_OK);
  EXPECT_EQ(tarvex_async_result_cancel(result()), TARVEX_OK);
  EXPECT_EQ(tarvex_async_result_cancel(result()), TARVEX_ERR_FAILED);
  EXPECT_EQ(status(), TARVEX_ASYNC_CANCELLED);
  char line[64];
  snprintf(line, sizeof line, "Cancelled async result %p", static_cast<void *>(result()));
  EXPECT_TRUE(log_.contains(line));

  // A cancelled run that completes stays cancelled.
  tarvex_async_set_done(result(), count_done, &done_calls_);
  // Completing must still reach the callback, or the owner of a cancelled run would wait forever;
  // the status stays cancelled so that the owner can see why it ended.
  EXPECT_EQ(tarvex_async_complete(result()), TARVEX_OK);
  EXPECT_EQ(done_calls_, 1);
  EXPECT_EQ(status(), TARVEX_ASYNC_CANCELLED);

  // A reset result can be cancelled again; a completed one cannot.
  ASSERT_EQ(tarvex_async_result_reset(result()), TARVEX_OK);
  EXPECT_EQ(tarvex_async_result_cancel(result()), TARVEX_OK);
  ASSERT_EQ(tarvex_async_result_reset(result()), TARVEX_OK);
  ASSERT_EQ(tarvex_async_start(result()), TARVEX_OK);
  // The callback was set before the two resets and is not set again, so this also shows that a
  // reset keeps it.
  ASSERT_EQ(tarvex_async_complete(result()), TARVEX_OK);
  EXPECT_EQ(tarvex_async_result_cancel(result()), TARVEX_ERR_FAILED);
  EXPECT_EQ(status(), TARVEX_ASYNC_COMPLETE);

  EXPECT_EQ(tarvex_async_result_cancel(nullptr), TARVEX_ERR_BAD_ARGUMENT);
  tarvex_context *context = result()->context;
  // Taken away just for this check and put back afterwards, so that the fixture releases the
  // result as it was made.
  result()->context = nullptr;
  EXPECT_EQ(tarvex_async_result_cancel(result()), TARVEX_ERR_BAD_ARGUMENT);
  result()->context = context;
}

TEST_F(AsyncResultTest, CompleteNeedsACallbackAndAnEmptyStack) {
  ASSERT_EQ(tarvex_async_start(result()), TARVEX_OK);
  // The refusal leaves the result running, so it can still be completed once a callback is set.
  EXPECT_EQ(tarvex_async_complete(result()), TARVEX_ERR_FAILED);
  EXPECT_EQ(status(), TARVEX_ASYNC_RUNNING);

  tarvex_async_set_done(result(), count_done, &done_calls_);
  tarvex_async_op *op = nullptr;
  ASSERT_EQ(tarvex_async_push(result(), TARVEX_OP_GET_PUBLIC_KEYS, &op), TARVEX_OK);
  // An operation still on the stack means unfinished work; the callback must not run before it has
  // been popped.
  EXPECT_EQ(tarvex_async_complete(result()), TARVEX_ERR_FAILED);
  EXPECT_EQ(done_calls_, 0);
  // Removal takes two steps: pop unlinks the operation and hands it over, release frees it.
  tarvex_async_op_release(result(), tarvex_async_pop(result(), TARVEX_OP_GET_PUBLIC_KEYS));

  EXPECT_EQ(tarvex_async_complete(result()), TARVEX_OK);
  EXPECT_EQ(done_calls_, 1);
  EXPECT_EQ(status(), TARVEX_ASYNC_COMPLETE);
  EXPECT_EQ(tarvex_async_complete(nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(AsyncResultTest, ResetIsRefusedWhileOperationsArePushed) {
  ASSERT_EQ(tarvex_async_start(result()), TARVEX_OK);
  tarvex_async_op &base = result()->base_operation;
  // Type, resume and error get non-default values, so that the reset has something to clear.
  ASSERT_EQ(tarvex_async_set_type(&base, TARVEX_OP_VALIDATE_IDENTITY), TARVEX_OK);
  base.resume = [](tarvex_async_result *) {};
  // Recorded before the push, while the base operation is still the top; after it, the error would
  // land on the pushed one.
  tarvex_async_record_error(result(), TARVEX_ERR_MISSING_DATA);
  tarvex_async_op *op = nullptr;
  ASSERT_EQ(tarvex_async_push(result(), TARVEX_OP_VALIDATE_SERVICEKEY, &op), TARVEX_OK);

  EXPECT_EQ(tarvex_async_result_reset(result()), TARVEX_ERR_FAILED);
  EXPECT_EQ(status(), TARVEX_ASYNC_RUNNING);
  // A refused reset must change nothing, because the pushed operation will still resume into this
  // base.
  EXPECT_EQ(base.type, static_cast<int32_t>(TARVEX_OP_VALIDATE_IDENTITY));

  tarvex_async_op_release(result(), tarvex_async_pop(result(), TARVEX_OP_VALIDATE_SERVICEKEY));
  ASSERT_EQ(tarvex_async_result_reset(result()), TARVEX_OK);
  EXPECT_EQ(status(), TARVEX_ASYNC_IDLE);
  EXPECT_EQ(base.type, TARVEX_OP_IDLE);
  EXPECT_EQ(base.resume, nullptr);
  EXPECT_EQ(base.error, TARVEX_OK);
  EXPECT_EQ(base.above, nullptr);
  EXPECT_EQ(tarvex_async_start(result()), TARVEX_OK);
  EXPECT_EQ(tarvex_async_result_reset(nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(AsyncResultTest, PushNeedsARunningResultAndAKnownType) {
  // Points at a real operation first, to show that a refused push sets it to NULL.
  tarvex_async_op *op = &result()->base_operation;
  // An idle result takes no operations, so start has to come first.
  EXPECT_EQ(tarvex_async_push(result(), TARVEX_OP_GET_PUBLIC_KEYS, &op), TARVEX_ERR_FAILED);
  EXPECT_EQ(op, nullptr);

  ASSERT_EQ(tarvex_async_start(result()), TARVEX_OK);
  // One past TARVEX_OP_LAST, which is 23. Push reports this as a failure, whereas
  // tarvex_async_set_type calls the same value a bad argument.
  EXPECT_EQ(tarvex_async_push(result(), 24, &op), TARVEX_ERR_FAILED);
  EXPECT_EQ(tarvex_async_push(result(), TARVEX_OP_GET_PUBLIC_KEYS, nullptr),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_async_push(nullptr, TARVEX_OP_GET_PUBLIC_KEYS, &op), TARVEX_ERR_BAD_ARGUMENT);
  // None of the refused pushes has left anything on the stack.
  EXPECT_EQ(tarvex_async_top(result()), &result()->base_operation);

  ASSERT_EQ(tarvex_async_push(result(), TARVEX_OP_LAST, &op), TARVEX_OK);
  EXPECT_EQ(op->type, static_cast<int32_t>(TARVEX_OP_LAST));
  char line[128];
  snprintf(line, sizeof line, "Pushed operation type 23 [async result %p, op %p]",
           static_cast<void *>(result()), static_cast<void *>(op));
  EXPECT_TRUE(log_.contains(line));

  ASSERT_EQ(tarvex_async_result_cancel(result()), TARVEX_OK);
  tarvex_async_op *second = nullptr;
  // Cancelling stops new work but leaves the stack as it is: the operation pushed earlier remains
  // on top and can be popped, which unwinding relies on.
  EXPECT_EQ(tarvex_async_push(result(), TARVEX_OP_GET_PUBLIC_KEYS, &second), TARVEX_ERR_CANCELLED);
  EXPECT_EQ(tarvex_async_top(result()), op);
  tarvex_async_op_release(result(), tarvex_async_pop(result(), TARVEX_OP_LAST));

  tarvex_async_set_done(result(), count_done, &done_calls_);
  ASSERT_EQ(tarvex_async_result_reset(result()), TARVEX_OK);
  ASSERT_EQ(tarvex_async_start(result()), TARVEX_OK);
  ASSERT_EQ(tarvex_async_complete(result()), TARVEX_OK);
  // A completed result takes no more operations either, until it is reset.
  EXPECT_EQ(tarvex_async_push(result(), TARVEX_OP_GET_PUBLIC_KEYS, &op), TARVEX_ERR_FAILED);
}

TEST_F(AsyncResultTest, PopTakesTheTopOnlyWhenItsTypeMatches) {
  tarvex_async_op &base = result()->base_operation;
  // Nothing pushed: the base operation itself, which release keeps.
  ASSERT_EQ(tarvex_async_set_type(&base, TARVEX_OP_CHECK_ACCESS), TARVEX_OK);
  EXPECT_EQ(tarvex_async_pop(result(), TARVEX_OP_VALIDATE_IDENTITY), nullptr);
  // A matching type is enough for the base operation to be returned, even though it cannot be
  // unlinked.
  EXPECT_EQ(tarvex_async_pop(result(), TARVEX_OP_CHECK_ACCESS), &base);
  tarvex_async_op_release(result(), &base);

  ASSERT_EQ(tarvex_async_start(result()), TARVEX_OK);
  tarvex_async_op *first = nullptr;
  tarvex_async_op *second = nullptr;
  ASSERT_EQ(tarvex_async_push(result(), TARVEX_OP_GET_ACCESS_POLICIES, &first), TARVEX_OK);
  ASSERT_EQ(tarvex_async_push(result(), TARVEX_OP_FETCH_ACCESS_POLICIES, &second), TARVEX_OK);
  // Links run upwards, from base through first to second, so the top is the operation with nothing
  // above it.
  EXPECT_EQ(base.above, first);
  EXPECT_EQ(first->above, second);
  EXPECT_EQ(tarvex_async_top(result()), second);

  // The type exists on the stack but not at the top. Pop does not search downwards and leaves the
  // links as they were.
  EXPECT_EQ(tarvex_async_pop(result(), TARVEX_OP_GET_ACCESS_POLICIES), nullptr);
  EXPECT_EQ(tarvex_async_top(result()), second);
  EXPECT_EQ(first->above, second);

  EXPECT_EQ(tarvex_async_pop(result(), TARVEX_OP_FETCH_ACCESS_POLICIES), second);
  // Popping clears the link in the operation below; otherwise the stack would still lead to the
  // one about to be freed.
  EXPECT_EQ(first->above, nullptr);
  EXPECT_EQ(tarvex_async_top(result()), first);
  tarvex_async_op_release(result(), second);
  EXPECT_EQ(tarvex_async_pop(result(), TARVEX_OP_GET_ACCESS_POLICIES), first);
  EXPECT_EQ(base.above, nullptr);
  tarvex_async_op_release(result(), first);
  EXPECT_EQ(tarvex_async_pop(result(), 24), nullptr);
  EXPECT_EQ(tarvex_async_pop(nullptr, 0), nullptr);
  EXPECT_EQ(tarvex_async_top(nullptr), nullptr);
}

TEST_F(AsyncResultTest, TheFirstErrorOnTheTopOperationWins) {
  ASSERT_EQ(tarvex_async_start(result()), TARVEX_OK);
  // Recording success has no effect, so callers can pass on a code without testing it first.
  tarvex_async_record_error(result(), TARVEX_OK);
  EXPECT_EQ(result()->base_operation.error, TARVEX_OK);
  tarvex_async_op *op = nullptr;
  ASSERT_EQ(tarvex_async_push(result(), TARVEX_OP_FETCH_PUBLIC_KEYS, &op), TARVEX_OK);
  tarvex_async_record_error(result(), TARVEX_ERR_HTTP_STATUS);
  // The later error is dropped, because the first one is usually the cause and those after it the
  // consequence.
  tarvex_async_record_error(result(), TARVEX_ERR_NO_MEMORY);
  EXPECT_EQ(op->error, TARVEX_ERR_HTTP_STATUS);
  // The error stays on the operation where it happened; passing it down is the job of
  // tarvex_async_unwind.
  EXPECT_EQ(result()->base_operation.error, TARVEX_OK);
  tarvex_async_op_release(result(), tarvex_async_pop(result(), TARVEX_OP_FETCH_PUBLIC_KEYS));
  // With the operation popped, the base is the top again and takes its own first error.
  tarvex_async_record_error(result(), TARVEX_ERR_CANCELLED);
  tarvex_async_record_error(result(), TARVEX_ERR_FAILED);
  EXPECT_EQ(result()->base_operation.error, TARVEX_ERR_CANCELLED);
  tarvex_async_record_error(nullptr, TARVEX_ERR_FAILED);
}

TEST_F(AsyncResultTest, TypesAreZeroToTwentyThree) {
  // Setting and checking a type works on the operation alone, so no result is needed.
  tarvex_async_op op{};
  for (uint32_t type = 0; type <= TARVEX_OP_LAST; ++type) {
    ASSERT_EQ(tarvex_async_set_type(&op, type), TARVEX_OK);
    EXPECT_EQ(tarvex_async_type_check(&op, type), TARVEX_OK);
    // Compares with the next type, wrapping at the end: for 23 this is (23 + 1) % 24 = 0. Without
    // the wrap the last round would pass 24 and get the bad argument code instead of a mismatch.
    EXPECT_EQ(tarvex_async_type_check(&op, (type + 1) % (TARVEX_OP_LAST + 1)), TARVEX_ERR_FAILED);
  }
  EXPECT_EQ(tarvex_async_set_type(&op, 24), TARVEX_ERR_BAD_ARGUMENT);
  // The refused type did not overwrite the 23 left by the last round of the loop.
  EXPECT_EQ(op.type, static_cast<int32_t>(TARVEX_OP_LAST));
  EXPECT_EQ(tarvex_async_type_check(&op, 24), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_async_set_type(nullptr, 0), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_async_type_check(nullptr, 0), TARVEX_ERR_BAD_ARGUMENT);
  // An idle base operation has no type of the table.
  op.type = TARVEX_OP_IDLE;
  EXPECT_EQ(tarvex_async_type_check(&op, TARVEX_OP_CHECK_ACCESS), TARVEX_ERR_FAILED);
}

TEST_F(AsyncResultTest, GetRequestAlwaysPointsTheTimeoutAtTheResult) {
  tarvex_request *request = nullptr;
  ASSERT_EQ(tarvex_async_get_request(result(), &request), TARVEX_OK);
  EXPECT_EQ(request, &result()->request);
  EXPECT_EQ(request->timeout, &result()->timeout_storage);
  int32_t elsewhere = 5;
  // Stands for a pointer left from earlier use. Fetching the request again must redirect it, or
  // the next exchange would read a timeout that may no longer exist.
  request->timeout = &elsewhere;
  ASSERT_EQ(tarvex_async_get_request(result(), &request), TARVEX_OK);
  EXPECT_EQ(request->timeout, &result()->timeout_storage);

  tarvex_response *response = nullptr;
  ASSERT_EQ(tarvex_async_get_response(result(), &response), TARVEX_OK);
  EXPECT_EQ(response, &result()->response);
  EXPECT_EQ(tarvex_async_get_request(nullptr, &request), TARVEX_ERR_BAD_ARGUMENT);
  // Failure clears the caller's pointer, so a stale request cannot be used by mistake.
  EXPECT_EQ(request, nullptr);
  EXPECT_EQ(tarvex_async_get_response(nullptr, &response), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(response, nullptr);
  EXPECT_EQ(tarvex_async_get_request(result(), nullptr), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_async_get_response(result(), nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

// Sanitizers check what is freed: constants freed would crash, owned parts kept would leak.
TEST_F(AsyncResultTest, ReleaseRequestFreesWhatTheRequestOwns) {
  struct Case {
    const char *why;
    bool borrowed;     // the header array lives elsewhere
    bool own_timeout;  // the timeout is an allocated number
  };
  const Case cases[] = {
      {"owned headers, timeout in the result", false, false},
      {"borrowed header array", true, false},
      {"allocated timeout", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // Lives on the test's stack, so an attempt to free the array would be caught at once.
    tarvex_kvpair borrowed[2] = {};
    tarvex_request *request = nullptr;
    // Fetched anew for each case, because the release at the end of the previous one left the
    // timeout NULL.
    ASSERT_EQ(tarvex_async_get_request(result(), &request), TARVEX_OK);
    result()->timeout_storage = 30;
    tarvex_kvpair *headers =
        c.borrowed ? borrowed
                   : static_cast<tarvex_kvpair *>(tarvex_zero_alloc(2 * sizeof(tarvex_kvpair)));
    ASSERT_NE(headers, nullptr);
    // The cast just satisfies the field's type: keys and the content-type value are constants that
    // a release must leave alone.
    headers[0].key = const_cast<char *>(tarvex_content_type_name);
    headers[0].value = const_cast<char *>(tarvex_content_type_json);
    headers[1].key = const_cast<char *>(tarvex_version_header_name);
    // This value is on the heap and belongs to the request even when the array around it is
    // borrowed.
    ASSERT_EQ(tarvex_strdup("v", &headers[1].value), TARVEX_OK);
    request->headers = headers;
    request->header_count = 2;
    // The flag is the sole sign that the array is not the request's to free; nothing in the
    // pointer shows it.
    result()->headers_borrowed = c.borrowed ? 1 : 0;
    ASSERT_EQ(tarvex_strdup("http://h/x", &request->url), TARVEX_OK);
    ASSERT_EQ(tarvex_strdup("{}", &request->body), TARVEX_OK);
    request->body_length = 2;
    if (c.own_timeout) {
      // Replaces the pointer into the result with one from the heap. Release has to tell the two
      // apart: one must be freed, the other is part of the record.
      request->timeout = static_cast<int32_t *>(tarvex_alloc(sizeof(int32_t)));
      ASSERT_NE(request->timeout, nullptr);
    }

    tarvex_async_release_request(result());
    EXPECT_EQ(request->headers, nullptr);
    EXPECT_EQ(request->header_count, 0u);
    EXPECT_EQ(request->url, nullptr);
    EXPECT_EQ(request->body, nullptr);
    EXPECT_EQ(request->body_length, 0u);
    EXPECT_EQ(request->timeout, nullptr);
    // The flag goes back to 0, so that an owned array in the next request is not mistaken for a
    // borrowed one and leaked.
    EXPECT_EQ(result()->headers_borrowed, 0u);
    EXPECT_EQ(result()->timeout_storage, 0);
    if (c.borrowed) {
      // Borrowing covers the array alone: its values have been released and cleared in place.
      EXPECT_EQ(borrowed[1].value, nullptr);
    }
  }
  tarvex_async_release_request(nullptr);
}

TEST_F(AsyncResultTest, ClearResponseForgetsTheHostsAnswer) {
  tarvex_response *response = nullptr;
  ASSERT_EQ(tarvex_async_get_response(result(), &response), TARVEX_OK);
  // Supplies a non-NULL address for the reader's userdata; its value does not matter.
  int token = 0;
  response->status = 200;
  response->read = [](char *, size_t, void *) -> size_t { return 0; };
  response->read_userdata = &token;
  tarvex_async_clear_response(result());
  EXPECT_EQ(response->status, 0u);
  // A reader left behind could be taken for the answer to the next exchange on this result.
  EXPECT_EQ(response->read, nullptr);
  EXPECT_EQ(response->read_userdata, nullptr);
}

TEST_F(AsyncResultTest, NextRunsTheContinuationOnce) {
  // The continuation receives just the result and no userdata, so the count has to be static. It
  // is set to 0 below because it outlives a single run of the test.
  static int calls;
  calls = 0;
  result()->next = [](tarvex_async_result *r) {
    ++calls;
    // Cleared before the call, so the continuation can install the next one, and a second resume
    // from the host finds nothing to run.
    EXPECT_EQ(r->next, nullptr);
  };
  tarvex_async_next(result());
  tarvex_async_next(result());
  EXPECT_EQ(calls, 1);
  char line[96];
  // A call without a continuation still logs its line, with NULL as next. Formatting with snprintf
  // leaves the printed form of a NULL pointer to the platform.
  snprintf(line, sizeof line, "Async next [async result %p, next %p]",
           static_cast<void *>(result()), static_cast<void *>(nullptr));
  EXPECT_TRUE(log_.contains(line));
  tarvex_async_next(nullptr);
}

// Hosts filter by level, so each line must come at its own level.
TEST_F(AsyncResultTest, LinesComeAtTheirLevels) {
  ASSERT_EQ(tarvex_async_start(result()), TARVEX_OK);
  tarvex_async_op *op = nullptr;
  ASSERT_EQ(tarvex_async_push(result(), TARVEX_OP_GET_CUSTOMER, &op), TARVEX_OK);
  // A freshly pushed operation has no resume, which is what draws the error line; the operation
  // stays on the stack.
  EXPECT_EQ(tarvex_async_pop_step(result(), TARVEX_OP_GET_CUSTOMER, op), nullptr);
  op->resume = [](tarvex_async_result *) {};
  tarvex_async_op other{};
  tarvex_async_op_release(result(),
                          tarvex_async_pop_step(result(), TARVEX_OP_GET_CUSTOMER, &other));
  tarvex_async_next(result());
  tarvex_async_set_done(result(), count_done, &done_calls_);
  // Cancelling logs two lines, one before and one after the status changes.
  ASSERT_EQ(tarvex_async_result_cancel(result()), TARVEX_OK);
  EXPECT_EQ(tarvex_async_expect_running(result(), "complete get customer"), TARVEX_ERR_CANCELLED);
  ASSERT_EQ(tarvex_async_complete(result()), TARVEX_OK);

  auto with_result = [this](const char *format) {
    char line[160];
    snprintf(line, sizeof line, format, static_cast<void *>(result()));
    return std::string(line);
  };
  char pushed[160];
  snprintf(pushed, sizeof pushed, "Pushed operation type 10 [async result %p, op %p]",
           static_cast<void *>(result()), static_cast<void *>(op));
  char next[160];
  snprintf(next, sizeof next, "Async next [async result %p, next %p]",
           static_cast<void *>(result()), static_cast<void *>(nullptr));
  // In the order of the calls above. Starting, setting the callback and releasing an operation add
  // no lines.
  const struct {
    uint32_t level;
    std::string text;
  } expected[] = {
      {TARVEX_LOG_DEBUG, pushed},
      {TARVEX_LOG_ERROR, "Error with active operation or its next method."},
      {TARVEX_LOG_WARNING, with_result("Possible async operation stack corruption [result %p]")},
      {TARVEX_LOG_DEBUG, next},
      {TARVEX_LOG_DEBUG, with_result("Canceling async result %p")},
      {TARVEX_LOG_DEBUG, with_result("Cancelled async result %p")},
      {TARVEX_LOG_WARNING,
       with_result("Could not complete get customer due to unexpected async status [async "
                   "result %p, status 2].")},
      {TARVEX_LOG_DEBUG, with_result("Async operation complete for result %p")},
  };
  const std::vector<LogLine> lines = log_.lines();
  // An exact count catches extra lines and also keeps the loop below within the bounds of
  // expected.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(expected[i].text);
    EXPECT_EQ(lines[i].text, expected[i].text);
    EXPECT_EQ(lines[i].level, expected[i].level);
  }
}

TEST_F(AsyncResultTest, ExpectRunningLogsTheStepsLine) {
  // The result has not been started yet, hence status 0 in the line.
  EXPECT_EQ(tarvex_async_expect_running(result(), "complete get publickeys"), TARVEX_ERR_FAILED);
  char line[160];
  snprintf(line, sizeof line,
           "Could not complete get publickeys due to unexpected async status [async result %p, "
           "status 0].",
           static_cast<void *>(result()));
  EXPECT_TRUE(log_.contains(line));
  ASSERT_EQ(tarvex_async_start(result()), TARVEX_OK);
  // Clears the line from the failed check, so that an empty log proves the successful one silent.
  log_.clear();
  EXPECT_EQ(tarvex_async_expect_running(result(), "complete get publickeys"), TARVEX_OK);
  EXPECT_TRUE(log_.lines().empty());
  ASSERT_EQ(tarvex_async_result_cancel(result()), TARVEX_OK);
  // The text is inserted after "Could not", so a step's name has to be worded as a verb phrase.
  EXPECT_EQ(tarvex_async_expect_running(result(), "start x"), TARVEX_ERR_CANCELLED);
  EXPECT_TRUE(log_.contains("Could not start x due to unexpected async status"));
  EXPECT_TRUE(log_.contains("status 2]."));
}

TEST_F(AsyncResultTest, PopStepReportsStackFaults) {
  ASSERT_EQ(tarvex_async_start(result()), TARVEX_OK);
  tarvex_async_op *op = nullptr;
  ASSERT_EQ(tarvex_async_push(result(), TARVEX_OP_FETCH_PUBLIC_KEYS, &op), TARVEX_OK);

  // No resume: nothing is popped and 3 is recorded on the top operation.
  EXPECT_EQ(tarvex_async_pop_step(result(), TARVEX_OP_FETCH_PUBLIC_KEYS, op), nullptr);
  EXPECT_TRUE(log_.contains("Error with active operation or its next method."));
  EXPECT_EQ(op->error, TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_async_top(result()), op);

  op->resume = [](tarvex_async_result *) {};
  log_.clear();
  // With a resume in place, the wrong type alone is now the fault; it gives the same line and
  // again leaves the stack unchanged.
  EXPECT_EQ(tarvex_async_pop_step(result(), TARVEX_OP_GET_PUBLIC_KEYS, op), nullptr);
  EXPECT_TRUE(log_.contains("Error with active operation or its next method."));
  EXPECT_EQ(tarvex_async_top(result()), op);

  // Of the right type but not the operation the caller pushed.
  tarvex_async_op other{};
  // The type matches, so the real top is popped and returned despite the warning, which lets the
  // run carry on unwinding.
  EXPECT_EQ(tarvex_async_pop_step(result(), TARVEX_OP_FETCH_PUBLIC_KEYS, &other), op);
  char line[96];
  snprintf(line, sizeof line, "Possible async operation stack corruption [result %p]",
           static_cast<void *>(result()));
  EXPECT_TRUE(log_.contains(line));
  EXPECT_EQ(tarvex_async_top(result()), &result()->base_operation);
  tarvex_async_op_release(result(), op);
}

TEST_F(AsyncResultTest, UnwindRecordsBelowThenResumes) {
  // The resume function cannot capture anything, so it reports through a static that is cleared
  // before use.
  static tarvex_async_result *resumed;
  resumed = nullptr;
  ASSERT_EQ(tarvex_async_start(result()), TARVEX_OK);
  tarvex_async_op *lower = nullptr;
  tarvex_async_op *upper = nullptr;
  ASSERT_EQ(tarvex_async_push(result(), TARVEX_OP_GET_PUBLIC_KEYS, &lower), TARVEX_OK);
  ASSERT_EQ(tarvex_async_push(result(), TARVEX_OP_FETCH_PUBLIC_KEYS, &upper), TARVEX_OK);
  // An error already present on the lower operation, to show that unwinding into it does not
  // replace it.
  lower->error = TARVEX_ERR_HTTP_STATUS;
  upper->resume = [](tarvex_async_result *r) {
    resumed = r;
    // The popped operation is gone before resume runs.
    EXPECT_EQ(tarvex_async_top(r)->above, nullptr);
  };
  // The pop happens while the arguments are evaluated, so the lower operation is already the top
  // when unwind records TARVEX_ERR_NO_MEMORY there. The earlier TARVEX_ERR_HTTP_STATUS wins.
  tarvex_async_unwind(result(), tarvex_async_pop_step(result(), TARVEX_OP_FETCH_PUBLIC_KEYS, upper),
                      TARVEX_ERR_NO_MEMORY);
  EXPECT_EQ(resumed, result());
  EXPECT_EQ(lower->error, TARVEX_ERR_HTTP_STATUS);
  EXPECT_EQ(tarvex_async_top(result()), lower);

  // The lower operation never got a resume: unwind still records the error below it, here on the
  // base, and has nothing to call.
  tarvex_async_unwind(result(), tarvex_async_pop(result(), TARVEX_OP_GET_PUBLIC_KEYS),
                      TARVEX_ERR_NO_MEMORY);
  EXPECT_EQ(result()->base_operation.error, TARVEX_ERR_NO_MEMORY);
}

// Background refreshes reach the host through its asynchronous request
// callback; this one is never called by these tests.
int unused_async_request(tarvex_async_result *, const tarvex_request *, int32_t *, int32_t) {
  ADD_FAILURE() << "no exchange expected";
  return 0;
}

// The asynchronous callback is required, since a background run is refused with
// TARVEX_ERR_NO_REQUEST_CALLBACK when the context has none.
tarvex::Ptr<tarvex_context> background_context() {
  tarvex::Ptr<tarvex_context> context = make_context();
  EXPECT_EQ(tarvex_config_async_request_callback(context.get(), unused_async_request), TARVEX_OK);
  return context;
}

TEST(AsyncBackgroundTest, BackgroundResultsRunOnTheirOwnClone) {
  tarvex::Ptr<tarvex_context> context = background_context();
  // A setting made before the clone exists, so that finding it there shows the configuration was
  // carried over.
  ASSERT_EQ(tarvex_config_string(context.get(), TARVEX_CONFIG_SERVICE_NAME, "svc"), TARVEX_OK);
  tarvex_async_result *result = nullptr;
  ASSERT_EQ(tarvex_async_background_begin(context.get(), TARVEX_OP_BACKGROUND_PUBLIC_KEYS_REFRESH,
                                          &result),
            TARVEX_OK);
  tarvex_context *clone = nullptr;
  ASSERT_EQ(tarvex_async_result_source(result, &clone), TARVEX_OK);
  EXPECT_NE(clone, context.get());
  EXPECT_EQ(result->owns_context, 1u);
  EXPECT_STREQ(clone->service_name, "svc");
  tarvex_context *origin = nullptr;
  // Two steps lead back to the host: the result's source is the clone, and the clone's source is
  // the original context.
  ASSERT_EQ(tarvex_source(clone, &origin), TARVEX_OK);
  EXPECT_EQ(origin, context.get());
  EXPECT_EQ(tarvex_async_result_status_expect(result, TARVEX_ASYNC_RUNNING), TARVEX_OK);
  EXPECT_EQ(result->base_operation.type,
            static_cast<int32_t>(TARVEX_OP_BACKGROUND_PUBLIC_KEYS_REFRESH));
  // Begin installs the finisher itself, so a background flow has no callback to set and nobody
  // waits for the result.
  EXPECT_EQ(result->done, &tarvex_async_background_finish);

  // The host's context can go first: the run reads only its clone.
  context.reset();
  // The finisher releases the result and its clone (LeakSanitizer checks).
  EXPECT_EQ(tarvex_async_complete(result), TARVEX_OK);
}

TEST(AsyncBackgroundTest, BackgroundBeginChecksItsArguments) {
  tarvex::Ptr<tarvex_context> context = background_context();
  int sentinel = 0;
  // A non-NULL value that is never dereferenced; it makes visible that a refused begin sets the
  // pointer to NULL.
  auto *result = reinterpret_cast<tarvex_async_result *>(&sentinel);
  // A known operation type, but not a background one, so it is turned down just like the unknown
  // 24 below.
  EXPECT_EQ(tarvex_async_background_begin(context.get(), TARVEX_OP_GET_PUBLIC_KEYS, &result),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(tarvex_async_background_begin(context.get(), 24, &result), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_async_background_begin(nullptr, TARVEX_OP_BACKGROUND_BLACKLIST_REFRESH, &result),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_async_background_result(nullptr, &result), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_async_background_result(context.get(), nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

// The flows fall back to their synchronous fetch on 7; a result made anyway
// would be left behind, or released twice once its failed send unwound.
TEST(AsyncBackgroundTest, BackgroundBeginStartedWithoutAsyncRequestCallback) {
  tarvex::Ptr<tarvex_context> context = make_context();
  // Counting starts after the context has been made, so its own allocations do not show up in the
  // check for zero.
  tarvex::testing::reset_allocations();
  int sentinel = 0;
  auto *result = reinterpret_cast<tarvex_async_result *>(&sentinel);
  EXPECT_EQ(tarvex_async_background_begin(context.get(), TARVEX_OP_BACKGROUND_PUBLIC_KEYS_REFRESH,
                                          &result),
            TARVEX_ERR_NO_REQUEST_CALLBACK);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(tarvex::testing::allocations(), 0) << "nothing is made before the check";
}

TEST(AsyncBackgroundTest, FinisherLogsARefusedResetAndStillReleases) {
  tarvex::Ptr<tarvex_context> context = background_context();
  LogRecorder log;
  // Attached before the background run begins, because the finisher's line comes through the
  // clone, which takes over the logging set up here.
  log.attach(context.get());
  tarvex_async_result *result = nullptr;
  ASSERT_EQ(tarvex_async_background_begin(context.get(),
                                          TARVEX_OP_BACKGROUND_ACCESS_POLICIES_REFRESH, &result),
            TARVEX_OK);
  // A pushed operation makes the reset fail; its owner releases it first.
  tarvex_async_op *op = nullptr;
  ASSERT_EQ(tarvex_async_push(result, TARVEX_OP_FETCH_ACCESS_POLICIES, &op), TARVEX_OK);
  char line[96];
  // Built beforehand, because the finisher releases the result. Error 1 is TARVEX_ERR_FAILED, the
  // code of a reset refused over a pushed operation.
  snprintf(line, sizeof line, "Could not reset async result [result %p, error 1].",
           static_cast<void *>(result));
  tarvex_async_background_finish(result, nullptr);
  // Release does not touch pending operations: the op is still the test's.
  tarvex::Ptr<tarvex_async_op> pending(op);
  EXPECT_TRUE(log.contains(line));
}

TEST(AsyncSweepTest, CreatingStartingAndResettingSurviveAllocationFailures) {
  tarvex::Ptr<tarvex_context> context = background_context();
  ASSERT_EQ(
      tarvex_config_string(context.get(), TARVEX_CONFIG_SERVICE_URL, "https://[service].test"),
      TARVEX_OK);
  EXPECT_GT(alloc_sweep([&]() -> tarvex_result {
              tarvex_async_result *raw = nullptr;
              tarvex_result rc = tarvex_async_result_init(context.get(), &raw);
              if (rc != TARVEX_OK) return rc;
              // From here on the early returns below release the result; before this point a
              // failed init has left nothing to free.
              tarvex::Ptr<tarvex_async_result> result(raw);
              rc = tarvex_async_start(raw);
              tarvex_async_op *op = nullptr;
              if (rc == TARVEX_OK) rc = tarvex_async_push(raw, TARVEX_OP_GET_CUSTOMER, &op);
              if (rc != TARVEX_OK) return rc;
              tarvex_async_op_release(raw, tarvex_async_pop(raw, TARVEX_OP_GET_CUSTOMER));
              return tarvex_async_result_reset(raw);
            }),
            1);
  EXPECT_GT(alloc_sweep([&]() -> tarvex_result {
              tarvex_async_result *result = nullptr;
              tarvex_result rc = tarvex_async_background_begin(
                  context.get(), TARVEX_OP_BACKGROUND_CAPABILITIES_REFRESH, &result);
              if (rc != TARVEX_OK) {
                // When begin fails halfway, whatever it had built must already be gone, since the
                // caller gets no pointer to release.
                EXPECT_EQ(result, nullptr);
                return rc;
              }
              tarvex_async_op *op = nullptr;
              rc = tarvex_async_push(result, TARVEX_OP_FETCH_SERVICEKEY_CAPABILITIES, &op);
              if (rc == TARVEX_OK) {
                // The operation has to leave the stack before the completion below, which is
                // refused while one is pushed.
                tarvex_async_op_release(
                    result, tarvex_async_pop(result, TARVEX_OP_FETCH_SERVICEKEY_CAPABILITIES));
              }
              // Completing releases the result whether or not the push failed.
              tarvex_result completed = tarvex_async_complete(result);
              // The push failure takes precedence, so the sweep sees the allocation error and not
              // the success of the cleanup. The result is gone by now and just the two codes are
              // used.
              return rc != TARVEX_OK ? rc : completed;
            }),
            1);
}

}  // namespace
}  // namespace tarvex::test
