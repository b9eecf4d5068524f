/* Context, configuration, host callbacks, signing and process-wide state. */
#ifndef TARVEX_CONTEXT_H
#define TARVEX_CONTEXT_H

#include "tarvex/common.h"
#include "tarvex/transport.h"

TARVEX_BEGIN_DECLS

/* Option ids for tarvex_config(context, option, argument...), and the
 * arguments each takes, in this order. A value outside "accepted" returns
 * TARVEX_ERR_BAD_ARGUMENT (for a key text that does not decode, 27 and 28
 * return the key decoder's code) and keeps the old setting. Ids 0 and above
 * 29 are accepted and ignored (TARVEX_OK).
 *
 * Numbers but the log level are read as int32_t (pass an int). Pointers
 * are read as pointers: pass NULL as (const char *)NULL or (void *)NULL, never
 * as a bare 0. Strings are copied; callbacks and userdata are stored as given.
 * Lifetimes are seconds, -1..14400: 0 selects the default and -1 turns caching
 * of that kind of answer off. Flags take -1, 0 (both off) or 1.
 *
 * id  option (TARVEX_CONFIG_)    argument(s): accepted values; default
 *  1  SERVICE_URL                const char *template: non-empty and holding "[service]"; trailing
 *                                '/' are dropped; none
 *  2  SERVICE_NAME               const char *name: non-empty; none
 *  3  INSTANCE_NAME              const char *name: non-empty; none
 *  4  SIGN_CALLBACK              tarvex_sign_callback: non-NULL; none
 *  5  REQUEST_CALLBACK           tarvex_request_callback: non-NULL; none
 *  6  POLICY_LIFETIME            int32_t seconds: a lifetime; 600
 *  7  SIGNING_ALGORITHM          int32_t: TARVEX_ALGORITHM_QX_RSA_SHA256 (1) or _2 (2); 2
 *  8  PUBLICKEY_LIFETIME         int32_t seconds: a lifetime; 1800
 *  9  LOG_CALLBACK               tarvex_log_callback, uint32_t level, void *userdata: a non-NULL
 *                                callback; level TARVEX_LOG_DEBUG..TARVEX_LOG_ERROR, or
 *                                TARVEX_LOG_OFF, which keeps no callback; logging off
 * 10  RAND_CALLBACK              tarvex_rand_callback: non-NULL; the built-in generator
 * 11  VERIFY_CALLBACK            tarvex_verify_callback: non-NULL; none
 * 12  CAPABILITIES_LIFETIME      int32_t seconds: a lifetime; 3600
 * 13  BLACKLIST_LIFETIME         int32_t seconds: a lifetime; 900
 * 14  SERVICEKEY_REQUIREMENT     const tarvex_servicekey_requirement *: non-NULL, fields as
 *                                commented there; max age 1800, clock skew 300
 * 15  BEARERTOKEN_REQUIREMENT    const tarvex_bearertoken_requirement *: non-NULL, fields as
 *                                commented there; "RS256", expiry checked, clock skew 300
 * 16  PUBLICKEY_REFETCH          int32_t: a flag; 0
 * 17  ALLOW_CUSTOM_ADMIN         int32_t: a flag; 0
 * 18  CUSTOMER_LIFETIME          int32_t seconds: a lifetime; 900
 * 19  STALE_LIMIT                int32_t seconds: 0..86400, 0 selects 86400; 86400
 * 20  VERSION_SUFFIX             const char *suffix: non-empty; none
 * 21  ASYNC_REQUEST_CALLBACK     tarvex_async_request_callback: non-NULL; none
 * 22  CIRCUITBREAKER_REQUIREMENT const tarvex_circuitbreaker_requirement *: non-NULL, fields as
 *                                commented there; off
 * 23  MAX_RESPONSE_SIZE          int32_t bytes: 0..262144, 0 selects 65536; 65536
 * 24  REQUEST_TIMEOUT            int32_t seconds: 0..100, 0 selects 10; 10
 * 25  USE_STALE                  int32_t: a flag; 0
 * 26  USERDATA                   void *userdata: anything, NULL too (handed back by
 *                                tarvex_userdata); NULL
 * 27  RSAKEY                     const char *key_text: an RSA key text, or NULL or "" to clear it;
 *                                none
 * 28  TRUST_PUBLICKEYS           const char *key_texts: non-empty, RSA key texts joined by ";";
 *                                none
 * 29  REPLAY_STORE               const tarvex_replay_store *: non-NULL, both callbacks set, or
 *                                both NULL to turn the store off; off
 *
 * The typed setters below take the same values; tarvex_config calls them. */
#define TARVEX_CONFIG_SERVICE_URL 1u
#define TARVEX_CONFIG_SERVICE_NAME 2u
#define TARVEX_CONFIG_INSTANCE_NAME 3u
#define TARVEX_CONFIG_SIGN_CALLBACK 4u
#define TARVEX_CONFIG_REQUEST_CALLBACK 5u
#define TARVEX_CONFIG_POLICY_LIFETIME 6u
#define TARVEX_CONFIG_SIGNING_ALGORITHM 7u
#define TARVEX_CONFIG_PUBLICKEY_LIFETIME 8u
#define TARVEX_CONFIG_LOG_CALLBACK 9u
#define TARVEX_CONFIG_RAND_CALLBACK 10u
#define TARVEX_CONFIG_VERIFY_CALLBACK 11u
#define TARVEX_CONFIG_CAPABILITIES_LIFETIME 12u
#define TARVEX_CONFIG_BLACKLIST_LIFETIME 13u
#define TARVEX_CONFIG_SERVICEKEY_REQUIREMENT 14u
#define TARVEX_CONFIG_BEARERTOKEN_REQUIREMENT 15u
#define TARVEX_CONFIG_PUBLICKEY_REFETCH 16u
#define TARVEX_CONFIG_ALLOW_CUSTOM_ADMIN 17u
#define TARVEX_CONFIG_CUSTOMER_LIFETIME 18u
#define TARVEX_CONFIG_STALE_LIMIT 19u
#define TARVEX_CONFIG_VERSION_SUFFIX 20u
#define TARVEX_CONFIG_ASYNC_REQUEST_CALLBACK 21u
#define TARVEX_CONFIG_CIRCUITBREAKER_REQUIREMENT 22u
#define TARVEX_CONFIG_MAX_RESPONSE_SIZE 23u
#define TARVEX_CONFIG_REQUEST_TIMEOUT 24u
#define TARVEX_CONFIG_USE_STALE 25u
#define TARVEX_CONFIG_USERDATA 26u
#define TARVEX_CONFIG_RSAKEY 27u
#define TARVEX_CONFIG_TRUST_PUBLICKEYS 28u
#define TARVEX_CONFIG_REPLAY_STORE 29u

/* Signing algorithms of service keys. */
#define TARVEX_ALGORITHM_DEFAULT 0u
#define TARVEX_ALGORITHM_QX_RSA_SHA256 1u
#define TARVEX_ALGORITHM_QX_RSA_SHA256_2 2u

/* Requirement records: owned by the host; the library copies what it keeps.
 * 0xFFFFFFFF in a number field selects its default. */
typedef struct tarvex_servicekey_requirement {
  uint32_t max_age;    /* 0..1800 seconds */
  uint32_t clock_skew; /* 0..300 seconds */
} tarvex_servicekey_requirement;

typedef struct tarvex_bearertoken_requirement {
  const char *algorithm; /* NULL or empty keeps the current name */
  uint32_t check_expiry; /* 0 or 1 */
  uint32_t clock_skew;   /* 0..300 seconds */
} tarvex_bearertoken_requirement;

typedef struct tarvex_circuitbreaker_requirement {
  uint32_t failure_threshold;    /* 0..100; 0 turns the breaker off */
  uint32_t success_threshold;    /* 1..20 */
  uint32_t open_seconds;         /* 10..300 */
  tarvex_array *exempt_services; /* NULL, or names whose requests bypass the breaker */
} tarvex_circuitbreaker_requirement;

/* Host callbacks. */

/* Performs the request before returning and fills the response. Result ignored. */
typedef int (*tarvex_request_callback)(tarvex_context *context, const tarvex_request *request,
                                       tarvex_response *response);
/* Starts the request; when it ends, fills the result's response and calls
 * tarvex_async_next on the result, on any thread. Result ignored. */
typedef int (*tarvex_async_request_callback)(tarvex_async_result *result,
                                             const tarvex_request *request, int32_t *timeout,
                                             int32_t timeout_seconds);
/* Signs data (capacity is always 2048); returns the signature length, 0 on failure. */
typedef size_t (*tarvex_sign_callback)(tarvex_context *context, const unsigned char *data,
                                       size_t length, unsigned char *signature, size_t capacity);
/* Returns negative when the check could not be made, 0 for an invalid and
 * positive for a valid signature. public_key is an RSA key text. */
typedef int32_t (*tarvex_verify_callback)(tarvex_context *context, const unsigned char *signature,
                                          size_t signature_length, const unsigned char *data,
                                          size_t data_length, const char *public_key);
/* Writes count random bytes and returns count; any other number is a failure. */
typedef size_t (*tarvex_rand_callback)(tarvex_context *context, unsigned char *buffer,
                                       size_t count);
/* Receives one log line of at most 1023 bytes (length excludes the NUL); message
 * is valid only during the call. Control bytes (0x00-0x1F, 0x7F) of values the
 * line quotes are written as \xNN, so the line holds none. Result ignored. */
typedef int (*tarvex_log_callback)(tarvex_context *context, uint32_t level, const char *message,
                                   size_t length, void *userdata);

/* A replay store shared by many instances of a service. After the process's
 * own nonce cache accepted the nonce of a service key, the library asks the
 * store to record it, atomically (set only when absent), for lifetime_seconds
 * (the lifetime of the process's own record, at least 1). nonce holds
 * nonce_length bytes and a NUL after them; it comes from a key whose
 * signature was verified, but may hold any byte but ';' and NUL.
 *
 * Answers: TARVEX_REPLAY_RECORDED (or any positive number): recorded now, the
 * key is accepted; TARVEX_REPLAY_SEEN: recorded before, the key is rejected
 * as a replay (status TARVEX_STATUS_BAD_SERVICEKEY); negative: the store
 * could not answer, and the validation fails closed with TARVEX_ERR_FAILED
 * (status TARVEX_STATUS_INCOMPLETE), logging the answer as the error code. */
#define TARVEX_REPLAY_RECORDED 1
#define TARVEX_REPLAY_SEEN 0
/* What an asynchronous store answered when it set no answer: a failure. */
#define TARVEX_REPLAY_NO_ANSWER (-1)

/* Records the nonce before returning and returns the answer. */
typedef int32_t (*tarvex_replay_store_callback)(tarvex_context *context, const char *nonce,
                                                size_t nonce_length, uint32_t lifetime_seconds,
                                                void *userdata);
/* Starts recording the nonce and returns; when the answer is known, on any
 * thread, sets it with tarvex_async_set_replay_answer and calls
 * tarvex_async_next on the result (perhaps before returning). nonce stays
 * valid until then. The result's context is the one the validation runs
 * with (tarvex_async_result_source). Result ignored. */
typedef int (*tarvex_async_replay_store_callback)(tarvex_async_result *result, const char *nonce,
                                                  size_t nonce_length, uint32_t lifetime_seconds,
                                                  void *userdata);

/* The store's callbacks and the userdata passed to both; the library copies
 * the record. Both callbacks are needed: a validation of either form must be
 * able to ask. */
typedef struct tarvex_replay_store {
  tarvex_replay_store_callback record;
  tarvex_async_replay_store_callback async_record;
  void *userdata;
} tarvex_replay_store;

/* Context. */

/* Creates a context with default settings in *out (set to NULL first).
 * Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for NULL out, TARVEX_ERR_NO_MEMORY.
 * Release with tarvex_deinit. */
TARVEX_EXPORT tarvex_result tarvex_init(tarvex_context **out);
/* Releases everything the context owns and restores the initial settings. NULL is ignored. */
TARVEX_EXPORT void tarvex_reset(tarvex_context *context);
/* Resets and releases the context. NULL is ignored. */
TARVEX_EXPORT void tarvex_deinit(tarvex_context *context);
/* Makes an independent copy that owns its strings and shares callbacks and
 * userdata; its source is context. Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT,
 * TARVEX_ERR_NO_MEMORY; on failure *out is NULL. */
TARVEX_EXPORT tarvex_result tarvex_clone(tarvex_context *context, tarvex_context **out);
/* Hands out the context a clone was made from (NULL for tarvex_init contexts).
 * Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT (*out is then NULL). */
TARVEX_EXPORT tarvex_result tarvex_source(tarvex_context *context, tarvex_context **out);
/* Hands out the TARVEX_CONFIG_USERDATA pointer. Returns TARVEX_OK,
 * TARVEX_ERR_BAD_ARGUMENT (*out is then NULL). */
TARVEX_EXPORT tarvex_result tarvex_userdata(tarvex_context *context, void **out);

/* Configuration. Every setter returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for a
 * NULL context or a rejected value (the old setting is kept), or
 * TARVEX_ERR_NO_MEMORY when a string cannot be copied. A key text that does not
 * decode gives the code of tarvex_decode_rsakey. */

/* Sets one option; its arguments are those of the option ids' table above.
 * Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for a NULL context or a rejected
 * value, TARVEX_ERR_NO_MEMORY when a copy could not be made. */
TARVEX_EXPORT tarvex_result tarvex_config(tarvex_context *context, uint32_t option, ...);
TARVEX_EXPORT tarvex_result tarvex_vconfig(tarvex_context *context, uint32_t option, va_list args);
/* Options SERVICE_URL, SERVICE_NAME, INSTANCE_NAME, VERSION_SUFFIX, USERDATA
 * (value is the userdata pointer), RSAKEY and TRUST_PUBLICKEYS (each
 * TARVEX_CONFIG_...); others ignored. */
TARVEX_EXPORT tarvex_result tarvex_config_string(tarvex_context *context, uint32_t option,
                                                 const char *value);
/* Options POLICY_LIFETIME, SIGNING_ALGORITHM, PUBLICKEY_LIFETIME,
 * CAPABILITIES_LIFETIME, BLACKLIST_LIFETIME, PUBLICKEY_REFETCH,
 * ALLOW_CUSTOM_ADMIN, CUSTOMER_LIFETIME, STALE_LIMIT, MAX_RESPONSE_SIZE,
 * REQUEST_TIMEOUT and USE_STALE (each TARVEX_CONFIG_...); others ignored. */
TARVEX_EXPORT tarvex_result tarvex_config_int(tarvex_context *context, uint32_t option,
                                              int32_t value);
TARVEX_EXPORT tarvex_result tarvex_config_sign_callback(tarvex_context *context,
                                                        tarvex_sign_callback callback);
TARVEX_EXPORT tarvex_result tarvex_config_verify_callback(tarvex_context *context,
                                                          tarvex_verify_callback callback);
TARVEX_EXPORT tarvex_result tarvex_config_rand_callback(tarvex_context *context,
                                                        tarvex_rand_callback callback);
TARVEX_EXPORT tarvex_result tarvex_config_request_callback(tarvex_context *context,
                                                           tarvex_request_callback callback);
TARVEX_EXPORT tarvex_result tarvex_config_async_request_callback(
    tarvex_context *context, tarvex_async_request_callback callback);
/* level: 0..3, or TARVEX_LOG_OFF which stores no callback. */
TARVEX_EXPORT tarvex_result tarvex_config_log_callback(tarvex_context *context,
                                                       tarvex_log_callback callback, uint32_t level,
                                                       void *userdata);
TARVEX_EXPORT tarvex_result tarvex_config_servicekey_requirement(
    tarvex_context *context, const tarvex_servicekey_requirement *requirement);
TARVEX_EXPORT tarvex_result tarvex_config_bearertoken_requirement(
    tarvex_context *context, const tarvex_bearertoken_requirement *requirement);
TARVEX_EXPORT tarvex_result tarvex_config_circuitbreaker_requirement(
    tarvex_context *context, const tarvex_circuitbreaker_requirement *requirement);
/* Copies store: with both callbacks set the store is asked for every nonce
 * from now on; with both NULL it is turned off. A NULL store, or one with
 * only one callback, gives TARVEX_ERR_BAD_ARGUMENT and keeps the setting. */
TARVEX_EXPORT tarvex_result tarvex_config_replay_store(tarvex_context *context,
                                                       const tarvex_replay_store *store);
/* Only TARVEX_CONFIG_RSAKEY can be read: out is a char ** that receives a fresh
 * copy of the key text (NULL when none is set), released with tarvex_free.
 * Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for a NULL context or out,
 * TARVEX_ERR_UNSUPPORTED for any other option, TARVEX_ERR_NO_MEMORY. */
TARVEX_EXPORT tarvex_result tarvex_read_config(tarvex_context *context, uint32_t option, void *out);

/* Signing, verification and random bytes through the host's callbacks. */

/* Signs length bytes of data (TARVEX_NUL_TERMINATED: a string) into a new
 * buffer in *signature, followed by one zero byte. Empty data gives TARVEX_OK
 * and NULL. Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT,
 * TARVEX_ERR_NO_SIGN_CALLBACK without sign callback, TARVEX_ERR_FAILED when the
 * callback fails, TARVEX_ERR_NO_MEMORY. */
TARVEX_EXPORT tarvex_result tarvex_sign(tarvex_context *context, const char *data, size_t length,
                                        unsigned char **signature);
/* As tarvex_sign, but hands out the signature as a new base64 string. */
TARVEX_EXPORT tarvex_result tarvex_base64_sign(tarvex_context *context, const char *data,
                                               size_t length, char **signature);
/* Sets *valid to 1 when the signature verifies with public_key (an RSA key
 * text), else 0. A NULL signature never verifies. Returns TARVEX_OK;
 * TARVEX_ERR_BAD_ARGUMENT for a NULL flag, context or empty key;
 * TARVEX_ERR_NO_VERIFY_CALLBACK without verify callback; TARVEX_ERR_FAILED when
 * the check could not be made. */
TARVEX_EXPORT tarvex_result tarvex_verify(tarvex_context *context, const unsigned char *signature,
                                          size_t signature_length, const char *data,
                                          size_t data_length, const char *public_key,
                                          int32_t *valid);
/* As tarvex_verify with a base64 signature text (TARVEX_ERR_BAD_ARGUMENT when
 * it is not strict base64, TARVEX_ERR_NO_MEMORY when it cannot be decoded). */
TARVEX_EXPORT tarvex_result tarvex_base64_verify(tarvex_context *context, const char *signature,
                                                 size_t signature_length, const char *data,
                                                 size_t data_length, const char *public_key,
                                                 int32_t *valid);
/* Fills count bytes from the random callback, or from the built-in generator
 * when none is configured. Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT, or
 * TARVEX_ERR_FAILED for a short callback. */
TARVEX_EXPORT tarvex_result tarvex_rand_bytes(tarvex_context *context, unsigned char *buffer,
                                              size_t count);

/* Process-wide state: call tarvex_global_init once before anything that
 * validates, checks access or fetches remote data, and tarvex_global_deinit
 * after every context and asynchronous result is finished. */

/* The process-wide caches, for tarvex_global_set_capacity, with their default
 * capacities in entries. */
#define TARVEX_CACHE_CAPABILITIES 0u   /* signing-algorithm capabilities: 100 */
#define TARVEX_CACHE_PUBLICKEY 1u      /* public key sets: 50000 */
#define TARVEX_CACHE_SERVICEPROFILE 2u /* service profiles: 10000 */
#define TARVEX_CACHE_NONCE 3u          /* nonces of accepted service keys: 750000 */
#define TARVEX_CACHE_CUSTOMER 4u       /* customer lists and administrator answers: 100 */
#define TARVEX_CACHE_BLACKLIST 5u      /* token blacklist answers: 750000 */
#define TARVEX_CACHE_POLICY 6u         /* access policy sets: 750000 */
/* The most entries a cache may be given: its table has a prime number of
 * buckets at least as large, and keys hash to 32 bits. */
#define TARVEX_CACHE_MAX_CAPACITY 4294967291u

/* Sets the number of entries that tarvex_global_init gives one cache; 0
 * restores its default. A full cache refuses new keys until entries expire,
 * so size it for at least the expected rate of new keys times their lifetime.
 * Call it before tarvex_global_init or after tarvex_global_deinit, never
 * alongside another library call; the setting lasts until it is changed.
 * Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT for an unknown cache or more than
 * TARVEX_CACHE_MAX_CAPACITY entries; TARVEX_ERR_FAILED while the cache exists
 * (between tarvex_global_init and tarvex_global_deinit), the setting kept.
 * tarvex_global_init returns TARVEX_ERR_NO_MEMORY when a table of that size
 * cannot be allocated. */
TARVEX_EXPORT tarvex_result tarvex_global_set_capacity(uint32_t cache, uint64_t entries);

/* Returns TARVEX_OK, TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED for any other
 * failure; a failed call leaves nothing behind. A second call re-seeds the
 * generator and creates only what is missing. */
TARVEX_EXPORT tarvex_result tarvex_global_init(void);
TARVEX_EXPORT void tarvex_global_deinit(void);
/* Empties the capabilities, public key, service profile, nonce, blacklist and customer caches. */
TARVEX_EXPORT void tarvex_global_cache_clear(void);

/* Sets *entries to the number of entries, live and expired, that the
 * process-wide cache named by cache (TARVEX_CACHE_*) holds, counted without
 * stopping its users; 0 before tarvex_global_init. Returns TARVEX_OK;
 * TARVEX_ERR_BAD_ARGUMENT for a NULL entries or an unknown cache. */
TARVEX_EXPORT tarvex_result tarvex_global_cache_entries(uint32_t cache, uint64_t *entries);

/* The hosts that the circuit breaker knows, by the state in which each
 * host's latest request left it (an open circuit whose pause has run out
 * counts as open until the next request to its host). */
typedef struct tarvex_circuit_counts {
  uint64_t closed;
  uint64_t open;
  uint64_t half_open;
} tarvex_circuit_counts;

/* Fills *counts. Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT for NULL. */
TARVEX_EXPORT tarvex_result tarvex_global_circuit_counts(tarvex_circuit_counts *counts);

TARVEX_END_DECLS

#endif
