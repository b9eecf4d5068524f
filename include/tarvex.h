/* tarvex: authentication and authorisation of HTTP requests. One header for all. */
#ifndef TARVEX_H
#define TARVEX_H

#include "tarvex/async.h"
#include "tarvex/codec.h"
#include "tarvex/common.h"
#include "tarvex/context.h"
#include "tarvex/identity.h"
#include "tarvex/servicekey.h"
#include "tarvex/transport.h"

#endif
