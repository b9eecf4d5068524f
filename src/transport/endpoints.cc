// Service URLs, the host part of a URL, the headers the library always sends.
#include "transport/endpoints.h"

#include <stdio.h>
#include <string.h>

#include "codec/strings.h"
#include "servicekey/algorithm.h"

namespace {

// The ranges are compared directly, so the C locale has no influence. The parameter is unsigned,
// so bytes from 0x80 up lie above the tested characters and give false.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Longest metadata item, without its terminating zero.
constexpr size_t kMaxMetadataItem = 255;

}  // namespace

// Measures the parts first and stores the total in *length before looking at buffer, so a call
// with a NULL buffer is a pure measurement. With the template "a-[service]-b", service "trust",
// path "keys" and second path "7", the head is 2, the service 5 and the tail 2, so the base is 9
// and the length 9 + 1 + 4 + 1 + 1 = 16: "a-trust-b/keys/7".
tarvex_result tarvex_service_url_into(const tarvex_context *context, const char *service,
                                      const char *path, const char *second_path, char *buffer,
                                      size_t capacity, size_t *length) {
  if (length == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *length = 0;
  if (context == nullptr || service == nullptr || path == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  if (context->service_url == nullptr) return TARVEX_ERR_NO_SERVICE_URL;

  static constexpr char kPlaceholder[] = "[service]";
  const char *url_template = context->service_url;
  // The first placeholder alone is replaced; a second one stays in the tail as plain text. Without
  // a placeholder the whole template is the head, and service contributes nothing.
  const char *hit = strstr(url_template, kPlaceholder);
  const size_t head = hit != nullptr ? size_t(hit - url_template) : strlen(url_template);
  // sizeof counts the terminating zero, hence the - 1: the tail starts 9 characters after the hit.
  const char *tail = hit != nullptr ? hit + sizeof kPlaceholder - 1 : "";
  const size_t service_length = hit != nullptr ? strlen(service) : 0;
  const size_t tail_length = strlen(tail);
  const size_t base_length = head + service_length + tail_length;
  // Reached with an empty template, or with one that is just the placeholder when service is
  // empty. *length is still 0 here.
  if (base_length == 0) return TARVEX_ERR_FAILED;
  const size_t path_length = strlen(path);
  const size_t second_length = second_path != nullptr ? strlen(second_path) : 0;
  *length = base_length + 1 + path_length + (second_path != nullptr ? 1 + second_length : 0);
  // The comparison is <= because the NUL needs a byte beyond *length: a URL of 16 characters needs
  // a capacity of 17. Nothing has been written to buffer yet.
  if (buffer == nullptr || capacity <= *length) return TARVEX_ERR_NO_MEMORY;

  char *fill = buffer;
  // Appends without a terminator. The pieces put below must match the sum in *length term by term,
  // because put itself does no bounds check.
  auto put = [&fill](const char *text, size_t text_length) {
    memcpy(fill, text, text_length);
    fill += text_length;
  };
  put(url_template, head);
  put(service, service_length);
  put(tail, tail_length);
  put("/", 1);
  put(path, path_length);
  if (second_path != nullptr) {
    put("/", 1);
    put(second_path, second_length);
  }
  *fill = '\0';
  return TARVEX_OK;
}

tarvex_result tarvex_service_url(const tarvex_context *context, const char *service,
                                 const char *path, const char *second_path, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  // Measured first, then built in one allocation.
  size_t length = 0;
  // The NULL buffer makes a successful measurement end in TARVEX_ERR_NO_MEMORY with length set.
  tarvex_result rc =
      tarvex_service_url_into(context, service, path, second_path, nullptr, 0, &length);
  // Here TARVEX_ERR_NO_MEMORY with a length means "go on and allocate"; any other code is a real
  // failure and goes to the caller.
  if (rc != TARVEX_ERR_NO_MEMORY || length == 0) return rc;
  tarvex::Ptr<char> url = tarvex::make_block<char>(length + 1);
  if (!url) return TARVEX_ERR_NO_MEMORY;
  rc = tarvex_service_url_into(context, service, path, second_path, url.get(), length + 1, &length);
  if (rc != TARVEX_OK) return rc;
  *out = url.release();
  return TARVEX_OK;
}

const char *tarvex_url_host(const char *url, size_t *length) {
  if (length != nullptr) *length = 0;
  if (url == nullptr) return nullptr;
  const char *scheme_end = strstr(url, "://");
  const char *host = scheme_end != nullptr ? scheme_end + 3 : url;
  if (length != nullptr) *length = strcspn(host, "/");
  return host;
}

// Makes two passes: the first counts the output bytes, the second writes them into a block of
// exactly that size plus the NUL.
tarvex_result tarvex_percent_encode(const char *value, size_t length, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (value == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // The marker must be replaced by the real length before the size check and the loops use it.
  if (length == TARVEX_NUL_TERMINATED) length = strlen(value);
  // Keeps 3 * length + 1, the size when each byte is encoded, from wrapping around size_t.
  if (length > (SIZE_MAX - 1) / 3) return TARVEX_ERR_NO_MEMORY;

  // A segment that is exactly "." or ".." would be removed as a dot segment
  // on its way to the server, so its dots are encoded too.
  const bool dot_segment =
      (length == 1 || length == 2) && value[0] == '.' && value[length - 1] == '.';
  // This test must stay the same as the one in the writing loop, or the block would no longer fit
  // the output. "a b" counts 1 + 3 + 1 = 5 for "a%20b", and ".." counts 6 for "%2E%2E".
  size_t encoded = 0;
  for (size_t i = 0; i < length; ++i) {
    encoded += is_unreserved(static_cast<unsigned char>(value[i])) && !dot_segment ? 1 : 3;
  }
  auto *text = static_cast<char *>(tarvex_alloc(encoded + 1));
  if (text == nullptr) return TARVEX_ERR_NO_MEMORY;
  static constexpr char kHex[] = "0123456789ABCDEF";
  char *fill = text;
  for (size_t i = 0; i < length; ++i) {
    // Without the conversion, a byte from 0x80 up could be negative where char is signed, and c >>
    // 4 would index outside kHex.
    auto c = static_cast<unsigned char>(value[i]);
    if (is_unreserved(c) && !dot_segment) {
      *fill++ = static_cast<char>(c);
    } else {
      *fill++ = '%';
      *fill++ = kHex[c >> 4];
      *fill++ = kHex[c & 0x0F];
    }
  }
  *fill = '\0';
  *out = text;
  return TARVEX_OK;
}

tarvex_result tarvex_json_escape(const char *value, size_t length, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (value == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  if (length == TARVEX_NUL_TERMINATED) length = strlen(value);
  // \u00XX is the longest form of one byte.
  if (length > (SIZE_MAX - 1) / 6) return TARVEX_ERR_NO_MEMORY;

  auto short_form = [](unsigned char c) -> char {
    switch (c) {
      case '"':
        return '"';
      case '\\':
        return '\\';
      case '\b':
        return 'b';
      case '\f':
        return 'f';
      case '\n':
        return 'n';
      case '\r':
        return 'r';
      case '\t':
        return 't';
      default:
        return '\0';
    }
  };
  size_t escaped = 0;
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    // A line feed, the byte 0x01 and "a" count 2 + 6 + 1 = 9 bytes.
    escaped += short_form(c) != '\0' ? 2 : c < 0x20 ? 6 : 1;
  }
  auto *text = static_cast<char *>(tarvex_alloc(escaped + 1));
  if (text == nullptr) return TARVEX_ERR_NO_MEMORY;
  static constexpr char kHex[] = "0123456789abcdef";
  char *fill = text;
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (char letter = short_form(c); letter != '\0') {
      *fill++ = '\\';
      *fill++ = letter;
    } else if (c < 0x20) {
      memcpy(fill, "\\u00", 4);
      fill[4] = kHex[c >> 4];
      fill[5] = kHex[c & 0x0F];
      fill += 6;
    } else {
      *fill++ = static_cast<char>(c);
    }
  }
  *fill = '\0';
  *out = text;
  return TARVEX_OK;
}

tarvex_result tarvex_version_header(const tarvex_context *context, tarvex_kvpair *header) {
  if (context == nullptr || header == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  const char *version = context->version != nullptr ? context->version : "";
  char *value = nullptr;
  tarvex_result rc = context->version_suffix != nullptr
                         ? tarvex_join(&value, "; ", version, context->version_suffix)
                         : tarvex_join(&value, "; ", version);
  // Any failure to build the value, memory included, is reported as 1.
  if (rc != TARVEX_OK || value == nullptr) return TARVEX_ERR_FAILED;
  // The old value goes only after the new one exists, so a failure above leaves header as it was.
  tarvex_release_header(header);
  // The key points at a static constant, so it must not be freed or written through; the cast just
  // fits the field's type.
  header->key = const_cast<char *>(tarvex_version_header_name);
  header->value = value;
  return TARVEX_OK;
}

tarvex_result tarvex_metadata_header(const tarvex_context *context, const tarvex_metadata *metadata,
                                     tarvex_kvpair *header) {
  if (context == nullptr || metadata == nullptr || header == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  // Unlike in tarvex_version_header, the old value is released up front, so it is gone even when a
  // later step fails.
  tarvex_release_header(header);
  if (metadata->kind != TARVEX_METADATA_VALIDATE_SERVICEKEY) return TARVEX_ERR_FAILED;

  char callee[kMaxMetadataItem + 1];
  const bool named = context->service_name != nullptr;
  const char *instance = context->instance_name != nullptr ? context->instance_name : "*";
  int written = snprintf(callee, sizeof callee, "callee=%s%s%s", named ? context->service_name : "",
                         named ? "/" : "", named ? instance : "");
  // snprintf returns the length the full text needs, so a result above 255 means it was cut. The
  // call then fails instead of sending a shortened name.
  if (written < 0 || static_cast<size_t>(written) > kMaxMetadataItem) {
    return TARVEX_ERR_NO_MEMORY;
  }

  char algorithm[kMaxMetadataItem + 1];
  // With no algorithm given, or no name found for it, the item is still sent, as "algorithm=".
  const char *name =
      metadata->algorithm != nullptr ? tarvex_algorithm_name(*metadata->algorithm) : nullptr;
  written = snprintf(algorithm, sizeof algorithm, "algorithm=%s", name != nullptr ? name : "");
  if (written < 0 || static_cast<size_t>(written) > kMaxMetadataItem) {
    return TARVEX_ERR_NO_MEMORY;
  }

  char *value = nullptr;
  tarvex_result rc = tarvex_join(&value, "; ", "operation/validate-service-key", callee, algorithm);
  if (rc != TARVEX_OK) return rc;
  header->key = const_cast<char *>(tarvex_metadata_header_name);
  header->value = value;
  return TARVEX_OK;
}
