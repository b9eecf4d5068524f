// The shared string cache: a fixed-capacity hash table with a lifetime per
// entry and expired entries kept for stale use. Keys compare without regard to
// ASCII case. Every operation on a key runs entirely under the lock of the
// stripe of buckets that holds it; no cache operation takes any other lock.
#ifndef TARVEX_SRC_CACHE_CACHE_H
#define TARVEX_SRC_CACHE_CACHE_H

#include "core/internal.h"

struct tarvex_cache;

// Creates a cache for capacity entries (0 or UINT64_MAX: 10000). TARVEX_OK,
// TARVEX_ERR_BAD_ARGUMENT for NULL out, TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED
// when a stripe's lock cannot be initialised.
tarvex_result tarvex_cache_create(tarvex_cache **out, uint64_t capacity);
// Removes every entry and releases the cache. NULL is ignored.
void tarvex_cache_destroy(tarvex_cache *cache);
TARVEX_DELETER(tarvex_cache, tarvex_cache_destroy);
// Removes every entry, live or expired. NULL is ignored.
void tarvex_cache_clear(tarvex_cache *cache);
// Stores a copy of value under key (NULL value: removes the key). lifetime in
// seconds, negative: never expires. Returns TARVEX_OK; TARVEX_ERR_CACHE_EXISTS
// for a live entry without replace; TARVEX_ERR_CACHE_FULL; TARVEX_ERR_BAD_ARGUMENT
// for a NULL cache or a NULL or empty key; TARVEX_ERR_NO_MEMORY; TARVEX_ERR_FAILED
// when stored while the clock cannot be read. grace: seconds past expiry before
// the periodic sweep removes.
tarvex_result tarvex_cache_put(tarvex_cache *cache, const char *key, const char *value,
                               int32_t lifetime, int replace, double grace);
// Returns a new copy of the value, or NULL. max_lifetime < 0: no maximum.
// drop: remove an expired entry (and return NULL). *expired is only ever set
// to 1; *seconds_until_expiry is written for entries that can expire.
char *tarvex_cache_get(tarvex_cache *cache, const char *key, int32_t max_lifetime, int drop,
                       int *expired, int64_t *seconds_until_expiry);
// Under the lock removes every entry (all != 0), or every entry that expired
// grace or more seconds ago; the latter also records the time of the sweep.
// Returns the number removed (0 for NULL).
uint64_t tarvex_cache_sweep(tarvex_cache *cache, int all, double grace);
// Entries held, live and expired, a moment ago: counted without the locks
// (0 for NULL).
uint64_t tarvex_cache_entries(tarvex_cache *cache);
// The prime bucket count that a cache of this capacity gets.
uint64_t tarvex_cache_bucket_count(uint64_t capacity);

namespace tarvex::testing {
// Buckets that sweeps of any cache have walked since the process started: a
// sweep walks the buckets of the parts of the table in which an entry may go.
uint64_t cache_buckets_swept() noexcept;
// Has every sweep call hook with a stripe's index once it has passed that
// stripe and released its lock; NULL: none.
void set_sweep_hook(void (*hook)(uint64_t stripe)) noexcept;
}  // namespace tarvex::testing

#endif
