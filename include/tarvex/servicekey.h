/* Service keys and Authorization header values. */
#ifndef TARVEX_SERVICEKEY_H
#define TARVEX_SERVICEKEY_H

#include "tarvex/common.h"
#include "tarvex/context.h"
#include "tarvex/transport.h"

TARVEX_BEGIN_DECLS

/* A decoded service key; released with tarvex_free_servicekey. */
typedef struct tarvex_servicekey {
  uint32_t algorithm; /* TARVEX_ALGORITHM_QX_RSA_SHA256 or TARVEX_ALGORITHM_QX_RSA_SHA256_2 */
  char *service;
  char *instance;   /* NULL when the key names no instance */
  char *signature;  /* base64 */
  double timestamp; /* seconds since 1970; 0 in the legacy form */
  char *nonce;      /* NULL in the legacy form */
} tarvex_servicekey;

/* Creates a signed service key for the request's URL with the given algorithm
 * (TARVEX_ALGORITHM_DEFAULT: the context's) into a new string in *out. Returns
 * TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT; TARVEX_ERR_NO_SERVICE_NAME when no
 * service name is configured (checked before anything else);
 * TARVEX_ERR_MISSING_DATA for a request without URL;
 * TARVEX_ERR_NO_SIGN_CALLBACK without sign callback; TARVEX_ERR_FAILED for a
 * bad algorithm, an unreadable clock, an empty URL or a failed signature;
 * TARVEX_ERR_NO_MEMORY.
 * The URL may not hold a control byte (0x00 to 0x1F or 0x7F; bytes from 0x80
 * up are allowed): such a URL gives TARVEX_ERR_BAD_ARGUMENT before any
 * callback is called, in both layouts, since a line feed would let a legacy
 * signature over the URL pass for a current one over URL, time stamp and
 * nonce. No HTTP request target holds these bytes. */
TARVEX_EXPORT tarvex_result tarvex_create_servicekey(tarvex_context *context, uint32_t algorithm,
                                                     const tarvex_request *request, char **out);
/* Decodes a service key text into a new record in *out (NULL when the decoded
 * text is empty). Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for malformed
 * base64, TARVEX_ERR_FAILED for a bad layout, TARVEX_ERR_NO_MEMORY. */
TARVEX_EXPORT tarvex_result tarvex_decode_servicekey(const char *key, tarvex_servicekey **out);
/* Frees the strings (NULL afterwards) and zeroes timestamp; algorithm stays. NULL is ignored. */
TARVEX_EXPORT void tarvex_reset_servicekey(tarvex_servicekey *key);
/* Reset, then frees the record. NULL is ignored. */
TARVEX_EXPORT void tarvex_free_servicekey(tarvex_servicekey *key);

/* Splits an Authorization value ("Bearer <token>" or "DravoAuth bearer=..,
 * service=..") into new copies of its bearer token and service key; either out
 * may be NULL, not both. A credential the value does not carry stays NULL.
 * Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for a value outside the grammar
 * (nothing handed out), TARVEX_ERR_NO_MEMORY. */
TARVEX_EXPORT tarvex_result tarvex_parse_autheader(const char *value, char **bearer_token,
                                                   char **servicekey);
/* Builds a "DravoAuth" value from a bearer token and/or a service key (NULL or
 * empty: absent) into a new string in *out; quoted nonzero puts the credentials
 * in double quotes. Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT when both are
 * absent, TARVEX_ERR_NO_MEMORY. */
TARVEX_EXPORT tarvex_result tarvex_create_autheader(const char *bearer_token,
                                                    const char *servicekey, int32_t quoted,
                                                    char **out);

TARVEX_END_DECLS

#endif
