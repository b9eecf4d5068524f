// Drives the adapter's callbacks the way the library does: a request record
// built from test data, a synchronous call, or an asynchronous result whose
// tarvex_async_next is observed through the context's log line.
#ifndef TARVEX_TESTS_INTEGRATION_CURL_EXCHANGE_H
#define TARVEX_TESTS_INTEGRATION_CURL_EXCHANGE_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ptr.h"
#include "tarvex.h"
#include "tarvex/curl.h"

namespace curl_test {

// A request's data, kept alive for as long as the tarvex_request points into it.
struct RequestData {
  uint32_t method = TARVEX_METHOD_GET;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool has_body = false;
  int32_t timeout = 5;

  std::vector<tarvex_kvpair> pairs;

  // Fills request with pointers into this record.
  void fill(tarvex_request *request) {
    pairs.clear();
    for (auto &[name, value] : headers) {
      pairs.push_back(tarvex_kvpair{name.data(), value.data()});
    }
    request->method = method;
    request->url = url.data();
    request->body = has_body ? body.data() : nullptr;
    request->body_length = has_body ? body.size() : 0;
    request->headers = pairs.empty() ? nullptr : pairs.data();
    request->header_count = pairs.size();
  }
};

// What the host handed to the library.
struct Answer {
  uint32_t status = 0;
  bool has_reader = false;
  std::string body;
  size_t last = 0;  // the reader's final value: 0, TARVEX_READ_ABORTED or TARVEX_READ_ERROR
  std::thread::id thread;
  int count = 0;     // how often tarvex_async_next was called for the result
  size_t order = 0;  // 1 for the probe's first answer, 2 for the next, ...
};

// Reads the whole body the way the library does, offering capacity bytes at a time.
inline void read_all(const tarvex_response &response, Answer *answer, size_t capacity = 4096) {
  answer->status = response.status;
  answer->has_reader = response.read != nullptr;
  if (response.read == nullptr) return;
  std::vector<char> buffer(capacity);
  for (;;) {
    size_t got = response.read(buffer.data(), capacity, response.read_userdata);
    if (got == 0 || got == TARVEX_READ_ABORTED || got == TARVEX_READ_ERROR || got > capacity) {
      answer->last = got;
      return;
    }
    answer->body.append(buffer.data(), got);
  }
}

inline Answer sync_exchange(RequestData &data) {
  tarvex_request request{};
  data.fill(&request);
  request.timeout = &data.timeout;
  tarvex_response response{};
  tarvex_curl_request_callback(nullptr, &request, &response);
  Answer answer;
  read_all(response, &answer);
  answer.thread = std::this_thread::get_id();
  answer.count = 1;
  return answer;
}

// A thread that makes synchronous requests for a test and ends with it, which
// closes its reused connections before the test's server goes away.
class SyncWorker {
 public:
  SyncWorker() : thread_([this] { serve(); }) {}
  ~SyncWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  SyncWorker(const SyncWorker &) = delete;
  SyncWorker &operator=(const SyncWorker &) = delete;

  Answer exchange(RequestData &data) {
    std::unique_lock<std::mutex> lock(mutex_);
    task_ = &data;
    changed_.notify_all();
    changed_.wait(lock, [this] { return task_ == nullptr; });
    return answer_;
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || task_ != nullptr; });
      if (stopping_) return;
      RequestData *data = task_;
      lock.unlock();
      Answer answer = sync_exchange(*data);
      lock.lock();
      answer_ = std::move(answer);
      task_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  RequestData *task_ = nullptr;
  Answer answer_;
  bool stopping_ = false;
  std::thread thread_;
};

// A context whose log callback records every tarvex_async_next on its results:
// the line is written inside tarvex_async_next, while the body reader is valid.
// Declare it before the ScopedAdapter, so that it outlives the adapter's thread.
class AsyncProbe {
 public:
  AsyncProbe() {
    EXPECT_EQ(tarvex_init(tarvex::out(context_)), TARVEX_OK);
    EXPECT_EQ(tarvex_curl_install(context_.get()), TARVEX_OK);
    EXPECT_EQ(
        tarvex_config_log_callback(context_.get(), &AsyncProbe::on_log, TARVEX_LOG_DEBUG, this),
        TARVEX_OK);
  }
  ~AsyncProbe() {
    // The requests point into their RequestData; the results go with requests_.
    for (auto &[result, prepared] : requests_) {
      tarvex_request *request = nullptr;
      tarvex_async_get_request(result, &request);
      *request = tarvex_request{};
    }
  }
  AsyncProbe(const AsyncProbe &) = delete;
  AsyncProbe &operator=(const AsyncProbe &) = delete;

  // Makes a result whose request is data; the probe keeps both.
  tarvex_async_result *prepare(RequestData data) {
    Prepared prepared;
    EXPECT_EQ(tarvex_async_result_init(context_.get(), tarvex::out(prepared.result)), TARVEX_OK);
    tarvex_async_result *result = prepared.result.get();
    prepared.data = std::make_unique<RequestData>(std::move(data));
    tarvex_request *request = nullptr;
    tarvex_async_get_request(result, &request);
    prepared.data->fill(request);
    *request->timeout = prepared.data->timeout;
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.emplace(result, std::move(prepared));
    return result;
  }

  // Hands the result's request to the adapter; returns the callback's value.
  int send(tarvex_async_result *result) {
    tarvex_request *request = nullptr;
    tarvex_async_get_request(result, &request);
    return tarvex_curl_async_request_callback(result, request, request->timeout, *request->timeout);
  }

  tarvex_async_result *start(RequestData data) {
    tarvex_async_result *result = prepare(std::move(data));
    send(result);
    return result;
  }

  // Waits until count answers have arrived in all (a guard, not a timing).
  bool wait_for(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return answered_ >= count; });
  }

  Answer answer(tarvex_async_result *result) {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_[result];
  }
  size_t answered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
  }

  // Called on the answering thread after an answer was recorded.
  std::function<void(tarvex_async_result *)> on_answer;

  Answer exchange(RequestData data) {
    size_t before = answered();
    tarvex_async_result *result = start(std::move(data));
    EXPECT_TRUE(wait_for(before + 1));
    return answer(result);
  }

 private:
  static int on_log(tarvex_context *, uint32_t, const char *message, size_t, void *userdata) {
    void *address = nullptr;
    if (std::sscanf(message, "Async next [async result %p", &address) != 1) return 0;
    auto *probe = static_cast<AsyncProbe *>(userdata);
    auto *result = static_cast<tarvex_async_result *>(address);
    tarvex_response *response = nullptr;
    tarvex_async_get_response(result, &response);
    Answer answer;
    read_all(*response, &answer);
    answer.thread = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(probe->mutex_);
      Answer &slot = probe->answers_[result];
      answer.count = slot.count + 1;
      answer.order = ++probe->answered_;
      slot = std::move(answer);
    }
    probe->changed_.notify_all();
    if (probe->on_answer) probe->on_answer(result);
    return 0;
  }

  struct Prepared {
    tarvex::Ptr<tarvex_async_result> result;
    std::unique_ptr<RequestData> data;
  };

  tarvex::Ptr<tarvex_context> context_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<tarvex_async_result *, Prepared> requests_;
  std::map<tarvex_async_result *, Answer> answers_;
  size_t answered_ = 0;
};

// Starts the adapter for one test and shuts it down at the end.
class ScopedAdapter {
 public:
  ScopedAdapter() : ScopedAdapter(plain_http(0)) {}
  explicit ScopedAdapter(tarvex_curl_options options) { code_ = tarvex_curl_global_init(&options); }
  ~ScopedAdapter() { tarvex_curl_global_deinit(); }
  ScopedAdapter(const ScopedAdapter &) = delete;
  ScopedAdapter &operator=(const ScopedAdapter &) = delete;
  tarvex_result code() const { return code_; }

  static tarvex_curl_options plain_http(uint32_t max_transfers = 0) {
    tarvex_curl_options options{};
    options.allow_plain_http = 1;
    options.max_transfers = max_transfers;
    return options;
  }

 private:
  tarvex_result code_;
};

}  // namespace curl_test

#endif
