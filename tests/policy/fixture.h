// The context, scripted host and cache of the retrieval and access check tests.
#ifndef TARVEX_TESTS_POLICY_FIXTURE_H
#define TARVEX_TESTS_POLICY_FIXTURE_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache/cache.h"
#include "cache/registry.h"
#include "policies.h"
#include "script_host.h"

namespace tarvex::test {

inline constexpr time_t kNow = 1'700'000'000;

// A policy answer with one policy per pair of lists.
inline std::string answer_text(const std::vector<PolicyLists> &policies) {
  auto list = [](const Strings &items) {
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i) text += (i ? ",\"" : "\"") + items[i] + "\"";
    return text + "]";
  };
  std::string text = "{\"policies\":[";
  for (size_t i = 0; i < policies.size(); ++i) {
    text += i ? "," : "";
    text += "{\"permissions\":" + list(policies[i].permissions) +
            ",\"scopes\":" + list(policies[i].scopes) + "}";
  }
  return text + "]}";
}

inline Reply ok(std::string body) { return Reply{200, std::move(body)}; }
inline Reply error_status(uint32_t status) { return Reply{status, "error"}; }
inline Reply no_response() { return status_reply(0); }
inline Reply aborted_body() { return Reply{200, "", true, TARVEX_READ_ABORTED}; }

// What two forms of one flow must send alike: all but the Authorization
// value, whose service key carries a fresh nonce each time.
inline std::string comparable(const SeenRequest &request) {
  std::string text = std::to_string(request.method) + " " + request.url + "\n" + request.body;
  for (const auto &[key, value] : request.headers) {
    text += "\n" + key + ": " + (key == "Authorization" ? value.substr(0, 18) : value);
  }
  return text;
}

// A signature of the data reversed: enough for the service keys the requests carry.
inline size_t fake_sign(tarvex_context *, const unsigned char *data, size_t length,
                        unsigned char *signature, size_t capacity) {
  if (length > capacity) return 0;
  for (size_t i = 0; i < length; ++i) signature[i] = data[length - 1 - i];
  return length;
}

// When the host answers an asynchronous request.
enum class Answering { kInsideTheCallback, kLater, kOnAnotherThread };

// Counts calls of a completion callback and lets a test wait for them.
class Completion {
 public:
  static void done(tarvex_async_result *, void *userdata) {
    auto *self = static_cast<Completion *>(userdata);
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->calls_;
    self->changed_.notify_all();
  }
  void wait(int calls = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return calls_ >= calls; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

class PolicyFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(tarvex_global_init(), TARVEX_OK); }
  static void TearDownTestSuite() { tarvex_global_deinit(); }

  void SetUp() override {
    tarvex_cache_clear(tarvex_policy_cache);
    context_ = make_context();
    tarvex_context *c = context_.get();
    ASSERT_EQ(tarvex_config(c, TARVEX_CONFIG_SERVICE_URL, "https://[service].example.test"),
              TARVEX_OK);
    ASSERT_EQ(tarvex_config(c, TARVEX_CONFIG_SERVICE_NAME, "orders"), TARVEX_OK);
    ASSERT_EQ(tarvex_config_sign_callback(c, &fake_sign), TARVEX_OK);
    host_.attach(c);
    log_.attach(c);
  }
  void TearDown() override { tarvex_cache_clear(tarvex_policy_cache); }

  tarvex_context *context() { return context_.get(); }

  // The policy service answers with these, in order; then the exchange fails.
  void script(const std::vector<Reply> &replies) {
    host_.clear_rules();
    for (const Reply &reply : replies) host_.on("/policysets/query", reply, 1);
  }
  void answer_with(Answering answering) {
    answering_ = answering;
    host_.set_deferred(answering != Answering::kInsideTheCallback);
  }
  // Answers the requests waiting in the host, as answer_with said.
  void answer_waiting() {
    if (answering_ == Answering::kOnAnotherThread) {
      std::thread answering([this] { host_.answer_all(); });
      answering.join();
    } else {
      host_.answer_all();
    }
  }

  // Stores an answer in the policy cache as if it had been fetched age seconds ago.
  void cache_answer(const tarvex_access_query &query, const std::string &text, time_t age) {
    tarvex_policy_lookup lookup{};
    tarvex_policy_cache_lookup(context(), &query, &lookup);
    ASSERT_NE(lookup.key, nullptr);
    tarvex::testing::set_clock(kNow - age);
    EXPECT_EQ(tarvex_cache_put(tarvex_policy_cache, lookup.key, text.c_str(),
                               context()->policy_lifetime, 1, context()->stale_limit),
              TARVEX_OK);
    tarvex::testing::set_clock(kNow);
    tarvex_policy_lookup_release(&lookup);
  }
  // The cached answer for query, live or expired, or "<none>".
  std::string cached(const tarvex_access_query &query) {
    tarvex_policy_lookup lookup{};
    tarvex_policy_cache_lookup(context(), &query, &lookup);
    std::string text = lookup.text != nullptr ? lookup.text : "<none>";
    tarvex_policy_lookup_release(&lookup);
    return text;
  }
  bool logged(uint32_t level, const std::string &line) {
    for (const LogLine &l : log_.lines()) {
      if (l.level == level && l.text == line) return true;
    }
    return false;
  }

  ScopedClock clock_{kNow};
  ScriptHost host_;
  tarvex::Ptr<tarvex_context> context_;
  LogRecorder log_;
  Answering answering_ = Answering::kInsideTheCallback;
};

}  // namespace tarvex::test

#endif
