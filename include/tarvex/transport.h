/* The records of one HTTP exchange between the library and its host. */
#ifndef TARVEX_TRANSPORT_H
#define TARVEX_TRANSPORT_H

#include "tarvex/common.h"

TARVEX_BEGIN_DECLS

#define TARVEX_METHOD_GET 0u
#define TARVEX_METHOD_POST 1u
#define TARVEX_METHOD_PUT 2u
#define TARVEX_METHOD_DELETE 3u
#define TARVEX_METHOD_OPTIONS 4u
#define TARVEX_METHOD_HEAD 5u
#define TARVEX_METHOD_TRACE 6u

/* Filled by the library, read by the host. The host changes nothing but the
 * number the timeout points at. Header names are constants; a "Content-Type"
 * header's value is the constant "application/json". */
typedef struct tarvex_request {
  uint32_t method;
  char *url;
  char *body;
  size_t body_length;
  tarvex_kvpair *headers;
  size_t header_count;
  int32_t *timeout;
} tarvex_request;

/* Body reader return values besides a byte count (0 = end of body). */
#define TARVEX_READ_ABORTED ((size_t)0x10000000)
#define TARVEX_READ_ERROR ((size_t)-1)

/* Copies up to capacity bytes of the body into buffer and returns the count,
 * 0 at the end, TARVEX_READ_ABORTED or TARVEX_READ_ERROR. */
typedef size_t (*tarvex_body_reader)(char *buffer, size_t capacity, void *userdata);

/* Zeroed by the library, filled by the host. Status 0: no response obtained. */
typedef struct tarvex_response {
  uint32_t status;
  tarvex_body_reader read;
  void *read_userdata;
} tarvex_response;

TARVEX_END_DECLS

#endif
