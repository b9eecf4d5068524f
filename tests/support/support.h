// Helpers shared by the tests: the allocation-failure sweep, a log recorder
// and a clock that the test controls.
#ifndef TARVEX_TESTS_SUPPORT_H
#define TARVEX_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "core/internal.h"
#include "tarvex.h"

namespace tarvex::test {

// Runs the scenario once counting its allocations, then once for each of them
// with that allocation failing. Every failing run must return one of the
// allowed codes (2 unless told otherwise); a run that does not reach the
// failing allocation must succeed. `scenario` must release everything it got,
// so that LeakSanitizer sees any leak. Returns the number of allocations.
long alloc_sweep(const std::function<tarvex_result()> &scenario,
                 std::initializer_list<tarvex_result> allowed = {TARVEX_ERR_NO_MEMORY});
// The same with setup run before every run of the scenario, its allocations
// neither counted nor failed.
long alloc_sweep(const std::function<void()> &setup, const std::function<tarvex_result()> &scenario,
                 std::initializer_list<tarvex_result> allowed = {TARVEX_ERR_NO_MEMORY});

// Small text helpers over library strings.
inline std::string str(const char *s) { return s != nullptr ? s : "<null>"; }
// Takes ownership of a library string ("<null>" for NULL).
std::string take(char *s);
// Base64 text of bytes, and the bytes of a base64 text, through the library's codec.
std::string base64(const std::string &bytes);
std::string unbase64(const std::string &text);
// The fields of text between ";" separators (an empty text is one empty field).
std::vector<std::string> fields(const std::string &text);

// Records the lines that a context's log callback receives.
struct LogLine {
  uint32_t level;
  std::string text;
};
class LogRecorder {
 public:
  // Installs the recorder on context at the given threshold.
  void attach(tarvex_context *context, uint32_t threshold = TARVEX_LOG_DEBUG);
  std::vector<LogLine> lines() const;
  bool contains(const std::string &fragment) const;
  // Waits until a line holding fragment arrives (from any thread), at most
  // timeout; returns whether it did.
  bool wait_for(const std::string &fragment, std::chrono::seconds timeout) const;
  void clear();

 private:
  static int callback(tarvex_context *, uint32_t level, const char *message, size_t length,
                      void *userdata);
  bool holds(const std::string &fragment) const;  // mutex_ held
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<LogLine> lines_;
};

// Sets the library's clock for the lifetime of the object.
class ScopedClock {
 public:
  explicit ScopedClock(time_t seconds) { tarvex::testing::set_clock(seconds); }
  ~ScopedClock() { tarvex::testing::clear_clock(); }
  void advance(time_t seconds) { tarvex::testing::advance_clock(seconds); }
};

// A new context with the defaults.
tarvex::Ptr<tarvex_context> make_context();

}  // namespace tarvex::test

#endif
