/* Service keys and Authorization header values. */
#ifndef TARVEX_SERVICEKEY_H
#define TARVEX_SERVICEKEY_H

#include "tarvex/common.h"
#include "tarvex/context.h"
#include "tarvex/transport.h"

TARVEX_BEGIN_DECLS

/* A service key is the base64 text of one line of fields joined by ";":
 *
 *   current, "QX-RSA-SHA256-2":
 *     QX-RSA-SHA256-2;<time stamp>;<nonce>;<signature>;<service>[;<instance>]
 *   legacy, "QX-RSA-SHA256":
 *     <signature>;<service>[;<instance>]
 *
 * The time stamp is the signing time in whole seconds since 1970, in decimal
 * ("1718000000"); the nonce is 32 lower-case hexadecimal digits (16 random
 * bytes); the signature is the base64 RSASSA-PKCS1-v1_5 SHA-256 signature
 * (the sign callback's) of the signed text; the instance is there only when
 * the context has an instance name.
 *
 * The signed text, byte for byte, with no line feed at its end:
 *
 *   algorithm 2:  <URL> "\n" <time stamp> "\n" <nonce>
 *   algorithm 1:  <URL>
 *
 * The URL is the request's url field exactly as the caller passed it (scheme,
 * host, port, path and query, nothing normalised), and the time stamp and
 * nonce are the texts of the key's fields. A receiver rebuilds the text from
 * the URL the request was sent to and the decoded record (the time stamp
 * written with tarvex_format_seconds) and checks the signature with the
 * caller's public key. The decoder also takes the current layout with
 * "QX-RSA-SHA256" as its first field: that is algorithm 1, whose signed text
 * is the URL alone, though validation still checks its age and nonce. */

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
