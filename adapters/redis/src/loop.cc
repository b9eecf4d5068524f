// The event loop of the asynchronous questions: one hiredis asynchronous
// context, driven by poll on the adapter's own thread (hiredis 0.14 ships no
// poll adapter, so the loop implements its event hooks itself).
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>

#include "internal.h"

namespace tarvex_redis {

namespace {

// Longest sleep without a deadline; submissions and stop wake the loop earlier.
constexpr int kPollMilliseconds = 1000;

Loop *loop_of(void *data) { return static_cast<Loop *>(data); }

void wake(int fd) {
  const uint64_t one = 1;
  // A full counter still wakes the loop, so the result does not matter.
  ssize_t written = write(fd, &one, sizeof one);
  (void)written;
}

}  // namespace

Loop::~Loop() { stop(); }

tarvex_result Loop::start(const Settings &settings) noexcept {
  settings_ = &settings;
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return TARVEX_ERR_FAILED;
  try {
    thread_ = std::thread(&Loop::run, this);
  } catch (const std::system_error &) {
    close(wake_fd_);
    wake_fd_ = -1;
    return TARVEX_ERR_FAILED;
  } catch (...) {
    close(wake_fd_);
    wake_fd_ = -1;
    return TARVEX_ERR_NO_MEMORY;
  }
  thread_id_ = thread_.get_id();
  return TARVEX_OK;
}

std::unique_ptr<Question> Loop::submit(std::unique_ptr<Question> question) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_ || ended_ || wake_fd_ < 0) return question;
  if (outstanding_ >= settings_->max_pending) return question;
  ++outstanding_;
  submitted_.push_back(std::move(question));
  // Under the lock: the descriptor is closed only after the thread ended.
  wake(wake_fd_);
  return nullptr;
}

void Loop::stop() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wake_fd_ < 0) return;
    stopping_ = true;
    wake(wake_fd_);
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  close(wake_fd_);
  wake_fd_ = -1;
}

bool Loop::on_loop_thread() const noexcept { return std::this_thread::get_id() == thread_id_; }

void Loop::run() noexcept {
  // A write to a connection that the server closed must not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (take_submitted()) {
    expire(Clock::now());
    connect_or_send();
    answer_done();
    wait_for_events(poll_timeout(Clock::now()));
    answer_done();
  }
  drain();
}

bool Loop::take_submitted() noexcept {
  QuestionList taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      stop_seen_ = true;
      return false;
    }
    taken.splice(submitted_);
  }
  while (std::unique_ptr<Question> question = taken.pop_front()) wait(std::move(question));
  return true;
}

void Loop::wait(std::unique_ptr<Question> question) noexcept {
  if (question->deadline < earliest_waiting_) earliest_waiting_ = question->deadline;
  waiting_.push_back(std::move(question));
}

void Loop::finish(std::unique_ptr<Question> question, int32_t answer) noexcept {
  question->answer = answer;
  done_.push_back(std::move(question));
}

void Loop::connect_or_send() noexcept {
  if (waiting_.empty()) return;
  if (context_ != nullptr) {
    if (connected_) send_waiting();
    return;
  }
  redisAsyncContext *context = redisAsyncConnect(settings_->host.c_str(), settings_->port);
  if (context == nullptr) {
    fail_waiting(TARVEX_REDIS_ERR_UNAVAILABLE);
    return;
  }
  if (context->err != 0) {
    redisAsyncFree(context);
    fail_waiting(TARVEX_REDIS_ERR_CONNECT);
    return;
  }
  context_ = context;
  connected_ = false;
  connect_deadline_ = Clock::now() + settings_->connect_timeout;
  context->data = this;
  context->ev.data = this;
  context->ev.addRead = add_read;
  context->ev.delRead = del_read;
  context->ev.addWrite = add_write;
  context->ev.delWrite = del_write;
  context->ev.cleanup = cleanup;
  // Asks for the first write event, which tells that the connection stands.
  redisAsyncSetConnectCallback(context, on_connect);
}

void Loop::send_waiting() noexcept {
  earliest_waiting_ = Clock::time_point::max();
  while (std::unique_ptr<Question> question = waiting_.pop_front()) {
    const SetCommand &command = question->command;
    // hiredis copies the arguments into its output buffer.
    if (redisAsyncCommandArgv(context_, on_reply, question.get(), SetCommand::kArgc,
                              const_cast<const char **>(command.argv()),
                              command.lengths()) != REDIS_OK) {
      finish(std::move(question), TARVEX_REDIS_ERR_CONNECTION);
      continue;
    }
    if (question->deadline < earliest_in_flight_) earliest_in_flight_ = question->deadline;
    in_flight_.push_back(std::move(question));
  }
}

void Loop::fail_waiting(int32_t answer) noexcept {
  earliest_waiting_ = Clock::time_point::max();
  while (std::unique_ptr<Question> question = waiting_.pop_front()) {
    finish(std::move(question), answer);
  }
}

void Loop::expire(Clock::time_point now) noexcept {
  if (now >= earliest_waiting_) {
    earliest_waiting_ = Clock::time_point::max();
    for (Question *question = waiting_.front(); question != nullptr;) {
      Question *next = question->next;
      if (question->deadline <= now) {
        finish(waiting_.remove(question), TARVEX_REDIS_ERR_TIMEOUT);
      } else if (question->deadline < earliest_waiting_) {
        earliest_waiting_ = question->deadline;
      }
      question = next;
    }
  }
  if (context_ == nullptr) return;
  if (!connected_) {
    if (now < connect_deadline_) return;
    // Nothing was sent on it: the questions wait in waiting_.
    redisAsyncFree(context_);
    fail_waiting(TARVEX_REDIS_ERR_CONNECT);
    return;
  }
  if (now < earliest_in_flight_) return;
  bool late = false;
  earliest_in_flight_ = Clock::time_point::max();
  for (Question *question = in_flight_.front(); question != nullptr; question = question->next) {
    if (question->deadline <= now) {
      question->expired = true;
      late = true;
    } else if (question->deadline < earliest_in_flight_) {
      earliest_in_flight_ = question->deadline;
    }
  }
  // hiredis cannot take back one command: the connection goes, and every
  // question on it gets a NULL reply (on_reply), the late ones as timeouts.
  if (late) redisAsyncFree(context_);
}

int Loop::poll_timeout(Clock::time_point now) const noexcept {
  if (!done_.empty()) return 0;
  Clock::time_point earliest = std::min(earliest_waiting_, earliest_in_flight_);
  if (context_ != nullptr && !connected_) earliest = std::min(earliest, connect_deadline_);
  if (earliest == Clock::time_point::max()) return kPollMilliseconds;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(earliest - now).count() + 1;
  if (left < 0) return 0;
  return left < kPollMilliseconds ? static_cast<int>(left) : kPollMilliseconds;
}

void Loop::wait_for_events(int timeout) noexcept {
  pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
  nfds_t count = 1;
  if (context_ != nullptr) {
    short events = 0;
    if (want_read_) events |= POLLIN;
    if (want_write_) events |= POLLOUT;
    fds[1] = {context_->c.fd, events, 0};
    count = 2;
  }
  if (poll(fds, count, timeout) <= 0) return;
  if ((fds[0].revents & POLLIN) != 0) {
    uint64_t value = 0;
    ssize_t got = read(wake_fd_, &value, sizeof value);
    (void)got;
  }
  if (count == 2 && context_ != nullptr) {
    const short got = fds[1].revents;
    // An error or hang-up is read too: that is where hiredis sees the end.
    if ((got & (POLLIN | POLLERR | POLLHUP)) != 0) redisAsyncHandleRead(context_);
    if (context_ != nullptr && (got & POLLOUT) != 0) redisAsyncHandleWrite(context_);
  }
  if (connect_failed_) {
    connect_failed_ = false;
    fail_waiting(TARVEX_REDIS_ERR_CONNECT);
  }
}

void Loop::answer_done() noexcept {
  while (std::unique_ptr<Question> question = done_.pop_front()) {
    {
      // Before the run resumes: it may ask its next question from inside the call.
      std::lock_guard<std::mutex> lock(mutex_);
      --outstanding_;
    }
    tarvex_async_set_replay_answer(question->result, question->answer);
    tarvex_async_next(question->result);
  }
}

void Loop::drain() noexcept {
  // Every question in flight comes back through on_reply as unavailable.
  if (context_ != nullptr) redisAsyncFree(context_);
  fail_waiting(TARVEX_REDIS_ERR_UNAVAILABLE);
  answer_done();
  // Questions submitted before stop was asked; later ones are refused at once.
  for (;;) {
    QuestionList rest;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (submitted_.empty()) {
        ended_ = true;
        return;
      }
      rest.splice(submitted_);
    }
    while (std::unique_ptr<Question> question = rest.pop_front()) {
      finish(std::move(question), TARVEX_REDIS_ERR_UNAVAILABLE);
    }
    answer_done();
  }
}

void Loop::lost(std::unique_ptr<Question> question) noexcept {
  if (question->expired) {
    finish(std::move(question), TARVEX_REDIS_ERR_TIMEOUT);
  } else if (stop_seen_) {
    finish(std::move(question), TARVEX_REDIS_ERR_UNAVAILABLE);
  } else if (!question->retried && Clock::now() < question->deadline) {
    // It went out on a connection that stood and then dropped: perhaps a
    // server that restarted since. Asked once more on a new connection.
    question->retried = true;
    wait(std::move(question));
  } else {
    finish(std::move(question), TARVEX_REDIS_ERR_CONNECTION);
  }
}

void Loop::on_reply(redisAsyncContext *context, void *reply, void *privdata) {
  Loop *loop = loop_of(context->data);
  std::unique_ptr<Question> question = loop->in_flight_.remove(static_cast<Question *>(privdata));
  // hiredis releases the reply after this returns.
  if (reply != nullptr) {
    loop->finish(std::move(question), answer_of(static_cast<const redisReply *>(reply)));
    return;
  }
  loop->lost(std::move(question));
}

void Loop::on_connect(const redisAsyncContext *context, int status) {
  Loop *loop = loop_of(context->data);
  // On failure hiredis releases the context after this returns (cleanup).
  if (status == REDIS_OK) {
    loop->connected_ = true;
  } else {
    loop->connect_failed_ = true;
  }
}

void Loop::add_read(void *data) { loop_of(data)->want_read_ = true; }
void Loop::del_read(void *data) { loop_of(data)->want_read_ = false; }
void Loop::add_write(void *data) { loop_of(data)->want_write_ = true; }
void Loop::del_write(void *data) { loop_of(data)->want_write_ = false; }

void Loop::cleanup(void *data) {
  Loop *loop = loop_of(data);
  loop->context_ = nullptr;
  loop->connected_ = false;
  loop->want_read_ = false;
  loop->want_write_ = false;
  loop->earliest_in_flight_ = Clock::time_point::max();
}

}  // namespace tarvex_redis
