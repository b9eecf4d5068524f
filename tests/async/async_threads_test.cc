// Runs answered on other threads, in any order, while other threads cancel.
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "chain.h"

namespace tarvex::test {
namespace {

std::vector<std::string> expected_bodies(uint32_t count) {
  std::vector<std::string> bodies;
  for (uint32_t i = 0; i < count; ++i) bodies.push_back("body of " + chain_url(i));
  return bodies;
}

// Worker threads that take queued exchanges at random positions and answer
// them, until told how many to answer in all.
class Answerers {
 public:
  Answerers(TestHost *host, int threads, int total, uint32_t status = 200) {
    for (int t = 0; t < threads; ++t) {
      workers_.emplace_back([this, host, total, status, t] {
        std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
        while (taken_.fetch_add(1) < total) {
          host->wait_pending(1);
          Exchange exchange = host->take(random() % 4);
          TestHost::answer(exchange, status);
        }
      });
    }
  }
  ~Answerers() {
    for (std::thread &worker : workers_) worker.join();
  }

 private:
  std::atomic<int> taken_{0};
  std::vector<std::thread> workers_;
};

class AsyncThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.attach(context_.get());
    log_.attach(context_.get());
  }

  std::vector<tarvex::Ptr<tarvex_async_result>> make_results(int count) {
    std::vector<tarvex::Ptr<tarvex_async_result>> results;
    for (int i = 0; i < count; ++i) {
      tarvex_async_result *raw = nullptr;
      EXPECT_EQ(tarvex_async_result_init(context_.get(), &raw), TARVEX_OK);
      results.emplace_back(raw);
    }
    return results;
  }

  tarvex::Ptr<tarvex_context> context_ = make_context();
  TestHost host_;
  LogRecorder log_;
  DoneCounter done_;
};

TEST_F(AsyncThreadsTest, RunsAnsweredOnOtherThreadsOutOfOrderComplete) {
  constexpr int kRuns = 24;
  constexpr uint32_t kItems = 4;
  std::vector<tarvex::Ptr<tarvex_async_result>> results = make_results(kRuns);
  {
    Answerers answerers(&host_, 4, kRuns * static_cast<int>(kItems));
    for (tarvex::Ptr<tarvex_async_result> &result : results) {
      ASSERT_EQ(chain_begin(result.get(), kItems, DoneCounter::done, &done_), TARVEX_OK);
    }
    done_.wait(kRuns);
  }
  EXPECT_EQ(done_.count(), kRuns);
  for (tarvex::Ptr<tarvex_async_result> &result : results) {
    std::vector<std::string> bodies;
    EXPECT_EQ(chain_end(result.get(), &bodies), TARVEX_OK);
    EXPECT_EQ(bodies, expected_bodies(kItems));
  }
  EXPECT_EQ(host_.requests_seen(), static_cast<size_t>(kRuns) * kItems);
}

// The begin thread hands the exchange to a thread that runs the whole rest of
// the run, completes it and releases the result before the request callback
// returns; a step that touches the result after handing it over races with
// that thread (ThreadSanitizer) or reads freed memory (AddressSanitizer).
TEST_F(AsyncThreadsTest, StepsDoNotTouchAResultAfterHandingItToTheHost) {
  std::atomic<int> released{0};
  host_.set_inline([](const Exchange &exchange) {
    std::thread([exchange] { TestHost::answer_ok(exchange); }).join();
    return true;
  });
  auto release = [](tarvex_async_result *result, void *userdata) {
    EXPECT_EQ(chain_end(result, nullptr), TARVEX_OK);
    tarvex_async_result_deinit(result);
    static_cast<std::atomic<int> *>(userdata)->fetch_add(1);
  };
  for (int run = 0; run < 8; ++run) {
    tarvex_async_result *raw = nullptr;
    ASSERT_EQ(tarvex_async_result_init(context_.get(), &raw), TARVEX_OK);
    ASSERT_EQ(chain_begin(raw, 3, release, &released), TARVEX_OK);
  }
  EXPECT_EQ(released.load(), 8);
}

TEST_F(AsyncThreadsTest, CancellingFromAnotherThreadUnwindsEveryRunOnce) {
  constexpr int kRuns = 32;
  constexpr uint32_t kItems = 3;
  std::vector<tarvex::Ptr<tarvex_async_result>> results = make_results(kRuns);
  std::vector<tarvex_result> cancelled(kRuns, TARVEX_ERR_BAD_ARGUMENT);
  {
    // Cancelled runs stop early, so the answerers answer whatever is queued.
    std::atomic<bool> stop{false};
    std::vector<std::thread> answerers;
    for (int t = 0; t < 3; ++t) {
      answerers.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(t) + 11u);
        while (!stop.load()) {
          // Up to three at once, answered in the order taken.
          std::vector<Exchange> batch;
          Exchange exchange;
          while (batch.size() < 3 && host_.try_take(random() % 3, &exchange)) {
            batch.push_back(std::move(exchange));
          }
          if (batch.empty()) std::this_thread::yield();
          for (const Exchange &taken : batch) TestHost::answer(taken, t == 0 ? 0 : 200);
        }
      });
    }
    for (tarvex::Ptr<tarvex_async_result> &result : results) {
      ASSERT_EQ(chain_begin(result.get(), kItems, DoneCounter::done, &done_), TARVEX_OK);
    }
    std::thread canceller([&] {
      for (int i = 0; i < kRuns; i += 2)
        cancelled[i] = tarvex_async_result_cancel(results[i].get());
    });
    canceller.join();
    done_.wait(kRuns);
    stop.store(true);
    for (std::thread &answerer : answerers) answerer.join();
  }
  EXPECT_EQ(done_.count(), kRuns);
  EXPECT_EQ(host_.pending(), 0u);
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    tarvex_result rc = chain_end(results[i].get(), nullptr);
    if (i % 2 == 1) {
      EXPECT_TRUE(rc == TARVEX_OK || rc == TARVEX_ERR_HTTP_STATUS) << tarvex_result_name(rc);
      continue;
    }
    // A cancel that came in time always shows as 16; one that came too late
    // (1: the run had completed) leaves the run's own outcome.
    if (cancelled[i] == TARVEX_OK) {
      EXPECT_EQ(rc, TARVEX_ERR_CANCELLED);
    } else {
      EXPECT_NE(rc, TARVEX_ERR_CANCELLED);
    }
  }
}

TEST_F(AsyncThreadsTest, BackgroundRunsOnManyThreadsReleaseThemselves) {
  constexpr int kThreads = 4;
  constexpr int kRunsPerThread = 8;
  {
    Answerers answerers(&host_, 2, kThreads * kRunsPerThread * 2);
    std::vector<std::thread> starters;
    for (int t = 0; t < kThreads; ++t) {
      starters.emplace_back([&] {
        for (int i = 0; i < kRunsPerThread; ++i) {
          tarvex_async_result *result = nullptr;
          ASSERT_EQ(tarvex_async_background_result(context_.get(), &result), TARVEX_OK);
          ASSERT_EQ(chain_begin(result, 2, tarvex_async_background_finish, nullptr), TARVEX_OK);
        }
      });
    }
    for (std::thread &starter : starters) starter.join();
  }
  // Every exchange was answered; LeakSanitizer checks that every result and
  // clone was released by the finisher.
  EXPECT_EQ(host_.requests_seen(), static_cast<size_t>(kThreads) * kRunsPerThread * 2);
}

}  // namespace
}  // namespace tarvex::test
