// Service key internals shared with capabilities and service key validation.
#ifndef TARVEX_SRC_SERVICEKEY_INTERNAL_H
#define TARVEX_SRC_SERVICEKEY_INTERNAL_H

#include "core/internal.h"
#include "servicekey/algorithm.h"
#include "tarvex/servicekey.h"

// Makes header the library's own "Authorization" header for an outgoing
// request: a service key over request's URL with the context's default
// algorithm, in the quoted service-only form. Only method and URL are read.
// The header is released first; on success its name is the constant
// "Authorization" and its value is owned (released by tarvex_release_header).
// Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for NULL arguments, or the code
// of the key or header creation (header then empty).
tarvex_result tarvex_make_auth_header(tarvex_context *context, const tarvex_request *request,
                                      tarvex_kvpair *header);

#endif
