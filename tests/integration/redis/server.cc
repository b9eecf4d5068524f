/*
 * Runs a redis-server child process for the tests and questions it over loopback connections that
 * each last for a single request. The constructor makes a scratch folder and tries launch() on a
 * handful of ports; launch() forks, execs and sends PING until the child answers, exits or runs
 * out of time. pid_, output_ and paused_ describe the child, and launch() overwrites the first
 * two, so stop() has to reap the process and close the pipe before another launch. The pipe with
 * the child's output must be drained while waiting, or a full pipe could block the server. The
 * query methods share nothing with this process handling except port_.
 */
#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

namespace tarvex::test {

namespace {

using Clock = std::chrono::steady_clock;

// How long a start may take before the test gives up on it, and how many
// ports are tried when another program takes the chosen one first.
constexpr auto kStartPatience = std::chrono::seconds(20);
constexpr int kPortAttempts = 5;

struct ContextDeleter {
  void operator()(redisContext *context) const { redisFree(context); }
};
using Connection = std::unique_ptr<redisContext, ContextDeleter>;

// hiredis can return a context that carries an error, so both null and err are checked, and the
// smart pointer frees the failed context. The second timeout bounds reads and writes: a paused
// server still gets connections accepted by the kernel, and without it a command would hang
// instead of failing after a second.
Connection connect_to(int port) {
  const timeval patience{1, 0};
  Connection connection(redisConnectWithTimeout("127.0.0.1", port, patience));
  if (connection == nullptr || connection->err != 0) return nullptr;
  redisSetTimeout(connection.get(), patience);
  return connection;
}

struct ReplyDeleter {
  void operator()(redisReply *reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// A port that nothing listened on a moment ago.
int free_port() {
  // The port in the zeroed address is 0, which lets the kernel choose; getsockname then tells
  // which one it took. The port is released on return, so another program may grab it before
  // redis-server does, which is why the constructor retries. 0 means failure.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// The redis-server program on PATH, found before forking.
std::string find_program() {
  const char *path = getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With "/a:/b" (size 5) start goes 0, 3, 6: the first two give "/a" and "/b", and 6 is past the
  // size, which ends the loop.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string candidate = folders.substr(start, end - start) + "/redis-server";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

}  // namespace

bool redis_answers(int port) {
  Connection connection = connect_to(port);
  if (!connection) return false;
  Reply reply(static_cast<redisReply *>(redisCommand(connection.get(), "PING")));
  // An error reply also arrives over a working connection, so the type is checked and not just the
  // presence of a reply.
  return reply != nullptr && reply->type == REDIS_REPLY_STATUS &&
         std::string(reply->str, reply->len) == "PONG";
}

RedisServer::RedisServer() {
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char folder[] = "/tmp/tarvex-redis-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    error_ = "no scratch folder";
    return;
  }
  dir_ = folder;
  // A launch that fails leaves no child and no open pipe, so the next attempt starts from a clean
  // state; error_ holds the reason of the latest failure.
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    const int port = free_port();
    if (port != 0 && launch(port)) return;
  }
}

RedisServer::~RedisServer() {
  stop();
  // rmdir removes just an empty folder, which works because the server was told to save nothing
  // there, and it has to come after stop().
  if (!dir_.empty()) rmdir(dir_.c_str());
}

bool RedisServer::launch(int port) {
  const std::string program = find_program();
  if (program.empty()) {
    error_ = "redis-server is not installed (scripts/setup.sh installs it)";
    return false;
  }
  const std::string port_text = std::to_string(port);
  // An empty --logfile sends the log to standard output, which is the pipe below. Not daemonizing
  // keeps the server a direct child, which waitpid and the signals to pid_ depend on.
  std::vector<std::string> words = {program,     "--port",       port_text, "--bind",
                                    "127.0.0.1", "--save",       "",        "--appendonly",
                                    "no",        "--dir",        dir_,      "--daemonize",
                                    "no",        "--databases",  "1",       "--logfile",
                                    "",          "--supervised", "no"};
  std::vector<char *> argv;
  // The pointers lead into the strings of words, so words must not change from here until exec.
  // Both are built before the fork because allocating memory is not allowed in the child.
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  // Close-on-exec drops the child's original pipe ends at execv, while the copies made by dup2 do
  // not inherit the flag and stay open.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; the child then has
    // a new parent, so the ids differ and it leaves.
    if (getppid() != parent) _exit(127);
    dup2(pipe_fds[1], STDOUT_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_fds[1]);
  pid_ = pid;
  port_ = port;
  output_ = pipe_fds[0];
  const Clock::time_point deadline = Clock::now() + kStartPatience;
  // PING until it answers; between attempts wait for the server to write
  // its start-up lines (bounded), never for a fixed time.
  while (Clock::now() < deadline) {
    if (redis_answers(port)) return true;
    int status = 0;
    // waitpid has reaped the child here, so pid_ is cleared at once: the system may give that
    // number to another process, which stop() would then signal.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      drain_output();
      close(output_);
      output_ = -1;
      error_ = "redis-server exited at start on port " + port_text;
      return false;
    }
    pollfd fd{output_, POLLIN, 0};
    if (poll(&fd, 1, 100) > 0) drain_output();
  }
  error_ = "redis-server did not answer PING on port " + port_text;
  stop();
  return false;
}

// Reads and discards whatever the pipe holds without blocking: the poll with a zero timeout comes
// before each read, and end of file or an error ends the loop.
void RedisServer::drain_output() {
  if (output_ < 0) return;
  char buffer[4096];
  for (;;) {
    pollfd fd{output_, POLLIN, 0};
    if (poll(&fd, 1, 0) <= 0 || (fd.revents & POLLIN) == 0) return;
    if (read(output_, buffer, sizeof buffer) <= 0) return;
  }
}

void RedisServer::stop() {
  if (pid_ > 0) {
    // A stopped process does not act on SIGTERM until it is continued, so the wait below would not
    // end without this.
    if (paused_) kill(pid_, SIGCONT);
    paused_ = false;
    kill(pid_, SIGTERM);
    // Its output is read meanwhile, so that a full pipe cannot hold it up.
    for (;;) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      // waitpid gives 0 while the server still runs. An error other than EINTR means there is no
      // child left to wait for.
      if (done == pid_ || (done < 0 && errno != EINTR)) break;
      pollfd fd{output_, POLLIN, 0};
      if (poll(&fd, 1, 50) > 0) drain_output();
    }
    pid_ = -1;
  }
  if (output_ >= 0) {
    close(output_);
    output_ = -1;
  }
}

bool RedisServer::restart() {
  stop();
  return launch(port_);
}

void RedisServer::pause() {
  // paused_ is set once the signal was sent, because stop() and resume() rely on it to decide
  // whether SIGCONT is needed.
  if (pid_ > 0 && !paused_ && kill(pid_, SIGSTOP) == 0) {
    paused_ = true;
    int status = 0;
    // Returns once the process has stopped.
    waitpid(pid_, &status, WUNTRACED);
  }
}

void RedisServer::resume() {
  if (pid_ > 0 && paused_) {
    kill(pid_, SIGCONT);
    paused_ = false;
  }
}

long long RedisServer::pttl(const std::string &key) const {
  Connection connection = connect_to(port_);
  if (!connection) return -3;
  // %b takes a pointer and a length, so a key with spaces or zero bytes stays one argument. Redis
  // itself answers -1 for a key without expiry and -2 for a missing one, which leaves -3 for
  // failure.
  Reply reply(
      static_cast<redisReply *>(redisCommand(connection.get(), "PTTL %b", key.data(), key.size())));
  if (reply == nullptr || reply->type != REDIS_REPLY_INTEGER) return -3;
  return reply->integer;
}

bool RedisServer::command(const std::vector<std::string> &words) const {
  Connection connection = connect_to(port_);
  if (!connection) return false;
  std::vector<const char *> argv;
  std::vector<size_t> lengths;
  for (const std::string &word : words) {
    argv.push_back(word.data());
    lengths.push_back(word.size());
  }
  Reply reply(static_cast<redisReply *>(redisCommandArgv(
      connection.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
  // A nil reply counts as success; just a missing reply or an error reply gives false.
  return reply != nullptr && reply->type != REDIS_REPLY_ERROR;
}

long long RedisServer::clients_info(const std::string &field) const {
  Connection connection = connect_to(port_);
  if (!connection) return -1;
  Reply reply(static_cast<redisReply *>(redisCommand(connection.get(), "INFO clients")));
  if (reply == nullptr || reply->type != REDIS_REPLY_STRING) return -1;
  const std::string text(reply->str, reply->len);
  // The line break before the name and the colon after it make the whole name match, so "clients"
  // is not found inside "connected_clients:". For "blocked_clients:3" stoll reads 3 and stops at
  // the line end.
  const std::string label = "\r\n" + field + ":";
  const size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + label.size()));
}

bool RedisServer::flush() const {
  Connection connection = connect_to(port_);
  if (!connection) return false;
  Reply reply(static_cast<redisReply *>(redisCommand(connection.get(), "FLUSHALL")));
  return reply != nullptr && reply->type == REDIS_REPLY_STATUS;
}

}  // namespace tarvex::test
