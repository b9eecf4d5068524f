// Base64: strict decoding of arbitrary text, encode/decode round trips, and
// the base64url segment decoder against the standard decoder.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "codec/base64.h"
#include "tarvex.h"

namespace {

// The segment decoder reads what the standard decoder reads once "-" and "_"
// become "+" and "/" and the padding is supplied.
void check_segment(const std::string &segment) {
  char *bytes = reinterpret_cast<char *>(1);
  size_t count = 1;
  tarvex_result rc = tarvex_jwt_decode_segment(segment.data(), segment.size(), &bytes, &count);
  if (rc != TARVEX_OK && (bytes != nullptr || count != 0)) abort();
  if (segment.size() % 4 == 1) {
    if (rc != TARVEX_ERR_FAILED) abort();
    return;
  }
  std::string standard = segment;
  for (char &c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  standard.append((4 - standard.size() % 4) % 4, '=');
  char *expected = reinterpret_cast<char *>(1);
  size_t expected_count = 1;
  tarvex_result expected_rc =
      tarvex_base64_decode(standard.data(), standard.size(), &expected, &expected_count);
  if (rc != expected_rc || count != expected_count) abort();
  if ((bytes == nullptr) != (expected == nullptr)) abort();
  if (bytes != nullptr && memcmp(bytes, expected, count + 1) != 0) abort();
  tarvex_free(bytes);
  tarvex_free(expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Arbitrary bytes encode and decode back to themselves, also as a base64url
  // segment without padding.
  char *text = nullptr;
  if (tarvex_base64_encode(data, size, &text) != TARVEX_OK) abort();
  if (size == 0 ? text != nullptr : text == nullptr) abort();
  if (text != nullptr) {
    char *back = nullptr;
    size_t count = 0;
    if (tarvex_base64_decode(text, strlen(text), &back, &count) != TARVEX_OK) abort();
    if (count != size || memcmp(back, data, size) != 0 || back[count] != '\0') abort();
    tarvex_free(back);
    std::string segment = text;
    segment.erase(segment.find_last_not_of('=') + 1);
    for (char &c : segment) c = c == '+' ? '-' : c == '/' ? '_' : c;
    if (tarvex_jwt_decode_segment(segment.c_str(), TARVEX_NUL_TERMINATED, &back, &count) !=
            TARVEX_OK ||
        count != size || memcmp(back, data, size) != 0) {
      abort();
    }
    tarvex_free(back);
    tarvex_free(text);
  }

  // Arbitrary text (with an explicit length, possibly holding NULs) decodes
  // strictly; what decodes encodes to a text that decodes the same.
  std::string input(reinterpret_cast<const char *>(data), size);
  check_segment(input);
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
  if (tarvex_base64_decode(again, TARVEX_NUL_TERMINATED, &twice, &twice_count) != TARVEX_OK)
    abort();
  if (twice_count != count || memcmp(twice, bytes, count) != 0) abort();
  tarvex_free(bytes);
  tarvex_free(again);
  tarvex_free(twice);
  return 0;
}
