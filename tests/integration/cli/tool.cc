/*
 * Runs the command-line program as a child process and collects its exit code and both outputs,
 * and gives the tests a scratch folder and plain file helpers. A run sets up three channels,
 * spawns the child on them, closes the child's ends in the parent, then lets one poll loop feed
 * the input and drain the outputs until both reach their end. Only after that is the child waited
 * for. A spawn that fails returns the default Outcome with code -1.
 */
#include "tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

extern char **environ;

namespace clitest {

namespace {

// Owns two descriptors, with -1 for an end that is closed. Closing an end twice does nothing, so
// the run can close ends early and the destructor takes care of the rest on each return path.
struct Pipe {
  int fds[2] = {-1, -1};
  // Close-on-exec keeps the original descriptors out of the child; the copies that dup2 makes on
  // 0, 1 and 2 do not inherit the flag.
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
  void close_end(int end) {
    if (fds[end] >= 0) ::close(fds[end]);
    fds[end] = -1;
  }
};

}  // namespace

Outcome tarvex(const std::vector<std::string> &args, std::string_view input,
               const RunOptions &options) {
  Pipe in, out, err;
  if (options.message_size > 0) {
    in.close_end(0);
    in.close_end(1);
    // A packet socket keeps message borders, so one write here is at most one read in the child.
    // The socket pair takes over the two slots of the closed pipe.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, in.fds), 0);
  }
  // A child that exits before reading its input must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so the child gets the default action for SIGPIPE
  // back.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], STDERR_FILENO);

  std::vector<std::string> storage = {TARVEX_CLI_EXECUTABLE};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // The pointers refer into storage, which must not grow or go away before the spawn.
  for (std::string &arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Outcome run;
  pid_t pid = -1;
  int spawned =
      posix_spawn(&pid, TARVEX_CLI_EXECUTABLE, &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  EXPECT_EQ(spawned, 0);
  if (spawned != 0) return run;
  if (options.cpu_seconds > 0) {
    // CPU time used before this call still counts towards the limit.
    rlimit limit{options.cpu_seconds, options.cpu_seconds};
    EXPECT_EQ(::prlimit(pid, RLIMIT_CPU, &limit, nullptr), 0);
  }
  // While the parent held the write ends of the outputs, its reads would never see the end of the
  // data.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);

  // Feed standard input and drain both outputs together, so that no pipe fills up.
  size_t written = 0;
  if (input.empty()) in.close_end(1);
  std::array<char, 4096> buffer;
  while (out.fds[0] >= 0 || err.fds[0] >= 0) {
    // poll skips negative descriptors, so a closed end needs no special case here.
    std::array<pollfd, 3> polled = {
        {{in.fds[1], POLLOUT, 0}, {out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}}};
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "poll failed";
      break;
    }
    if (polled[0].revents != 0) {
      // With a message size of 4, an input of 10 bytes goes out as 4, 4 and 2. A failed write
      // means that the child stopped reading, and ends the feeding without failing the test.
      size_t piece = input.size() - written;
      if (options.message_size > 0) piece = std::min(piece, options.message_size);
      ssize_t n = ::write(in.fds[1], input.data() + written, piece);
      if (n > 0) written += static_cast<size_t>(n);
      if (n <= 0 || written == input.size()) in.close_end(1);
    }
    for (auto [index, pipe, text] : {std::tuple{1, &out, &run.out}, {2, &err, &run.err}}) {
      // A hang-up also sets revents; the read then returns what is left, and 0 at the end, which
      // closes this end.
      if (polled[index].revents == 0) continue;
      ssize_t n = ::read(pipe->fds[0], buffer.data(), buffer.size());
      if (n > 0) {
        text->append(buffer.data(), static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        pipe->close_end(0);
      }
    }
  }
  in.close_end(1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

const std::string &scratch() {
  // Made on the first call and removed, errors ignored, when static objects are destroyed at
  // normal exit.
  static const struct Folder {
    std::string path;
    Folder() : path(::testing::TempDir() + "tarvex-cli-XXXXXX") {
      if (::mkdtemp(path.data()) == nullptr) std::abort();
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } folder;
  return folder.path;
}

std::string read_file(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_file(const std::string &path, std::string_view data) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(file.good()) << path;
}

}  // namespace clitest
