// Bearer token segments: the segment decoder, the spelling of signatures, the
// header check and the verification of whole tokens.
//
// A segment that decodes is canonical exactly when it is the base64url
// encoding (without padding) of the bytes it decodes to, so that one
// signature has one spelling. A token split at "." is checked through fake
// callbacks: a signature verifies when its bytes are the key, ":" and the
// signed text, so that the check of a canonical signature must accept it and
// every respelling of it must be refused.
//
// Input: the first byte picks the mode (0 a segment, 1 a header segment, 2 a
// token, modulo 3), the rest is the text.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bearer/jwt.h"
#include "codec/base64.h"
#include "codec/json.h"
#include "codec/strings.h"

namespace {

tarvex_context *g_context = nullptr;
constexpr char kKey[] = "fuzz-key";

void require(bool condition) {
  if (!condition) abort();
}

int32_t verify(tarvex_context *, const unsigned char *signature, size_t length,
               const unsigned char *data, size_t data_length, const char *key) {
  std::string expected =
      std::string(key) + ":" + std::string(reinterpret_cast<const char *>(data), data_length);
  return expected == std::string(reinterpret_cast<const char *>(signature), length) ? 1 : 0;
}

std::string base64url(const char *bytes, size_t count) {
  char *text = nullptr;
  require(tarvex_base64_encode(bytes, count, &text) == TARVEX_OK);
  std::string out = text != nullptr ? text : "";
  tarvex_free(text);
  out.erase(out.find_last_not_of('=') + 1);
  for (char &c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

void fuzz_segment(const std::string &segment) {
  char *bytes = reinterpret_cast<char *>(1);
  size_t count = 1;
  tarvex_result rc = tarvex_jwt_decode_segment(segment.data(), segment.size(), &bytes, &count);
  if (rc != TARVEX_OK) {
    require(bytes == nullptr && count == 0);
    return;
  }
  require((bytes == nullptr) == (count == 0));
  if (bytes != nullptr) require(bytes[count] == '\0');
  // The canonical check reads up to a NUL; a decoded segment holds none.
  const bool canonical = tarvex_jwt_signature_canonical(segment.c_str());
  require(canonical == (base64url(bytes, count) == segment));
  tarvex_free(bytes);
}

void fuzz_header(const std::string &segment) {
  bool accepted = true;
  tarvex_result rc = tarvex_jwt_check_header(g_context, segment.c_str(), &accepted);
  if (rc != TARVEX_OK || !accepted) {
    require(!accepted);
    return;
  }
  // Accepted: the decoded header names the algorithm.
  char *decoded = nullptr;
  require(tarvex_jwt_decode_segment(segment.c_str(), TARVEX_NUL_TERMINATED, &decoded, nullptr) ==
          TARVEX_OK);
  require(decoded != nullptr && tarvex_strcasestr(decoded, "\"alg\":", SIZE_MAX) != nullptr);
  tarvex_free(decoded);
}

void fuzz_token(const std::string &token) {
  tarvex_array parts{};
  tarvex_result rc = tarvex_jwt_split(token.c_str(), &parts);
  if (rc != TARVEX_OK) {
    require(parts.items == nullptr && parts.count == 0);
    return;
  }
  require(parts.count >= 1 && parts.count <= 4);
  if (parts.count == 3) {
    char *signed_text = nullptr;
    require(tarvex_jwt_signed_text(parts.items[0], parts.items[1], &signed_text) == TARVEX_OK);
    char *key = const_cast<char *>(kKey);
    tarvex_keyset keys{};
    keys.keys = {&key, 1};
    // The input's own signature, and the one the fake accepts for its text.
    const std::string expected = std::string(kKey) + ":" + signed_text;
    const std::string made = base64url(expected.data(), expected.size());
    for (const std::string &signature : {std::string(parts.items[2]), made}) {
      uint32_t status = 7;
      rc = tarvex_jwt_verify_signature(g_context, signature.c_str(), signed_text, &keys, &status);
      require(status == 0 || status == 3);
      if (rc != TARVEX_OK) require(status == 3);
      if (status == 0) require(signature == made);
    }
    uint32_t status = 7;
    require(tarvex_jwt_verify_signature(g_context, made.c_str(), signed_text, &keys, &status) ==
                TARVEX_OK &&
            status == 0);
    // Respelled with padding it is refused.
    if (made.size() % 4 != 0) {
      const std::string padded = made + std::string(4 - made.size() % 4, '=');
      require(tarvex_jwt_verify_signature(g_context, padded.c_str(), signed_text, &keys, &status) ==
                  TARVEX_OK &&
              status == 3);
    }
    tarvex_free(signed_text);
  }
  tarvex_reset_array(&parts);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  require(tarvex_init(&g_context) == TARVEX_OK);
  require(tarvex_config_verify_callback(g_context, verify) == TARVEX_OK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      fuzz_segment(text);
      break;
    case 1:
      fuzz_header(text.c_str());
      break;
    default:
      fuzz_token(text.c_str());
      break;
  }
  return 0;
}
