// Release of the request headers that the library builds, so that every layer
// that holds a request can free it without the transport above it.
#ifndef TARVEX_SRC_TRANSPORT_RECORDS_H
#define TARVEX_SRC_TRANSPORT_RECORDS_H

#include "core/internal.h"

inline constexpr const char tarvex_content_type_name[] = "Content-Type";
// The only value of a "Content-Type" header; never released.
inline constexpr const char tarvex_content_type_json[] = "application/json";

// Header release. Names are constants and never freed; the value of a
// "Content-Type" header is the constant "application/json".
void tarvex_release_header(tarvex_kvpair *header);
void tarvex_release_header_values(tarvex_kvpair *headers, size_t count);
// Releases the values and the array, and sets *headers NULL and *count 0.
void tarvex_release_headers(tarvex_kvpair **headers, size_t *count);

#endif
