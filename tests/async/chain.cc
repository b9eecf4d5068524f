/*
 * Runs a chain of HTTP fetches on one async result, and supplies the fake host that answers them
 * and a counter that waits for completions. chain_begin enters next_item, which stacks an item
 * operation and a fetch operation on the base one and sends a request. TestHost queues that
 * request or gives it to an inline handler; answering it resumes at fetch_done, then item_done,
 * then next_item again until the count is reached or an error is recorded. Bodies gather in the
 * base operation's data until chain_end copies them out. Steps may run on whichever thread
 * answers, so host and counter state sits behind mutexes.
 */
#include "chain.h"

#include <string.h>

#include <algorithm>

#include "codec/strings.h"
#include "transport/endpoints.h"
#include "transport/exchange.h"

namespace tarvex::test {

namespace {

// Data of the middle operation: the body that its exchange fetched.
struct ChainItem {
  // Owned here only between fetch_done, which sets it, and item_done, which moves it into the run.
  char *body;
};

// The run's state lives in the base operation's data, so a step running on another thread needs
// nothing but the result to find it.
ChainRun *run_of(tarvex_async_result *result) {
  return tarvex_op_data<ChainRun>(&result->base_operation);
}

// Slots are nulled after freeing so that a later release, such as chain_end after finish, does not
// free a body twice.
void release_bodies(ChainRun *run) {
  for (char *&body : run->bodies) {
    tarvex_free(body);
    body = nullptr;
  }
}

void finish(tarvex_async_result *result) {
  if (tarvex_async_top(result) != &result->base_operation) {
    tarvex_log(result->context, TARVEX_LOG_ERROR, "Active operation in unexpected state");
  }
  // Nobody collects a background run: it would have stored the bodies by now.
  if (result->base_operation.type ==
      static_cast<int32_t>(TARVEX_OP_BACKGROUND_ACCESS_POLICIES_REFRESH)) {
    // Must come before completion, because the done callback may release the result.
    release_bodies(run_of(result));
  }
  tarvex_async_complete(result);
}

void next_item(tarvex_async_result *result);

// The middle operation's end: hands the body to the base operation.
void item_done(tarvex_async_result *result) {
  tarvex_async_op *op = tarvex_async_pop_step(result, TARVEX_OP_GET_ACCESS_POLICIES, nullptr);
  if (op == nullptr) return;
  ChainItem *item = tarvex_op_data<ChainItem>(op);
  ChainRun *run = run_of(result);
  // The slot stays as it was when the fetch failed or was never sent, since no body was produced.
  if (item->body != nullptr) run->bodies[run->index] = item->body;
  // Ownership has moved to the run; clearing the pointer leaves a single owner.
  item->body = nullptr;
  // Advances on failure too; next_item stops on the recorded error before it looks at the index.
  ++run->index;
  tarvex_async_unwind(result, op, op->error);
}

// Continuation of the exchange operation.
void fetch_done(tarvex_async_result *result) {
  tarvex_async_op *op = tarvex_async_pop_step(result, TARVEX_OP_FETCH_ACCESS_POLICIES, nullptr);
  if (op == nullptr) return;
  tarvex_result rc = tarvex_async_expect_running(result, "complete fetch test item");
  char *body = nullptr;
  if (rc == TARVEX_OK) {
    rc = tarvex_read_body(result->context, &result->request, &result->response, &body);
    if (rc != TARVEX_OK) {
      tarvex_log_request_failure(result->context, &result->request, &result->response, rc);
    }
  }
  // With the fetch operation popped, the top is the item operation beneath it, the one item_done
  // reads next.
  if (rc == TARVEX_OK) tarvex_op_data<ChainItem>(tarvex_async_top(result))->body = body;
  // Request and response are dropped only now because reading the body and logging a failure both
  // use them.
  tarvex_async_release_request(result);
  tarvex_async_clear_response(result);
  tarvex_async_unwind(result, op, rc);
}

// Fills the result's request for item index: GET, URL and two headers, one
// of them a "Content-Type" whose value is the constant.
tarvex_result fill_request(tarvex_async_result *result, uint32_t index) {
  tarvex_request *request = nullptr;
  tarvex_result rc = tarvex_async_get_request(result, &request);
  if (rc != TARVEX_OK) return rc;
  request->method = TARVEX_METHOD_GET;
  rc = tarvex_strdup(chain_url(index).c_str(), &request->url);
  if (rc != TARVEX_OK) return rc;
  auto *headers = static_cast<tarvex_kvpair *>(tarvex_zero_alloc(2 * sizeof(tarvex_kvpair)));
  if (headers == nullptr) return TARVEX_ERR_NO_MEMORY;
  request->headers = headers;
  // Set while the values are still null in the zeroed array, so if the last copy fails the request
  // already describes its headers for the caller's release.
  request->header_count = 2;
  headers[0].key = const_cast<char *>(tarvex_content_type_name);
  headers[0].value = const_cast<char *>(tarvex_content_type_json);
  headers[1].key = const_cast<char *>(tarvex_version_header_name);
  return tarvex_strdup(TARVEX_VERSION, &headers[1].value);
}

// Fetches the next item, or finishes the run.
void next_item(tarvex_async_result *result) {
  // A step may start only with the base operation on top. Otherwise the error is recorded and the
  // run still completes, so a waiter is not left hanging.
  if (tarvex_async_top(result) != &result->base_operation) {
    tarvex_log(result->context, TARVEX_LOG_ERROR,
               "Error with active operation or its next method.");
    tarvex_async_record_error(result, TARVEX_ERR_BAD_ARGUMENT);
    finish(result);
    return;
  }
  ChainRun *run = run_of(result);
  // With a count of 3, indexes 0, 1 and 2 are fetched and index 3 finishes; a count of 0 finishes
  // without sending anything.
  if (result->base_operation.error != TARVEX_OK || run->index >= run->count) {
    finish(result);
    return;
  }
  tarvex_async_op *item = nullptr;
  tarvex_result rc = tarvex_async_push(result, TARVEX_OP_GET_ACCESS_POLICIES, &item);
  if (rc != TARVEX_OK) {
    tarvex_async_record_error(result, rc);
    finish(result);
    return;
  }
  item->resume = next_item;
  tarvex_async_op *fetch = nullptr;
  rc = tarvex_async_push(result, TARVEX_OP_FETCH_ACCESS_POLICIES, &fetch);
  if (rc != TARVEX_OK) {
    tarvex_async_unwind(result, tarvex_async_pop_step(result, TARVEX_OP_GET_ACCESS_POLICIES, item),
                        rc);
    return;
  }
  fetch->resume = item_done;
  rc = fill_request(result, run->index);
  if (rc == TARVEX_OK) {
    // Set before sending, since the host may answer on another thread before the send returns.
    result->next = fetch_done;
    rc = tarvex_async_send(result);
    // From here on the result belongs to the host and the continuation.
    if (rc == TARVEX_OK) return;
  }
  // Reached only when filling or sending failed, so this thread still owns the result and unwinds
  // the fetch itself; item_done then finds no body.
  tarvex_async_release_request(result);
  tarvex_async_unwind(result, tarvex_async_pop_step(result, TARVEX_OP_FETCH_ACCESS_POLICIES, fetch),
                      rc);
}

struct BodySource {
  const std::string *text;
  size_t position;
};

// Copies at most capacity bytes and advances: a 32-byte text read with capacity 20 yields 20, then
// 12, then 0. The position never passes the size, so the subtraction cannot wrap.
size_t read_body(char *buffer, size_t capacity, void *userdata) {
  auto *source = static_cast<BodySource *>(userdata);
  size_t count = std::min(capacity, source->text->size() - source->position);
  memcpy(buffer, source->text->data() + source->position, count);
  source->position += count;
  return count;
}

}  // namespace

// A return of TARVEX_OK means only that the run started; later failures are reported by chain_end.
// The count limit keeps the index inside the run's body slots.
tarvex_result chain_begin(tarvex_async_result *result, uint32_t count,
                          tarvex_async_done_callback done, void *userdata) {
  if (result == nullptr || done == nullptr || count > kMaxChainItems) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  tarvex_result rc = tarvex_async_start(result);
  if (rc != TARVEX_OK) return rc;
  // The type chosen here is what finish tests to decide whether to free the bodies itself.
  tarvex_async_set_type(&result->base_operation, result->owns_context
                                                     ? TARVEX_OP_BACKGROUND_ACCESS_POLICIES_REFRESH
                                                     : TARVEX_OP_CHECK_ACCESS);
  tarvex_async_set_done(result, done, userdata);
  run_of(result)->count = count;
  next_item(result);
  // The result is not read after next_item, because the run may already have completed and its
  // callback released it.
  return TARVEX_OK;
}

// Appends bodies in item order, and only if the whole run succeeded; a null vector discards them.
// Stored bodies are freed on success and failure alike, but not when an operation is still stacked
// above the base one.
tarvex_result chain_end(tarvex_async_result *result, std::vector<std::string> *bodies) {
  if (result == nullptr || tarvex_async_top(result) != &result->base_operation) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  ChainRun *run = run_of(result);
  tarvex_result rc = tarvex_async_result_status_expect(result, TARVEX_ASYNC_COMPLETE);
  if (rc == TARVEX_OK) rc = result->base_operation.error;
  for (char *body : run->bodies) {
    if (rc == TARVEX_OK && body != nullptr && bodies != nullptr) bodies->push_back(body);
  }
  release_bodies(run);
  return rc;
}

std::string chain_url(uint32_t index) { return "http://items.test/item/" + std::to_string(index); }

void TestHost::attach(tarvex_context *context) {
  // The context keeps this host's address as its userdata, which callback reads back, so the host
  // must stay in place while requests can be sent.
  ASSERT_EQ(tarvex_config_string(context, TARVEX_CONFIG_USERDATA, reinterpret_cast<char *>(this)),
            TARVEX_OK);
  ASSERT_EQ(tarvex_config_async_request_callback(context, &TestHost::callback), TARVEX_OK);
}

void TestHost::set_inline(Inline handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  inline_ = std::move(handler);
}

int TestHost::callback(tarvex_async_result *result, const tarvex_request *request, int32_t *timeout,
                       int32_t timeout_seconds) {
  tarvex_context *context = nullptr;
  void *userdata = nullptr;
  tarvex_async_result_source(result, &context);
  tarvex_userdata(context, &userdata);
  auto *host = static_cast<TestHost *>(userdata);

  Exchange exchange;
  exchange.result = result;
  exchange.method = request->method;
  // URL and headers are copied into strings so the exchange stays readable after the run releases
  // its request.
  exchange.url = request->url != nullptr ? request->url : "";
  for (size_t i = 0; i < request->header_count; ++i) {
    exchange.headers.emplace_back(request->headers[i].key, request->headers[i].value);
  }
  exchange.timeout_seconds = timeout_seconds;
  exchange.timeout_in_result = timeout == &result->timeout_storage && request->timeout == timeout &&
                               *timeout == timeout_seconds;

  // The handler is copied and called without the lock: answering inside it can send the next
  // request, which enters callback again and would deadlock on the mutex.
  Inline handler;
  {
    std::lock_guard<std::mutex> lock(host->mutex_);
    ++host->seen_;
    handler = host->inline_;
  }
  // True means the handler took the exchange over. The result may be gone by then, so nothing more
  // is done with it.
  if (handler && handler(exchange)) return 0;
  {
    std::lock_guard<std::mutex> lock(host->mutex_);
    host->queue_.push_back(std::move(exchange));
  }
  // Waiters in take and wait_pending wait for different queue sizes, so waking just one could pick
  // a thread that cannot proceed.
  host->changed_.notify_all();
  return 0;
}

size_t TestHost::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

size_t TestHost::requests_seen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

// Blocks until something is queued, then clamps the position: 3 with two exchanges queued takes
// index 1. The rest keep their arrival order.
Exchange TestHost::take(size_t position) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return !queue_.empty(); });
  position = std::min(position, queue_.size() - 1);
  Exchange exchange = std::move(queue_[position]);
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(position));
  return exchange;
}

// Clamps like take but does not wait; on an empty queue the output is left untouched.
bool TestHost::try_take(size_t position, Exchange *out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return false;
  position = std::min(position, queue_.size() - 1);
  *out = std::move(queue_[position]);
  queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(position));
  return true;
}

// Reserves nothing: another thread may take the exchanges before the caller does.
void TestHost::wait_pending(size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return queue_.size() >= count; });
}

// Continues the run on the calling thread, so later requests and the done callback can happen
// inside this call. The text comes from the exchange's own URL copy, and is supplied whatever the
// status.
void TestHost::answer(const Exchange &exchange, uint32_t status) {
  tarvex_response *response = nullptr;
  ASSERT_EQ(tarvex_async_get_response(exchange.result, &response), TARVEX_OK);
  // The reader must stay usable until tarvex_async_next returns.
  const std::string text = "body of " + exchange.url;
  BodySource source{&text, 0};
  response->status = status;
  response->read = read_body;
  response->read_userdata = &source;
  tarvex_async_next(exchange.result);
}

void DoneCounter::done(tarvex_async_result *result, void *userdata) {
  auto *self = static_cast<DoneCounter *>(userdata);
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    ++self->calls;
    // Records the bare pointer without taking ownership.
    self->results.push_back(result);
  }
  self->changed.notify_all();
}

void DoneCounter::wait(int count) {
  std::unique_lock<std::mutex> lock(mutex);
  // Accepts more calls than asked for, so a surplus completion does not hang here; comparing
  // count() afterwards reveals it.
  changed.wait(lock, [&] { return calls >= count; });
}

int DoneCounter::count() {
  std::lock_guard<std::mutex> lock(mutex);
  return calls;
}

}  // namespace tarvex::test
