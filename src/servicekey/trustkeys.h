// Public key sets that the Trust service publishes per service, instance and
// customer: from the public key cache, from the Trust service (synchronously,
// asynchronously, or refreshed in the background), from a signed proof.
//
// Cache entries: publickey_cache maps K1 (service, instance, customer) and K2
// (the same with "*" for the customer) to the key set text as received. A
// multi-tenant set is stored under K2 and serves every customer, any other
// set under K1. A lookup peeks K2 first and K1 only when K2 holds nothing. An
// expired entry is kept as the stale candidate: the synchronous lookup may
// serve it while a background refresh runs (use_stale), and both forms fall
// back to it while it is younger than stale_limit when the Trust service
// fails. Nothing is cached or read when publickey_lifetime is below 1.
#ifndef TARVEX_SRC_SERVICEKEY_TRUSTKEYS_H
#define TARVEX_SRC_SERVICEKEY_TRUSTKEYS_H

#include "async/internal.h"
#include "transport/endpoints.h"

// A public key set. Released with tarvex_free_keyset.
struct tarvex_keyset {
  char *service_profile;  // "serviceProfile", NULL when null or absent
  uint32_t multi_tenant;  // 1 when "isMultiTenantService" is true
  tarvex_array keys;      // "items": one RSA key text per element, in order
};

// Releases the keys, the profile and the record. NULL is ignored.
void tarvex_free_keyset(tarvex_keyset *keyset);
TARVEX_DELETER(tarvex_keyset, tarvex_free_keyset);

// Reads a key set text ({"isMultiTenantService":..,"serviceProfile":..,
// "items":[..]}) into a new record in *out. Returns TARVEX_OK, or the JSON
// reader's code (TARVEX_ERR_FAILED for a malformed member,
// TARVEX_ERR_BAD_ARGUMENT for a NULL argument), TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_parse_keyset(const char *text, tarvex_keyset **out);

// The cache key of a key set: the Trust URL's host part (lower case, from the
// template with "trust" substituted), then the service, the instance and the
// customer joined with "/", each lower-cased and with "/", "%" and "*"
// percent-encoded so that the parts cannot run into each other; a NULL or
// empty instance or customer is "*". Into a new string in *out. Returns
// TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT for a NULL context or a NULL or empty
// service; TARVEX_ERR_NO_SERVICE_URL; TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_keyset_cache_key(const tarvex_context *context, const char *service,
                                      const char *instance, const char *customer, char **out);

// The Trust URL ("trust" substituted, two empty paths) in lower case, into a
// new string: the capabilities cache key, and the start of every key set key.
// Returns TARVEX_OK or tarvex_service_url's code.
tarvex_result tarvex_trust_url_lower(const tarvex_context *context, char **out);
// The same into the caller's buffer, as tarvex_service_url_into: written when
// capacity holds it and its NUL (else TARVEX_ERR_NO_MEMORY), *length its length.
tarvex_result tarvex_trust_url_lower_into(const tarvex_context *context, char *buffer,
                                          size_t capacity, size_t *length);

// Parses and caches one answer of the Trust service. An empty set ("items"
// with no key) is logged, not cached and handed out as NULL. The set is
// cached under k2 when multi-tenant, else under k1 (a NULL key: not cached),
// for min(publickey_lifetime, lifetime) seconds, where a lifetime below 1
// means no limit besides publickey_lifetime. A failed put is logged and
// ignored. out may be NULL: the set is then released. Returns TARVEX_OK or
// the parse's code (logged).
tarvex_result tarvex_store_keyset(const tarvex_context *context, const char *text,
                                  const char *service, const char *instance, const char *customer,
                                  tarvex_keyset **out, const char *k1, const char *k2,
                                  int32_t lifetime);

// The synchronous lookup. service is required; instance may be NULL; customer
// NULL counts as empty. refetch skips the cache read (the answer is still
// cached). metadata (or NULL) adds the "Norvel-Tarvex-Metadata" header. On
// TARVEX_OK, *out holds a set or NULL (no key matches): a 404, an error
// status or an open circuit without usable stale set give TARVEX_OK and NULL.
// Other failures (TARVEX_ERR_ABORTED, TARVEX_ERR_BAD_RESPONSE,
// TARVEX_ERR_NO_MEMORY, a malformed answer, ...) are returned unless a stale
// set stands in. TARVEX_ERR_BAD_ARGUMENT for NULL arguments,
// TARVEX_ERR_NO_REQUEST_CALLBACK without request callback.
tarvex_result tarvex_get_public_keys(tarvex_context *context, const char *service,
                                     const char *instance, const char *customer, int refetch,
                                     const tarvex_metadata *metadata, tarvex_keyset **out);

// The asynchronous lookup on a running result (operation 7, with the
// exchange as operation 8). It takes the same decisions as the synchronous
// lookup, except that it never serves an expired set at once: an expired set
// is fetched again and kept only as the fallback. It always ends by calling
// continuation (perhaps before it returns), with the outcome recorded on the
// operation that was on top when it was called (first error wins) and the
// set, or NULL, in *slot. service, instance, customer and slot must stay
// valid until continuation has run; metadata is read before this returns.
// A NULL result, or one without context, is ignored.
void tarvex_async_get_public_keys(tarvex_async_result *result, const char *service,
                                  const char *instance, const char *customer, int refetch,
                                  tarvex_keyset **slot, const tarvex_metadata *metadata,
                                  tarvex_async_step continuation);

// The key set of a calling service from its proof (base64 of a JSON object
// signed by the Trust service), or, with no proof (NULL or empty) or an
// expired one, from tarvex_get_public_keys for the key's service and
// instance. An accepted proof's set is cached for the rest of its validity.
// Returns what tarvex_get_public_keys returns, or for a proof:
// TARVEX_ERR_BAD_ARGUMENT for a malformed proof (bad base64, a missing
// "service", "thumbprint", "signature" or "publicKeys"), TARVEX_ERR_FAILED
// for an "expiration" that is missing or no number of seconds (not finite,
// negative, 2^64 or more), TARVEX_ERR_PROOF_SIGNATURE when no Trust key
// whose text contains the thumbprint verifies it (or the Trust service has no
// keys), TARVEX_ERR_PROOF_MISMATCH for a proof of another service or
// instance, a verification's own code, TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_get_proof_keys(tarvex_context *context, const char *proof,
                                    const tarvex_servicekey *key, const char *customer,
                                    const tarvex_metadata *metadata, tarvex_keyset **out);

#endif
