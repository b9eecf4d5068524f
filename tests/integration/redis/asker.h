// Asks the Redis adapter's callbacks the way the library does: the
// synchronous callback on the calling thread, or the asynchronous one on a
// running result whose continuation records the answer that the adapter set
// and the thread it came on.
#ifndef TARVEX_TESTS_INTEGRATION_REDIS_ASKER_H
#define TARVEX_TESTS_INTEGRATION_REDIS_ASKER_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "async/internal.h"
#include "tarvex/redis.h"

namespace tarvex::test {

enum class Form { kSync, kAsync };
inline constexpr Form kBothForms[] = {Form::kSync, Form::kAsync};
inline const char *form_name(Form form) { return form == Form::kSync ? "sync" : "async"; }

inline constexpr auto kPatience = std::chrono::seconds(20);

// One asynchronous question: the adapter answers it once, on its own thread.
class AsyncQuestion {
 public:
  explicit AsyncQuestion(tarvex_context *context) {
    EXPECT_EQ(tarvex_async_result_init(context, &result_), TARVEX_OK);
    EXPECT_EQ(tarvex_async_start(result_), TARVEX_OK);
    tarvex_op_data<Slot>(&result_->base_operation)->self = this;
    result_->next = &AsyncQuestion::resumed;
  }
  ~AsyncQuestion() {
    // The result goes only once the adapter is done with it.
    if (!answered(kPatience)) ADD_FAILURE() << "the adapter never answered";
    tarvex_async_result_deinit(result_);
  }
  AsyncQuestion(const AsyncQuestion &) = delete;
  AsyncQuestion &operator=(const AsyncQuestion &) = delete;

  // Calls the asynchronous callback; returns what it returned.
  int ask(const std::string &nonce, uint32_t lifetime) {
    return tarvex_redis_async_replay_callback(result_, nonce.data(), nonce.size(), lifetime,
                                              nullptr);
  }
  bool answered(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return calls_ > 0; });
  }
  // Waits for the answer.
  int32_t answer() {
    EXPECT_TRUE(answered(kPatience));
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(calls_, 1) << "tarvex_async_next runs exactly once";
    return answer_;
  }
  std::thread::id thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_;
  }

 private:
  struct Slot {
    AsyncQuestion *self;
  };
  static void resumed(tarvex_async_result *result) {
    AsyncQuestion *self = tarvex_op_data<Slot>(&result->base_operation)->self;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->answer_ = result->replay_answer;
    self->thread_ = std::this_thread::get_id();
    self->calls_++;
    self->changed_.notify_all();
  }

  tarvex_async_result *result_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  int32_t answer_ = 0;
  std::thread::id thread_;
};

// Asks once in the given form and returns the answer.
inline int32_t ask(Form form, tarvex_context *context, const std::string &nonce,
                   uint32_t lifetime = 60) {
  if (form == Form::kSync) {
    return tarvex_redis_replay_callback(context, nonce.data(), nonce.size(), lifetime, nullptr);
  }
  AsyncQuestion question(context);
  question.ask(nonce, lifetime);
  return question.answer();
}

}  // namespace tarvex::test

#endif
