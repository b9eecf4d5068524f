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

/* One HTTP request.
 *
 * Requests of the library (the ones its request callbacks receive) are filled
 * and owned by the library and only read by the host, which changes nothing
 * but the number the timeout points at. Their header names are constants, and
 * a "Content-Type" header's value is the constant "application/json".
 *
 * A host fills the record itself for its own requests, and owns every string
 * and array in it (the library neither keeps nor frees any of them):
 * - tarvex_create_servicekey reads only url: set it to the exact URL the
 *   request goes to, since the signature covers it byte for byte;
 * - to send the request through an adapter's request callback (the libcurl
 *   adapter's tarvex_curl_request_callback), start from a zero-filled record
 *   and also set method, headers and header_count (the "Authorization"
 *   header with the value of tarvex_create_autheader), body and body_length
 *   (NULL and 0 without a body), and timeout (NULL: the adapter's default). */
typedef struct tarvex_request {
  uint32_t method;        /* TARVEX_METHOD_* */
  char *url;              /* absolute URL */
  char *body;             /* body bytes, or NULL */
  size_t body_length;     /* bytes of body */
  tarvex_kvpair *headers; /* header_count pairs: key the name, value the value */
  size_t header_count;    /* entries of headers */
  int32_t *timeout;       /* seconds, or NULL */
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
