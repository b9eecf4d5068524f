// Base64: strict decoding of arbitrary text, and encode/decode round trips.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tarvex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Arbitrary bytes encode and decode back to themselves.
  char *text = nullptr;
  if (tarvex_base64_encode(data, size, &text) != TARVEX_OK) abort();
  if (size == 0 ? text != nullptr : text == nullptr) abort();
  if (text != nullptr) {
    char *back = nullptr;
    size_t count = 0;
    if (tarvex_base64_decode(text, strlen(text), &back, &count) != TARVEX_OK) abort();
    if (count != size || memcmp(back, data, size) != 0 || back[count] != '\0') abort();
    tarvex_free(back);
    tarvex_free(text);
  }

  // Arbitrary text (with an explicit length, possibly holding NULs) decodes
  // strictly; what decodes encodes to a text that decodes the same.
  std::string input(reinterpret_cast<const char *>(data), size);
  char *bytes = reinterpret_cast<char *>(1);
  size_t count = 1;
  tarvex_result rc = tarvex_base64_decode(input.data(), input.size(), &bytes, &count);
  if (rc != TARVEX_OK) {
    if (bytes != nullptr || count != 0) abort();
    return 0;
  }
  if (bytes == nullptr) {
    if (count != 0) abort();
    return 0;
  }
  char *again = nullptr;
  if (tarvex_base64_encode(bytes, count, &again) != TARVEX_OK) abort();
  char *twice = nullptr;
  size_t twice_count = 0;
  if (tarvex_base64_decode(again, TARVEX_NUL_TERMINATED, &twice, &twice_count) != TARVEX_OK) abort();
  if (twice_count != count || memcmp(twice, bytes, count) != 0) abort();
  tarvex_free(bytes);
  tarvex_free(again);
  tarvex_free(twice);
  return 0;
}
