// Service keys received from strangers: decoding never misbehaves, a refused
// key hands out nothing, and a decoded key has the fields of its layout.
#include <stdlib.h>

#include <string>

#include "tarvex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Half the inputs get the outer base64 layer, so the field layout is reached.
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string text = input.c_str();
  if (data[0] & 1) {
    char *encoded = nullptr;
    if (tarvex_base64_encode(input.data(), input.size(), &encoded) != TARVEX_OK) abort();
    text = encoded != nullptr ? encoded : "";
    tarvex_free(encoded);
  }
  tarvex_servicekey *key = reinterpret_cast<tarvex_servicekey *>(1);
  tarvex_result rc = tarvex_decode_servicekey(text.c_str(), &key);
  if (rc != TARVEX_OK) {
    if (key != nullptr) abort();
    return 0;
  }
  if (key == nullptr) return 0;
  if (key->algorithm != 1 && key->algorithm != 2) abort();
  if (key->service == nullptr || key->signature == nullptr) abort();
  if (key->nonce != nullptr && key->timestamp <= 0) abort();
  tarvex_free_servicekey(key);
  return 0;
}
