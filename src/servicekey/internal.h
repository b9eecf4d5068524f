// Service key internals shared with the transport, capabilities and service
// key validation.
#ifndef TARVEX_SRC_SERVICEKEY_INTERNAL_H
#define TARVEX_SRC_SERVICEKEY_INTERNAL_H

#include "core/internal.h"

// "QX-RSA-SHA256" for 1, "QX-RSA-SHA256-2" for 2, NULL for any other number.
const char *tarvex_algorithm_name(uint32_t algorithm);
// 1 or 2 for a name equal to one of the two names ignoring case; 0 otherwise
// (NULL and empty included).
uint32_t tarvex_algorithm_number(const char *name);

// Makes header the library's own "Authorization" header for an outgoing
// request: a service key over request's URL with the context's default
// algorithm, in the quoted service-only form. Only method and URL are read.
// The header is released first; on success its name is the constant
// "Authorization" and its value is owned (released by tarvex_release_header).
// Returns 0, 3 for NULL arguments, or the code of the key or header creation
// (header then empty).
tarvex_result tarvex_make_auth_header(tarvex_context *context, const tarvex_request *request,
                                      tarvex_kvpair *header);

#endif
