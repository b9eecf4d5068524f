// Internals of the OpenSSL adapter: owning holders for OpenSSL and tarvex
// objects, key text <-> EVP_PKEY conversion and the parsed-key cache.
#ifndef TARVEX_ADAPTERS_OPENSSL_INTERNAL_H
#define TARVEX_ADAPTERS_OPENSSL_INTERNAL_H

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "core/ptr.h"
#include "tarvex/codec.h"
#include "tarvex/openssl.h"

// Any number may be part of a private key: every BIGNUM is cleared when freed.
TARVEX_DELETER(BIGNUM, BN_clear_free);
TARVEX_DELETER(EVP_PKEY, EVP_PKEY_free);
TARVEX_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
TARVEX_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);

namespace tarvex::openssl {

// Keeps the OpenSSL errors raised in one scope out of the calling thread's queue.
class ErrorScope {
 public:
  ErrorScope() noexcept;
  ~ErrorScope();
  ErrorScope(const ErrorScope &) = delete;
  ErrorScope &operator=(const ErrorScope &) = delete;
};

// Which numbers of a key text go into an EVP_PKEY.
enum class KeyPart { kPublic, kPrivate, kAsGiven };

// Builds an RSA EVP_PKEY from a key text. kPublic takes exponent and modulus
// only; kPrivate requires a private key text; kAsGiven takes whatever the text
// holds. *had_private (optional) tells whether the text held a D number.
// Returns TARVEX_OK; the decoder's code for a text that does not decode;
// TARVEX_ERR_BAD_ARGUMENT for a public text with kPrivate or numbers that
// OpenSSL refuses; TARVEX_ERR_NO_MEMORY.
tarvex_result key_from_text(const char *text, KeyPart part, Ptr<EVP_PKEY> *out,
                            bool *had_private = nullptr) noexcept;

// Writes the key text of an RSA EVP_PKEY: private when it holds the private
// numbers, else public. Returns TARVEX_OK; TARVEX_ERR_UNSUPPORTED for a
// multi-prime key or a private key without its CRT numbers;
// TARVEX_ERR_BAD_ARGUMENT for a key that is not RSA; TARVEX_ERR_NO_MEMORY.
tarvex_result text_from_key(const EVP_PKEY *key, char **out) noexcept;

// Verification shared by the callback and tarvex_openssl_verify_rsakey.
// Returns 1 valid, 0 not valid, -1 when the check could not be made; -2 when
// memory ran out (also a check that could not be made).
inline constexpr int32_t kVerifyNoMemory = -2;
int32_t verify_with_text(const char *key_text, const unsigned char *signature,
                         size_t signature_length, const unsigned char *data,
                         size_t data_length) noexcept;

// A public key ready for verification. `verify_template` was initialised once
// for SHA-256 verification with `key` and is only ever copied from, which is
// safe from several threads and much cheaper than initialising a context.
struct PreparedKey {
  Ptr<EVP_PKEY> key;
  Ptr<EVP_MD_CTX> verify_template;
};

// Process-wide cache of prepared public keys, keyed by key text, least
// recently used first out. Capacity 0 disables it.
std::shared_ptr<const PreparedKey> cache_find(std::string_view text) noexcept;
// Stores key under text unless the cache is disabled or holds text already.
// Never throws: a key that cannot be stored is simply not cached.
void cache_store(std::string_view text, std::shared_ptr<const PreparedKey> key) noexcept;

}  // namespace tarvex::openssl

#endif
