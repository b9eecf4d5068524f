// Internals of the OpenSSL adapter: owning holders for OpenSSL and tarvex
// objects, key text <-> EVP_PKEY conversion, the verify-key cache of prepared
// public keys and the sign cache of prepared private keys.
#ifndef TARVEX_ADAPTERS_OPENSSL_INTERNAL_H
#define TARVEX_ADAPTERS_OPENSSL_INTERNAL_H

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string_view>

#include "tarvex/codec.h"
#include "tarvex/openssl.h"

namespace tarvex::openssl {

template <auto FreeFn>
struct FnDeleter {
  template <typename T>
  void operator()(T *p) const noexcept {
    FreeFn(p);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, FnDeleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FnDeleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, FnDeleter<EVP_MD_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, FnDeleter<BN_clear_free>>;

inline void free_bytes(void *p) noexcept { tarvex_free(p); }
template <typename T>
using TarvexPtr = std::unique_ptr<T, FnDeleter<free_bytes>>;

// Wipes a NUL-terminated text that may hold private numbers, then frees it.
inline void free_secret_text(char *text) noexcept {
  if (text != nullptr) OPENSSL_cleanse(text, std::strlen(text));
  tarvex_free(text);
}
using SecretTextPtr = std::unique_ptr<char, FnDeleter<free_secret_text>>;

// Bytes that may hold private numbers, wiped over their length, then freed.
struct SecretBytesDeleter {
  size_t length = 0;
  void operator()(void *p) const noexcept {
    if (p != nullptr) OPENSSL_cleanse(p, length);
    tarvex_free(p);
  }
};
using SecretBytesPtr = std::unique_ptr<char, SecretBytesDeleter>;

// Owned bytes from tarvex_alloc that may hold private numbers: wiped over
// their size, then freed.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  ~SecretBuffer() { reset(); }
  SecretBuffer(const SecretBuffer &) = delete;
  SecretBuffer &operator=(const SecretBuffer &) = delete;

  // Replaces the contents with size new bytes. False when memory ran out.
  bool allocate(size_t size) noexcept {
    reset();
    data_ = static_cast<unsigned char *>(tarvex_alloc(size));
    size_ = data_ != nullptr ? size : 0;
    return data_ != nullptr;
  }
  void reset() noexcept {
    if (data_ != nullptr) OPENSSL_cleanse(data_, size_);
    tarvex_free(data_);
    data_ = nullptr;
    size_ = 0;
  }
  // Hands the bytes to the caller, who releases them with tarvex_free.
  unsigned char *release() noexcept {
    unsigned char *out = data_;
    data_ = nullptr;
    size_ = 0;
    return out;
  }
  unsigned char *data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }

 private:
  unsigned char *data_ = nullptr;
  size_t size_ = 0;
};

// Wipes every number of a parameter record, then frees it.
void free_secret_params(tarvex_rsaparams *params) noexcept;
using ParamsPtr = std::unique_ptr<tarvex_rsaparams, FnDeleter<free_secret_params>>;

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
// Returns 0; the decoder's code for a text that does not decode; 3 for a
// public text with kPrivate or numbers that OpenSSL refuses; 2.
tarvex_result key_from_text(const char *text, KeyPart part, PkeyPtr *out,
                            bool *had_private = nullptr) noexcept;

// Writes the key text of an RSA EVP_PKEY: private when it holds the private
// numbers, else public. Returns 0; 18 for a multi-prime key or a private key
// without its CRT numbers; 3 for a key that is not RSA; 2.
tarvex_result text_from_key(const EVP_PKEY *key, char **out) noexcept;

// Private RSA keys in DER and PEM are written and read by the adapter itself:
// OpenSSL 3.0's encoders and decoders release copies of the key unwiped.
// OpenSSL sees only public keys in these forms.

// What a DER encoding holds, judged by its outer structure alone.
enum class DerKind {
  kPkcs1Private,  // RSAPrivateKey
  kPkcs8Private,  // PrivateKeyInfo (any algorithm)
  kPkcs1Public,   // RSAPublicKey
  kSpki,          // SubjectPublicKeyInfo (any algorithm)
  kOther,         // anything else, an encrypted key among them
};
DerKind classify_der(const unsigned char *der, size_t length) noexcept;

// The key text of a PKCS#1 or PKCS#8 private RSA key (DerKind kPkcs1Private or
// kPkcs8Private). Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT for malformed
// DER, another algorithm or negative numbers; TARVEX_ERR_UNSUPPORTED for a
// multi-prime key or a zero number; TARVEX_ERR_NO_MEMORY.
tarvex_result text_from_private_der(const unsigned char *der, size_t length, DerKind kind,
                                    char **key_text) noexcept;

// The PKCS#1 (pkcs8 false) or PKCS#8 DER encoding of private numbers.
// Returns TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT for numbers that are not a
// private key, TARVEX_ERR_NO_MEMORY.
tarvex_result private_der(const tarvex_rsaparams &params, bool pkcs8, SecretBuffer *der) noexcept;

// PEM text: label, then the base64 of der in lines of 64. A new
// NUL-terminated string in *pem. Returns TARVEX_OK or TARVEX_ERR_NO_MEMORY.
tarvex_result pem_from_der(const unsigned char *der, size_t length, const char *label,
                           SecretBuffer *pem) noexcept;

// The first PEM block of text: its label into *label (a view into text) and
// its decoded body into *der. Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT when
// there is none, it is cut, it has headers (an encrypted legacy key) or its
// body is not base64; TARVEX_ERR_NO_MEMORY.
tarvex_result der_from_pem(const char *text, size_t length, std::string_view *label,
                           SecretBuffer *der) noexcept;

// Whether a key text's document has an element of a private key (P, Q, DP,
// DQ, InverseQ or D, in any letter case), readable or not. A text that does
// not decode has none. False, with TARVEX_ERR_NO_MEMORY in *rc, when memory
// ran out.
bool has_private_element(const char *text, tarvex_result *rc) noexcept;

// Verification shared by the callback and tarvex_openssl_verify_rsakey,
// through the verify-key cache. Returns 1 valid, 0 not valid, -1 when the
// check could not be made; kVerifyNoMemory when memory ran out (also a check
// that could not be made).
inline constexpr int32_t kVerifyNoMemory = -2;
int32_t verify_with_text(const char *key_text, const unsigned char *signature,
                         size_t signature_length, const unsigned char *data,
                         size_t data_length) noexcept;

// Signs with the private key text of ctx through the sign cache. Returns the
// signature length, or 0 as tarvex_openssl_sign_callback does.
size_t sign_for_context(tarvex_context *ctx, const unsigned char *data, size_t length,
                        unsigned char *signature, size_t capacity) noexcept;

// Signs with a private key into signature (capacity bytes). Returns
// TARVEX_OK, TARVEX_ERR_BAD_ARGUMENT when the signature would not fit,
// TARVEX_ERR_FAILED when OpenSSL failed.
tarvex_result sign_with_key(EVP_PKEY *key, const unsigned char *data, size_t length,
                            unsigned char *signature, size_t capacity, size_t *written) noexcept;

// Releases everything both caches hold (tarvex_openssl_global_deinit).
void clear_sign_cache() noexcept;
void clear_verify_cache() noexcept;

namespace testing {
// How many prepared private keys the sign cache holds, and whether it holds one
// for ctx.
size_t sign_cache_size() noexcept;
bool sign_cache_holds(const tarvex_context *ctx) noexcept;
// Whether the verify-key cache holds the key of text.
bool verify_cache_holds(std::string_view text) noexcept;
}  // namespace testing

}  // namespace tarvex::openssl

#endif
