// The sign, verify and random callbacks and the context-free sign and verify.
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <climits>
#include <new>

#include "internal.h"

namespace tarvex::openssl {
namespace {

// Passed instead of NULL for empty data, which OpenSSL's digests dislike.
const unsigned char kEmpty[1] = {0};

// Signs with a private key into signature (capacity bytes). Returns TARVEX_OK,
// TARVEX_ERR_BAD_ARGUMENT when the signature would not fit, TARVEX_ERR_FAILED
// when OpenSSL failed.
tarvex_result sign_with_key(EVP_PKEY *key, const unsigned char *data, size_t length,
                            unsigned char *signature, size_t capacity, size_t *written) noexcept {
  *written = 0;
  int size = EVP_PKEY_get_size(key);
  if (size <= 0) return TARVEX_ERR_FAILED;
  if (static_cast<size_t>(size) > capacity) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex::Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX *pkey_context = nullptr;
  size_t signature_length = capacity;
  if (!md || EVP_DigestSignInit(md.get(), &pkey_context, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pkey_context, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(md.get(), signature, &signature_length, data != nullptr ? data : kEmpty,
                     length) != 1) {
    return TARVEX_ERR_FAILED;
  }
  *written = signature_length;
  return TARVEX_OK;
}

// Above 3072 modulus bits OpenSSL refuses exponents longer than 64 bits and
// then answers "not valid" even for a right signature.
bool exponent_usable(const EVP_PKEY *key) noexcept {
  if (EVP_PKEY_get_bits(key) <= OPENSSL_RSA_SMALL_MODULUS_BITS) return true;
  tarvex::Ptr<BIGNUM> exponent;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, tarvex::out(exponent)) != 1) return false;
  return BN_num_bits(exponent.get()) <= OPENSSL_RSA_MAX_PUBEXP_BITS;
}

// Parses a public key and initialises its verification template. Returns
// TARVEX_OK, the code of key_from_text, TARVEX_ERR_BAD_ARGUMENT when OpenSSL
// cannot verify with the key, TARVEX_ERR_FAILED, TARVEX_ERR_NO_MEMORY.
// Throws std::bad_alloc.
tarvex_result prepare(const char *key_text, std::shared_ptr<const PreparedKey> *out,
                      bool *had_private) {
  auto prepared = std::make_shared<PreparedKey>();
  tarvex_result rc = key_from_text(key_text, KeyPart::kPublic, &prepared->key, had_private);
  if (rc != TARVEX_OK) return rc;
  if (!exponent_usable(prepared->key.get())) return TARVEX_ERR_BAD_ARGUMENT;
  prepared->verify_template.reset(EVP_MD_CTX_new());
  if (!prepared->verify_template) return TARVEX_ERR_FAILED;
  EVP_PKEY_CTX *pkey_context = nullptr;
  if (EVP_DigestVerifyInit(prepared->verify_template.get(), &pkey_context, EVP_sha256(), nullptr,
                           prepared->key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pkey_context, RSA_PKCS1_PADDING) != 1) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  *out = std::move(prepared);
  return TARVEX_OK;
}

}  // namespace

int32_t verify_with_text(const char *key_text, const unsigned char *signature,
                         size_t signature_length, const unsigned char *data,
                         size_t data_length) noexcept {
  if (key_text == nullptr || *key_text == '\0') return -1;
  if ((signature == nullptr && signature_length != 0) || (data == nullptr && data_length != 0)) {
    return -1;
  }
  ErrorScope errors;
  std::string_view text(key_text);
  std::shared_ptr<const PreparedKey> key = cache_find(text);
  if (!key) {
    bool had_private = false;
    tarvex_result rc;
    try {
      rc = prepare(key_text, &key, &had_private);
    } catch (const std::bad_alloc &) {
      rc = TARVEX_ERR_NO_MEMORY;
    }
    if (rc == TARVEX_ERR_NO_MEMORY) return kVerifyNoMemory;
    if (rc != TARVEX_OK) return -1;
    // A text with private numbers is verified with its public part but never
    // kept, so that the cache holds no secrets.
    if (!had_private) cache_store(text, key);
  }
  tarvex::Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  if (!md || EVP_MD_CTX_copy_ex(md.get(), key->verify_template.get()) != 1) return -1;
  int verified = EVP_DigestVerify(md.get(), signature != nullptr ? signature : kEmpty,
                                  signature_length, data != nullptr ? data : kEmpty, data_length);
  // OpenSSL answers 0 for signatures of the wrong length or out of range too.
  if (verified == 1) return 1;
  return verified == 0 ? 0 : -1;
}

}  // namespace tarvex::openssl

using namespace tarvex::openssl;

extern "C" {

size_t tarvex_openssl_sign_callback(tarvex_context *ctx, const unsigned char *data, size_t length,
                                    unsigned char *signature, size_t capacity) {
  if (ctx == nullptr || signature == nullptr || capacity == 0 || (data == nullptr && length != 0)) {
    return 0;
  }
  tarvex::SecretPtr<char> key_text;
  if (tarvex_read_config(ctx, TARVEX_CONFIG_RSAKEY, tarvex::out(key_text)) != TARVEX_OK) return 0;
  if (!key_text) return 0;
  ErrorScope errors;
  tarvex::Ptr<EVP_PKEY> key;
  if (key_from_text(key_text.get(), KeyPart::kPrivate, &key) != TARVEX_OK) return 0;
  size_t written = 0;
  if (sign_with_key(key.get(), data, length, signature, capacity, &written) != TARVEX_OK) return 0;
  return written;
}

int32_t tarvex_openssl_verify_callback(tarvex_context *, const unsigned char *signature,
                                       size_t signature_length, const unsigned char *data,
                                       size_t data_length, const char *public_key) {
  int32_t verified = verify_with_text(public_key, signature, signature_length, data, data_length);
  return verified < 0 ? -1 : verified;
}

size_t tarvex_openssl_rand_callback(tarvex_context *, unsigned char *buffer, size_t count) {
  if (buffer == nullptr) return 0;
  size_t done = 0;
  while (done < count) {
    size_t chunk = count - done < INT_MAX ? count - done : INT_MAX;
    if (RAND_bytes(buffer + done, static_cast<int>(chunk)) != 1) return 0;
    done += chunk;
  }
  return count;
}

tarvex_result tarvex_openssl_install(tarvex_context *ctx) {
  if (ctx == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex_result rc = tarvex_config_sign_callback(ctx, &tarvex_openssl_sign_callback);
  if (rc == TARVEX_OK) rc = tarvex_config_verify_callback(ctx, &tarvex_openssl_verify_callback);
  if (rc == TARVEX_OK) rc = tarvex_config_rand_callback(ctx, &tarvex_openssl_rand_callback);
  return rc;
}

tarvex_result tarvex_openssl_sign_rsakey(const char *private_key_text, const void *data,
                                         size_t length, unsigned char **signature,
                                         size_t *signature_length) {
  if (signature != nullptr) *signature = nullptr;
  if (signature_length != nullptr) *signature_length = 0;
  if (signature == nullptr || signature_length == nullptr || private_key_text == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  if (data != nullptr && length == TARVEX_NUL_TERMINATED) {
    length = std::strlen(static_cast<const char *>(data));
  }
  if (data == nullptr && length != 0) return TARVEX_ERR_BAD_ARGUMENT;
  ErrorScope errors;
  tarvex::Ptr<EVP_PKEY> key;
  tarvex_result rc = key_from_text(private_key_text, KeyPart::kPrivate, &key);
  if (rc != TARVEX_OK) return rc;
  int size = EVP_PKEY_get_size(key.get());
  if (size <= 0) return TARVEX_ERR_FAILED;
  auto buffer = tarvex::make_block<unsigned char>(static_cast<size_t>(size));
  if (!buffer) return TARVEX_ERR_NO_MEMORY;
  size_t written = 0;
  rc = sign_with_key(key.get(), static_cast<const unsigned char *>(data), length, buffer.get(),
                     static_cast<size_t>(size), &written);
  if (rc != TARVEX_OK) return TARVEX_ERR_FAILED;
  *signature = buffer.release();
  *signature_length = written;
  return TARVEX_OK;
}

tarvex_result tarvex_openssl_verify_rsakey(const char *public_key_text, const void *data,
                                           size_t length, const unsigned char *signature,
                                           size_t signature_length, int32_t *valid) {
  if (valid == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *valid = 0;
  if (public_key_text == nullptr || *public_key_text == '\0' || signature == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  if (data != nullptr && length == TARVEX_NUL_TERMINATED) {
    length = std::strlen(static_cast<const char *>(data));
  }
  if (data == nullptr && length != 0) return TARVEX_ERR_BAD_ARGUMENT;
  int32_t verified = verify_with_text(public_key_text, signature, signature_length,
                                      static_cast<const unsigned char *>(data), length);
  if (verified == kVerifyNoMemory) return TARVEX_ERR_NO_MEMORY;
  if (verified < 0) return TARVEX_ERR_FAILED;
  *valid = verified;
  return TARVEX_OK;
}

}  // extern "C"
