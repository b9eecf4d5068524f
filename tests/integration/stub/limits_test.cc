// The stub's bounds on what a client sends: request bodies, the time and size
// of request lines and headers, and the recorded bodies; and the scenario
// files it reads.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "fixture.h"

namespace stubtest {
namespace {

using std::chrono::milliseconds;

// A connection to the stub for requests that an HTTP client would not send.
// Its socket timeouts are guards that end a test whose server never answers.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval guard{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection &) = delete;
  RawConnection &operator=(const RawConnection &) = delete;

  // False once the server no longer takes bytes.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Whether the server answered or closed within `wait`.
  bool readable(milliseconds wait) {
    pollfd polled{fd_, POLLIN, 0};
    return ::poll(&polled, 1, static_cast<int>(wait.count())) > 0;
  }

  // Everything until the server closes the connection; `closed` tells
  // whether it did (rather than the guard ending the wait).
  std::string read_to_end(bool *closed) {
    std::string text;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        text.append(buffer, static_cast<size_t>(n));
        continue;
      }
      *closed = n == 0 || errno == ECONNRESET;
      return text;
    }
  }

 private:
  int fd_ = -1;
};

std::string gzip(const std::string &data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string blacklist_query(const std::string &headers, const std::string &body) {
  return "POST /trust/acme/tokens/blacklist/query HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "\r\n" + body;
}

// A 1 GiB POST was read whole, and chunked or compressed bodies had no bound at all.
TEST(StubLimits, BodiesPastThePayloadLimitAreRefusedUnread) {
  constexpr size_t kLimit = 1024;
  stub::Server server(make_scenario(), {.max_payload = kLimit});
  server.start();
  std::string query = R"({"bearerToken":"abc"})";
  query.resize(kLimit, ' ');
  const std::string spaces(2000, ' ');
  // Inflates to 64 times the limit.
  const std::string compressed = gzip(std::string(64 * kLimit, ' '));
  ASSERT_LT(compressed.size(), kLimit);
  struct Case {
    const char *reason;
    std::string request;
    const char *status_line;
    bool routed;
  } cases[] = {
      {"a body of exactly the limit",
       blacklist_query("Content-Length: 1024\r\nConnection: close\r\n", query), "HTTP/1.1 200",
       true},
      // The body is never sent: the answer must not wait for it.
      {"a body declared one byte longer", blacklist_query("Content-Length: 1025\r\n", ""),
       "HTTP/1.1 413", false},
      {"a chunked body that runs past the limit",
       blacklist_query("Transfer-Encoding: chunked\r\n", "7d0\r\n" + spaces + "\r\n0\r\n\r\n"),
       "HTTP/1.1 400", false},
      {"a compressed body, inside the limit as sent",
       blacklist_query("Content-Encoding: gzip\r\nContent-Length: " +
                           std::to_string(compressed.size()) + "\r\n",
                       compressed),
       "HTTP/1.1 400", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    server.reset_stats();
    RawConnection connection(server.port());
    ASSERT_TRUE(connection.send(c.request));
    bool closed = false;
    std::string answer = connection.read_to_end(&closed);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
    EXPECT_TRUE(closed) << "the server keeps the connection whose request it did not read";
    EXPECT_EQ(server.requests(stub::Route::trust_blacklist), c.routed ? 1u : 0u);
  }
}

// The last request of every route was kept whole, its body included.
TEST(StubLimits, RecordedBodiesKeepABoundedPrefix) {
  stub::Server server(make_scenario());
  server.start();
  httplib::Client http = client(server);
  std::string body = R"({"bearerToken":"abc"})";
  body.resize(200000, ' ');
  auto res = http.Post("/trust/acme/tokens/blacklist/query", body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::optional<stub::RecordedRequest> last = server.last_request(stub::Route::trust_blacklist);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body_size, body.size());
  EXPECT_EQ(last->body, body.substr(0, stub::recorded_body_limit));
}

// A client that sent a header byte now and then held a thread for as long as it liked.
TEST(StubLimits, SlowHeadersAreCutAtTheirDeadlineAndFreeTheThread) {
  stub::Server server(make_scenario(), {.threads = 1, .header_timeout = milliseconds(100)});
  server.start();
  RawConnection slow(server.port());
  ASSERT_TRUE(slow.send("GET /trust/acme/capabilities/servicekeys HTTP/1.1\r\nX-Slow: "));
  // One more byte whenever the server has still not given up, each well inside
  // its per-read timeout: only a deadline for the whole of the headers ends this.
  bool answered = false;
  for (int i = 0; i < 30 && !answered; ++i) {
    answered = slow.readable(milliseconds(1000));
    if (!answered) slow.send("a");
  }
  ASSERT_TRUE(answered) << "the headers are still being read";
  bool closed = false;
  slow.read_to_end(&closed);
  EXPECT_TRUE(closed);

  httplib::Client http = client(server);
  auto res = http.Get("/trust/acme/capabilities/servicekeys");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(StubLimits, AKeptAliveConnectionServesItsNumberOfRequestsThenCloses) {
  for (size_t requests : {size_t{1}, size_t{2}, size_t{5}}) {
    SCOPED_TRACE(requests);
    stub::Server server(make_scenario(), {.threads = 1, .keep_alive_requests = requests});
    server.start();
    RawConnection connection(server.port());
    std::string pipelined;
    for (size_t i = 0; i <= requests; ++i) {
      pipelined += "GET /trust/acme/capabilities/servicekeys HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }
    ASSERT_TRUE(connection.send(pipelined));
    bool closed = false;
    const std::string answers = connection.read_to_end(&closed);
    EXPECT_TRUE(closed);
    size_t answered = 0;
    for (size_t at = answers.find("HTTP/1.1 200"); at != std::string::npos;
         at = answers.find("HTTP/1.1 200", at + 1)) {
      ++answered;
    }
    EXPECT_EQ(answered, requests) << "the request beyond them is left unanswered";
  }
}

// Header lines without end were all read and kept.
TEST(StubLimits, HeadersPastTheirSizeLimitCloseTheConnection) {
  stub::Server server(make_scenario(), {.header_timeout = milliseconds(60000)});
  server.start();
  RawConnection greedy(server.port());
  ASSERT_TRUE(greedy.send("GET /trust/acme/capabilities/servicekeys HTTP/1.1\r\n"));
  const std::string line = "X-Fill: " + std::string(1000, 'a') + "\r\n";
  // A guard: far past the limit and whatever the sockets buffer.
  constexpr size_t kGuard = size_t{64} << 20;
  size_t sent = 0;
  while (sent < kGuard && greedy.send(line)) sent += line.size();
  EXPECT_LT(sent, kGuard) << "the server read every header line";
  bool closed = false;
  greedy.read_to_end(&closed);
  EXPECT_TRUE(closed);
}

class StubScenarioFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarvex-stub-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string dir;
};

// Any file was read to its end, however large, and a pipe or device for ever.
TEST_F(StubScenarioFiles, OnlyRegularFilesUpToTheLimitAreRead) {
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sparse = dir + "/sparse.json";
  std::ofstream(sparse).close();
  std::filesystem::resize_file(sparse, stub::scenario_file_limit + 1);
  const std::string at_limit = dir + "/at-limit.json";
  std::string padded = R"({"keyBits": 1024})";
  padded.resize(stub::scenario_file_limit, ' ');
  std::ofstream(at_limit) << padded;
  struct Case {
    const char *reason;
    std::string path;
    const char *error;  // nullptr: read
  } cases[] = {
      {"a regular file of exactly the limit", at_limit, nullptr},
      {"a device without end", "/dev/zero", "is not a regular file"},
      {"a pipe without a writer", fifo, "is not a regular file"},
      {"a directory", dir, "is not a regular file"},
      {"a file one byte past the limit", sparse, "is larger than 4194304 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    try {
      stub::Scenario s = stub::Scenario::from_file(c.path);
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(s.key_bits, 1024u);
    } catch (const std::runtime_error &e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// tarvex-stub /dev/zero read it after blocking SIGINT and SIGTERM and grew
// until the machine's memory ran out.
TEST_F(StubScenarioFiles, ProgramRefusesADeviceAtOnce) {
  int err[2];
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Guards that stop a child that reads on instead of refusing.
    rlimit cpu{10, 10};
    setrlimit(RLIMIT_CPU, &cpu);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    rlimit memory{size_t{2} << 30, size_t{2} << 30};
    setrlimit(RLIMIT_AS, &memory);
#endif
    dup2(err[1], STDERR_FILENO);
    close(err[0]);
    close(err[1]);
    execl(TARVEX_STUB_EXECUTABLE, "tarvex-stub", "/dev/zero", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(err[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(text.find("/dev/zero is not a regular file"), std::string::npos) << text;
}

}  // namespace
}  // namespace stubtest
