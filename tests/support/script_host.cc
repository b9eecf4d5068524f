/*
 * Answers the library's HTTP requests from a list of rules and keeps a copy of each request. Both
 * callbacks find the host through the context's userdata, capture the request, let reply_for
 * choose the reply and record what was seen. The synchronous form fills the response directly; the
 * asynchronous form resumes the run at once or, when deferred, queues it until a test answers.
 * mutex_ is released before any run is resumed, since that run may send its next request from
 * inside the call.
 */
#include "script_host.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "support.h"

namespace tarvex::test {

namespace {

bool same_name(const std::string &a, const std::string &b) {
  // The size check comes first because this form of std::equal reads as many characters of b as a
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
         });
}

// Copies everything, since the request belongs to the library and tests look at it after the
// callback has returned. A null url becomes an empty string, and the body is taken by length, so
// it may hold zero bytes.
SeenRequest capture(bool async, const tarvex_request *request) {
  SeenRequest seen;
  seen.async = async;
  seen.method = request->method;
  seen.url = request->url != nullptr ? request->url : "";
  for (size_t i = 0; i < request->header_count; ++i) {
    seen.headers.emplace_back(str(request->headers[i].key), str(request->headers[i].value));
  }
  if (request->body != nullptr) seen.body.assign(request->body, request->body_length);
  return seen;
}

int32_t fake_verify(tarvex_context *, const unsigned char *signature, size_t signature_length,
                    const unsigned char *data, size_t data_length, const char *public_key) {
  // With key "k1" and data "abc" the only valid signature is the bytes "k1:abc", which is what
  // fake_signature encodes in base64.
  std::string expected = std::string(public_key) + ":" +
                         std::string(reinterpret_cast<const char *>(data), data_length);
  return expected == std::string(reinterpret_cast<const char *>(signature), signature_length) ? 1
                                                                                              : 0;
}

}  // namespace

// Returns the first match when a name repeats; nullopt tells a missing header from an empty one.
std::optional<std::string> SeenRequest::header(const std::string &name) const {
  for (const auto &[key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

void ScriptHost::attach(tarvex_context *context) {
  // The cast only carries the pointer through a string option; of() casts it back, so the host
  // must stay at this address while the context uses it.
  ASSERT_EQ(
      tarvex_config_string(context, TARVEX_CONFIG_USERDATA, reinterpret_cast<const char *>(this)),
      TARVEX_OK);
  ASSERT_EQ(tarvex_config_request_callback(context, &ScriptHost::request_callback), TARVEX_OK);
  ASSERT_EQ(tarvex_config_async_request_callback(context, &ScriptHost::async_request_callback),
            TARVEX_OK);
  ASSERT_EQ(tarvex_config_verify_callback(context, fake_verify), TARVEX_OK);
}

// Rules are tried in the order they were added. A positive times limits the uses, 0 sets no limit,
// and a negative value never matches.
void ScriptHost::on(const std::string &fragment, Reply reply, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back({fragment, std::move(reply), times});
}

void ScriptHost::clear_rules() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}

void ScriptHost::set_deferred(bool deferred) {
  std::lock_guard<std::mutex> lock(mutex_);
  deferred_ = deferred;
}

size_t ScriptHost::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

bool ScriptHost::answer(size_t position, bool wait) {
  Queued queued{};
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Position 1 needs two queued requests. async_request_callback wakes this wait after each one
    // it queues.
    if (wait) changed_.wait(lock, [&] { return queue_.size() > position; });
    if (queue_.size() <= position) return false;
    queued = queue_[position];
    // Later entries move down by one, so a test answering out of order must count positions anew.
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(position));
  }
  resume(queued.result, queued.reply);
  return true;
}

bool ScriptHost::answer_failed() {
  Queued queued{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    queued = queue_.front();
    queue_.pop_front();
  }
  // Drops the reply chosen on arrival and sends status 0, as for a request that no rule matches. A
  // limited rule has still spent one use.
  resume(queued.result, status_reply(0));
  return true;
}

void ScriptHost::answer_all() {
  // A resumed run may queue another request, so the queue is tested again after each answer.
  while (answer()) {
  }
}

std::vector<SeenRequest> ScriptHost::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

std::vector<std::string> ScriptHost::urls() const {
  std::vector<std::string> urls;
  // requests() takes the lock itself and returns a copy; holding mutex_ here would lock it twice.
  for (const SeenRequest &seen : requests()) urls.push_back(seen.url);
  return urls;
}

size_t ScriptHost::request_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_.size();
}

void ScriptHost::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  seen_.clear();
}

Reply ScriptHost::reply_for(const SeenRequest &seen) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (Rule &rule : rules_) {
    if (rule.remaining < 0 || seen.url.find(rule.fragment) == std::string::npos) continue;
    // With times = 2 the first use leaves 1 and the second reaches 0, which is turned into -1
    // because 0 means no limit. Later requests then pass over the rule to the next match.
    if (rule.remaining > 0 && --rule.remaining == 0) rule.remaining = -1;
    return rule.reply;
  }
  return status_reply(0);
}

void ScriptHost::record(SeenRequest seen) {
  std::lock_guard<std::mutex> lock(mutex_);
  seen_.push_back(std::move(seen));
}

void ScriptHost::fill(tarvex_response *response, const Reply &reply, Body *body) {
  response->status = reply.status;
  response->read = nullptr;
  response->read_userdata = nullptr;
  // Without a body the reader stays null, which differs from an empty body, whose reader returns 0
  // at once.
  if (!reply.has_body) return;
  body->data = reply.body;
  body->offset = 0;
  body->result = reply.reader_result;
  response->read = &ScriptHost::read;
  // The response keeps only a pointer, so body must live until the library has finished reading.
  response->read_userdata = body;
}

void ScriptHost::resume(tarvex_async_result *result, const Reply &reply) {
  tarvex_response *response = nullptr;
  ASSERT_EQ(tarvex_async_get_response(result, &response), TARVEX_OK);
  // The library reads the body inside tarvex_async_next.
  Body body;
  fill(response, reply, &body);
  tarvex_async_next(result);
}

size_t ScriptHost::read(char *buffer, size_t capacity, void *userdata) {
  auto *body = static_cast<Body *>(userdata);
  // A non-zero reader result replaces the data on each call, so none of the body is delivered.
  if (body->result != 0) return body->result;
  // A body of 10 bytes read with capacity 4 comes as 4, 4, 2 and then 0, the end.
  size_t count = std::min(capacity, body->data.size() - body->offset);
  memcpy(buffer, body->data.data() + body->offset, count);
  body->offset += count;
  return count;
}

ScriptHost *ScriptHost::of(tarvex_context *context) {
  void *userdata = nullptr;
  EXPECT_EQ(tarvex_userdata(context, &userdata), TARVEX_OK);
  return static_cast<ScriptHost *>(userdata);
}

int ScriptHost::request_callback(tarvex_context *context, const tarvex_request *request,
                                 tarvex_response *response) {
  ScriptHost *host = of(context);
  SeenRequest seen = capture(false, request);
  Reply reply = host->reply_for(seen);
  host->record(std::move(seen));
  Body *body = nullptr;
  {
    std::lock_guard<std::mutex> lock(host->mutex_);
    // The library reads this body after the callback returns, so it is kept in the host and not on
    // the stack. The pointer is used after the lock is released, so the container must not move
    // its elements as it grows.
    body = &host->sync_bodies_.emplace_back();
  }
  fill(response, reply, body);
  return 0;
}

int ScriptHost::async_request_callback(tarvex_async_result *result, const tarvex_request *request,
                                       int32_t *, int32_t) {
  tarvex_context *context = nullptr;
  EXPECT_EQ(tarvex_async_result_source(result, &context), TARVEX_OK);
  ScriptHost *host = of(context);
  SeenRequest seen = capture(true, request);
  // The reply is chosen on arrival even when deferred, so rules added or cleared later do not
  // change a queued request.
  Reply reply = host->reply_for(seen);
  host->record(std::move(seen));
  bool deferred = false;
  {
    // The flag is read and the request queued under one lock, so set_deferred cannot fall between
    // them.
    std::lock_guard<std::mutex> lock(host->mutex_);
    deferred = host->deferred_;
    if (deferred) host->queue_.push_back({result, reply});
  }
  if (deferred) {
    host->changed_.notify_all();
    return 0;
  }
  // Runs the rest of the exchange inside this callback, before it returns to the library.
  resume(result, reply);
  return 0;
}

// The base64 form suits text such as a service key or a header; fake_verify expects the decoded
// bytes.
std::string fake_signature(const std::string &key, const std::string &data) {
  return base64(key + ":" + data);
}

}  // namespace tarvex::test
