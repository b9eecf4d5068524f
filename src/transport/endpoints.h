// Service URLs, the host part of a URL and the headers the library always sends.
#ifndef TARVEX_SRC_TRANSPORT_ENDPOINTS_H
#define TARVEX_SRC_TRANSPORT_ENDPOINTS_H

#include "core/internal.h"
#include "transport/records.h"

// The names of the remote services in the URL template.
inline constexpr const char tarvex_service_trust[] = "trust";
inline constexpr const char tarvex_service_customers[] = "customers";
inline constexpr const char tarvex_service_da[] = "delegatedadministration";
inline constexpr const char tarvex_service_policysets[] = "policysets";

inline constexpr const char tarvex_version_header_name[] = "Norvel-Tarvex-Version";
inline constexpr const char tarvex_metadata_header_name[] = "Norvel-Tarvex-Metadata";

// Builds the template with "[service]" replaced by service, then "/", path
// and, when second_path is not NULL, "/" and second_path (empty parts give
// consecutive slashes). *out is NULL on failure. Returns TARVEX_OK;
// TARVEX_ERR_BAD_ARGUMENT for NULL arguments; TARVEX_ERR_NO_SERVICE_URL without
// a template; TARVEX_ERR_FAILED when the substituted template is empty;
// TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_service_url(const tarvex_context *context, const char *service,
                                 const char *path, const char *second_path, char **out);

// As tarvex_service_url, into the caller's buffer: writes the URL and its NUL
// when capacity holds them. *length is the URL's length whenever the template
// could be used. Returns TARVEX_OK; TARVEX_ERR_NO_MEMORY when buffer is NULL
// or too small (nothing written); the other codes of tarvex_service_url.
tarvex_result tarvex_service_url_into(const tarvex_context *context, const char *service,
                                      const char *path, const char *second_path, char *buffer,
                                      size_t capacity, size_t *length);

// Points at the host part of url (after "://" when present, up to the next
// "/"; a port is included) and stores its length in *length. With a NULL
// length the result is url without its scheme. NULL url gives NULL.
const char *tarvex_url_host(const char *url, size_t *length);

// Percent-encodes length bytes of value (TARVEX_NUL_TERMINATED: a string) for
// use as one path segment or one query value: every byte other than
// A-Z a-z 0-9 "-" "." "_" "~" becomes "%" and two upper-case hex digits, and
// so do the dots of a value that is exactly "." or "..", which would otherwise
// be removed as a dot segment. An empty value gives an empty string. Returns
// TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for NULL value or out, TARVEX_ERR_NO_MEMORY.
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
// (unless the header is a "Content-Type" one). Returns TARVEX_OK,
// TARVEX_ERR_BAD_ARGUMENT, TARVEX_ERR_FAILED when the value cannot be built
// (memory included).
tarvex_result tarvex_version_header(const tarvex_context *context, tarvex_kvpair *header);

// Input of the metadata header.
#define TARVEX_METADATA_VALIDATE_SERVICEKEY 0u
struct tarvex_metadata {
  uint32_t kind;              // TARVEX_METADATA_VALIDATE_SERVICEKEY only
  const uint32_t *algorithm;  // signing algorithm of the key being validated, or NULL
};

// Fills header with "Norvel-Tarvex-Metadata": "operation/validate-service-key",
// "callee=<service>/<instance or *>" and "algorithm=<name>", joined by "; ".
// The previous value is released first. Returns TARVEX_OK,
// TARVEX_ERR_BAD_ARGUMENT, TARVEX_ERR_FAILED for an unknown kind,
// TARVEX_ERR_NO_MEMORY (memory, or an item over 255 characters).
tarvex_result tarvex_metadata_header(const tarvex_context *context, const tarvex_metadata *metadata,
                                     tarvex_kvpair *header);

#endif
