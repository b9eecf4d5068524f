// Process-wide objects created by tarvex_global_init.
#ifndef TARVEX_SRC_CORE_GLOBAL_H
#define TARVEX_SRC_CORE_GLOBAL_H

#include <atomic>

#include "cache/cache.h"
#include "core/internal.h"

// Each cache pointer is NULL until tarvex_global_init creates it.
extern tarvex_cache *tarvex_capabilities_cache;
extern tarvex_cache *tarvex_publickey_cache;
extern tarvex_cache *tarvex_serviceprofile_cache;
extern tarvex_cache *tarvex_nonce_cache;
extern tarvex_cache *tarvex_customer_cache;
extern tarvex_cache *tarvex_blacklist_cache;
extern tarvex_cache *tarvex_policy_cache;
// Serialises the one-time loading of the preconfigured Trust keys.
extern tarvex_mutex *tarvex_trustkeys_mutex;
// Set once the preconfigured Trust keys are in the public key cache; never cleared.
extern std::atomic<bool> tarvex_trustkeys_loaded;

#endif
