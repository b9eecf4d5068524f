// A small flow driven through the engine by a host that answers later, out
// of order, or inside its request callback.
#include <string>
#include <vector>

#include "chain.h"

namespace tarvex::test {
namespace {

// Runs a chain of fetches through the asynchronous engine against a test host and checks order,
// error codes and ownership. A test makes a result on the fixture's context and starts it with
// chain_begin; the host queues the exchange or answers it at once, and an answer resumes the run,
// which sends the next request or calls the completion callback. chain_end then gives the run's
// code and the collected bodies, and a reset makes the result usable again. The fixture shares one
// context, host, log recorder and completion counter within a test, so counts add up over several
// runs.
tarvex::Ptr<tarvex_async_result> make_result(tarvex_context *context) {
  tarvex_async_result *raw = nullptr;
  EXPECT_EQ(tarvex_async_result_init(context, &raw), TARVEX_OK);
  return tarvex::Ptr<tarvex_async_result>(raw);
}

// Builds the bodies in item order, so comparing with it also checks the sequence: a count of 3
// gives the bodies of chain_url(0), chain_url(1) and chain_url(2).
std::vector<std::string> expected_bodies(uint32_t count) {
  std::vector<std::string> bodies;
  for (uint32_t i = 0; i < count; ++i) bodies.push_back("body of " + chain_url(i));
  return bodies;
}

class AsyncFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host must be attached before a run begins; a context without a request callback ends the
    // run at once, as a later test shows.
    host_.attach(context_.get());
    log_.attach(context_.get());
  }

  tarvex::Ptr<tarvex_context> context_ = make_context();
  TestHost host_;
  LogRecorder log_;
  DoneCounter done_;
};

TEST_F(AsyncFlowTest, DeferredAnswersResumeTheRunStepByStep) {
  // The value 7 has no meaning beyond being recognisable when the exchange reports its timeout
  // below.
  ASSERT_EQ(tarvex_config_int(context_.get(), TARVEX_CONFIG_REQUEST_TIMEOUT, 7), TARVEX_OK);
  tarvex::Ptr<tarvex_async_result> result = make_result(context_.get());
  ASSERT_EQ(chain_begin(result.get(), 3, DoneCounter::done, &done_), TARVEX_OK);
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // The run has one exchange in flight at a time: the next request is sent while the previous
    // answer is being delivered.
    ASSERT_EQ(host_.pending(), 1u);
    Exchange exchange = host_.take();
    EXPECT_EQ(exchange.method, TARVEX_METHOD_GET);
    EXPECT_EQ(exchange.url, chain_url(i));
    // The host may read the timeout long after the sending call has returned, so the number has to
    // live in the result.
    EXPECT_TRUE(exchange.timeout_in_result);
    EXPECT_EQ(exchange.timeout_seconds, 7);
    ASSERT_EQ(exchange.headers.size(), 2u);
    EXPECT_EQ(exchange.headers[0].second, "application/json");
    EXPECT_EQ(done_.count(), 0);
    // Still running, with the exchange's operation on top of the stack.
    EXPECT_EQ(tarvex_async_result_status_expect(result.get(), TARVEX_ASYNC_RUNNING), TARVEX_OK);
    EXPECT_EQ(tarvex_async_top(result.get())->type,
              static_cast<int32_t>(TARVEX_OP_FETCH_ACCESS_POLICIES));
    // Ending a run that is still going is refused and leaves it intact, since the answer on the
    // next line still moves it forward.
    EXPECT_EQ(chain_end(result.get(), nullptr), TARVEX_ERR_BAD_ARGUMENT);
    TestHost::answer_ok(exchange);
  }
  EXPECT_EQ(host_.pending(), 0u);
  EXPECT_EQ(done_.count(), 1);
  // A second resume for the last exchange does nothing.
  tarvex_async_next(result.get());
  EXPECT_EQ(done_.count(), 1);
  EXPECT_EQ(done_.results.front(), result.get());
  std::vector<std::string> bodies;
  EXPECT_EQ(chain_end(result.get(), &bodies), TARVEX_OK);
  EXPECT_EQ(bodies, expected_bodies(3));
  EXPECT_EQ(tarvex_async_result_reset(result.get()), TARVEX_OK);
}

TEST_F(AsyncFlowTest, AnswersInsideTheRequestCallback) {
  // Returning true tells the test host that the exchange has been answered here; false would leave
  // it pending.
  host_.set_inline([](const Exchange &exchange) {
    TestHost::answer_ok(exchange);
    return true;
  });
  tarvex::Ptr<tarvex_async_result> result = make_result(context_.get());
  // An inline answer starts the next exchange from inside the previous callback, so the maximum
  // chain length also gives the deepest nesting.
  ASSERT_EQ(chain_begin(result.get(), kMaxChainItems, DoneCounter::done, &done_), TARVEX_OK);
  // The whole run ended before begin returned.
  EXPECT_EQ(done_.count(), 1);
  EXPECT_EQ(host_.requests_seen(), kMaxChainItems);
  std::vector<std::string> bodies;
  EXPECT_EQ(chain_end(result.get(), &bodies), TARVEX_OK);
  EXPECT_EQ(bodies, expected_bodies(kMaxChainItems));
}

TEST_F(AsyncFlowTest, ResultsAnsweredOutOfOrderKeepTheirOwnData) {
  constexpr int kRuns = 4;
  constexpr uint32_t kItems = 3;
  std::vector<tarvex::Ptr<tarvex_async_result>> results;
  for (int i = 0; i < kRuns; ++i) {
    results.push_back(make_result(context_.get()));
    ASSERT_EQ(chain_begin(results.back().get(), kItems, DoneCounter::done, &done_), TARVEX_OK);
  }
  // Always answer the newest exchange first.
  for (int answered = 0; answered < kRuns * static_cast<int>(kItems); ++answered) {
    ASSERT_GT(host_.pending(), 0u);
    // A run's next request is queued last and so becomes the newest. Run 3 therefore gets its
    // three answers first, then runs 2, 1 and 0, and the pending count goes 4, 4, 4, 3, 3, 3 and
    // so on down.
    TestHost::answer_ok(host_.take(host_.pending() - 1));
  }
  EXPECT_EQ(done_.count(), kRuns);
  // The run started last finishes first.
  EXPECT_EQ(done_.results.front(), results.back().get());
  for (tarvex::Ptr<tarvex_async_result> &result : results) {
    std::vector<std::string> bodies;
    EXPECT_EQ(chain_end(result.get(), &bodies), TARVEX_OK);
    EXPECT_EQ(bodies, expected_bodies(kItems));
  }
}

TEST_F(AsyncFlowTest, AFailedExchangeEndsTheRunWithItsCode) {
  struct Case {
    const char *why;
    uint32_t status;
    tarvex_result expected;
  };
  const Case cases[] = {
      {"no response from the host", 0, TARVEX_ERR_HTTP_STATUS},
      {"server error", 500, TARVEX_ERR_HTTP_STATUS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    tarvex::Ptr<tarvex_async_result> result = make_result(context_.get());
    ASSERT_EQ(chain_begin(result.get(), 3, DoneCounter::done, &done_), TARVEX_OK);
    TestHost::answer_ok(host_.take());
    // Item 0 has succeeded and item 1 gets the failing status. Both 0 and 500 lie outside 200 to
    // 299, so they end in the same code.
    TestHost::answer(host_.take(), c.status);
    // The failure stops the run: no third exchange.
    EXPECT_EQ(host_.pending(), 0u);
    EXPECT_EQ(chain_end(result.get(), nullptr), c.expected);
  }
  // The counter is shared by the two cases, with one completion from each.
  EXPECT_EQ(done_.count(), 2);
  // The log tells the cases apart where the result code does not: 500 is named in its line, while
  // status 0 has no code to report.
  EXPECT_TRUE(log_.contains("GET " + chain_url(1) + " responded with error code 500."));
  EXPECT_TRUE(log_.contains("GET " + chain_url(1) + " failed."));
}

TEST_F(AsyncFlowTest, WithoutAsyncCallbackTheRunUnwindsAtOnce) {
  tarvex::Ptr<tarvex_context> without_callback = make_context();
  tarvex::Ptr<tarvex_async_result> result = make_result(without_callback.get());
  // A send that fails does not make begin fail. The error travels down the stack to the completion
  // callback and is read with chain_end.
  ASSERT_EQ(chain_begin(result.get(), 2, DoneCounter::done, &done_), TARVEX_OK);
  EXPECT_EQ(done_.count(), 1);
  // A continuation left here could be run by a late resume after the run has already ended.
  EXPECT_EQ(result->next, nullptr);
  EXPECT_EQ(chain_end(result.get(), nullptr), TARVEX_ERR_NO_REQUEST_CALLBACK);
  // Unwinding released the request and every pushed operation.
  EXPECT_EQ(result->request.url, nullptr);
  EXPECT_EQ(tarvex_async_result_reset(result.get()), TARVEX_OK);
}

TEST_F(AsyncFlowTest, CancelWhileAnExchangeIsOutstandingUnwindsToTheCallbackOnce) {
  tarvex::Ptr<tarvex_async_result> result = make_result(context_.get());
  ASSERT_EQ(chain_begin(result.get(), 3, DoneCounter::done, &done_), TARVEX_OK);
  TestHost::answer_ok(host_.take());
  Exchange outstanding = host_.take();

  // Cancelling just marks the result. The host still holds the exchange, so the completion
  // callback has to wait for its answer.
  ASSERT_EQ(tarvex_async_result_cancel(result.get()), TARVEX_OK);
  EXPECT_EQ(done_.count(), 0);
  EXPECT_EQ(tarvex_async_result_cancel(result.get()), TARVEX_ERR_FAILED);
  // The host still answers, here with a failed exchange.
  TestHost::answer(outstanding, 0);
  EXPECT_EQ(done_.count(), 1);
  EXPECT_EQ(host_.pending(), 0u);
  char line[160];
  snprintf(line, sizeof line,
           "Could not complete fetch test item due to unexpected async status [async result %p, "
           "status 2].",
           static_cast<void *>(result.get()));
  EXPECT_TRUE(log_.contains(line));
  EXPECT_EQ(tarvex_async_result_status_expect(result.get(), TARVEX_ASYNC_CANCELLED), TARVEX_OK);
  // The cancelled status is checked before the answer is judged, so the code is not the HTTP one
  // that status 0 would give.
  EXPECT_EQ(chain_end(result.get(), nullptr), TARVEX_ERR_CANCELLED);

  // A cancelled result stays cancelled until reset, then runs again.
  EXPECT_EQ(chain_begin(result.get(), 1, DoneCounter::done, &done_), TARVEX_ERR_CANCELLED);
  ASSERT_EQ(tarvex_async_result_reset(result.get()), TARVEX_OK);
  ASSERT_EQ(chain_begin(result.get(), 1, DoneCounter::done, &done_), TARVEX_OK);
  TestHost::answer_ok(host_.take());
  std::vector<std::string> bodies;
  EXPECT_EQ(chain_end(result.get(), &bodies), TARVEX_OK);
  EXPECT_EQ(bodies, expected_bodies(1));
  // One completion from the cancelled run and one from the run after the reset; the refused begin
  // added none.
  EXPECT_EQ(done_.count(), 2);
}

TEST_F(AsyncFlowTest, BeginOnABusyOrCancelledResultIsRefused) {
  tarvex::Ptr<tarvex_async_result> result = make_result(context_.get());
  ASSERT_EQ(tarvex_async_result_cancel(result.get()), TARVEX_OK);
  EXPECT_EQ(chain_begin(result.get(), 1, DoneCounter::done, &done_), TARVEX_ERR_CANCELLED);
  ASSERT_EQ(tarvex_async_result_reset(result.get()), TARVEX_OK);
  ASSERT_EQ(chain_begin(result.get(), 1, DoneCounter::done, &done_), TARVEX_OK);
  // A running result gives a different code from a cancelled one, and neither this call nor the
  // refused reset below disturbs the outstanding exchange.
  EXPECT_EQ(chain_begin(result.get(), 1, DoneCounter::done, &done_), TARVEX_ERR_FAILED);
  EXPECT_EQ(tarvex_async_result_reset(result.get()), TARVEX_ERR_FAILED);
  TestHost::answer_ok(host_.take());
  EXPECT_EQ(chain_end(result.get(), nullptr), TARVEX_OK);
  EXPECT_EQ(done_.count(), 1);
}

// The completion callback releases the result while the host's callback and
// every step that led to it are still on the stack; AddressSanitizer sees any
// later touch.
TEST_F(AsyncFlowTest, NothingTouchesAResultReleasedByItsCompletionCallback) {
  host_.set_inline([](const Exchange &exchange) {
    TestHost::answer_ok(exchange);
    return true;
  });
  int released = 0;
  // A plain pointer, because the completion callback releases the result and an owning one would
  // release it again.
  tarvex_async_result *raw = nullptr;
  ASSERT_EQ(tarvex_async_result_init(context_.get(), &raw), TARVEX_OK);
  auto release = [](tarvex_async_result *result, void *userdata) {
    EXPECT_EQ(chain_end(result, nullptr), TARVEX_OK);
    tarvex_async_result_deinit(result);
    ++*static_cast<int *>(userdata);
  };
  ASSERT_EQ(chain_begin(raw, 3, release, &released), TARVEX_OK);
  EXPECT_EQ(released, 1);
}

TEST_F(AsyncFlowTest, BackgroundRunsReleaseThemselves) {
  // Background runs reach the host through their clone, which shares userdata.
  for (bool answer_inline : {false, true}) {
    SCOPED_TRACE(answer_inline ? "answered inside the callback" : "answered later");
    host_.set_inline([answer_inline](const Exchange &exchange) {
      if (answer_inline) TestHost::answer_ok(exchange);
      return answer_inline;
    });
    tarvex_async_result *result = nullptr;
    ASSERT_EQ(tarvex_async_background_result(context_.get(), &result), TARVEX_OK);
    // The finisher owns the result from here on, and with inline answers it is already gone when
    // begin returns, so the test must not use the pointer again.
    ASSERT_EQ(chain_begin(result, 2, tarvex_async_background_finish, nullptr), TARVEX_OK);
    while (host_.pending() > 0) TestHost::answer_ok(host_.take());
  }
  // LeakSanitizer checks that both results and their clones are gone.
  EXPECT_EQ(host_.requests_seen(), 4u);
}

TEST_F(AsyncFlowTest, AWholeRunSurvivesAllocationFailures) {
  host_.set_inline([](const Exchange &exchange) {
    TestHost::answer_ok(exchange);
    return true;
  });
  EXPECT_GT(alloc_sweep([&]() -> tarvex_result {
              // Result and counter are made afresh in here, so that no pass depends on what a
              // failed one left.
              tarvex_async_result *raw = nullptr;
              tarvex_result rc = tarvex_async_result_init(context_.get(), &raw);
              if (rc != TARVEX_OK) return rc;
              tarvex::Ptr<tarvex_async_result> result(raw);
              DoneCounter done;
              rc = chain_begin(raw, 2, DoneCounter::done, &done);
              if (rc != TARVEX_OK) return rc;
              // Once begin has accepted the run, completion must come exactly once even if memory
              // ran out midway; that failure shows up in chain_end.
              EXPECT_EQ(done.count(), 1);
              rc = chain_end(raw, nullptr);
              // A reset is refused while operations are pushed, so success here proves that a
              // failed run emptied its stack too. The run's own code is what gets returned.
              EXPECT_EQ(tarvex_async_result_reset(raw), TARVEX_OK);
              return rc;
            }),
            4);
}

}  // namespace
}  // namespace tarvex::test
