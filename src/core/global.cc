// Process-wide state: the generator, the circuit breaker table and the seven
// shared caches. Only the global functions live here, on top of everything
// else.
#include "cache/registry.h"
#include "core/internal.h"
#include "core/random.h"
#include "policy/internal.h"
#include "transport/circuit.h"

namespace {

tarvex_result failure_code(tarvex_result rc) {
  return rc == TARVEX_ERR_NO_MEMORY ? TARVEX_ERR_NO_MEMORY : TARVEX_ERR_FAILED;
}

}  // namespace

extern "C" {

// The generator's and the circuit table's mutexes are static and initialised
// by the compiler; a second call re-seeds and creates what is missing, but
// never initialises a mutex that another thread may hold.
TARVEX_EXPORT tarvex_result tarvex_global_init(void) {
  tarvex_rng_seed();
  tarvex_result rc = tarvex_registry_create();
  if (rc != TARVEX_OK) {
    tarvex_circuit_release_all();
    return failure_code(rc);
  }
  return TARVEX_OK;
}

TARVEX_EXPORT void tarvex_global_deinit(void) {
  tarvex_registry_destroy();
  tarvex_parsed_policies_clear();
  tarvex_circuit_release_all();
}

TARVEX_EXPORT void tarvex_global_cache_clear(void) { tarvex_registry_clear(); }

TARVEX_EXPORT tarvex_result tarvex_global_set_capacity(uint32_t cache, uint64_t entries) {
  return tarvex_registry_set_capacity(cache, entries);
}

TARVEX_EXPORT tarvex_result tarvex_global_cache_entries(uint32_t cache, uint64_t *entries) {
  return tarvex_registry_entries(cache, entries);
}

TARVEX_EXPORT tarvex_result tarvex_global_circuit_counts(tarvex_circuit_counts *counts) {
  if (counts == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex_circuit_counts counted{};
  tarvex_circuit_count_hosts(&counted);
  *counts = counted;
  return TARVEX_OK;
}

}  // extern "C"
