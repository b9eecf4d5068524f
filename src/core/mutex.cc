// Thin wrappers over POSIX mutexes, and the clock that the library reads.
#include <atomic>

#include "core/internal.h"

tarvex_result tarvex_mutex_init(tarvex_mutex *mutex) {
  if (mutex == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  return pthread_mutex_init(mutex, nullptr) == 0 ? TARVEX_OK : TARVEX_ERR_FAILED;
}

// The analysis cannot see into POSIX; the declarations say what these do.
int tarvex_mutex_lock(tarvex_mutex *mutex) TARVEX_NO_THREAD_SAFETY_ANALYSIS {
  return pthread_mutex_lock(mutex);
}

int tarvex_mutex_unlock(tarvex_mutex *mutex) TARVEX_NO_THREAD_SAFETY_ANALYSIS {
  return pthread_mutex_unlock(mutex);
}

void tarvex_mutex_destroy(tarvex_mutex *mutex) {
  if (mutex != nullptr) pthread_mutex_destroy(mutex);
}

tarvex_result tarvex_mutex_create(tarvex_mutex **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  // Plain memory until the mutex in it is initialised.
  tarvex::Ptr<void> block(tarvex_zero_alloc(sizeof(tarvex_mutex)));
  if (!block) return TARVEX_ERR_NO_MEMORY;
  auto *mutex = static_cast<tarvex_mutex *>(block.get());
  if (tarvex_mutex_init(mutex) != TARVEX_OK) return TARVEX_ERR_FAILED;
  block.release();
  *out = mutex;
  return TARVEX_OK;
}

tarvex_result tarvex_mutex_free(tarvex_mutex *mutex) {
  if (mutex != nullptr) {
    tarvex_mutex_destroy(mutex);
    tarvex_free(mutex);
  }
  return TARVEX_OK;
}

namespace {
// Test clock: seconds since the epoch, or -1 when the system clock is used.
std::atomic<long long> g_test_clock{-1};
}  // namespace

namespace tarvex {

time_t clock_seconds() noexcept {
  long long fixed = g_test_clock.load(std::memory_order_relaxed);
  if (fixed >= 0) return static_cast<time_t>(fixed);
  return time(nullptr);
}

namespace testing {
void set_clock(time_t seconds) noexcept { g_test_clock.store(seconds); }
void advance_clock(time_t seconds) noexcept { g_test_clock.fetch_add(seconds); }
void clear_clock() noexcept { g_test_clock.store(-1); }
}  // namespace testing

}  // namespace tarvex
