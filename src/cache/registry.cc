// The process-wide caches, created and destroyed in a fixed order.
#include "cache/registry.h"

// Holds the global cache pointers and builds, sizes, counts, clears and destroys what they point
// to. The table kShared ties each id to the address of its pointer and a default capacity, so the
// code that works by id reaches a cache through it. A capacity set by the host waits in
// g_capacities until creation reads it. Creation fills only pointers that are NULL, and
// destruction sets them back to NULL, so NULL is the one sign that a cache is absent.
tarvex_cache *tarvex_capabilities_cache = nullptr;
tarvex_cache *tarvex_publickey_cache = nullptr;
tarvex_cache *tarvex_serviceprofile_cache = nullptr;
tarvex_cache *tarvex_nonce_cache = nullptr;
tarvex_cache *tarvex_customer_cache = nullptr;
tarvex_cache *tarvex_blacklist_cache = nullptr;
tarvex_cache *tarvex_policy_cache = nullptr;
tarvex_mutex *tarvex_trustkeys_mutex = nullptr;
std::atomic<bool> tarvex_trustkeys_loaded{false};

namespace {

// Holds the address of the global pointer, not its value, so the table can be constant while
// caches come and go.
struct Shared {
  tarvex_cache **cache;
  uint64_t default_capacity;  // 0: the cache's own default
};

// By TARVEX_CACHE_* id.
constexpr Shared kShared[] = {
    {&tarvex_capabilities_cache, 100}, {&tarvex_publickey_cache, 50000},
    {&tarvex_serviceprofile_cache, 0}, {&tarvex_nonce_cache, 750000},
    {&tarvex_customer_cache, 100},     {&tarvex_blacklist_cache, 750000},
    {&tarvex_policy_cache, 750000},
};
constexpr uint32_t kSharedCount = sizeof kShared / sizeof kShared[0];
// Catches a missing or surplus row, but not rows in the wrong order.
static_assert(kSharedCount == TARVEX_CACHE_POLICY + 1);

// The host's capacity per cache, 0 where it set none. Written only while the
// cache does not exist, and read when it is made.
std::atomic<uint64_t> g_capacities[kSharedCount];

// With nothing set, the nonce cache gets 750000; the service profile cache gets 0, which
// tarvex_cache_create turns into 10000.
uint64_t capacity_of(uint32_t id) {
  uint64_t set = g_capacities[id].load(std::memory_order_relaxed);
  return set != 0 ? set : kShared[id].default_capacity;
}

}  // namespace

tarvex_result tarvex_registry_entries(uint32_t id, uint64_t *entries) {
  if (entries == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *entries = 0;
  if (id >= kSharedCount) return TARVEX_ERR_BAD_ARGUMENT;
  *entries = tarvex_cache_entries(*kShared[id].cache);
  return TARVEX_OK;
}

namespace {

void destroy_cache(tarvex_cache **cache) {
  tarvex_cache_destroy(*cache);
  *cache = nullptr;
}

// Every cache but the policy cache, and the loading mutex.
void destroy_shared_caches() {
  // When create_shared_caches fails, it has already run this, and tarvex_registry_create runs it
  // again; that second call ends here.
  if (tarvex_capabilities_cache == nullptr && tarvex_publickey_cache == nullptr &&
      tarvex_serviceprofile_cache == nullptr && tarvex_nonce_cache == nullptr &&
      tarvex_customer_cache == nullptr && tarvex_blacklist_cache == nullptr &&
      tarvex_trustkeys_mutex == nullptr) {
    return;
  }
  destroy_cache(&tarvex_capabilities_cache);
  destroy_cache(&tarvex_publickey_cache);
  destroy_cache(&tarvex_serviceprofile_cache);
  destroy_cache(&tarvex_nonce_cache);
  destroy_cache(&tarvex_customer_cache);
  destroy_cache(&tarvex_blacklist_cache);
  tarvex_mutex_free(tarvex_trustkeys_mutex);
  tarvex_trustkeys_mutex = nullptr;
}

// An existing cache keeps its entries and capacity, so repeating a successful creation changes
// nothing.
tarvex_result create_missing(tarvex_cache **cache, uint64_t capacity) {
  return *cache == nullptr ? tarvex_cache_create(cache, capacity) : TARVEX_OK;
}

tarvex_result create_missing(uint32_t id) {
  return create_missing(kShared[id].cache, capacity_of(id));
}

tarvex_result create_shared_caches() {
  tarvex_result rc = create_missing(TARVEX_CACHE_CAPABILITIES);
  if (rc == TARVEX_OK) rc = create_missing(TARVEX_CACHE_PUBLICKEY);
  if (rc == TARVEX_OK) rc = create_missing(TARVEX_CACHE_SERVICEPROFILE);
  if (rc == TARVEX_OK) rc = create_missing(TARVEX_CACHE_NONCE);
  if (rc == TARVEX_OK) rc = create_missing(TARVEX_CACHE_CUSTOMER);
  if (rc == TARVEX_OK && tarvex_trustkeys_mutex == nullptr) {
    rc = tarvex_mutex_create(&tarvex_trustkeys_mutex);
  }
  if (rc == TARVEX_OK) rc = create_missing(TARVEX_CACHE_BLACKLIST);
  // This also destroys caches that existed before the call, not just those it made.
  if (rc != TARVEX_OK) destroy_shared_caches();
  return rc;
}

}  // namespace

tarvex_result tarvex_registry_set_capacity(uint32_t id, uint64_t entries) {
  if (id >= kSharedCount || entries > TARVEX_CACHE_MAX_CAPACITY) return TARVEX_ERR_BAD_ARGUMENT;
  // A new capacity would have no effect on an existing cache, so tarvex_registry_destroy has to
  // come first.
  if (*kShared[id].cache != nullptr) return TARVEX_ERR_FAILED;
  g_capacities[id].store(entries, std::memory_order_relaxed);
  return TARVEX_OK;
}

tarvex_result tarvex_registry_create() {
  tarvex_result rc = create_shared_caches();
  if (rc == TARVEX_OK) rc = create_missing(TARVEX_CACHE_POLICY);
  if (rc != TARVEX_OK) destroy_shared_caches();
  return rc;
}

void tarvex_registry_destroy() {
  destroy_cache(&tarvex_policy_cache);
  destroy_shared_caches();
}

void tarvex_registry_clear() {
  // Caches not yet created are NULL here, which tarvex_cache_clear ignores.
  tarvex_cache_clear(tarvex_capabilities_cache);
  tarvex_cache_clear(tarvex_publickey_cache);
  tarvex_cache_clear(tarvex_serviceprofile_cache);
  tarvex_cache_clear(tarvex_nonce_cache);
  tarvex_cache_clear(tarvex_blacklist_cache);
  tarvex_cache_clear(tarvex_customer_cache);
}
