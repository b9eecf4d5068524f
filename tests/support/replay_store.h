// A fake shared replay store for the validation tests: it remembers the
// nonces it recorded (or gives a fixed answer), records every question with
// its form and lifetime, and answers asynchronous questions inside the
// callback or later, when the test says so.
#ifndef TARVEX_TESTS_SUPPORT_REPLAY_STORE_H
#define TARVEX_TESTS_SUPPORT_REPLAY_STORE_H

#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/internal.h"

namespace tarvex::test {

class FakeReplayStore {
 public:
  struct Question {
    bool async = false;
    std::string nonce;
    uint32_t lifetime = 0;
    bool operator==(const Question &other) const {
      return async == other.async && nonce == other.nonce && lifetime == other.lifetime;
    }
  };

  FakeReplayStore() = default;
  FakeReplayStore(const FakeReplayStore &) = delete;
  FakeReplayStore &operator=(const FakeReplayStore &) = delete;

  // Installs both callbacks on context with this store as their userdata.
  void attach(tarvex_context *context);

  // Every question gets answer; nullopt: recorded for a new nonce, seen for a known one.
  void set_answer(std::optional<int32_t> answer);
  // An asynchronous answer that resumes the run without setting an answer.
  void set_silent(bool silent);
  // Deferred: asynchronous questions wait until answer_one.
  void set_deferred(bool deferred);
  // Answers the oldest waiting question; false when none waits.
  bool answer_one();

  std::vector<Question> questions() const;
  void clear();  // questions and remembered nonces

 private:
  int32_t decide(bool async, const char *nonce, size_t length, uint32_t lifetime);
  static void resume(tarvex_async_result *result, int32_t answer, bool silent);
  static int32_t record(tarvex_context *, const char *nonce, size_t length, uint32_t lifetime,
                        void *userdata);
  static int async_record(tarvex_async_result *result, const char *nonce, size_t length,
                          uint32_t lifetime, void *userdata);

  struct Waiting {
    tarvex_async_result *result;
    int32_t answer;
  };
  mutable std::mutex mutex_;  // guards everything below
  std::optional<int32_t> answer_;
  bool silent_ = false;
  bool deferred_ = false;
  std::set<std::string> nonces_;
  std::vector<Question> questions_;
  std::deque<Waiting> waiting_;
};

}  // namespace tarvex::test

#endif
