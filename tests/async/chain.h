// A small asynchronous flow built on the engine, and a host that answers its
// exchanges later, on any thread and in any order.
//
// The flow ("chain") fetches a number of items one after the other. Its base
// operation (check access) keeps the bodies; each item pushes a middle
// operation (get access policies) that collects one body, and above it an
// exchange operation (fetch access policies) that performs the request, so
// every exchange unwinds through two resume functions before the next one.
#ifndef TARVEX_TESTS_ASYNC_CHAIN_H
#define TARVEX_TESTS_ASYNC_CHAIN_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "async/internal.h"
#include "support.h"

namespace tarvex::test {

inline constexpr uint32_t kMaxChainItems = 8;

// Base operation data of a chain run.
struct ChainRun {
  uint32_t count;  // items to fetch
  uint32_t index;  // items fetched so far
  char *bodies[kMaxChainItems];
};

// Starts a run of count items (at most kMaxChainItems). Returns the start's
// code, or 0 when done will be called exactly once. On a background result
// the run is a refresh (type 22) that drops its bodies when it finishes.
tarvex_result chain_begin(tarvex_async_result *result, uint32_t count,
                          tarvex_async_done_callback done, void *userdata);

// Collects the outcome of a finished run: the first recorded error, 16 when
// the run was cancelled, 1 when it did not complete; the bodies are moved into
// *bodies on success and released otherwise.
tarvex_result chain_end(tarvex_async_result *result, std::vector<std::string> *bodies);

// URL of item index of a run; the host answers "body of <url>".
std::string chain_url(uint32_t index);

// One exchange as the host saw it in its asynchronous request callback.
struct Exchange {
  tarvex_async_result *result = nullptr;
  uint32_t method = 0;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  int32_t timeout_seconds = 0;
  bool timeout_in_result = false;  // the timeout pointer refers to the result's storage
};

// The host. Installed on a context (as its userdata and asynchronous request
// callback); background results reach it through their clone's userdata.
class TestHost {
 public:
  // Called inside the request callback. Returning true means the exchange
  // was handled (answered) there; otherwise it is queued.
  using Inline = std::function<bool(const Exchange &)>;

  void attach(tarvex_context *context);
  void set_inline(Inline handler);

  // Queued exchanges.
  size_t pending() const;
  // Takes the exchange at position (from the oldest), or waits for one.
  Exchange take(size_t position = 0);
  // Takes the exchange at position when one is queued, without waiting.
  bool try_take(size_t position, Exchange *out);
  // Waits until at least count exchanges are queued.
  void wait_pending(size_t count);
  size_t requests_seen() const;

  // Fills the result's response and resumes it (once). status 0 means that
  // the exchange failed; a 2xx answer carries "body of <url>".
  static void answer(const Exchange &exchange, uint32_t status);
  static void answer_ok(const Exchange &exchange) { answer(exchange, 200); }

 private:
  static int callback(tarvex_async_result *result, const tarvex_request *request, int32_t *timeout,
                      int32_t timeout_seconds);

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::deque<Exchange> queue_;
  size_t seen_ = 0;
  Inline inline_;
};

// Completion callbacks that tests share.
struct DoneCounter {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  std::vector<tarvex_async_result *> results;

  static void done(tarvex_async_result *result, void *userdata);
  void wait(int count);
  int count();
};

}  // namespace tarvex::test

#endif
