// The ground floor of the library: the context record (logging reads it),
// logging, mutexes and the test seams, over the holders of core/ptr.h. It
// includes only public headers and the ground floor; every other file of the
// library builds on it.
#ifndef TARVEX_SRC_CORE_INTERNAL_H
#define TARVEX_SRC_CORE_INTERNAL_H

#include <pthread.h>
#include <time.h>

#include "core/ptr.h"
#include "core/thread_safety.h"
#include "tarvex/common.h"
#include "tarvex/context.h"

// The context record. Fields in this order; the three requirement records have
// the public layout so they can be copied field by field.
struct tarvex_context {
  char *service_name;
  char *instance_name;
  char *service_url;  // template containing "[service]", no trailing '/'
  tarvex_request_callback request_callback;
  tarvex_async_request_callback async_request_callback;
  uint32_t max_response_size;
  uint32_t request_timeout;
  uint32_t signing_algorithm;
  tarvex_sign_callback sign_callback;
  tarvex_verify_callback verify_callback;
  tarvex_rand_callback rand_callback;
  int32_t policy_lifetime;
  int32_t publickey_lifetime;
  int32_t capabilities_lifetime;
  int32_t blacklist_lifetime;
  int32_t customer_lifetime;
  uint32_t publickey_refetch;
  uint32_t stale_limit;
  uint32_t use_stale;
  tarvex_log_callback log_callback;
  uint32_t log_threshold;
  void *log_userdata;
  tarvex_servicekey_requirement servicekey_requirement;
  // algorithm points at tarvex_rs256_name or at an owned copy.
  tarvex_bearertoken_requirement bearertoken_requirement;
  // exempt_services is NULL or an owned array.
  tarvex_circuitbreaker_requirement circuitbreaker_requirement;
  uint32_t allow_custom_admin;
  tarvex_context *source;  // not owned, never followed
  void *userdata;          // not owned
  const char *version;     // TARVEX_VERSION, not owned
  char *version_suffix;
  char *rsakey;
  char *trust_publickeys;
  // Both callbacks set, or both NULL (no shared replay store); not owned.
  tarvex_replay_store replay_store;
};

// Formats one line (at most 1023 bytes) and hands it to the context's log
// callback when its threshold lets the level through. Control bytes (0x00 to
// 0x1F and 0x7F) of the formatted line, which only inserted values can hold,
// are delivered as \xNN; the limit applies to the delivered line. Returns
// TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for a NULL context or format,
// TARVEX_ERR_NO_MEMORY for a line that does not fit (dropped, never cut).
tarvex_result tarvex_log(const tarvex_context *context, uint32_t level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Releases memory that held secret material (a private key text or its
// numbers) after overwriting its first length bytes; NULL is ignored.
void tarvex_wipe_free(void *p, size_t length);
// tarvex_wipe_free over a NUL-terminated text.
void tarvex_free_secret(char *text);

// Mutex wrappers over a default POSIX mutex. A mutex with static storage is
// written `constinit tarvex_mutex name = PTHREAD_MUTEX_INITIALIZER;` and is
// never initialised again, destroyed or assigned: POSIX leaves all three
// undefined for a mutex that may be in use.
typedef pthread_mutex_t tarvex_mutex TARVEX_CAPABILITY("mutex");
// TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for NULL, TARVEX_ERR_FAILED when POSIX refuses.
tarvex_result tarvex_mutex_init(tarvex_mutex *mutex);
// The POSIX result, which callers ignore: locking is taken to succeed.
int tarvex_mutex_lock(tarvex_mutex *mutex) TARVEX_ACQUIRE(*mutex);
int tarvex_mutex_unlock(tarvex_mutex *mutex) TARVEX_RELEASE(*mutex);
// NULL is ignored.
void tarvex_mutex_destroy(tarvex_mutex *mutex);
// Allocates and initialises a mutex: TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for a
// NULL out, TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED when it cannot be
// initialised (nothing is handed out then).
tarvex_result tarvex_mutex_create(tarvex_mutex **out);
// Destroys and releases a mutex from tarvex_mutex_create; NULL is ignored.
// Always TARVEX_OK.
tarvex_result tarvex_mutex_free(tarvex_mutex *mutex);
TARVEX_DELETER(tarvex_mutex, tarvex_mutex_free);

namespace tarvex {

// Scoped lock over a tarvex_mutex.
class TARVEX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(tarvex_mutex *mutex) noexcept
      TARVEX_ACQUIRE(*mutex) TARVEX_NO_THREAD_SAFETY_ANALYSIS : mutex_(mutex) {
    tarvex_mutex_lock(mutex_);
  }
  ~MutexLock() TARVEX_RELEASE() TARVEX_NO_THREAD_SAFETY_ANALYSIS { tarvex_mutex_unlock(mutex_); }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;

 private:
  tarvex_mutex *mutex_;
};

// Current system clock in integral seconds (time()), or the test clock when set.
time_t clock_seconds() noexcept;

namespace testing {
// Makes the nth allocation from now (1-based) fail, and every later one when
// sticky; 0 turns failures off.
void fail_allocation(long nth, bool sticky = false) noexcept;
// Number of allocations made since the last fail_allocation/reset_allocations.
long allocations() noexcept;
void reset_allocations() noexcept;
// Whether the allocation set up by fail_allocation has been hit.
bool allocation_failed() noexcept;
// Blocks of the allocation functions not yet released, counted from the
// first of the calls above; compare two readings.
long live_allocations() noexcept;

// Sees every block of the allocation functions: each new block (filled with
// kFreshByte up to its usable end first, zero-filled ones past their size) and
// each block about to be released, with its usable size. While an observer is
// set, tarvex_realloc always moves, so that the old block is seen as it goes.
// Either callback may be NULL; both may be called from any thread.
struct BlockObserver {
  void (*allocated)(const void *block, size_t usable, void *userdata);
  void (*releasing)(const void *block, size_t usable, void *userdata);
  void *userdata;
};
inline constexpr unsigned char kFreshByte = 0xA5;
// Sets the observer (NULL: none); it must stay alive until it is replaced.
void observe_blocks(const BlockObserver *observer) noexcept;

// Fixes the clock read by the library (time values, caches, circuit breaker)
// at the given seconds; clear_clock returns to the system clock.
void set_clock(time_t seconds) noexcept;
void advance_clock(time_t seconds) noexcept;
void clear_clock() noexcept;
}  // namespace testing

}  // namespace tarvex

#endif
