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
  tarvex::Ptr<char> owned_bytes(bytes);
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
  tarvex::Ptr<char> owned_expected(expected_rc == TARVEX_OK ? expected : nullptr);
  if (rc != expected_rc || count != expected_count) abort();
  if ((bytes == nullptr) != (expected == nullptr)) abort();
  if (bytes != nullptr && memcmp(bytes, expected, count + 1) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Arbitrary bytes encode and decode back to themselves, also as a base64url
  // segment without padding.
  tarvex::Ptr<char> text;
  if (tarvex_base64_encode(data, size, tarvex::out(text)) != TARVEX_OK) abort();
  if (size == 0 ? text != nullptr : text == nullptr) abort();
  if (text != nullptr) {
    tarvex::Ptr<char> back;
    size_t count = 0;
    if (tarvex_base64_decode(text.get(), strlen(text.get()), tarvex::out(back), &count) !=
        TARVEX_OK) {
      abort();
    }
    if (count != size || memcmp(back.get(), data, size) != 0 || back.get()[count] != '\0') {
      abort();
    }
    std::string segment = text.get();
    segment.erase(segment.find_last_not_of('=') + 1);
    for (char &c : segment) c = c == '+' ? '-' : c == '/' ? '_' : c;
    if (tarvex_jwt_decode_segment(segment.c_str(), TARVEX_NUL_TERMINATED, tarvex::out(back),
                                  &count) != TARVEX_OK) {
      abort();
    }
    if (count != size || memcmp(back.get(), data, size) != 0) abort();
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
  tarvex::Ptr<char> owned_bytes(bytes);
  if (bytes == nullptr) {
    if (count != 0) abort();
    return 0;
  }
  tarvex::Ptr<char> again;
  if (tarvex_base64_encode(bytes, count, tarvex::out(again)) != TARVEX_OK) abort();
  tarvex::Ptr<char> twice;
  size_t twice_count = 0;
  if (tarvex_base64_decode(again.get(), TARVEX_NUL_TERMINATED, tarvex::out(twice), &twice_count) !=
      TARVEX_OK) {
    abort();
  }
  if (twice_count != count || memcmp(twice.get(), bytes, count) != 0) abort();
  return 0;
}
