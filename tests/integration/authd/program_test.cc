// The tarvex-authd program itself: started with a configuration file on a
// free port, asked as a proxy would, and stopped with SIGTERM.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "fixture.h"

namespace {

using tarvex::authd::test::AuthdFixture;

constexpr auto kPatience = std::chrono::seconds(20);
constexpr char kUrl[] = "https://billing.example.test/v1/invoices/7";

// The program's standard error, read on a thread of its own so that the
// program never blocks on a full pipe.
class Output {
 public:
  // The thread starts as the last member is built, after the mutex, the condition variable and the
  // text that drain() uses, so thread_ must stay the last member.
  explicit Output(int fd) : fd_(fd), thread_([this] { drain(); }) {}
  // The join returns once drain() has read to the end of the pipe, and that needs every write end
  // closed. The program must therefore be gone before its Output is destroyed, and the descriptor
  // is closed only when the reader has finished with it.
  ~Output() {
    thread_.join();
    close(fd_);
  }
  // The port of the "listening on ADDRESS:PORT" line, 0 when none came.
  uint16_t wait_for_port() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::string marker = "listening on 127.0.0.1:";
    // ended_ cuts the wait short when the program exits before it listens, so a failed start need
    // not cost the full twenty seconds.
    changed_.wait_for(lock, kPatience,
                      [&] { return ended_ || text_.find(marker) != std::string::npos; });
    size_t at = text_.find(marker);
    if (at == std::string::npos) return 0;
    // std::stoi stops at the first character that is no digit, so 45123 followed by a line end and
    // more output gives 45123.
    return static_cast<uint16_t>(std::stoi(text_.substr(at + marker.size())));
  }
  std::string text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  void drain() {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;    // guarded by mutex_
  bool ended_ = false;  // guarded by mutex_
  std::thread thread_;
};

class AuthdProgram : public AuthdFixture {
 protected:
  void TearDown() override {
    // The child goes first: its death closes the write end of the pipe, without which the reader's
    // join in output_.reset() would not return.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    output_.reset();
    std::remove((dir_ + "/authd.conf").c_str());
    AuthdFixture::TearDown();
  }

  // Starts the program with the fixture's configuration.
  uint16_t start() {
    const std::string conf = dir_ + "/authd.conf";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the program is started on it.
    std::ofstream(conf) << config_text();
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, standard error becomes the write end of the pipe; the read end, which only the
    // test needs, is closed there.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    const char *argv[] = {TARVEX_AUTHD_PROGRAM, "--config", conf.c_str(), nullptr};
    char *env[] = {nullptr};
    EXPECT_EQ(
        posix_spawn(&pid_, TARVEX_AUTHD_PROGRAM, &actions, nullptr, const_cast<char **>(argv), env),
        0);
    posix_spawn_file_actions_destroy(&actions);
    // A write end kept open here would keep read() in drain() from seeing the end of the output
    // after the program has exited.
    close(pipe_fds[1]);
    output_ = std::make_unique<Output>(pipe_fds[0]);
    return output_->wait_for_port();
  }

  pid_t pid_ = 0;
  std::unique_ptr<Output> output_;
};

TEST_F(AuthdProgram, ServesUntilSigtermThenExitsCleanly) {
  const uint16_t port = start();
  ASSERT_NE(port, 0) << output_->text();
  httplib::Client client("127.0.0.1", port);
  httplib::Result health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");

  const httplib::Headers original{{"X-Original-URL", kUrl}, {"X-Original-Method", "GET"}};
  httplib::Headers allowed = original;
  allowed.emplace("Authorization", header(kUrl));
  httplib::Result accepted = client.Get("/auth", allowed);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(accepted->get_header_value("X-Tarvex-Service"), "orders");
  httplib::Result refused = client.Get("/auth", original);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  // The child has been reaped and its number may be given to another process, so TearDown must not
  // signal it.
  pid_ = 0;
  ASSERT_TRUE(WIFEXITED(status)) << output_->text();
  EXPECT_EQ(WEXITSTATUS(status), 0) << output_->text();
}

TEST_F(AuthdProgram, RefusesABadConfigurationWithStatusOne) {
  const std::string conf = dir_ + "/authd.conf";
  std::ofstream(conf) << config_text("colour red\n");
  const char *argv[] = {TARVEX_AUTHD_PROGRAM, "--config", conf.c_str(), nullptr};
  char *env[] = {nullptr};
  // No file actions are passed, so the program writes to the test's own standard error and output_
  // stays null.
  ASSERT_EQ(
      posix_spawn(&pid_, TARVEX_AUTHD_PROGRAM, nullptr, nullptr, const_cast<char **>(argv), env),
      0);
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = 0;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
