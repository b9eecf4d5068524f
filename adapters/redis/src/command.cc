// The command of one question, what its reply means, the SIGPIPE guard and
// the list the loop moves questions along.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "internal.h"

namespace tarvex_redis {

namespace {

// These are arrays, not pointers, so sizeof gives their length at compile time: sizeof kSet is 4,
// less the terminating NUL makes 3.
constexpr char kSet[] = "SET";
constexpr char kValue[] = "1";
constexpr char kOnlyWhenAbsent[] = "NX";
constexpr char kMilliseconds[] = "PX";

}  // namespace

SetCommand::SetCommand(const Settings &settings, const char *nonce, size_t nonce_length,
                       uint32_t lifetime_seconds) {
  key_.reserve(settings.key_prefix.size() + nonce_length);
  // Appends by length, so a NUL byte inside the nonce stays part of the key.
  key_.append(settings.key_prefix).append(nonce, nonce_length);
  // Redis refuses PX 0, and a record must outlive the second it was made in.
  const uint64_t seconds = lifetime_seconds != 0 ? lifetime_seconds : 1;
  // The product is 64 bits wide: 4294967295 seconds times 1000 would overflow 32. A lifetime of 0
  // yields "1000".
  milliseconds_ = std::to_string(seconds * 1000);
  argv_[0] = kSet;
  lengths_[0] = sizeof kSet - 1;
  // Points into this object's own string, so key_ and milliseconds_ must have their final contents
  // before their pointers are taken, and argv_ is valid only while they stay unchanged.
  argv_[1] = key_.data();
  lengths_[1] = key_.size();
  argv_[2] = kValue;
  lengths_[2] = sizeof kValue - 1;
  argv_[3] = kOnlyWhenAbsent;
  lengths_[3] = sizeof kOnlyWhenAbsent - 1;
  argv_[4] = kMilliseconds;
  lengths_[4] = sizeof kMilliseconds - 1;
  argv_[5] = milliseconds_.data();
  lengths_[5] = milliseconds_.size();
}

int32_t answer_of(const redisReply *reply) noexcept {
  if (reply->type == REDIS_REPLY_NIL) return TARVEX_REPLAY_SEEN;
  // The length is tested first, so memcmp never reads past a shorter status.
  if (reply->type == REDIS_REPLY_STATUS && reply->len == 2 && memcmp(reply->str, "OK", 2) == 0) {
    return TARVEX_REPLAY_RECORDED;
  }
  return TARVEX_REDIS_ERR_REPLY;
}

SigpipeGuard::SigpipeGuard() noexcept {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // One that was pending before is not ours to discard.
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  // While blocked, a SIGPIPE stays pending instead of ending the process; previous_ keeps the
  // caller's mask for the destructor.
  pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
}

SigpipeGuard::~SigpipeGuard() {
  if (!was_pending_) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec now{0, 0};
      const int saved = errno;
      // The zero timeout only polls, and an interrupted call is repeated. The signal must be
      // consumed before the mask is restored, or it would be delivered then.
      while (sigtimedwait(&pipe, nullptr, &now) == -1 && errno == EINTR) {
      }
      errno = saved;
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

QuestionList::~QuestionList() {
  while (!empty()) pop_front();
}

void QuestionList::push_back(std::unique_ptr<Question> question) noexcept {
  Question *raw = question.release();
  raw->prev = tail_;
  raw->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = raw;
  } else {
    head_ = raw;
  }
  tail_ = raw;
}

std::unique_ptr<Question> QuestionList::pop_front() noexcept {
  if (head_ == nullptr) return nullptr;
  return remove(head_);
}

// A null prev or next marks an end of the list, so head_ or tail_ moves instead of a neighbour's
// link.
std::unique_ptr<Question> QuestionList::remove(Question *question) noexcept {
  if (question->prev != nullptr) {
    question->prev->next = question->next;
  } else {
    head_ = question->next;
  }
  if (question->next != nullptr) {
    question->next->prev = question->prev;
  } else {
    tail_ = question->prev;
  }
  question->prev = nullptr;
  question->next = nullptr;
  return std::unique_ptr<Question>(question);
}

void QuestionList::splice(QuestionList &other) noexcept {
  if (other.head_ == nullptr) return;
  if (tail_ != nullptr) {
    tail_->next = other.head_;
    other.head_->prev = tail_;
  } else {
    head_ = other.head_;
  }
  tail_ = other.tail_;
  // Emptied so that only this list owns the nodes; otherwise both destructors would delete them.
  other.head_ = nullptr;
  other.tail_ = nullptr;
}

}  // namespace tarvex_redis
