// Memory that the libcurl adapter holds for each asynchronous request waiting
// for a place in flight (2,000 requests behind one transfer to a server that
// never answers), against the memory of one libcurl easy handle (the
// reference), both measured as heap growth in the same run. The counters
// "heap_per_request" and "heap_per_handle" give the ratio.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tarvex.h"
#include "tarvex/curl.h"

namespace {

constexpr int kWaiting = 2000;

size_t heap_in_use() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Listens on a loopback port and never accepts.
class SilentSocket {
 public:
  SilentSocket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentSocket() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/trust/keys"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The reference: libcurl is loaded with the adapter, so its functions are
// taken from there and the benchmark links as a host does.
void BM_EasyHandles(benchmark::State &state) {
  using Init = void *(*)();
  using Cleanup = void (*)(void *);
  auto init = reinterpret_cast<Init>(dlsym(RTLD_DEFAULT, "curl_easy_init"));
  auto cleanup = reinterpret_cast<Cleanup>(dlsym(RTLD_DEFAULT, "curl_easy_cleanup"));
  // The adapter's start sets up libcurl's global state.
  if (init == nullptr || cleanup == nullptr || tarvex_curl_global_init(nullptr) != TARVEX_OK) {
    state.SkipWithError("libcurl is not reachable");
    return;
  }
  std::vector<void *> handles(kWaiting);
  double per_handle = 0;
  for (auto _ : state) {
    size_t before = heap_in_use();
    for (void *&handle : handles) handle = init();
    per_handle = double(heap_in_use() - before) / kWaiting;
    for (void *handle : handles) cleanup(handle);
  }
  tarvex_curl_global_deinit();
  state.counters["heap_per_handle"] = per_handle;
}
BENCHMARK(BM_EasyHandles)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_WaitingRequests(benchmark::State &state) {
  SilentSocket silent;
  std::string url = silent.url();
  tarvex_context *context = nullptr;
  tarvex_init(&context);
  tarvex_curl_install(context);
  std::vector<tarvex_async_result *> results(kWaiting + 1);
  for (tarvex_async_result *&result : results) {
    tarvex_async_result_init(context, &result);
    tarvex_request *request = nullptr;
    tarvex_async_get_request(result, &request);
    request->method = TARVEX_METHOD_GET;
    request->url = url.data();
    *request->timeout = 100;
  }
  tarvex_curl_options options{};
  options.allow_plain_http = 1;
  options.max_transfers = 1;
  options.max_waiting = kWaiting;
  double per_request = 0;
  int refused = 0;
  for (auto _ : state) {
    if (tarvex_curl_global_init(&options) != TARVEX_OK) {
      state.SkipWithError("adapter did not start");
      break;
    }
    size_t before = heap_in_use();
    for (tarvex_async_result *result : results) {
      tarvex_request *request = nullptr;
      tarvex_async_get_request(result, &request);
      refused +=
          tarvex_curl_async_request_callback(result, request, request->timeout, *request->timeout);
    }
    per_request = double(heap_in_use() - before) / kWaiting;
    // Answers all of them with status 0.
    tarvex_curl_global_deinit();
  }
  for (tarvex_async_result *result : results) {
    tarvex_request *request = nullptr;
    tarvex_async_get_request(result, &request);
    request->url = nullptr;
    tarvex_async_result_deinit(result);
  }
  tarvex_deinit(context);
  if (refused != 0) state.SkipWithError("a request was answered at once");
  state.counters["heap_per_request"] = per_request;
}
BENCHMARK(BM_WaitingRequests)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
