/* Basic types, result codes, log levels and memory functions of tarvex. */
#ifndef TARVEX_COMMON_H
#define TARVEX_COMMON_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "tarvex/version.h"

#if defined(TARVEX_BUILDING_LIBRARY)
#define TARVEX_EXPORT __attribute__((visibility("default")))
#else
#define TARVEX_EXPORT
#endif

#ifdef __cplusplus
#define TARVEX_BEGIN_DECLS extern "C" {
#define TARVEX_END_DECLS }
#else
#define TARVEX_BEGIN_DECLS
#define TARVEX_END_DECLS
#endif

TARVEX_BEGIN_DECLS

/* Result codes. Nearly every function returns one; TARVEX_OK is success. */
typedef uint32_t tarvex_result;

#define TARVEX_OK 0u
#define TARVEX_ERR_FAILED 1u
#define TARVEX_ERR_NO_MEMORY 2u
#define TARVEX_ERR_BAD_ARGUMENT 3u
#define TARVEX_ERR_NO_SERVICE_URL 4u
#define TARVEX_ERR_NO_SERVICE_NAME 5u
#define TARVEX_ERR_NO_SIGN_CALLBACK 6u
#define TARVEX_ERR_NO_REQUEST_CALLBACK 7u
#define TARVEX_ERR_MISSING_DATA 8u
#define TARVEX_ERR_ABORTED 9u
#define TARVEX_ERR_HTTP_STATUS 10u
#define TARVEX_ERR_BAD_RESPONSE 11u
#define TARVEX_ERR_NO_VERIFY_CALLBACK 12u
#define TARVEX_ERR_NO_CONTEXT 14u
#define TARVEX_ERR_CANCELLED 16u
#define TARVEX_ERR_CIRCUIT_OPEN 17u
#define TARVEX_ERR_UNSUPPORTED 18u
#define TARVEX_ERR_CACHE_FULL 19u
#define TARVEX_ERR_CACHE_EXISTS 20u
#define TARVEX_ERR_PROOF_MISMATCH 21u
#define TARVEX_ERR_PROOF_SIGNATURE 22u
#define TARVEX_ERR_PROOF_EXPIRED 23u

/* Returns the name of a result code as a static string that is never freed,
 * such as "TARVEX_ERR_NO_MEMORY" for TARVEX_ERR_NO_MEMORY, and
 * "TARVEX_ERR_UNKNOWN" for a number that is no result code (13, 15 and
 * everything above 23). Never returns NULL; needs no initialisation. */
TARVEX_EXPORT const char *tarvex_result_name(tarvex_result code);

/* Log levels; a threshold of TARVEX_LOG_OFF delivers nothing. */
#define TARVEX_LOG_DEBUG 0u
#define TARVEX_LOG_INFO 1u
#define TARVEX_LOG_WARNING 2u
#define TARVEX_LOG_ERROR 3u
#define TARVEX_LOG_OFF 0x100000u

/* A length of TARVEX_NUL_TERMINATED means "take strlen of the text". */
#define TARVEX_NUL_TERMINATED ((size_t)-1)

typedef struct tarvex_context tarvex_context;
typedef struct tarvex_async_result tarvex_async_result;

/* Counted array of owned strings; an item may be NULL. Empty: items NULL, count 0. */
typedef struct tarvex_array {
  char **items;
  uint64_t count;
} tarvex_array;

/* Owned key and value. */
typedef struct tarvex_kvpair {
  char *key;
  char *value;
} tarvex_kvpair;

/* Memory. Every string or record the library hands out is released with
 * tarvex_free or the record's own free function. */

/* Returns uninitialised memory, or NULL when size is 0 or memory ran out. */
TARVEX_EXPORT void *tarvex_alloc(size_t size);
/* Returns zero-filled memory, or NULL when size is 0 or memory ran out. */
TARVEX_EXPORT void *tarvex_zero_alloc(size_t size);
/* realloc semantics: returns the new block or NULL (the old block then stays valid). */
TARVEX_EXPORT void *tarvex_realloc(void *ptr, size_t size);
/* Releases memory from the functions above; NULL is ignored. */
TARVEX_EXPORT void tarvex_free(void *ptr);

/* Debug variants: exactly the same as their plain counterparts. */
TARVEX_EXPORT void *tarvex_dbg_alloc(size_t size);
TARVEX_EXPORT void *tarvex_dbg_zero_alloc(size_t size);
TARVEX_EXPORT void *tarvex_dbg_realloc(void *ptr, size_t size);
TARVEX_EXPORT void tarvex_dbg_free(void *ptr);
/* The library keeps no allocation records: always returns 0xFFFFFFFF. */
TARVEX_EXPORT uint32_t tarvex_dbg_dump_memory_leaks(void);

/* Arrays and pairs. */

/* Copies count strings (NULL entries stay NULL items) into a new array in *out.
 * Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT for NULL out, NULL strings or
 * count 0; TARVEX_ERR_NO_MEMORY (nothing is handed out). Release with
 * tarvex_free_array. */
TARVEX_EXPORT tarvex_result tarvex_alloc_array(const char *const *strings, uint64_t count,
                                               tarvex_array **out);
/* Frees the items and the item table; keeps the record, now empty. NULL is ignored. */
TARVEX_EXPORT void tarvex_reset_array(tarvex_array *array);
/* Reset, then frees the record. NULL is ignored. */
TARVEX_EXPORT void tarvex_free_array(tarvex_array *array);
/* Frees key and value and sets both to NULL. NULL is ignored. */
TARVEX_EXPORT void tarvex_reset_kvpair(tarvex_kvpair *pair);
/* Reset, then frees the record. NULL is ignored. */
TARVEX_EXPORT void tarvex_free_kvpair(tarvex_kvpair *pair);

TARVEX_END_DECLS

#endif
