// Allocation functions. All library memory passes through here, which is also
// where the tests make the nth allocation fail and look at released blocks.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "core/internal.h"

namespace {

// Allocation failure seam: counts allocations and fails the chosen one. It
// stays disarmed until a test touches it, so that hosts do not pay for a
// counter that every thread would write.
std::atomic<bool> g_armed{false};
std::atomic<long> g_allocations{0};
std::atomic<long> g_fail_at{0};
std::atomic<bool> g_fail_sticky{false};
std::atomic<bool> g_failed{false};
// Blocks handed out minus blocks released while armed; only differences
// between two readings mean anything.
std::atomic<long> g_live{0};

// Zero-filled blocks up to this size come from malloc and memset.
constexpr size_t kSmallZeroBlock = 1024;

// Block observer seam: null unless a test watches the blocks.
std::atomic<const tarvex::testing::BlockObserver *> g_observer{nullptr};

const tarvex::testing::BlockObserver *observer() noexcept {
  return g_observer.load(std::memory_order_acquire);
}

// Fills a new block up to its usable end with the fresh byte, so that an
// observer never takes what an earlier owner left for the library's own
// data, and reports it.
void *observe_new(const tarvex::testing::BlockObserver *watcher, void *block, size_t size,
                  bool zeroed) noexcept {
  if (block == nullptr) return nullptr;
  size_t usable = malloc_usable_size(block);
  size_t from = zeroed ? size : 0;
  memset(static_cast<unsigned char *>(block) + from, tarvex::testing::kFreshByte, usable - from);
  if (watcher->allocated != nullptr) watcher->allocated(block, usable, watcher->userdata);
  return block;
}

void observe_release(const tarvex::testing::BlockObserver *watcher, void *block) noexcept {
  if (watcher->releasing != nullptr) {
    watcher->releasing(block, malloc_usable_size(block), watcher->userdata);
  }
}

bool should_fail() noexcept {
  if (!g_armed.load(std::memory_order_relaxed)) return false;
  long fail_at = g_fail_at.load(std::memory_order_relaxed);
  long n = g_allocations.fetch_add(1, std::memory_order_relaxed) + 1;
  if (fail_at <= 0) return false;
  if (n == fail_at || (n > fail_at && g_fail_sticky.load(std::memory_order_relaxed))) {
    g_failed.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void *counted(void *block) noexcept {
  if (block != nullptr && g_armed.load(std::memory_order_relaxed)) {
    g_live.fetch_add(1, std::memory_order_relaxed);
  }
  return block;
}

void uncount(void *block) noexcept {
  if (block != nullptr && g_armed.load(std::memory_order_relaxed)) {
    g_live.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace

namespace tarvex::testing {

void fail_allocation(long nth, bool sticky) noexcept {
  g_allocations.store(0);
  g_failed.store(false);
  g_fail_sticky.store(sticky);
  g_fail_at.store(nth);
  g_armed.store(true);
}

long allocations() noexcept { return g_allocations.load(); }

void reset_allocations() noexcept { fail_allocation(0); }

bool allocation_failed() noexcept { return g_failed.load(); }

long live_allocations() noexcept { return g_live.load(); }

void observe_blocks(const BlockObserver *observer) noexcept {
  g_observer.store(observer, std::memory_order_release);
}

}  // namespace tarvex::testing

void tarvex_wipe_free(void *p, size_t length) {
  if (p == nullptr) return;
  // A record's length field may claim more than its block holds.
  size_t usable = malloc_usable_size(p);
  // explicit_bzero is not removed as a dead store before free.
  explicit_bzero(p, length < usable ? length : usable);
  if (const tarvex::testing::BlockObserver *watcher = observer()) observe_release(watcher, p);
  uncount(p);
  free(p);
}

void tarvex_free_secret(char *text) {
  if (text != nullptr) tarvex_wipe_free(text, strlen(text));
}

extern "C" {

TARVEX_EXPORT void *tarvex_alloc(size_t size) {
  if (size == 0 || should_fail()) return nullptr;
  if (const tarvex::testing::BlockObserver *watcher = observer()) {
    return counted(observe_new(watcher, malloc(size), size, false));
  }
  return counted(malloc(size));
}

TARVEX_EXPORT void *tarvex_zero_alloc(size_t size) {
  if (size == 0 || should_fail()) return nullptr;
  if (const tarvex::testing::BlockObserver *watcher = observer()) {
    return counted(observe_new(watcher, calloc(1, size), size, true));
  }
  // glibc's calloc bypasses the per-thread cache that malloc serves small
  // blocks from; records are small and cleared faster than calloc finds room.
  if (size <= kSmallZeroBlock) {
    void *block = malloc(size);
    if (block != nullptr) memset(block, 0, size);
    return counted(block);
  }
  return counted(calloc(1, size));
}

TARVEX_EXPORT void *tarvex_realloc(void *ptr, size_t size) {
  // Shrinking to zero frees, as realloc may; it is not an allocation that can fail.
  if (size != 0 && should_fail()) return nullptr;
  const tarvex::testing::BlockObserver *watcher = observer();
  if (watcher == nullptr) {
    if (ptr == nullptr) return counted(realloc(ptr, size));
    if (size == 0) uncount(ptr);
    return realloc(ptr, size);
  }
  if (ptr == nullptr) return counted(observe_new(watcher, malloc(size), size, false));
  if (size == 0) {
    observe_release(watcher, ptr);
    uncount(ptr);
    free(ptr);
    return nullptr;
  }
  // Observed: always move, so that the old block is seen before it goes.
  void *moved = observe_new(watcher, malloc(size), size, false);
  if (moved == nullptr) return nullptr;
  size_t old_usable = malloc_usable_size(ptr);
  memcpy(moved, ptr, old_usable < size ? old_usable : size);
  observe_release(watcher, ptr);
  free(ptr);
  return moved;
}

TARVEX_EXPORT void tarvex_free(void *ptr) {
  if (ptr == nullptr) return;
  if (const tarvex::testing::BlockObserver *watcher = observer()) observe_release(watcher, ptr);
  uncount(ptr);
  free(ptr);
}

TARVEX_EXPORT void *tarvex_dbg_alloc(size_t size) { return tarvex_alloc(size); }
TARVEX_EXPORT void *tarvex_dbg_zero_alloc(size_t size) { return tarvex_zero_alloc(size); }
TARVEX_EXPORT void *tarvex_dbg_realloc(void *ptr, size_t size) { return tarvex_realloc(ptr, size); }
TARVEX_EXPORT void tarvex_dbg_free(void *ptr) { tarvex_free(ptr); }
TARVEX_EXPORT uint32_t tarvex_dbg_dump_memory_leaks(void) { return 0xFFFFFFFFu; }

}  // extern "C"
