// Transport internals: URLs, the library's headers, the circuit breaker and
// the exchange with the host's request callbacks.
#ifndef TARVEX_SRC_TRANSPORT_INTERNAL_H
#define TARVEX_SRC_TRANSPORT_INTERNAL_H

#include "core/internal.h"

// Header release. Names are constants and never freed; the value of a
// "Content-Type" header is the constant "application/json".
void tarvex_release_header(tarvex_kvpair *header);
void tarvex_release_header_values(tarvex_kvpair *headers, size_t count);
// Releases the values and the array, and sets *headers NULL and *count 0.
void tarvex_release_headers(tarvex_kvpair **headers, size_t *count);

// Circuit breaker table: tarvex_global_init initialises circuit_mutex;
// tarvex_circuit_release_all releases every host entry and destroys it.
tarvex_result tarvex_circuit_init();
void tarvex_circuit_release_all();

// Endpoints.

// The names of the remote services in the URL template.
inline constexpr const char tarvex_service_trust[] = "trust";
inline constexpr const char tarvex_service_customers[] = "customers";
inline constexpr const char tarvex_service_da[] = "delegatedadministration";
inline constexpr const char tarvex_service_policysets[] = "policysets";

inline constexpr const char tarvex_version_header_name[] = "Norvel-Tarvex-Version";
inline constexpr const char tarvex_metadata_header_name[] = "Norvel-Tarvex-Metadata";
inline constexpr const char tarvex_content_type_name[] = "Content-Type";
// The only value of a "Content-Type" header; never released.
inline constexpr const char tarvex_content_type_json[] = "application/json";

// Builds the template with "[service]" replaced by service, then "/", path
// and, when second_path is not NULL, "/" and second_path (empty parts give
// consecutive slashes). *out is NULL on failure. Returns 0; 3 for NULL
// arguments; 4 without a template; 1 when the substituted template is empty; 2.
tarvex_result tarvex_service_url(const tarvex_context *context, const char *service,
                                 const char *path, const char *second_path, char **out);

// Points at the host part of url (after "://" when present, up to the next
// "/"; a port is included) and stores its length in *length. With a NULL
// length the result is url without its scheme. NULL url gives NULL.
const char *tarvex_url_host(const char *url, size_t *length);

// Percent-encodes length bytes of value (TARVEX_NUL_TERMINATED: a string) for
// use as one path segment or one query value: every byte other than
// A-Z a-z 0-9 "-" "." "_" "~" becomes "%" and two upper-case hex digits. An
// empty value gives an empty string. Returns 0, 3 for NULL value or out, 2.
tarvex_result tarvex_percent_encode(const char *value, size_t length, char **out);

// Escapes length bytes of value (TARVEX_NUL_TERMINATED: a string) for use
// between the quotes of a JSON string value (RFC 8259): a quotation mark and a
// backslash are preceded by a backslash, the control characters 0x00 to 0x1F
// become \b \f \n \r \t or \u00xx; every other byte, 0x7F and the bytes of
// UTF-8 sequences included, is copied. The request bodies built from format
// strings insert every outside value through it. An empty value gives an empty
// string. Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for a NULL value or out,
// TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_json_escape(const char *value, size_t length, char **out);

// Fills header with "Norvel-Tarvex-Version" and the context's version, plus
// "; " and the suffix when one is set. The previous value is released first
// (unless the header is a "Content-Type" one). Returns 0, 3, 1 when the value
// cannot be built.
tarvex_result tarvex_version_header(const tarvex_context *context, tarvex_kvpair *header);

// Input of the metadata header.
#define TARVEX_METADATA_VALIDATE_SERVICEKEY 0u
struct tarvex_metadata {
  uint32_t kind;              // TARVEX_METADATA_VALIDATE_SERVICEKEY only
  const uint32_t *algorithm;  // signing algorithm of the key being validated, or NULL
};

// Fills header with "Norvel-Tarvex-Metadata": "operation/validate-service-key",
// "callee=<service>/<instance or *>" and "algorithm=<name>", joined by "; ".
// The previous value is released first. Returns 0, 3, 1 for an unknown kind,
// 2 (memory, or an item over 255 characters).
tarvex_result tarvex_metadata_header(const tarvex_context *context, const tarvex_metadata *metadata,
                                     tarvex_kvpair *header);

// Circuit breaker.

// Sets *state to 0 when the request may go to its host and 1 when the host's
// circuit is open (1 also on failure). Returns 0; 3 for NULL arguments; 8 for
// a request without URL; 2 when the host's entry cannot be created; the code
// of a failed exempt-service URL.
tarvex_result tarvex_circuit_state(const tarvex_context *context, const tarvex_request *request,
                                   uint32_t *state);
// Counts the exchange's outcome for its host: status 0 and 503 are failures,
// anything else a success. Returns 0, 3, 8, 2 or an exempt-service URL's code.
tarvex_result tarvex_circuit_record(const tarvex_context *context, const tarvex_request *request,
                                    const tarvex_response *response);

// Exchange.

// Passes request to the host's request callback unless the host's circuit is
// open (then response->status is 503 and the result 17). A request without a
// timeout gets the context's for the call only; a timeout of 0 or below is
// replaced by the context's. Returns 0, 3, 7 without callback, 17, or the
// circuit breaker's code.
tarvex_result tarvex_send(tarvex_context *context, tarvex_request *request,
                          tarvex_response *response);

// Passes the result's request to the host's asynchronous request callback,
// which calls tarvex_async_next (perhaps before this returns, perhaps later on
// another thread). Returns 0 once the callback has returned; from then on the
// result belongs to the continuation and the caller must not touch it. On any
// other result (3, 7, 17, the circuit breaker's code) the host was not called,
// the result's continuation is cleared and the caller unwinds at once.
tarvex_result tarvex_async_send(tarvex_async_result *result);

// Records the outcome with the circuit breaker, checks the status and reads
// the whole body (at most max_response_size bytes, NUL-terminated) into a new
// string in *body, or NULL when the response has no reader. Returns 0; 3 for a
// NULL body; 11 for a NULL response or a bad reader count; 10 for a status
// outside 200..299; 9 when the reader aborted; 2; the circuit breaker's code.
tarvex_result tarvex_read_body(const tarvex_context *context, const tarvex_request *request,
                               const tarvex_response *response, char **body);

// Logs the level-3 line for a request that ended with result (nothing for 0).
void tarvex_log_request_failure(const tarvex_context *context, const tarvex_request *request,
                                const tarvex_response *response, tarvex_result result);

// Whether an expired cached entry is served now while a background refresh
// fetches a new one. entry is the cached value (NULL: none);
// stale_limit_override is used when positive, else the context's stale_limit.
bool tarvex_refresh_stale(const tarvex_context *context, const char *entry,
                          int64_t seconds_until_expiry, int32_t lifetime,
                          int32_t stale_limit_override);

#endif
