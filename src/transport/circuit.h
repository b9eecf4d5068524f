// The per-host circuit breaker. Its table of host entries is process-wide and
// guarded by circuit_mutex, a static mutex that is never initialised again.
#ifndef TARVEX_SRC_TRANSPORT_CIRCUIT_H
#define TARVEX_SRC_TRANSPORT_CIRCUIT_H

#include "core/internal.h"

// Releases every host entry (global deinitialisation, and the undoing of a
// failed initialisation). The mutex stays as it is.
void tarvex_circuit_release_all();

// Adds up the hosts in the table by the state each was left in by its latest
// request: closed, open and half-open.
void tarvex_circuit_count_hosts(tarvex_circuit_counts *counts);

// Sets *state to 0 when the request may go to its host and 1 when the host's
// circuit is open (1 also on failure). Returns TARVEX_OK;
// TARVEX_ERR_BAD_ARGUMENT for NULL arguments; TARVEX_ERR_MISSING_DATA for a
// request without URL; TARVEX_ERR_NO_MEMORY when the host's entry cannot be
// created; the code of a failed exempt-service URL (tarvex_service_url).
tarvex_result tarvex_circuit_state(const tarvex_context *context, const tarvex_request *request,
                                   uint32_t *state);
// Counts the exchange's outcome for its host: status 0 and 503 are failures,
// anything else a success. Returns the codes of tarvex_circuit_state.
tarvex_result tarvex_circuit_record(const tarvex_context *context, const tarvex_request *request,
                                    const tarvex_response *response);

#endif
