// Transport internals: URLs, the library's headers, the circuit breaker and
// the exchange with the host's request callbacks.
#ifndef TARVEX_SRC_TRANSPORT_INTERNAL_H
#define TARVEX_SRC_TRANSPORT_INTERNAL_H

#include "core/internal.h"

// Header release. Names are constants and never freed; the value of a
// "Content-Type" header is the constant "application/json".
void tarvex_release_header(tarvex_kvpair *header);
void tarvex_release_header_values(tarvex_kvpair *headers, size_t count);
// Releases the values and the array, and sets *headers NULL and *count 0.
void tarvex_release_headers(tarvex_kvpair **headers, size_t *count);

// Circuit breaker table: circuit_mutex is initialised by global init step 2;
// tarvex_circuit_release_all releases every host entry and destroys it.
tarvex_result tarvex_circuit_init();
void tarvex_circuit_release_all();

#endif
