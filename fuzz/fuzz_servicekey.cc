// Service keys received from strangers: decoding never misbehaves, a refused
// key hands out nothing, a decoded key has the fields of its layout, and the
// key text rebuilt from those fields decodes to the same record.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/ptr.h"
#include "tarvex.h"

namespace {

bool same_text(const char *a, const char *b) {
  return (a == nullptr) == (b == nullptr) && (a == nullptr || strcmp(a, b) == 0);
}

bool same(const tarvex_servicekey &a, const tarvex_servicekey &b) {
  return a.algorithm == b.algorithm && same_text(a.service, b.service) &&
         same_text(a.instance, b.instance) && same_text(a.signature, b.signature) &&
         same_text(a.nonce, b.nonce) && memcmp(&a.timestamp, &b.timestamp, sizeof a.timestamp) == 0;
}

// The key text of a record, ";" between the fields. An empty last field gets
// one more ";", since a trailing separator adds no field.
std::string key_text(const tarvex_servicekey &key) {
  std::string fields[6];
  size_t count = 0;
  if (key.nonce != nullptr) {
    char time[64];
    snprintf(time, sizeof time, "%.17g", key.timestamp);
    fields[count++] = key.algorithm == 2 ? "QX-RSA-SHA256-2" : "QX-RSA-SHA256";
    fields[count++] = time;
    fields[count++] = key.nonce;
  }
  fields[count++] = key.signature;
  fields[count++] = key.service;
  if (key.instance != nullptr) fields[count++] = key.instance;
  std::string text;
  for (size_t i = 0; i < count; ++i) text += (i == 0 ? "" : ";") + fields[i];
  if (fields[count - 1].empty()) text += ";";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Half the inputs get the outer base64 layer, so the field layout is reached.
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::string text = input.c_str();
  if (data[0] & 1) {
    tarvex::Ptr<char> encoded;
    if (tarvex_base64_encode(input.data(), input.size(), tarvex::out(encoded)) != TARVEX_OK) {
      abort();
    }
    text = encoded != nullptr ? encoded.get() : "";
  }
  tarvex_servicekey *key = reinterpret_cast<tarvex_servicekey *>(1);
  tarvex_result rc = tarvex_decode_servicekey(text.c_str(), &key);
  if (rc != TARVEX_OK) {
    if (key != nullptr) abort();
    return 0;
  }
  if (key == nullptr) return 0;
  tarvex::Ptr<tarvex_servicekey> owned(key);
  if (key->algorithm != 1 && key->algorithm != 2) abort();
  if (key->service == nullptr || key->signature == nullptr) abort();
  // The current layout has a time stamp after 1970 and a nonce; the legacy one neither.
  if ((key->nonce != nullptr) != (key->timestamp != 0)) abort();
  if (key->nonce == nullptr && key->algorithm != 1) abort();
  if (key->nonce != nullptr && !(key->timestamp > 0)) abort();

  const std::string rebuilt = key_text(*key);
  tarvex::Ptr<char> encoded;
  if (tarvex_base64_encode(rebuilt.data(), rebuilt.size(), tarvex::out(encoded)) != TARVEX_OK) {
    abort();
  }
  tarvex::Ptr<tarvex_servicekey> again;
  if (tarvex_decode_servicekey(encoded.get(), tarvex::out(again)) != TARVEX_OK) abort();
  if (again == nullptr || !same(*key, *again)) abort();
  return 0;
}
