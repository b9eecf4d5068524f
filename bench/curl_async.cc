// Throughput of the libcurl adapter on loopback: 500 asynchronous requests in
// flight at once through the adapter's event loop, against the same 500
// requests made one after another with the synchronous callback (the
// reference), both against the same keep-alive server in the same run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ptr.h"
#include "tarvex.h"
#include "tarvex/curl.h"

namespace {

// Both benchmarks use this count, as the batch per iteration and the factor for items processed,
// so their rates compare directly. It is also the exact total at which count_answer wakes the
// waiting benchmark.
constexpr int kRequests = 500;

// Answers every request on a connection with a small JSON body, keeping the
// connection open; one thread per connection.
class KeepAliveServer {
 public:
  // The port stays zero in the zeroed address, so the kernel picks a free one; getsockname can
  // read it back only after the bind. The acceptor thread starts last, once the descriptor and
  // port it shares with this object are set.
  KeepAliveServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    ::listen(listen_fd_, 1024);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: the flag is set before the shutdown wakes the blocked accept, and the
  // acceptor is joined before the descriptor is closed and before the connection lists are walked,
  // so nothing can be appended to them meanwhile.
  ~KeepAliveServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    // Joining while holding the mutex cannot deadlock, because serve takes no lock and the
    // acceptor has already ended.
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread &thread : connections_) thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/trust/keys"; }

 private:
  void accept_loop() {
    for (;;) {
      int client = ::accept(listen_fd_, nullptr, nullptr);
      // A connection accepted while stopping gets no thread, so it has to be closed here.
      if (client < 0 || stopping_) {
        if (client >= 0) ::close(client);
        return;
      }
      // Sends each small reply at once instead of letting Nagle's algorithm hold it back for an
      // acknowledgement, which would distort the timings.
      int yes = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
      std::lock_guard<std::mutex> lock(mutex_);
      clients_.push_back(client);
      connections_.emplace_back([client] { serve(client); });
    }
  }
  static void serve(int client) {
    // Content-Length must match the body: 16 characters of JSON plus the newline make 17, the
    // number both benchmarks expect from their read. The array's terminating NUL is left out when
    // sending.
    static const char kReply[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n"
        "{\"keys\":[\"a\",1]}\n";
    std::string pending;
    char buffer[8192];
    for (;;) {
      ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
      // Zero means the peer closed or the destructor shut the socket down, negative an error;
      // either way the thread ends and can be joined.
      if (got <= 0) break;
      pending.append(buffer, static_cast<size_t>(got));
      size_t end;
      // A receive may hold part of a request or several. With one and a half requests buffered,
      // one reply goes out and the half waits in pending for the next receive. A blank line is
      // taken as the end of a request, so this works only for requests without a body.
      while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
        pending.erase(0, end + 4);
        ::send(client, kReply, sizeof(kReply) - 1, MSG_NOSIGNAL);
      }
    }
    ::close(client);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> clients_;
  std::vector<std::thread> connections_;
};

// Built on first use and kept until exit, so both benchmarks and all their repetitions talk to the
// same port.
KeepAliveServer &server() {
  static KeepAliveServer instance;
  return instance;
}

// Counts the answers through the log line that tarvex_async_next writes.
struct Counter {
  std::mutex mutex;
  std::condition_variable done;
  int answered = 0;
  int failed = 0;
};

// Log lines that do not match the prefix are ignored. From a matching one the result's address is
// parsed back into a pointer, and its response is checked before the mutex is taken, so that only
// the tallies are serialised.
int count_answer(tarvex_context *, uint32_t, const char *message, size_t, void *userdata) {
  void *address = nullptr;
  if (std::sscanf(message, "Async next [async result %p", &address) != 1) return 0;
  tarvex_response *response = nullptr;
  tarvex_async_get_response(static_cast<tarvex_async_result *>(address), &response);
  char body[256];
  bool ok = response->status == 200 && response->read != nullptr &&
            response->read(body, sizeof(body), response->read_userdata) == 17;
  auto *counter = static_cast<Counter *>(userdata);
  std::lock_guard<std::mutex> lock(counter->mutex);
  if (!ok) ++counter->failed;
  // Failed answers count as answered too; otherwise one failure would leave the benchmark waiting
  // forever.
  if (++counter->answered == kRequests) counter->done.notify_all();
  return 0;
}

void BM_Async500InFlight(benchmark::State &state) {
  tarvex_curl_options options{};
  options.allow_plain_http = 1;
  options.max_transfers = static_cast<uint32_t>(state.range(0));
  if (tarvex_curl_global_init(&options) != TARVEX_OK) {
    state.SkipWithError("adapter did not start");
    return;
  }
  // Declared before the context, and so destroyed after it, because the log callback keeps a
  // pointer to it.
  Counter counter;
  tarvex::Ptr<tarvex_context> context;
  tarvex_init(tarvex::out(context));
  tarvex_curl_install(context.get());
  tarvex_config_log_callback(context.get(), &count_answer, TARVEX_LOG_DEBUG, &counter);
  std::string url = server().url();
  // Prepared once, outside the timed loop, and submitted again in every iteration. Each request
  // borrows the buffer of url, which must therefore stay unchanged.
  std::vector<tarvex::Ptr<tarvex_async_result>> results(kRequests);
  for (tarvex::Ptr<tarvex_async_result> &result : results) {
    tarvex_async_result_init(context.get(), tarvex::out(result));
    tarvex_request *request = nullptr;
    tarvex_async_get_request(result.get(), &request);
    request->method = TARVEX_METHOD_GET;
    request->url = url.data();
    *request->timeout = 10;
  }
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(counter.mutex);
      // Reset before the first submission, since answers may arrive while later requests are still
      // being submitted. The failure count is left to accumulate over all iterations.
      counter.answered = 0;
    }
    for (const tarvex::Ptr<tarvex_async_result> &result : results) {
      tarvex_request *request = nullptr;
      tarvex_async_get_request(result.get(), &request);
      tarvex_curl_async_request_callback(result.get(), request, request->timeout,
                                         *request->timeout);
    }
    std::unique_lock<std::mutex> lock(counter.mutex);
    // The predicate covers the case where the last answer came in before this wait began.
    counter.done.wait(lock, [&] { return counter.answered == kRequests; });
  }
  tarvex_curl_global_deinit();
  if (counter.failed != 0) state.SkipWithError("some requests failed");
  // The URL is the benchmark's own string, not the result's to release.
  for (const tarvex::Ptr<tarvex_async_result> &result : results) {
    tarvex_request *request = nullptr;
    tarvex_async_get_request(result.get(), &request);
    request->url = nullptr;
  }
  results.clear();
  state.SetItemsProcessed(state.iterations() * kRequests);
}
// Wall time is needed because this thread mostly sleeps in the wait, which its CPU time would not
// show.
BENCHMARK(BM_Async500InFlight)->Arg(64)->Arg(500)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reference: the same requests one at a time on one thread's reused connection.
void BM_Sync500OneByOne(benchmark::State &state) {
  tarvex_curl_options options{};
  options.allow_plain_http = 1;
  if (tarvex_curl_global_init(&options) != TARVEX_OK) {
    state.SkipWithError("adapter did not start");
    return;
  }
  std::string url = server().url();
  int32_t timeout = 10;
  tarvex_request request{};
  request.method = TARVEX_METHOD_GET;
  request.url = url.data();
  request.timeout = &timeout;
  int failed = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      // A fresh response for each request keeps an earlier status or read callback from passing
      // for a new answer.
      tarvex_response response{};
      tarvex_curl_request_callback(nullptr, &request, &response);
      char body[256];
      if (response.status != 200 || response.read == nullptr ||
          response.read(body, sizeof(body), response.read_userdata) != 17) {
        ++failed;
      }
    }
  }
  tarvex_curl_global_deinit();
  if (failed != 0) state.SkipWithError("some requests failed");
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_Sync500OneByOne)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
