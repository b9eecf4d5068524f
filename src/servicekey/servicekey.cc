// Service keys: creation, decoding and the library's own Authorization header.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "codec/strings.h"
#include "core/internal.h"
#include "servicekey/algorithm.h"
#include "servicekey/internal.h"
#include "tarvex/codec.h"
#include "transport/records.h"

namespace {

constexpr size_t kTimestampSize = 25;
constexpr size_t kNonceBytes = 16;
// Fields of the largest layout (current, with instance).
constexpr uint64_t kMaxFields = 6;

// Bytes that no URL a key is made for may hold: a legacy key signs the URL
// alone and a current key signs URL, "\n", time stamp, "\n", nonce, so a line
// feed in a legacy URL would make its signature pass for a current one.
bool has_control_byte(const char *url) {
  for (const char *p = url; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

using Text = tarvex::Ptr<char>;

// 32 lower-case hexadecimal digits of 16 random bytes.
tarvex_result make_nonce(tarvex_context *context, char (&nonce)[2 * kNonceBytes + 1]) {
  unsigned char bytes[kNonceBytes];
  tarvex_result rc = tarvex_rand_bytes(context, bytes, sizeof bytes);
  if (rc != TARVEX_OK) return rc;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < kNonceBytes; ++i) {
    nonce[2 * i] = kDigits[bytes[i] >> 4];
    nonce[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  nonce[2 * kNonceBytes] = '\0';
  return TARVEX_OK;
}

// Fields of a decoded key; the strings are taken out of the split.
tarvex_result make_record(uint32_t algorithm, Text service, Text instance, Text signature,
                          double timestamp, Text nonce, tarvex_servicekey **out) {
  auto key = tarvex::make_record<tarvex_servicekey>();
  if (!key) return TARVEX_ERR_NO_MEMORY;
  key->algorithm = algorithm;
  key->service = service.release();
  key->instance = instance.release();
  key->signature = signature.release();
  key->timestamp = timestamp;
  key->nonce = nonce.release();
  *out = key.release();
  return TARVEX_OK;
}

}  // namespace

tarvex_result tarvex_make_auth_header(tarvex_context *context, const tarvex_request *request,
                                      tarvex_kvpair *header) {
  if (header == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex_release_header(header);
  if (request == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex_request outgoing = {};
  outgoing.method = request->method;
  outgoing.url = request->url;
  Text servicekey;
  tarvex_result rc = tarvex_create_servicekey(context, TARVEX_ALGORITHM_DEFAULT, &outgoing,
                                              tarvex::out(servicekey));
  if (rc != TARVEX_OK) return rc;
  char *value = nullptr;
  rc = tarvex_create_autheader(nullptr, servicekey.get(), 1, &value);
  if (rc != TARVEX_OK) return rc;
  header->key = const_cast<char *>("Authorization");
  header->value = value;
  return TARVEX_OK;
}

extern "C" {

TARVEX_EXPORT tarvex_result tarvex_create_servicekey(tarvex_context *context, uint32_t algorithm,
                                                     const tarvex_request *request, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (context == nullptr || request == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  if (context->service_name == nullptr) return TARVEX_ERR_NO_SERVICE_NAME;
  if (algorithm == TARVEX_ALGORITHM_DEFAULT) algorithm = context->signing_algorithm;
  if (algorithm != TARVEX_ALGORITHM_QX_RSA_SHA256 &&
      algorithm != TARVEX_ALGORITHM_QX_RSA_SHA256_2) {
    return TARVEX_ERR_FAILED;
  }
  // Without a URL the current layout would sign only the time stamp and nonce.
  if (request->url == nullptr) return TARVEX_ERR_MISSING_DATA;
  const char *url = request->url;
  if (has_control_byte(url)) return TARVEX_ERR_BAD_ARGUMENT;

  char timestamp[kTimestampSize] = "";
  char nonce[2 * kNonceBytes + 1] = "";
  Text signed_text;
  if (algorithm == TARVEX_ALGORITHM_QX_RSA_SHA256_2) {
    double now = tarvex_now();
    if (now <= 0) return TARVEX_ERR_FAILED;
    tarvex_result rc = tarvex_format_seconds(timestamp, sizeof timestamp, now);
    if (rc != TARVEX_OK) return rc;
    rc = make_nonce(context, nonce);
    if (rc != TARVEX_OK) return rc;
    rc = tarvex_join(tarvex::out(signed_text), "\n", url, timestamp, nonce);
    if (rc != TARVEX_OK) return rc;
  }
  const char *to_sign = signed_text ? signed_text.get() : url;

  Text signature;
  tarvex_result rc = tarvex_base64_sign(context, to_sign, strlen(to_sign), tarvex::out(signature));
  if (rc != TARVEX_OK) return rc;
  // Nothing was signed (an empty URL): there is no key to build.
  if (!signature) return TARVEX_ERR_FAILED;

  const char *service = context->service_name;
  const char *instance = context->instance_name;
  const bool with_instance = instance != nullptr && *instance != '\0';
  Text key_text;
  if (algorithm == TARVEX_ALGORITHM_QX_RSA_SHA256_2) {
    rc = with_instance ? tarvex_join(tarvex::out(key_text), ";", tarvex_algorithm_current_name,
                                     timestamp, nonce, signature.get(), service, instance)
                       : tarvex_join(tarvex::out(key_text), ";", tarvex_algorithm_current_name,
                                     timestamp, nonce, signature.get(), service);
  } else {
    rc = with_instance ? tarvex_join(tarvex::out(key_text), ";", signature.get(), service, instance)
                       : tarvex_join(tarvex::out(key_text), ";", signature.get(), service);
  }
  if (rc != TARVEX_OK) return rc;
  if (!key_text) return TARVEX_ERR_FAILED;
  char *encoded = nullptr;
  rc = tarvex_base64_encode(key_text.get(), strlen(key_text.get()), &encoded);
  if (rc != TARVEX_OK) return rc;
  if (encoded == nullptr) return TARVEX_ERR_FAILED;
  *out = encoded;
  return TARVEX_OK;
}

TARVEX_EXPORT tarvex_result tarvex_decode_servicekey(const char *key, tarvex_servicekey **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (key == nullptr || *key == '\0') return TARVEX_ERR_BAD_ARGUMENT;
  Text text;
  tarvex_result rc = tarvex_base64_decode(key, TARVEX_NUL_TERMINATED, tarvex::out(text), nullptr);
  if (rc != TARVEX_OK) return rc;
  // A text that decodes to nothing, or to bytes that start with NUL, is empty.
  if (!text || *text == '\0') return TARVEX_OK;
  // One field more than the largest layout is enough to refuse the key, so a
  // header of many fields is not split to its end.
  tarvex::ArrayParts split;
  rc = tarvex_split_at_most(text.get(), ";", kMaxFields + 1, split.get());
  if (rc != TARVEX_OK) return rc;
  const uint64_t fields = split.count();
  if (fields == 5 || fields == 6) {
    uint32_t algorithm = tarvex_algorithm_number(split[0]);
    double timestamp = strtod(split[1], nullptr);
    // strtod also reads "inf" and "nan", which are no time stamps.
    if (algorithm != 0 && timestamp > 0 && isfinite(timestamp)) {
      Text instance = fields == 6 ? split.take(5) : Text();
      return make_record(algorithm, split.take(4), std::move(instance), split.take(3), timestamp,
                         split.take(2), out);
    }
  } else if (fields == 2 || fields == 3) {
    Text instance = fields == 3 ? split.take(2) : Text();
    return make_record(TARVEX_ALGORITHM_QX_RSA_SHA256, split.take(1), std::move(instance),
                       split.take(0), 0, nullptr, out);
  }
  return TARVEX_ERR_FAILED;
}

TARVEX_EXPORT void tarvex_reset_servicekey(tarvex_servicekey *key) {
  if (key == nullptr) return;
  tarvex_free(key->service);
  tarvex_free(key->instance);
  tarvex_free(key->signature);
  tarvex_free(key->nonce);
  key->service = nullptr;
  key->instance = nullptr;
  key->signature = nullptr;
  key->nonce = nullptr;
  key->timestamp = 0;
}

TARVEX_EXPORT void tarvex_free_servicekey(tarvex_servicekey *key) {
  tarvex_reset_servicekey(key);
  tarvex_free(key);
}

}  // extern "C"
