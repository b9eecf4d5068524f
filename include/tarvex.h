/* tarvex: authentication and authorisation of HTTP requests. This header
 * includes every header of the library (tarvex/version.h with them); each
 * host adapter has its own, included beside it: tarvex/openssl.h for the
 * OpenSSL adapter, tarvex/curl.h for the libcurl adapter. */
#ifndef TARVEX_H
#define TARVEX_H

#include "tarvex/async.h"
#include "tarvex/codec.h"
#include "tarvex/common.h"
#include "tarvex/context.h"
#include "tarvex/identity.h"
#include "tarvex/policy.h"
#include "tarvex/servicekey.h"
#include "tarvex/transport.h"

#endif
