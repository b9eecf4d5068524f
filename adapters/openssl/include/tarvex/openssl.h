/* OpenSSL 3 host adapter of tarvex: RSA signing and verification
 * (RSASSA-PKCS1-v1_5 with SHA-256, as the signing algorithms "QX-RSA-SHA256",
 * "QX-RSA-SHA256-2" and the JWT algorithm "RS256" require), random bytes from
 * OpenSSL's generator, RSA key generation and conversions between PEM/DER keys
 * and RSA key texts (base64 of an "<RSAKeyValue>" document).
 *
 * Every string or buffer handed out is allocated with tarvex_alloc and released
 * by the caller with tarvex_free. Out-parameters are set to NULL (or 0) before
 * anything can fail. Result codes are tarvex's: TARVEX_OK, TARVEX_ERR_FAILED
 * when OpenSSL could not do it, TARVEX_ERR_NO_MEMORY, TARVEX_ERR_BAD_ARGUMENT,
 * TARVEX_ERR_UNSUPPORTED for a key of a kind not handled.
 * No function throws or writes to standard streams, and none ever logs key
 * material. */
#ifndef TARVEX_OPENSSL_H
#define TARVEX_OPENSSL_H

#include "tarvex/common.h"
#include "tarvex/context.h"

#if defined(TARVEX_OPENSSL_BUILDING_LIBRARY)
#define TARVEX_OPENSSL_EXPORT __attribute__((visibility("default")))
#else
#define TARVEX_OPENSSL_EXPORT
#endif

TARVEX_BEGIN_DECLS

/* Key formats of the PEM/DER conversions. */
#define TARVEX_OPENSSL_PKCS1 1u /* "RSA PRIVATE KEY" or "RSA PUBLIC KEY" */
#define TARVEX_OPENSSL_PKCS8 2u /* "PRIVATE KEY", unencrypted; private keys only */
#define TARVEX_OPENSSL_SPKI 3u  /* "PUBLIC KEY" (SubjectPublicKeyInfo); the public part */

/* Number of parsed public keys kept until tarvex_openssl_set_key_cache_capacity. */
#define TARVEX_OPENSSL_DEFAULT_KEY_CACHE_CAPACITY 128u

/* Callbacks. */

/* Sets the sign, verify and random callbacks below on ctx. The signing key is
 * the context's TARVEX_CONFIG_RSAKEY, read when each signature is made.
 * Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for a NULL context, or the first
 * setter's failure code. */
TARVEX_OPENSSL_EXPORT tarvex_result tarvex_openssl_install(tarvex_context *ctx);

/* tarvex_sign_callback: signs length bytes of data with the private key text
 * set as TARVEX_CONFIG_RSAKEY on ctx and writes the signature into signature.
 * Returns the signature length, or 0 when no private key is set, it cannot be
 * used, the signature would not fit into capacity or OpenSSL failed.
 *
 * The key prepared for a signature is kept in the process-wide sign cache:
 * at most 8 keys, the least recently used leaving first, each found by the
 * context's address and the SHA-256 of its key text (the text itself is not
 * kept). A context whose key text changed gets a new key at its next
 * signature, and the old one is wiped. The library does not tell the adapter
 * when a context is released, so that context's key stays until it is
 * evicted or tarvex_openssl_global_deinit runs. Safe from any thread. */
TARVEX_OPENSSL_EXPORT size_t tarvex_openssl_sign_callback(tarvex_context *ctx,
                                                          const unsigned char *data, size_t length,
                                                          unsigned char *signature,
                                                          size_t capacity);

/* tarvex_verify_callback: checks signature over data with public_key (an RSA
 * key text; a private key text is checked with its public part). Returns 1
 * when the signature is valid, 0 when it is not (wrong key, changed data, cut
 * or malformed signature), and -1 when the check could not be made (NULL or
 * malformed key text, numbers that are no RSA public key: a zero or even
 * modulus, one above 16384 bits, an exponent that is 1, even or not below the
 * modulus; an exponent above 64 bits with a modulus above 3072 bits, which
 * OpenSSL does not compute with; OpenSSL failure). ctx is not used. Parsed
 * public keys are kept in the process-wide key cache; a key text with any
 * element of a private key (P, Q, DP, DQ, InverseQ or D, readable or not)
 * never is. */
TARVEX_OPENSSL_EXPORT int32_t tarvex_openssl_verify_callback(
    tarvex_context *ctx, const unsigned char *signature, size_t signature_length,
    const unsigned char *data, size_t data_length, const char *public_key);

/* tarvex_rand_callback: fills count bytes of buffer from OpenSSL's CSPRNG.
 * Returns count, or 0 when the generator failed (buffer contents undefined). */
TARVEX_OPENSSL_EXPORT size_t tarvex_openssl_rand_callback(tarvex_context *ctx,
                                                          unsigned char *buffer, size_t count);

/* Keys and signatures without a context. */

/* Generates an RSA key with public exponent 65537 and hands out its private
 * key text in *private_key_text. bits: 0 selects 2048; otherwise 1024..16384.
 * Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for a NULL out or bits out of
 * range, TARVEX_ERR_FAILED when generation failed, TARVEX_ERR_NO_MEMORY. */
TARVEX_OPENSSL_EXPORT tarvex_result tarvex_openssl_generate_rsakey(uint32_t bits,
                                                                   char **private_key_text);

/* Hands out in *public_key_text the public key text (exponent and modulus) of a
 * private or public key text. Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for
 * NULL arguments or a key text that is not base64, TARVEX_ERR_FAILED for a key
 * text without exponent or modulus, TARVEX_ERR_NO_MEMORY. */
TARVEX_OPENSSL_EXPORT tarvex_result tarvex_openssl_public_rsakey(const char *key_text,
                                                                 char **public_key_text);

/* Signs length bytes of data (TARVEX_NUL_TERMINATED: a string) with a private
 * key text, RSASSA-PKCS1-v1_5 with SHA-256. *signature receives a new buffer of
 * *signature_length bytes. Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT for NULL
 * arguments (data may be NULL only with length 0), a key text that is not a
 * usable private key, or a public key text; TARVEX_ERR_FAILED when OpenSSL
 * failed; TARVEX_ERR_NO_MEMORY. */
TARVEX_OPENSSL_EXPORT tarvex_result tarvex_openssl_sign_rsakey(const char *private_key_text,
                                                               const void *data, size_t length,
                                                               unsigned char **signature,
                                                               size_t *signature_length);

/* Checks a signature as tarvex_openssl_verify_callback does (TARVEX_NUL_TERMINATED
 * as data length: a string). *valid is set to 0 first, then to 1 for a valid
 * signature. Returns TARVEX_OK when the check was made (valid or not);
 * TARVEX_ERR_BAD_ARGUMENT for a NULL valid, key text or signature, or NULL data
 * with a non-zero length; TARVEX_ERR_FAILED when the check could not be made
 * (malformed key text, OpenSSL failure); TARVEX_ERR_NO_MEMORY. */
TARVEX_OPENSSL_EXPORT tarvex_result tarvex_openssl_verify_rsakey(const char *public_key_text,
                                                                 const void *data, size_t length,
                                                                 const unsigned char *signature,
                                                                 size_t signature_length,
                                                                 int32_t *valid);

/* PEM/DER conversions. Private numbers are wiped from every intermediate buffer. */

/* Reads one RSA key in PEM (length TARVEX_NUL_TERMINATED: a string): PKCS#1
 * "RSA PRIVATE KEY" or "RSA PUBLIC KEY", unencrypted PKCS#8 "PRIVATE KEY", or
 * SubjectPublicKeyInfo "PUBLIC KEY". *key_text receives a private key text for
 * a private key, a public key text otherwise. Returns TARVEX_OK;
 * TARVEX_ERR_BAD_ARGUMENT for NULL arguments or input that is not such an RSA
 * key (encrypted keys included: no passphrase is ever asked for);
 * TARVEX_ERR_UNSUPPORTED for a multi-prime key; TARVEX_ERR_FAILED when OpenSSL
 * failed; TARVEX_ERR_NO_MEMORY. */
TARVEX_OPENSSL_EXPORT tarvex_result tarvex_openssl_pem_to_rsakey(const char *pem, size_t length,
                                                                 char **key_text);

/* As tarvex_openssl_pem_to_rsakey for the DER encoding of the same structures. */
TARVEX_OPENSSL_EXPORT tarvex_result tarvex_openssl_der_to_rsakey(const unsigned char *der,
                                                                 size_t length, char **key_text);

/* Writes a key text as a NUL-terminated PEM text in *pem. format:
 * TARVEX_OPENSSL_PKCS1 (a private key stays private), TARVEX_OPENSSL_PKCS8
 * (private key texts only) or TARVEX_OPENSSL_SPKI (the public part of either).
 * Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT for NULL arguments, an unknown
 * format, a public key text with PKCS8, or a key text that does not decode or
 * that OpenSSL refuses; TARVEX_ERR_FAILED when OpenSSL failed;
 * TARVEX_ERR_NO_MEMORY. */
TARVEX_OPENSSL_EXPORT tarvex_result tarvex_openssl_rsakey_to_pem(const char *key_text,
                                                                 uint32_t format, char **pem);

/* As tarvex_openssl_rsakey_to_pem, DER encoded: *der receives a new buffer of
 * *length bytes. */
TARVEX_OPENSSL_EXPORT tarvex_result tarvex_openssl_rsakey_to_der(const char *key_text,
                                                                 uint32_t format,
                                                                 unsigned char **der,
                                                                 size_t *length);

/* Parsed-key cache. */

/* Sets how many parsed public keys the process-wide cache keeps (the default
 * is TARVEX_OPENSSL_DEFAULT_KEY_CACHE_CAPACITY). Keys leave least recently
 * used first; a key used while it is among the more recently used half keeps
 * its place. A smaller capacity evicts at once; 0 empties and disables the
 * cache. Each thread also keeps verification contexts of its own for the 8
 * cached keys it used last, and lets go of an evicted key's context when it
 * next verifies or ends. Safe to call from any thread. */
TARVEX_OPENSSL_EXPORT void tarvex_openssl_set_key_cache_capacity(size_t capacity);

/* Returns the number of parsed public keys the cache holds now. */
TARVEX_OPENSSL_EXPORT size_t tarvex_openssl_key_cache_size(void);

/* Releases every key the adapter keeps: the prepared private keys of the sign
 * cache are wiped (a signature being made with one keeps it until it is done)
 * and the parsed-key cache is emptied; its capacity stays. Other threads let
 * go of their copies of parsed public keys when they next verify. The
 * callbacks keep working afterwards and fill the caches again. Call it when
 * the host has no more use for its private keys, at the latest before it
 * unloads the adapter. Safe from any thread. */
TARVEX_OPENSSL_EXPORT void tarvex_openssl_global_deinit(void);

TARVEX_END_DECLS

#endif
