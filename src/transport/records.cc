// Release of the library's request headers.
#include "transport/records.h"

#include "codec/strings.h"

namespace {

// Releases header values one by one, by run, or along with their array; keys, and the value under
// a content-type key in whatever case, are constants and stay untouched.
bool is_content_type(const char *name) {
  return name != nullptr && tarvex_compare_nocase(name, tarvex_content_type_name, SIZE_MAX) == 0;
}

}  // namespace

void tarvex_release_header(tarvex_kvpair *header) {
  if (header == nullptr) return;
  if (!is_content_type(header->key)) tarvex_free(header->value);
  header->key = nullptr;
  header->value = nullptr;
}

void tarvex_release_header_values(tarvex_kvpair *headers, size_t count) {
  if (headers == nullptr) return;
  for (size_t i = 0; i < count; ++i) tarvex_release_header(&headers[i]);
}

void tarvex_release_headers(tarvex_kvpair **headers, size_t *count) {
  if (headers == nullptr) return;
  tarvex_release_header_values(*headers, count != nullptr ? *count : 0);
  // The values go first, because they are reached through this array.
  tarvex_free(*headers);
  *headers = nullptr;
  if (count != nullptr) *count = 0;
}
