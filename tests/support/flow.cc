/*
 * Drives a library step asynchronously as its caller would, and builds the service keys and cache
 * entries that such tests start from. SetUp ties one context to the scripted host and the log
 * recorder. run_async makes a running result, passes caller_next to the step, and finish_caller
 * then drains the host's queue, checks the run and frees it. The continuation count travels in the
 * result's base operation, not in the fixture.
 */
#include "flow.h"

#include <string.h>

#include "cache/registry.h"

namespace tarvex::test {

namespace {

// Base operation data of run_async: how often the continuation ran.
struct Caller {
  int calls;
};

}  // namespace

std::string caller_servicekey(const CallerKey &key) {
  char stamp[25];
  EXPECT_EQ(tarvex_format_seconds(stamp, sizeof stamp, key.timestamp), TARVEX_OK);
  const bool current = key.algorithm == TARVEX_ALGORITHM_QX_RSA_SHA256_2;
  // The newer algorithm signs url, stamp and nonce on three lines, the older one the url alone.
  // legacy_layout changes only the fields, so a test of the old form must set algorithm too.
  const std::string signed_text = current ? key.url + "\n" + stamp + "\n" + key.nonce : key.url;
  const std::string signature = fake_signature(key.signer, signed_text);
  std::string text = key.legacy_layout
                         ? signature + ";" + key.service
                         : std::string(current ? "QX-RSA-SHA256-2" : "QX-RSA-SHA256") + ";" +
                               stamp + ";" + key.nonce + ";" + signature + ";" + key.service;
  if (!key.instance.empty()) text += ";" + key.instance;
  return base64(text);
}

namespace {

size_t fake_sign(tarvex_context *, const unsigned char *data, size_t length,
                 unsigned char *signature, size_t capacity) {
  // Raw bytes, "billing-key:" and then the data, the form fake_verify compares with; a buffer too
  // small for them gives 0 and stays untouched.
  const std::string made =
      std::string(kOwnKey) + ":" + std::string(reinterpret_cast<const char *>(data), length);
  if (made.size() > capacity) return 0;
  memcpy(signature, made.data(), made.size());
  return made.size();
}

}  // namespace

void install_fake_signer(tarvex_context *context) {
  ASSERT_EQ(tarvex_config_sign_callback(context, fake_sign), TARVEX_OK);
}

void FlowTest::SetUp() {
  ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
  context_ = make_context();
  ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_SERVICE_URL, kTemplate), TARVEX_OK);
  host_.attach(context());
  log_.attach(context());
}

void FlowTest::TearDown() {
  // Exchanges still queued refer to running results, so they are finished before the global state
  // goes.
  host_.answer_all();
  tarvex_global_deinit();
  // Each test loads preconfigured keys of its own.
  tarvex_trustkeys_loaded.store(false);
}

tarvex_result FlowTest::run_async(
    const std::function<void(tarvex_async_result *, tarvex_async_step)> &step) {
  tarvex_async_result *result = caller_result();
  step(result, caller_next);
  return finish_caller(result);
}

tarvex_async_result *FlowTest::caller_result() {
  tarvex_async_result *result = nullptr;
  EXPECT_EQ(tarvex_async_result_init(context(), &result), TARVEX_OK);
  EXPECT_EQ(tarvex_async_start(result), TARVEX_OK);
  EXPECT_EQ(tarvex_async_set_type(&result->base_operation, TARVEX_OP_VALIDATE_SERVICEKEY),
            TARVEX_OK);
  return result;
}

void FlowTest::caller_next(tarvex_async_result *result) {
  // A static function has no fixture to count in; the result is all that reaches it.
  tarvex_op_data<Caller>(&result->base_operation)->calls++;
}

tarvex_result FlowTest::finish_caller(tarvex_async_result *result) {
  // The step may have returned with its exchange still queued, so the count is final only after
  // this.
  host_.answer_all();
  EXPECT_EQ(tarvex_op_data<Caller>(&result->base_operation)->calls, 1)
      << "the continuation runs exactly once";
  EXPECT_EQ(tarvex_async_top(result), &result->base_operation) << "every operation was popped";
  // The base operation is part of the result, so its code is read before the result is freed.
  tarvex_result rc = result->base_operation.error;
  tarvex_async_result_deinit(result);
  return rc;
}

void FlowTest::put_aged(tarvex_cache *cache, const std::string &key, const std::string &value,
                        int32_t lifetime, time_t age) {
  // With age 60 the entry is stored at 1'699'999'940, and the clock then returns to kNow.
  tarvex::testing::set_clock(kNow - age);
  EXPECT_EQ(tarvex_cache_put(cache, key.c_str(), value.c_str(), lifetime, 1, 0), TARVEX_OK);
  tarvex::testing::set_clock(kNow);
}

std::string FlowTest::cached(tarvex_cache *cache, const std::string &key) {
  int expired = 0;
  int64_t until = 0;
  tarvex::Ptr<char> value(tarvex_cache_get(cache, key.c_str(), -1, 0, &expired, &until));
  // A stored empty value and a missing one look the same here.
  return value ? value.get() : "";
}

bool FlowTest::logged(uint32_t level, const std::string &text) const {
  for (const LogLine &line : log_.lines()) {
    if (line.level == level && line.text == text) return true;
  }
  return false;
}

}  // namespace tarvex::test
