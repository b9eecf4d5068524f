// Internals of the Redis adapter: the settings, the SET NX PX command of one
// question and what its reply means, the guard that keeps SIGPIPE from the
// process, and the event loop that drives the asynchronous connection.
#ifndef TARVEX_REDIS_SRC_INTERNAL_H
#define TARVEX_REDIS_SRC_INTERNAL_H

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tarvex/redis.h"

namespace tarvex_redis {

using Clock = std::chrono::steady_clock;

// Immutable once the adapter exists; read by every thread without a lock.
struct Settings {
  std::string host = TARVEX_REDIS_DEFAULT_HOST;
  int port = TARVEX_REDIS_DEFAULT_PORT;
  std::string key_prefix = TARVEX_REDIS_DEFAULT_KEY_PREFIX;
  std::chrono::milliseconds connect_timeout{TARVEX_REDIS_DEFAULT_CONNECT_TIMEOUT_MS};
  std::chrono::milliseconds command_timeout{TARVEX_REDIS_DEFAULT_COMMAND_TIMEOUT_MS};
  uint32_t max_pending = TARVEX_REDIS_DEFAULT_MAX_PENDING;
  // Told apart from earlier adapters, so that threads drop their old connections.
  uint64_t generation = 0;
};

// The arguments of SET key "1" NX PX milliseconds for one nonce.
class SetCommand {
 public:
  // Throws std::bad_alloc.
  SetCommand(const Settings &settings, const char *nonce, size_t nonce_length,
             uint32_t lifetime_seconds);
  static constexpr int kArgc = 6;
  const char *const *argv() const noexcept { return argv_; }
  const size_t *lengths() const noexcept { return lengths_; }
  const std::string &key() const noexcept { return key_; }

 private:
  std::string key_;
  std::string milliseconds_;
  const char *argv_[kArgc];
  size_t lengths_[kArgc];
};

// TARVEX_REPLAY_RECORDED for OK, TARVEX_REPLAY_SEEN for nil, else
// TARVEX_REDIS_ERR_REPLY. reply must not be NULL.
int32_t answer_of(const redisReply *reply) noexcept;

// Blocks SIGPIPE on the calling thread for its lifetime, and discards a
// SIGPIPE that a write raised meanwhile before it restores the mask.
class SigpipeGuard {
 public:
  SigpipeGuard() noexcept;
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard &) = delete;
  SigpipeGuard &operator=(const SigpipeGuard &) = delete;

 private:
  sigset_t previous_;
  bool was_pending_ = false;
};

// One asynchronous question on its way through the loop. It sits on exactly
// one list at a time, so moving it around never allocates.
struct Question {
  Question(const Settings &settings, tarvex_async_result *result_, const char *nonce,
           size_t nonce_length, uint32_t lifetime_seconds, Clock::time_point deadline_)
      : result(result_),
        command(settings, nonce, nonce_length, lifetime_seconds),
        deadline(deadline_) {}
  tarvex_async_result *result;
  SetCommand command;
  Clock::time_point deadline;  // counted from the call, waiting included
  bool retried = false;        // asked once more after a dropped connection
  bool expired = false;        // its deadline passed while it was in flight
  int32_t answer = TARVEX_REDIS_ERR_CONNECTION;
  Question *prev = nullptr;
  Question *next = nullptr;
};

// Doubly linked list of the questions it owns.
class QuestionList {
 public:
  QuestionList() = default;
  QuestionList(const QuestionList &) = delete;
  QuestionList &operator=(const QuestionList &) = delete;
  ~QuestionList();

  bool empty() const noexcept { return head_ == nullptr; }
  Question *front() const noexcept { return head_; }
  void push_back(std::unique_ptr<Question> question) noexcept;
  std::unique_ptr<Question> pop_front() noexcept;
  // Unlinks question, which must be on this list, and hands it back.
  std::unique_ptr<Question> remove(Question *question) noexcept;
  // Moves every question of other to the end of this list.
  void splice(QuestionList &other) noexcept;

 private:
  Question *head_ = nullptr;
  Question *tail_ = nullptr;
};

// The event loop: one hiredis asynchronous context driven by poll on one
// thread. Questions are submitted by any thread; the loop connects when one
// waits, sends the waiting ones once the connection stands, and answers each
// question, on its own thread, exactly once.
class Loop {
 public:
  Loop() = default;
  Loop(const Loop &) = delete;
  Loop &operator=(const Loop &) = delete;
  ~Loop();

  // Starts the thread; settings must outlive the loop. Returns TARVEX_OK,
  // TARVEX_ERR_FAILED when the thread or its wake-up descriptor cannot be
  // made, TARVEX_ERR_NO_MEMORY.
  tarvex_result start(const Settings &settings) noexcept;

  // Takes a question over and returns NULL, or hands it back when the loop
  // is stopping or max_pending questions are outstanding (the caller then
  // answers it itself).
  std::unique_ptr<Question> submit(std::unique_ptr<Question> question) noexcept;

  // Answers every outstanding question with TARVEX_REDIS_ERR_UNAVAILABLE,
  // then joins the thread. Safe to call twice; not on the loop's own thread.
  void stop() noexcept;

  bool on_loop_thread() const noexcept;

 private:
  void run() noexcept;
  // Takes the submitted questions into waiting_; false once stop was asked.
  bool take_submitted() noexcept;
  // Starts a connection when questions wait and none exists; sends the
  // waiting questions when it stands.
  void connect_or_send() noexcept;
  void send_waiting() noexcept;
  // Fails the waiting questions with answer.
  void fail_waiting(int32_t answer) noexcept;
  // Answers waiting questions whose time ran out; drops a connection that did
  // not come up in time or on which a question's time ran out.
  void expire(Clock::time_point now) noexcept;
  // Milliseconds poll may sleep: until the next deadline, at most a second.
  int poll_timeout(Clock::time_point now) const noexcept;
  void wait_for_events(int timeout) noexcept;
  void answer_done() noexcept;
  void drain() noexcept;
  // Puts a question into waiting_.
  void wait(std::unique_ptr<Question> question) noexcept;
  // Puts a question with its answer into done_.
  void finish(std::unique_ptr<Question> question, int32_t answer) noexcept;
  // Where a question goes whose connection gave no reply.
  void lost(std::unique_ptr<Question> question) noexcept;

  static void on_reply(redisAsyncContext *context, void *reply, void *privdata);
  static void on_connect(const redisAsyncContext *context, int status);
  static void add_read(void *data);
  static void del_read(void *data);
  static void add_write(void *data);
  static void del_write(void *data);
  static void cleanup(void *data);

  const Settings *settings_ = nullptr;
  std::thread thread_;
  std::thread::id thread_id_;
  int wake_fd_ = -1;

  // Protects submitted_, outstanding_, stopping_ and ended_. The wake-up
  // descriptor is written under it; it is never held while a run resumes.
  std::mutex mutex_;
  QuestionList submitted_;
  // Submitted and not yet answered, bounded by max_pending.
  size_t outstanding_ = 0;
  bool stopping_ = false;
  bool ended_ = false;

  // Touched by the loop thread only (hiredis calls its callbacks there too).
  redisAsyncContext *context_ = nullptr;
  bool connected_ = false;
  bool connect_failed_ = false;
  bool want_read_ = false;
  bool want_write_ = false;
  bool stop_seen_ = false;
  Clock::time_point connect_deadline_;
  QuestionList waiting_;    // for a connection that stands
  QuestionList in_flight_;  // sent, their replies awaited in this order
  QuestionList done_;       // answered, to be handed back
  // No later than the earliest deadline of the list; max() when none is known.
  Clock::time_point earliest_waiting_ = Clock::time_point::max();
  Clock::time_point earliest_in_flight_ = Clock::time_point::max();
};

}  // namespace tarvex_redis

#endif
