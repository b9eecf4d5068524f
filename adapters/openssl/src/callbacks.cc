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

}  // namespace

// Hashes and signs in one pass. *written is 0 until the signature is complete, so a caller that
// sees a failure code never finds a length beside it.
tarvex_result sign_with_key(EVP_PKEY *key, const unsigned char *data, size_t length,
                            unsigned char *signature, size_t capacity, size_t *written) noexcept {
  *written = 0;
  int size = EVP_PKEY_get_size(key);
  if (size <= 0) return TARVEX_ERR_FAILED;
  // The key size is the upper bound of a signature: a 2048-bit key needs 256 bytes, so a capacity
  // of 255 is refused before anything is written.
  if (static_cast<size_t>(size) > capacity) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex::Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX *pkey_context = nullptr;
  // EVP_DigestSign reads this as the room in the buffer and replaces it with the length it wrote.
  size_t signature_length = capacity;
  // The padding can be set only after the init call, which creates pkey_context. That context
  // belongs to md and goes with it, so it is not freed here.
  if (!md || EVP_DigestSignInit(md.get(), &pkey_context, EVP_sha256(), nullptr, key) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pkey_context, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(md.get(), signature, &signature_length, data != nullptr ? data : kEmpty,
                     length) != 1) {
    return TARVEX_ERR_FAILED;
  }
  *written = signature_length;
  return TARVEX_OK;
}

}  // namespace tarvex::openssl

using namespace tarvex::openssl;

extern "C" {

size_t tarvex_openssl_sign_callback(tarvex_context *ctx, const unsigned char *data, size_t length,
                                    unsigned char *signature, size_t capacity) {
  // NULL data is accepted with length 0, an empty message. The callback has no result code, so 0
  // stands for every refusal.
  if (ctx == nullptr || signature == nullptr || capacity == 0 || (data == nullptr && length != 0)) {
    return 0;
  }
  return sign_for_context(ctx, data, length, signature, capacity);
}

int32_t tarvex_openssl_verify_callback(tarvex_context *, const unsigned char *signature,
                                       size_t signature_length, const unsigned char *data,
                                       size_t data_length, const char *public_key) {
  int32_t verified = verify_with_text(public_key, signature, signature_length, data, data_length);
  // All negative results become -1 here; tarvex_openssl_verify_rsakey makes the same call but
  // reports lack of memory separately.
  return verified < 0 ? -1 : verified;
}

size_t tarvex_openssl_rand_callback(tarvex_context *, unsigned char *buffer, size_t count) {
  if (buffer == nullptr) return 0;
  size_t done = 0;
  while (done < count) {
    // RAND_bytes takes an int, so larger requests are split. With a 32-bit int, 3000000000 bytes
    // are filled as 2147483647 and then 852516353.
    size_t chunk = count - done < INT_MAX ? count - done : INT_MAX;
    // A later chunk can fail after earlier ones were filled; the 0 covers the whole buffer.
    if (RAND_bytes(buffer + done, static_cast<int>(chunk)) != 1) return 0;
    done += chunk;
  }
  return count;
}

void tarvex_openssl_global_deinit(void) {
  clear_sign_cache();
  clear_verify_cache();
}

tarvex_result tarvex_openssl_install(tarvex_context *ctx) {
  if (ctx == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex_result rc = tarvex_config_sign_callback(ctx, &tarvex_openssl_sign_callback);
  // Each setter runs only if the one before succeeded. Callbacks set before a failure are not
  // taken back here.
  if (rc == TARVEX_OK) rc = tarvex_config_verify_callback(ctx, &tarvex_openssl_verify_callback);
  if (rc == TARVEX_OK) rc = tarvex_config_rand_callback(ctx, &tarvex_openssl_rand_callback);
  return rc;
}

tarvex_result tarvex_openssl_sign_rsakey(const char *private_key_text, const void *data,
                                         size_t length, unsigned char **signature,
                                         size_t *signature_length) {
  // Each output is cleared on its own before the joint check, so one is reset even when the other
  // is NULL.
  if (signature != nullptr) *signature = nullptr;
  if (signature_length != nullptr) *signature_length = 0;
  if (signature == nullptr || signature_length == nullptr || private_key_text == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  // NULL data is never measured; its length stays as given, and the check below lets only 0
  // through.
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
  // The buffer owns its memory until release() hands it to the caller, so the error returns below
  // free it.
  auto buffer = tarvex::make_block<unsigned char>(static_cast<size_t>(size));
  if (!buffer) return TARVEX_ERR_NO_MEMORY;
  size_t written = 0;
  rc = sign_with_key(key.get(), static_cast<const unsigned char *>(data), length, buffer.get(),
                     static_cast<size_t>(size), &written);
  // The buffer has exactly the key's size, so the capacity refusal in sign_with_key cannot occur
  // and what remains is an OpenSSL failure.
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
  // An empty key text counts as a bad argument, whereas a malformed one is found during the check
  // and gives TARVEX_ERR_FAILED.
  if (public_key_text == nullptr || *public_key_text == '\0' || signature == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  if (data != nullptr && length == TARVEX_NUL_TERMINATED) {
    length = std::strlen(static_cast<const char *>(data));
  }
  if (data == nullptr && length != 0) return TARVEX_ERR_BAD_ARGUMENT;
  int32_t verified = verify_with_text(public_key_text, signature, signature_length,
                                      static_cast<const unsigned char *>(data), length);
  // Picked out before the general test for negative results, so that it keeps its own code. *valid
  // stays 0 on both error paths.
  if (verified == kVerifyNoMemory) return TARVEX_ERR_NO_MEMORY;
  if (verified < 0) return TARVEX_ERR_FAILED;
  *valid = verified;
  return TARVEX_OK;
}

}  // extern "C"
