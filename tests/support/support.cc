/*
 * Lets tests fail each allocation of a scenario in turn, collect log lines from any thread, and
 * handle library strings as std::string. The sweep counts allocations in one clean run and then
 * repeats the scenario with one failure armed per run. The log recorder keeps lines under a mutex
 * and wakes waiters as lines arrive. The string helpers hold library memory in a tarvex::Ptr and
 * return copies.
 */
#include "support.h"

#include <algorithm>

namespace tarvex::test {

long alloc_sweep(const std::function<tarvex_result()> &scenario,
                 std::initializer_list<tarvex_result> allowed) {
  return alloc_sweep([] {}, scenario, allowed);
}

// A scenario with three allocations runs four times: once clean, then with the first, second and
// third failing.
long alloc_sweep(const std::function<void()> &setup, const std::function<tarvex_result()> &scenario,
                 std::initializer_list<tarvex_result> allowed) {
  setup();
  tarvex::testing::reset_allocations();
  tarvex_result first = scenario();
  long count = tarvex::testing::allocations();
  EXPECT_EQ(first, TARVEX_OK) << "the scenario must succeed without failures";
  for (long n = 1; n <= count; ++n) {
    // Runs before the failure is armed, so that setup itself cannot be the one to fail.
    setup();
    tarvex::testing::fail_allocation(n);
    tarvex_result rc = scenario();
    // Read before the reset below, which starts the bookkeeping afresh.
    bool hit = tarvex::testing::allocation_failed();
    tarvex::testing::reset_allocations();
    if (!hit) {
      EXPECT_EQ(rc, TARVEX_OK) << "allocation " << n << " of " << count << " was not reached";
      continue;
    }
    EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), rc) != allowed.end())
        << "failing allocation " << n << " of " << count << " gave " << tarvex_result_name(rc);
  }
  tarvex::testing::reset_allocations();
  return count;
}

// The context keeps a pointer to this recorder, which must stay alive as long as the context may
// log.
void LogRecorder::attach(tarvex_context *context, uint32_t threshold) {
  ASSERT_EQ(tarvex_config_log_callback(context, &LogRecorder::callback, threshold, this),
            TARVEX_OK);
}

int LogRecorder::callback(tarvex_context *, uint32_t level, const char *message, size_t length,
                          void *userdata) {
  auto *self = static_cast<LogRecorder *>(userdata);
  // Notified under the lock: a waiter that wakes may end the recorder's life.
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.push_back({level, std::string(message, length)});
  self->arrived_.notify_all();
  return 0;
}

bool LogRecorder::holds(const std::string &fragment) const {
  return std::any_of(lines_.begin(), lines_.end(),
                     [&](const LogLine &l) { return l.text.find(fragment) != std::string::npos; });
}

bool LogRecorder::wait_for(const std::string &fragment, std::chrono::seconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested first, so a line recorded earlier ends the wait at once.
  return arrived_.wait_for(lock, timeout, [&] { return holds(fragment); });
}

// Returns a copy, so the caller can walk the lines while other threads go on logging.
std::vector<LogLine> LogRecorder::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool LogRecorder::contains(const std::string &fragment) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return holds(fragment);
}

void LogRecorder::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

tarvex::Ptr<tarvex_context> make_context() {
  tarvex::Ptr<tarvex_context> context;
  EXPECT_EQ(tarvex_init(tarvex::out(context)), TARVEX_OK);
  return context;
}

std::string take(char *s) {
  tarvex::Ptr<char> owned(s);
  return str(owned.get());
}

std::string base64(const std::string &bytes) {
  tarvex::Ptr<char> text;
  EXPECT_EQ(tarvex_base64_encode(bytes.data(), bytes.size(), tarvex::out(text)), TARVEX_OK);
  return str(text.get());
}

std::string unbase64(const std::string &text) {
  tarvex::Ptr<char> bytes;
  size_t count = 0;
  EXPECT_EQ(tarvex_base64_decode(text.c_str(), text.size(), tarvex::out(bytes), &count), TARVEX_OK)
      << text;
  // The count keeps zero bytes inside the data; the null check avoids building a string from a
  // null pointer.
  return std::string(bytes != nullptr ? bytes.get() : "", count);
}

// "a;;b" gives "a", "" and "b", and "a;" gives "a" and "".
std::vector<std::string> fields(const std::string &text) {
  std::vector<std::string> r;
  size_t start = 0;
  for (;;) {
    size_t hit = text.find(';', start);
    // Without a further separator hit is npos, and the huge length makes substr take the rest.
    r.push_back(text.substr(start, hit - start));
    if (hit == std::string::npos) return r;
    start = hit + 1;
  }
}

}  // namespace tarvex::test
