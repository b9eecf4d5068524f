// The signing-algorithm capabilities that the Trust service publishes: the
// lowest and highest service key algorithm the services may use, signed with
// a Trust key. Fetched, verified against the Trust keys, cached, and applied
// to a received service key's algorithm.
//
// Cache entry: capabilities_cache maps the Trust URL ("trust" substituted,
// two empty paths, lower case, kept whole) to the capabilities text as
// received, for capabilities_lifetime seconds; one entry serves every
// customer. An entry is verified once, before it is stored. An expired entry
// is the stale candidate, as for the public keys (trustkeys.h). Nothing is
// cached or read when capabilities_lifetime is below 1.
#ifndef TARVEX_SRC_SERVICEKEY_CAPABILITIES_H
#define TARVEX_SRC_SERVICEKEY_CAPABILITIES_H

#include "servicekey/trustkeys.h"

// One capabilities answer. Released with tarvex_free_capabilities.
struct tarvex_capabilities {
  uint32_t min_algorithm;  // 1 or 2; 0 for a missing or unrecognised name
  uint32_t max_algorithm;  // the same
  char *signature;         // base64; NULL when missing or empty
};

void tarvex_free_capabilities(tarvex_capabilities *capabilities);
TARVEX_DELETER(tarvex_capabilities, tarvex_free_capabilities);

// Reads a capabilities text ("minSigningAlgorithm", "maxSigningAlgorithm",
// "signature") into a new record in *out. Returns TARVEX_OK, the JSON
// reader's code, TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_parse_capabilities(const char *text, tarvex_capabilities **out);

// Sets *status to 0 when a key of the set verifies the signature over the
// text rebuilt from the two algorithm names (minimum, "\n", maximum; an
// unnamed maximum ends the text after the "\n"), else to 2. A missing
// signature verifies with no key. Returns TARVEX_OK;
// TARVEX_ERR_BAD_ARGUMENT for NULL arguments and for an unrecognised minimum,
// which leaves no text to verify; the first failing verification's code.
tarvex_result tarvex_verify_capabilities(tarvex_context *context,
                                         const tarvex_capabilities *capabilities,
                                         const tarvex_keyset *keys, uint32_t *status);

// TARVEX_OK when the key's algorithm lies within the capabilities,
// TARVEX_ERR_FAILED when it does not or when the capabilities themselves are
// unusable (a minimum of 0, a maximum above 2), each with its log line;
// TARVEX_ERR_BAD_ARGUMENT for NULL arguments.
tarvex_result tarvex_judge_algorithm(const tarvex_context *context,
                                     const tarvex_capabilities *capabilities,
                                     const tarvex_servicekey *key);

// The cache key: the Trust URL with two empty paths, lower case. Into a new
// string. Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT,
// TARVEX_ERR_NO_SERVICE_URL, TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_capabilities_cache_key(const tarvex_context *context, char **out);

// The synchronous lookup for a customer: cached, served stale while a
// background refresh runs (use_stale), or fetched and verified (with one
// refetch of the Trust keys when publickey_refetch is set). On TARVEX_OK,
// *out holds the capabilities or NULL when the answer was not verified (or
// named no minimum it knows). A failed fetch falls back to a stale candidate
// younger than stale_limit; without one its code is returned
// (TARVEX_ERR_HTTP_STATUS, TARVEX_ERR_CIRCUIT_OPEN, ...).
// TARVEX_ERR_NO_REQUEST_CALLBACK without request callback.
tarvex_result tarvex_get_capabilities(tarvex_context *context, const char *customer,
                                      tarvex_capabilities **out);

// The synchronous verdict on a decoded key's algorithm for a customer: sets
// *status to 0 when it is allowed and to 2 when it is not (logging
// "Rejecting service key with invalid signing algorithm."). Returns TARVEX_OK
// (also for a rejection) or the lookup's failure, after its two lines.
tarvex_result tarvex_validate_signing_algorithm(tarvex_context *context, const char *customer,
                                                const tarvex_servicekey *key, uint32_t *status);

// The asynchronous verdict on a running result (operation 13, with the lookup
// as operation 14 and its exchange as operation 17). Sets *status to 2 first
// and to 0 when the algorithm is allowed, then calls resume (perhaps before it
// returns) with any failure recorded on the operation that was on top. The
// rejection line is the caller's. customer, key and status must stay valid
// until resume has run. A NULL result, or one without context, is ignored.
void tarvex_async_validate_signing_algorithm(tarvex_async_result *result, const char *customer,
                                             const tarvex_servicekey *key, uint32_t *status,
                                             tarvex_async_step resume);

// Stores the preconfigured capability (minimum and maximum both the context's
// signing algorithm, no signature) without replace and already expired, so
// that it only stands in when the Trust service fails. Failures are logged;
// returns TARVEX_ERR_NO_MEMORY when it was not stored for want of memory,
// else TARVEX_OK.
tarvex_result tarvex_store_preconfigured_capability(const tarvex_context *context);

#endif
