// Internals of the OpenSSL adapter: owning holders for OpenSSL objects, key
// text <-> EVP_PKEY conversion, the verify-key cache of prepared public keys
// and the sign cache of prepared private keys.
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

// size bytes from tarvex_alloc for secret material, wiped over their size
// before they are freed (empty when memory ran out); size_of tells the size.
inline SecretPtr<unsigned char> make_secret_block(size_t size) noexcept {
  SecretPtr<unsigned char> block(static_cast<unsigned char *>(tarvex_alloc(size)));
  if (block) block.get_deleter().length = size;
  return block;
}
inline size_t size_of(const SecretPtr<unsigned char> &block) noexcept {
  return block ? block.get_deleter().length : 0;
}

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
tarvex_result private_der(const tarvex_rsaparams &params, bool pkcs8,
                          SecretPtr<unsigned char> *der) noexcept;

// PEM text: label, then the base64 of der in lines of 64. A new
// NUL-terminated string in *pem. Returns TARVEX_OK or TARVEX_ERR_NO_MEMORY.
tarvex_result pem_from_der(const unsigned char *der, size_t length, const char *label,
                           SecretPtr<unsigned char> *pem) noexcept;

// The first PEM block of text: its label into *label (a view into text) and
// its decoded body into *der. Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT when
// there is none, it is cut, it has headers (an encrypted legacy key) or its
// body is not base64; TARVEX_ERR_NO_MEMORY.
tarvex_result der_from_pem(const char *text, size_t length, std::string_view *label,
                           SecretPtr<unsigned char> *der) noexcept;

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
