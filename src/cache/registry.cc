// The process-wide caches, created and destroyed in a fixed order.
#include "cache/registry.h"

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

void destroy_cache(tarvex_cache **cache) {
  tarvex_cache_destroy(*cache);
  *cache = nullptr;
}

// Every cache but the policy cache, and the loading mutex.
void destroy_shared_caches() {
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

tarvex_result create_missing(tarvex_cache **cache, uint64_t capacity) {
  return *cache == nullptr ? tarvex_cache_create(cache, capacity) : TARVEX_OK;
}

tarvex_result create_shared_caches() {
  tarvex_result rc = create_missing(&tarvex_capabilities_cache, 100);
  if (rc == TARVEX_OK) rc = create_missing(&tarvex_publickey_cache, 50000);
  if (rc == TARVEX_OK) rc = create_missing(&tarvex_serviceprofile_cache, 0);
  if (rc == TARVEX_OK) rc = create_missing(&tarvex_nonce_cache, 750000);
  if (rc == TARVEX_OK) rc = create_missing(&tarvex_customer_cache, 100);
  if (rc == TARVEX_OK && tarvex_trustkeys_mutex == nullptr) {
    rc = tarvex_mutex_create(&tarvex_trustkeys_mutex);
  }
  if (rc == TARVEX_OK) rc = create_missing(&tarvex_blacklist_cache, 750000);
  if (rc != TARVEX_OK) destroy_shared_caches();
  return rc;
}

}  // namespace

tarvex_result tarvex_registry_create() {
  tarvex_result rc = create_shared_caches();
  if (rc == TARVEX_OK) rc = create_missing(&tarvex_policy_cache, 750000);
  if (rc != TARVEX_OK) destroy_shared_caches();
  return rc;
}

void tarvex_registry_destroy() {
  destroy_cache(&tarvex_policy_cache);
  destroy_shared_caches();
}

void tarvex_registry_clear() {
  tarvex_cache_clear(tarvex_capabilities_cache);
  tarvex_cache_clear(tarvex_publickey_cache);
  tarvex_cache_clear(tarvex_serviceprofile_cache);
  tarvex_cache_clear(tarvex_nonce_cache);
  tarvex_cache_clear(tarvex_blacklist_cache);
  tarvex_cache_clear(tarvex_customer_cache);
}
