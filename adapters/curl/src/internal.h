// Internals of the libcurl adapter: the settings, one transfer's body and
// header list, the translation of a tarvex_request into easy-handle options,
// and the event loop that drives the asynchronous transfers.
#ifndef TARVEX_CURL_SRC_INTERNAL_H
#define TARVEX_CURL_SRC_INTERNAL_H

// CURL and CURLM become types of their own rather than void, so that each
// has its own deleter.
#define CURL_STRICTER
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ptr.h"
#include "tarvex/curl.h"

TARVEX_DELETER(CURL, curl_easy_cleanup);
TARVEX_DELETER(CURLM, curl_multi_cleanup);
TARVEX_DELETER(curl_slist, curl_slist_free_all);

namespace tarvex_curl {

using Clock = std::chrono::steady_clock;

// Immutable once the adapter exists; read by every thread without a lock.
struct Settings {
  std::string ca_file;  // empty: libcurl's default bundle
  bool allow_plain_http = false;
  uint32_t max_transfers = TARVEX_CURL_DEFAULT_MAX_TRANSFERS;
  uint32_t connect_timeout = 0;
  uint32_t max_waiting = TARVEX_CURL_DEFAULT_MAX_WAITING;
  uint32_t buffer_size = TARVEX_CURL_DEFAULT_BUFFER_SIZE;
  uint32_t loop_threads = 1;
};

// How a transfer's body ended, as the body reader reports it.
enum class Outcome {
  complete,  // all of it arrived
  cut,       // longer than TARVEX_CURL_MAX_BODY; the first bytes are kept
  aborted,   // the transfer broke off after the status line
  error,     // the body could not be received or kept
};

// A received body and the reader's position in it.
struct Body {
  std::vector<char> data;
  size_t offset = 0;
  Outcome outcome = Outcome::complete;
  bool cut = false;             // set by the write callback when it stopped at the limit
  bool storage_failed = false;  // set by the write callback when memory ran out

  void clear() noexcept;
};

// The tarvex_body_reader over a Body.
size_t read_body(char *buffer, size_t capacity, void *userdata) noexcept;

// The request's timeout in seconds: the first positive of the given numbers,
// else TARVEX_CURL_DEFAULT_TIMEOUT.
long pick_timeout(int32_t first, const int32_t *second) noexcept;

// Checks a request and builds its header list: the request's headers as they
// are, plus lines that switch off what libcurl would add on its own for a
// body. Returns false when the request cannot be sent (unknown method, no
// URL, a header that curl.h says is refused, memory).
bool build_request(const tarvex_request &request, tarvex::Ptr<curl_slist> *headers) noexcept;

// Sets every option of one transfer of a checked request on a fresh or reset
// easy handle: method, URL, the header list, body, TLS settings, and the body
// into which the response is written (the timeout is set by the caller). The
// header list and the request body are not copied and must outlive the
// transfer. Returns false when libcurl refuses an option.
bool apply_request(CURL *easy, const Settings &settings, const tarvex_request &request,
                   curl_slist *headers, Body *body) noexcept;

// build_request, then apply_request; *headers receives the header list.
bool prepare(CURL *easy, const Settings &settings, const tarvex_request &request, Body *body,
             tarvex::Ptr<curl_slist> *headers) noexcept;

// Fills response from a finished transfer: the status and, when there is a
// body or a failure to report, the reader over body.
void finish(CURL *easy, CURLcode code, Body *body, tarvex_response *response) noexcept;

// Fills response with status 0 and no reader.
void no_response(tarvex_response *response) noexcept;

// One asynchronous request on its way through the loop. It sits on exactly
// one intrusive list at a time (the queue, then the active list), so moving
// it around never allocates. It has an easy handle only while it runs.
struct Transfer {
  tarvex_async_result *result = nullptr;
  const tarvex_request *request = nullptr;  // kept unchanged by the library until answered
  tarvex::Ptr<CURL> easy;
  tarvex::Ptr<curl_slist> headers;
  Body body;
  Clock::time_point deadline;  // the request's timeout counts from its submission
  Transfer *prev = nullptr;
  Transfer *next = nullptr;
};

// Doubly linked list of transfers it owns.
class TransferList {
 public:
  TransferList() = default;
  TransferList(const TransferList &) = delete;
  TransferList &operator=(const TransferList &) = delete;
  ~TransferList();

  bool empty() const noexcept { return head_ == nullptr; }
  Transfer *front() const noexcept { return head_; }
  size_t size() const noexcept { return size_; }
  void push_back(std::unique_ptr<Transfer> transfer) noexcept;
  std::unique_ptr<Transfer> pop_front() noexcept;
  // Unlinks transfer, which must be on this list, and hands it back.
  std::unique_ptr<Transfer> remove(Transfer *transfer) noexcept;
  void swap(TransferList &other) noexcept;

 private:
  Transfer *head_ = nullptr;
  Transfer *tail_ = nullptr;
  size_t size_ = 0;
};

// The event loop: one multi handle driven by one thread. Transfers are added
// by any thread; the loop starts at most max_transfers at once, lets at most
// max_waiting wait, and answers each one, on its own thread, exactly once.
class Loop {
 public:
  Loop() = default;
  Loop(const Loop &) = delete;
  Loop &operator=(const Loop &) = delete;
  ~Loop();

  // Creates the multi handle and starts the thread, which runs at most
  // max_transfers transfers at once and lets at most max_waiting wait;
  // settings must outlive the loop. Returns TARVEX_OK, TARVEX_ERR_FAILED when
  // libcurl or the thread fails, TARVEX_ERR_NO_MEMORY.
  tarvex_result start(const Settings &settings, uint32_t max_transfers,
                      uint32_t max_waiting) noexcept;

  // Takes a checked transfer (its request and header list set, no easy
  // handle) over and returns NULL, or hands it back when the loop has ended
  // or max_waiting transfers already wait (the caller then answers it itself).
  // With only_to_run, it is also handed back when every place in flight is
  // taken, so that the caller may try a loop where it runs at once.
  std::unique_ptr<Transfer> submit(std::unique_ptr<Transfer> transfer, bool only_to_run) noexcept;

  // Answers every outstanding transfer with status 0, and every transfer
  // submitted meanwhile, then joins the thread. Safe to call twice; must not
  // be called on the loop's own thread.
  void stop() noexcept;

  bool on_loop_thread() const noexcept;

 private:
  void run() noexcept;
  // Fills the result's response (status 0 without code), resumes the run,
  // then keeps the easy handle for reuse and releases the transfer.
  void answer(std::unique_ptr<Transfer> transfer, const CURLcode *code) noexcept;
  // Gives a waiting transfer an easy handle and adds it to the multi handle.
  bool begin(Transfer *transfer, std::chrono::milliseconds left) noexcept;
  void start_waiting() noexcept;
  // Answers the waiting transfers whose time ran out and returns how many
  // milliseconds the loop may sleep before the next one runs out.
  int expire_waiting() noexcept;
  void answer_finished() noexcept;
  void drain() noexcept;

  tarvex::Ptr<CURLM> multi_;
  const Settings *settings_ = nullptr;
  uint32_t max_transfers_ = TARVEX_CURL_DEFAULT_MAX_TRANSFERS;
  std::thread thread_;
  std::thread::id thread_id_;

  // Protects queue_, outstanding_, earliest_waiting_, stopping_, ended_ and
  // multi_ as seen by submit. The multi handle may be woken under it; it is
  // never held while a run resumes.
  std::mutex mutex_;
  TransferList queue_;
  // Submitted and not yet answered: in flight and waiting. Bounded by
  // max_transfers_ + max_waiting_, so that at most max_waiting_ wait.
  size_t outstanding_ = 0;
  size_t max_outstanding_ = 0;
  // No later than the earliest deadline in queue_; max() when none is known.
  Clock::time_point earliest_waiting_ = Clock::time_point::max();
  bool stopping_ = false;
  bool ended_ = false;

  // Touched by the loop thread only: the transfers added to the multi
  // handle, and easy handles of answered transfers kept for the next ones
  // (at most max_transfers_, room reserved at start).
  TransferList active_;
  std::vector<tarvex::Ptr<CURL>> idle_easy_;
};

}  // namespace tarvex_curl

#endif
