/* Base64, RSA key texts and time values. */
#ifndef TARVEX_CODEC_H
#define TARVEX_CODEC_H

#include "tarvex/common.h"

TARVEX_BEGIN_DECLS

/* Encodes length bytes (TARVEX_NUL_TERMINATED: a string) as standard padded
 * base64 into a new string in *out (NULL for empty input). Returns TARVEX_OK,
 * TARVEX_ERR_BAD_ARGUMENT for a NULL out or NULL bytes of a nonzero length,
 * TARVEX_ERR_NO_MEMORY. */
TARVEX_EXPORT tarvex_result tarvex_base64_encode(const void *bytes, size_t length, char **out);
/* Strictly decodes base64 text into a new buffer in *out, followed by one
 * uncounted NUL byte; *count (optional) receives the byte count. Empty input
 * gives TARVEX_OK with NULL. Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for
 * malformed text, TARVEX_ERR_NO_MEMORY. */
TARVEX_EXPORT tarvex_result tarvex_base64_decode(const char *text, size_t length, char **out,
                                                 size_t *count);

/* RSA key numbers as unsigned big-endian byte strings, owned by the record.
 * A public key has exponent and modulus only; a private key has all eight. */
typedef struct tarvex_rsaparams {
  unsigned char *exponent;
  uint64_t exponent_length;
  unsigned char *modulus;
  uint64_t modulus_length;
  unsigned char *p;
  uint64_t p_length;
  unsigned char *q;
  uint64_t q_length;
  unsigned char *dp;
  uint64_t dp_length;
  unsigned char *dq;
  uint64_t dq_length;
  unsigned char *inverse_q;
  uint64_t inverse_q_length;
  unsigned char *d;
  uint64_t d_length;
} tarvex_rsaparams;

/* Writes the RSA key text (base64 of an "<RSAKeyValue>" document) of params
 * into a new string in *out. Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for
 * incomplete params, TARVEX_ERR_NO_MEMORY. */
TARVEX_EXPORT tarvex_result tarvex_encode_rsakey(const tarvex_rsaparams *params, char **out);
/* Reads an RSA key text into a new record in *out, released with
 * tarvex_free_rsaparams. Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for
 * malformed base64, TARVEX_ERR_FAILED for a missing element,
 * TARVEX_ERR_NO_MEMORY. */
TARVEX_EXPORT tarvex_result tarvex_decode_rsakey(const char *text, tarvex_rsaparams **out);
/* Sets one pair of a record (*bytes_field, *length_field) to a copy of
 * length bytes. Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT,
 * TARVEX_ERR_NO_MEMORY (also for length 0; the pointer is then NULL). */
TARVEX_EXPORT tarvex_result tarvex_copy_rsaparam(unsigned char **bytes_field,
                                                 uint64_t *length_field, const unsigned char *bytes,
                                                 uint64_t length);
/* Frees the eight byte strings and sets their pointers to NULL; lengths stay. */
TARVEX_EXPORT void tarvex_reset_rsaparams(tarvex_rsaparams *params);
/* Reset, then frees the record. NULL is ignored. */
TARVEX_EXPORT void tarvex_free_rsaparams(tarvex_rsaparams *params);

/* Seconds since 1970-01-01T00:00:00 UTC, or -1.0 when the clock cannot be read. */
TARVEX_EXPORT double tarvex_now(void);
/* Writes value rounded to whole seconds ("%.0f") into buffer. Returns
 * TARVEX_OK, or TARVEX_ERR_FAILED when formatting failed or the text did not
 * fit into size bytes. */
TARVEX_EXPORT tarvex_result tarvex_format_seconds(char *buffer, size_t size, double value);

TARVEX_END_DECLS

#endif
