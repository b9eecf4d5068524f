// The Trust keys (and with them a capability) that a host preconfigures as
// the fallback for an unreachable Trust service.
#ifndef TARVEX_SRC_SERVICEKEY_PRECONFIGURED_H
#define TARVEX_SRC_SERVICEKEY_PRECONFIGURED_H

#include "core/internal.h"

// Puts the context's trust_publickeys into publickey_cache, as a multi-tenant
// key set of the service "trust" under its every-customer key, and the
// preconfigured capability into capabilities_cache: both without replace and
// already expired, so that they only stand in while they are younger than
// stale_limit and the Trust service fails. Runs once per process, for the
// first context that carries Trust keys (under trustkeys_mutex, which takes a
// cache lock inside); later calls, contexts without Trust keys and calls
// before tarvex_global_init do nothing. Failures are logged; a load that ran
// out of memory does not count, and the next call makes it again.
void tarvex_load_trust_keys(const tarvex_context *context);

#endif
