/*
 * Plays the shared replay store behind the library's synchronous and asynchronous callbacks. Both
 * go through decide, which logs the question and picks the answer. The asynchronous one then
 * resumes the run at once or queues it for answer_one. mutex_ guards the state but is never held
 * during resume, because a resumed run may ask again and need it.
 */
#include "replay_store.h"

#include <gtest/gtest.h>

namespace tarvex::test {

void FakeReplayStore::attach(tarvex_context *context) {
  // The callbacks get this object back as userdata, so it must outlive their use.
  tarvex_replay_store store{&FakeReplayStore::record, &FakeReplayStore::async_record, this};
  ASSERT_EQ(tarvex_config(context, TARVEX_CONFIG_REPLAY_STORE, &store), TARVEX_OK);
}

void FakeReplayStore::set_answer(std::optional<int32_t> answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = answer;
}

void FakeReplayStore::set_silent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}

void FakeReplayStore::set_deferred(bool deferred) {
  std::lock_guard<std::mutex> lock(mutex_);
  deferred_ = deferred;
}

bool FakeReplayStore::answer_one() {
  Waiting waiting{};
  bool silent = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty()) return false;
    waiting = waiting_.front();
    waiting_.pop_front();
    // The answer was fixed when the question came, but silence is read only now, so a test can
    // change it while the question waits.
    silent = silent_;
  }
  resume(waiting.result, waiting.answer, silent);
  return true;
}

std::vector<FakeReplayStore::Question> FakeReplayStore::questions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return questions_;
}

// Waiting questions, the fixed answer and both flags stay.
void FakeReplayStore::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  questions_.clear();
  nonces_.clear();
}

int32_t FakeReplayStore::decide(bool async, const char *nonce, size_t length, uint32_t lifetime) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text(nonce, length);
  // Reads one byte past length, so the buffer must have it.
  EXPECT_EQ(nonce[length], '\0') << "the nonce is followed by a NUL";
  questions_.push_back({async, text, lifetime});
  // The nonce is remembered even under a fixed answer. Without one, the first "abc" gets
  // TARVEX_REPLAY_RECORDED and the second TARVEX_REPLAY_SEEN.
  const bool fresh = nonces_.insert(text).second;
  if (answer_) return *answer_;
  return fresh ? TARVEX_REPLAY_RECORDED : TARVEX_REPLAY_SEEN;
}

void FakeReplayStore::resume(tarvex_async_result *result, int32_t answer, bool silent) {
  if (!silent) {
    // The answer has to be set before tarvex_async_next lets the run go on.
    EXPECT_EQ(tarvex_async_set_replay_answer(result, answer), TARVEX_OK);
  }
  tarvex_async_next(result);
}

int32_t FakeReplayStore::record(tarvex_context *, const char *nonce, size_t length,
                                uint32_t lifetime, void *userdata) {
  return static_cast<FakeReplayStore *>(userdata)->decide(false, nonce, length, lifetime);
}

int FakeReplayStore::async_record(tarvex_async_result *result, const char *nonce, size_t length,
                                  uint32_t lifetime, void *userdata) {
  auto *store = static_cast<FakeReplayStore *>(userdata);
  const int32_t answer = store->decide(true, nonce, length, lifetime);
  bool silent = false;
  {
    // decide has released the mutex by now; it is not recursive, so the two locks must not
    // overlap.
    std::lock_guard<std::mutex> lock(store->mutex_);
    if (store->deferred_) {
      store->waiting_.push_back({result, answer});
      return 0;
    }
    silent = store->silent_;
  }
  resume(result, answer, silent);
  return 0;
}

}  // namespace tarvex::test
