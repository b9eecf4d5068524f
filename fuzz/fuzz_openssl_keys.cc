// The OpenSSL adapter's readers of PEM and DER keys on any input (the first
// byte chooses which): no crash, and a private key that is read is written
// in PKCS#1 DER and PKCS#8 PEM and read back to the same key text.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/ptr.h"
#include "tarvex.h"
#include "tarvex/openssl.h"

namespace {

std::string text_of(const tarvex::Ptr<char> &text) { return text ? text.get() : ""; }

bool is_private(const std::string &text) {
  tarvex::Ptr<tarvex_rsaparams> params;
  if (tarvex_decode_rsakey(text.c_str(), tarvex::out(params)) != TARVEX_OK) abort();
  if (!params) abort();
  return params->d_length != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool pem = data[0] & 1;
  tarvex::Ptr<char> read;
  tarvex_result rc = pem ? tarvex_openssl_pem_to_rsakey(reinterpret_cast<const char *>(data + 1),
                                                        size - 1, tarvex::out(read))
                         : tarvex_openssl_der_to_rsakey(data + 1, size - 1, tarvex::out(read));
  if (rc != TARVEX_OK) {
    if (read) abort();
    return 0;
  }
  if (!read) abort();
  const std::string text = text_of(read);
  if (!is_private(text)) return 0;

  // Numbers that OpenSSL does not take as a key are not written.
  tarvex::Ptr<unsigned char> der;
  size_t length = 0;
  rc = tarvex_openssl_rsakey_to_der(text.c_str(), TARVEX_OPENSSL_PKCS1, tarvex::out(der), &length);
  if (rc == TARVEX_ERR_BAD_ARGUMENT) return 0;
  if (rc != TARVEX_OK || !der) abort();
  tarvex::Ptr<char> back;
  if (tarvex_openssl_der_to_rsakey(der.get(), length, tarvex::out(back)) != TARVEX_OK) abort();
  if (text_of(back) != text) abort();

  tarvex::Ptr<char> pkcs8;
  if (tarvex_openssl_rsakey_to_pem(text.c_str(), TARVEX_OPENSSL_PKCS8, tarvex::out(pkcs8)) !=
      TARVEX_OK) {
    abort();
  }
  if (tarvex_openssl_pem_to_rsakey(pkcs8.get(), TARVEX_NUL_TERMINATED, tarvex::out(back)) !=
      TARVEX_OK) {
    abort();
  }
  if (text_of(back) != text) abort();
  return 0;
}
