// The event loop of the asynchronous transfers: one multi handle, one thread.
#include <new>
#include <system_error>

#include "internal.h"

namespace tarvex_curl {

namespace {

// Longest wait for network activity; submissions and stop wake the loop earlier.
constexpr int kPollMilliseconds = 1000;

}  // namespace

TransferList::~TransferList() {
  while (!empty()) pop_front();
}

void TransferList::push_back(std::unique_ptr<Transfer> transfer) noexcept {
  Transfer *raw = transfer.release();
  raw->prev = tail_;
  raw->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = raw;
  } else {
    head_ = raw;
  }
  tail_ = raw;
  ++size_;
}

std::unique_ptr<Transfer> TransferList::pop_front() noexcept {
  if (head_ == nullptr) return nullptr;
  return remove(head_);
}

std::unique_ptr<Transfer> TransferList::remove(Transfer *transfer) noexcept {
  if (transfer->prev != nullptr) {
    transfer->prev->next = transfer->next;
  } else {
    head_ = transfer->next;
  }
  if (transfer->next != nullptr) {
    transfer->next->prev = transfer->prev;
  } else {
    tail_ = transfer->prev;
  }
  transfer->prev = nullptr;
  transfer->next = nullptr;
  --size_;
  return std::unique_ptr<Transfer>(transfer);
}

void TransferList::swap(TransferList &other) noexcept {
  std::swap(head_, other.head_);
  std::swap(tail_, other.tail_);
  std::swap(size_, other.size_);
}

Loop::~Loop() { stop(); }

tarvex_result Loop::start(const Settings &settings, uint32_t max_transfers,
                          uint32_t max_waiting) noexcept {
  settings_ = &settings;
  max_transfers_ = max_transfers;
  max_outstanding_ = size_t{max_transfers} + max_waiting;
  try {
    idle_easy_.reserve(max_transfers_);
  } catch (...) {
    return TARVEX_ERR_NO_MEMORY;
  }
  multi_.reset(curl_multi_init());
  if (multi_ == nullptr) return TARVEX_ERR_FAILED;
  // Connections stay in the pool for the transfers that follow.
  curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, long{max_transfers_});
  try {
    thread_ = std::thread(&Loop::run, this);
  } catch (const std::system_error &) {
    multi_.reset();
    return TARVEX_ERR_FAILED;
  } catch (...) {
    multi_.reset();
    return TARVEX_ERR_NO_MEMORY;
  }
  thread_id_ = thread_.get_id();
  return TARVEX_OK;
}

std::unique_ptr<Transfer> Loop::submit(std::unique_ptr<Transfer> transfer,
                                       bool only_to_run) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_ || multi_ == nullptr) return transfer;
  if (only_to_run && outstanding_ >= max_transfers_) return transfer;
  // Every place in flight is taken and max_waiting wait behind them.
  if (outstanding_ >= max_outstanding_) return transfer;
  ++outstanding_;
  if (transfer->deadline < earliest_waiting_) earliest_waiting_ = transfer->deadline;
  queue_.push_back(std::move(transfer));
  // Under the lock: the multi handle is released only after ended_ is set.
  curl_multi_wakeup(multi_.get());
  return nullptr;
}

void Loop::stop() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (multi_ == nullptr) return;
    stopping_ = true;
    if (!ended_) curl_multi_wakeup(multi_.get());
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  multi_.reset();
}

bool Loop::on_loop_thread() const noexcept { return std::this_thread::get_id() == thread_id_; }

void Loop::answer(std::unique_ptr<Transfer> transfer, const CURLcode *code) noexcept {
  tarvex_response *response = nullptr;
  if (tarvex_async_get_response(transfer->result, &response) == TARVEX_OK) {
    if (code != nullptr) {
      finish(transfer->easy.get(), *code, &transfer->body, response);
    } else {
      no_response(response);
    }
  }
  {
    // Before the run resumes: it may send its next request from inside the call.
    std::lock_guard<std::mutex> lock(mutex_);
    --outstanding_;
  }
  // The reader reads transfer->body inside this call; only then is it released.
  tarvex_async_next(transfer->result);

  if (transfer->easy) {
    // Drops the request's options, which point into memory the library has released.
    curl_easy_reset(transfer->easy.get());
    // The room was reserved at start, so this never allocates.
    if (idle_easy_.size() < max_transfers_) idle_easy_.push_back(std::move(transfer->easy));
  }
}

bool Loop::begin(Transfer *transfer, std::chrono::milliseconds left) noexcept {
  if (!idle_easy_.empty()) {
    transfer->easy = std::move(idle_easy_.back());
    idle_easy_.pop_back();
  } else {
    transfer->easy.reset(curl_easy_init());
    if (!transfer->easy) return false;
  }
  CURL *easy = transfer->easy.get();
  return apply_request(easy, *settings_, *transfer->request, transfer->headers.get(),
                       &transfer->body) &&
         curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(left.count())) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer) == CURLE_OK &&
         curl_multi_add_handle(multi_.get(), easy) == CURLM_OK;
}

void Loop::start_waiting() noexcept {
  while (active_.size() < max_transfers_) {
    std::unique_ptr<Transfer> transfer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      transfer = queue_.pop_front();
    }
    if (!transfer) return;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(transfer->deadline - Clock::now());
    // A request whose time ran out in the queue gets the answer of a timeout.
    bool added = left.count() > 0 && begin(transfer.get(), left);
    if (added) {
      active_.push_back(std::move(transfer));
    } else {
      answer(std::move(transfer), nullptr);
    }
  }
}

int Loop::expire_waiting() noexcept {
  TransferList expired;
  Clock::time_point now = Clock::now();
  Clock::time_point earliest;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (now >= earliest_waiting_) {
      earliest_waiting_ = Clock::time_point::max();
      for (Transfer *transfer = queue_.front(); transfer != nullptr;) {
        Transfer *next = transfer->next;
        if (transfer->deadline <= now) {
          expired.push_back(queue_.remove(transfer));
        } else if (transfer->deadline < earliest_waiting_) {
          earliest_waiting_ = transfer->deadline;
        }
        transfer = next;
      }
    }
    earliest = earliest_waiting_;
  }
  // A request must not wait in the queue past its own timeout for others to end.
  while (std::unique_ptr<Transfer> transfer = expired.pop_front()) {
    answer(std::move(transfer), nullptr);
  }
  if (earliest == Clock::time_point::max()) return kPollMilliseconds;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(earliest - Clock::now()).count() + 1;
  if (left < 0) return 0;
  return left < kPollMilliseconds ? static_cast<int>(left) : kPollMilliseconds;
}

void Loop::answer_finished() noexcept {
  int left = 0;
  while (CURLMsg *message = curl_multi_info_read(multi_.get(), &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL *easy = message->easy_handle;
    CURLcode code = message->data.result;
    char *address = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &address);
    curl_multi_remove_handle(multi_.get(), easy);
    answer(active_.remove(reinterpret_cast<Transfer *>(address)), &code);
  }
}

void Loop::run() noexcept {
  for (;;) {
    start_waiting();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    int running = 0;
    curl_multi_perform(multi_.get(), &running);
    answer_finished();
    // Answers may have freed room for waiting transfers: start them before sleeping.
    bool room = false;
    if (active_.size() < max_transfers_) {
      std::lock_guard<std::mutex> lock(mutex_);
      room = !queue_.empty();
    }
    int wait = expire_waiting();
    if (!room) curl_multi_poll(multi_.get(), nullptr, 0, wait, nullptr);
  }
  drain();
}

void Loop::drain() noexcept {
  TransferList unfinished;
  unfinished.swap(active_);
  while (std::unique_ptr<Transfer> transfer = unfinished.pop_front()) {
    curl_multi_remove_handle(multi_.get(), transfer->easy.get());
    answer(std::move(transfer), nullptr);
  }
  // Runs resumed here may ask for more; those are answered the same way until none is left.
  for (;;) {
    TransferList waiting;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty()) {
        ended_ = true;
        return;
      }
      waiting.swap(queue_);
    }
    while (std::unique_ptr<Transfer> transfer = waiting.pop_front()) {
      answer(std::move(transfer), nullptr);
    }
  }
}

}  // namespace tarvex_curl
