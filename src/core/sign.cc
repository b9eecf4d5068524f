// Signing, verification and random bytes through the host's callbacks.
#include <string.h>

#include "core/internal.h"
#include "core/random.h"
#include "tarvex/codec.h"

namespace {

// Signatures of RSA keys up to 16384 bits.
constexpr size_t kMaxSignature = 2048;

using Bytes = tarvex::Ptr<unsigned char>;

// Checks shared by both sign functions. Sets *empty when there is nothing to sign.
tarvex_result check_sign_arguments(const tarvex_context *context, const char *data, bool *empty) {
  *empty = false;
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // Checked before the data, so a missing callback is reported even when there is nothing to sign.
  if (context->sign_callback == nullptr) return TARVEX_ERR_NO_SIGN_CALLBACK;
  *empty = data == nullptr || data[0] == '\0';
  return TARVEX_OK;
}

// Calls the sign callback into a buffer shrunk to the signature plus a zero byte.
tarvex_result sign_bytes(tarvex_context *context, const char *data, size_t length,
                         unsigned char **out, size_t *count) {
  // The extra byte leaves room for the closing zero even when the callback fills all 2048 bytes it
  // is offered.
  Bytes buffer = tarvex::make_zeroed_block<unsigned char>(kMaxSignature + 1);
  if (!buffer) return TARVEX_ERR_NO_MEMORY;
  if (length == TARVEX_NUL_TERMINATED) length = strlen(data);
  size_t written = context->sign_callback(context, reinterpret_cast<const unsigned char *>(data),
                                          length, buffer.get(), kMaxSignature);
  // Zero is the callback's failure result, and a count above the limit is refused before it is
  // used as an index.
  if (written == 0 || written > kMaxSignature) return TARVEX_ERR_FAILED;
  // A 256-byte signature shrinks the block to 257 bytes; at exactly kMaxSignature the block
  // already has the right size. The resize may move the block, so buffer.get() has to be read
  // again afterwards.
  if (written < kMaxSignature && !tarvex::resize(buffer, written + 1)) return TARVEX_ERR_NO_MEMORY;
  buffer.get()[written] = 0;
  *out = buffer.release();
  *count = written;
  return TARVEX_OK;
}

}  // namespace

extern "C" {

// OK with *signature NULL means that there was nothing to sign, and the callback was not called.
// Otherwise the caller owns the block made by sign_bytes.
TARVEX_EXPORT tarvex_result tarvex_sign(tarvex_context *context, const char *data, size_t length,
                                        unsigned char **signature) {
  if (signature == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *signature = nullptr;
  bool empty = false;
  tarvex_result rc = check_sign_arguments(context, data, &empty);
  if (rc != TARVEX_OK || empty) return rc;
  size_t count = 0;
  return sign_bytes(context, data, length, signature, &count);
}

TARVEX_EXPORT tarvex_result tarvex_base64_sign(tarvex_context *context, const char *data,
                                               size_t length, char **signature) {
  if (signature == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *signature = nullptr;
  bool empty = false;
  tarvex_result rc = check_sign_arguments(context, data, &empty);
  if (rc != TARVEX_OK || empty) return rc;
  Bytes bytes;
  size_t count = 0;
  // The holder takes the block only when this statement ends, so bytes is first read below. It
  // frees the raw signature on return, whether or not the encoding succeeds.
  rc = sign_bytes(context, data, length, tarvex::out(bytes), &count);
  if (rc != TARVEX_OK) return rc;
  return tarvex_base64_encode(bytes.get(), count, signature);
}

// The flag is cleared before the other checks, so a failure leaves it 0. Callers need both the
// result and the flag, since a signature that does not match returns OK with 0.
TARVEX_EXPORT tarvex_result tarvex_verify(tarvex_context *context, const unsigned char *signature,
                                          size_t signature_length, const char *data,
                                          size_t data_length, const char *public_key,
                                          int32_t *valid) {
  if (valid == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *valid = 0;
  if (context == nullptr || public_key == nullptr || *public_key == '\0') {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  if (context->verify_callback == nullptr) return TARVEX_ERR_NO_VERIFY_CALLBACK;
  // A missing signature proves nothing, whatever the data: the host never sees
  // it and the flag stays 0.
  if (signature == nullptr) return TARVEX_OK;
  if (data == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  if (signature_length == TARVEX_NUL_TERMINATED) {
    signature_length = strlen(reinterpret_cast<const char *>(signature));
  }
  if (data_length == TARVEX_NUL_TERMINATED) data_length = strlen(data);
  int32_t verdict = context->verify_callback(context, signature, signature_length,
                                             reinterpret_cast<const unsigned char *>(data),
                                             data_length, public_key);
  // A negative verdict is a failure of the check itself, not a mismatch. Any positive one is
  // stored as 1, so 7 becomes 1.
  if (verdict < 0) return TARVEX_ERR_FAILED;
  *valid = verdict > 0 ? 1 : 0;
  return TARVEX_OK;
}

TARVEX_EXPORT tarvex_result tarvex_base64_verify(tarvex_context *context, const char *signature,
                                                 size_t signature_length, const char *data,
                                                 size_t data_length, const char *public_key,
                                                 int32_t *valid) {
  if (valid == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *valid = 0;
  // Unlike tarvex_verify, which answers a null signature with OK and 0, this form reports it as a
  // bad argument.
  if (signature == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex::Ptr<char> bytes;
  size_t count = 0;
  tarvex_result rc = tarvex_base64_decode(signature, signature_length, tarvex::out(bytes), &count);
  if (rc != TARVEX_OK) return rc;
  // count is the decoded length, so zero bytes inside the signature do not cut it short. The
  // remaining argument checks are left to tarvex_verify.
  return tarvex_verify(context, reinterpret_cast<const unsigned char *>(bytes.get()), count, data,
                       data_length, public_key, valid);
}

TARVEX_EXPORT tarvex_result tarvex_rand_bytes(tarvex_context *context, unsigned char *buffer,
                                              size_t count) {
  if (context == nullptr || buffer == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  if (context->rand_callback != nullptr) {
    // The callback must report exactly count bytes; a short count is a failure and does not fall
    // back to the built-in generator.
    return context->rand_callback(context, buffer, count) == count ? TARVEX_OK : TARVEX_ERR_FAILED;
  }
  tarvex_rng_fill(buffer, count);
  return TARVEX_OK;
}

}  // extern "C"
