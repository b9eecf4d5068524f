// The process-wide caches and the one-time Trust-key flag, kept beside the
// cache so that every flow reaches them without the global functions above.
#ifndef TARVEX_SRC_CACHE_REGISTRY_H
#define TARVEX_SRC_CACHE_REGISTRY_H

#include <atomic>

#include "cache/cache.h"
#include "core/internal.h"

// Each cache pointer is NULL until tarvex_registry_create makes it.
extern tarvex_cache *tarvex_capabilities_cache;
extern tarvex_cache *tarvex_publickey_cache;
extern tarvex_cache *tarvex_serviceprofile_cache;
extern tarvex_cache *tarvex_nonce_cache;
extern tarvex_cache *tarvex_customer_cache;
extern tarvex_cache *tarvex_blacklist_cache;
extern tarvex_cache *tarvex_policy_cache;
// Serialises the one-time loading of the preconfigured Trust keys; a cache's
// stripe lock may be taken inside it, never the other way round.
extern tarvex_mutex *tarvex_trustkeys_mutex;
// Set once the preconfigured Trust keys are in the public key cache; never cleared.
extern std::atomic<bool> tarvex_trustkeys_loaded;

// Sets the capacity that tarvex_registry_create gives the cache named by id
// (TARVEX_CACHE_*), 0 restoring its default. TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT
// for an unknown id or more than TARVEX_CACHE_MAX_CAPACITY; TARVEX_ERR_FAILED
// while that cache exists. Not to be called alongside tarvex_registry_create.
tarvex_result tarvex_registry_set_capacity(uint32_t id, uint64_t entries);

// Sets *entries to what the cache named by id (TARVEX_CACHE_*) holds, 0 when
// it does not exist. TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT for NULL or an unknown id.
tarvex_result tarvex_registry_entries(uint32_t id, uint64_t *entries);

// Creates, in a fixed order, each of the six shared caches and the loading
// mutex that is still missing, then the policy cache. On failure everything
// is destroyed again. Returns TARVEX_OK, or the failing creation's code
// (TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED).
tarvex_result tarvex_registry_create();
// Destroys every cache and the loading mutex and sets their pointers to NULL.
// The flag stays as it is.
void tarvex_registry_destroy();
// Empties every cache but the policy cache.
void tarvex_registry_clear();

#endif
