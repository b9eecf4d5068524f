// The names of the service key signing algorithms. They sit below the
// endpoints, whose metadata header names the algorithm of a key.
#ifndef TARVEX_SRC_SERVICEKEY_ALGORITHM_H
#define TARVEX_SRC_SERVICEKEY_ALGORITHM_H

#include "core/internal.h"

inline constexpr const char tarvex_algorithm_legacy_name[] = "QX-RSA-SHA256";
inline constexpr const char tarvex_algorithm_current_name[] = "QX-RSA-SHA256-2";

// "QX-RSA-SHA256" for TARVEX_ALGORITHM_QX_RSA_SHA256, "QX-RSA-SHA256-2" for
// TARVEX_ALGORITHM_QX_RSA_SHA256_2, NULL for any other number.
const char *tarvex_algorithm_name(uint32_t algorithm);
// TARVEX_ALGORITHM_QX_RSA_SHA256 or TARVEX_ALGORITHM_QX_RSA_SHA256_2 for a name
// equal to one of the two names ignoring case; TARVEX_ALGORITHM_DEFAULT (0)
// otherwise, NULL and empty included.
uint32_t tarvex_algorithm_number(const char *name);

#endif
