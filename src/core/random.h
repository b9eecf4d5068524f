// The built-in random generator (Knuth's floating-point lagged Fibonacci
// generator, ranf_array/ranf_start with a 1009-element output buffer), used
// when the host configures no random callback, and for the circuit breaker's
// jitter. Its state and rng_mutex are process-wide; rng_mutex may be taken
// inside circuit_mutex, never the other way round.
#ifndef TARVEX_SRC_CORE_RANDOM_H
#define TARVEX_SRC_CORE_RANDOM_H

#include "core/internal.h"

// Seeds the generator (first step of global initialisation, and of every
// repeated one). rng_mutex is static and needs no initialisation.
void tarvex_rng_seed();
// One draw with clock parity in [0, 1), taken under rng_mutex.
double tarvex_rng_draw();
// Fills buffer from its last byte down to its first, under rng_mutex.
void tarvex_rng_fill(unsigned char *buffer, size_t count);

#endif
