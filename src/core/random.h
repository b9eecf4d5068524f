// The built-in random generator (Knuth's floating-point lagged Fibonacci
// generator, ranf_array/ranf_start with a 1009-element output buffer), used
// when the host configures no random callback, and for the circuit breaker's
// jitter. Its state and rng_mutex are process-wide.
#ifndef TARVEX_SRC_CORE_RANDOM_H
#define TARVEX_SRC_CORE_RANDOM_H

#include "core/internal.h"

// Seeds the generator and initialises rng_mutex (first step of global
// initialisation). Returns 0, or 1 when the mutex cannot be initialised.
tarvex_result tarvex_rng_seed();
// Destroys rng_mutex (last step of global deinitialisation).
void tarvex_rng_destroy();
// One draw with clock parity in [0, 1), taken under rng_mutex.
double tarvex_rng_draw();
// Fills buffer from its last byte down to its first, under rng_mutex.
void tarvex_rng_fill(unsigned char *buffer, size_t count);

#endif
