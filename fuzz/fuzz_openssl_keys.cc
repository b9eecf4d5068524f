// The OpenSSL adapter's readers of PEM and DER keys on any input (the first
// byte chooses which): no crash, and a private key that is read is written
// in PKCS#1 DER and PKCS#8 PEM and read back to the same key text.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tarvex.h"
#include "tarvex/openssl.h"

namespace {

std::string take(char *text) {
  std::string copy = text != nullptr ? text : "";
  tarvex_free(text);
  return copy;
}

bool is_private(const std::string &text) {
  tarvex_rsaparams *params = nullptr;
  if (tarvex_decode_rsakey(text.c_str(), &params) != TARVEX_OK || params == nullptr) abort();
  bool result = params->d_length != 0;
  tarvex_free_rsaparams(params);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool pem = data[0] & 1;
  char *raw = reinterpret_cast<char *>(1);
  tarvex_result rc =
      pem ? tarvex_openssl_pem_to_rsakey(reinterpret_cast<const char *>(data + 1), size - 1, &raw)
          : tarvex_openssl_der_to_rsakey(data + 1, size - 1, &raw);
  if (rc != TARVEX_OK) {
    if (raw != nullptr) abort();
    return 0;
  }
  if (raw == nullptr) abort();
  const std::string text = take(raw);
  if (!is_private(text)) return 0;

  // Numbers that OpenSSL does not take as a key are not written.
  unsigned char *der = nullptr;
  size_t length = 0;
  rc = tarvex_openssl_rsakey_to_der(text.c_str(), TARVEX_OPENSSL_PKCS1, &der, &length);
  if (rc == TARVEX_ERR_BAD_ARGUMENT) return 0;
  if (rc != TARVEX_OK || der == nullptr) abort();
  raw = nullptr;
  rc = tarvex_openssl_der_to_rsakey(der, length, &raw);
  tarvex_free(der);
  if (rc != TARVEX_OK || take(raw) != text) abort();

  char *written = nullptr;
  if (tarvex_openssl_rsakey_to_pem(text.c_str(), TARVEX_OPENSSL_PKCS8, &written) != TARVEX_OK) {
    abort();
  }
  const std::string pkcs8 = take(written);
  raw = nullptr;
  if (tarvex_openssl_pem_to_rsakey(pkcs8.c_str(), TARVEX_NUL_TERMINATED, &raw) != TARVEX_OK ||
      take(raw) != text) {
    abort();
  }
  return 0;
}
