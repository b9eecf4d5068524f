// Self-signed certificates made for one test, and the CA file that trusts one.
#ifndef TARVEX_TESTS_INTEGRATION_CURL_CERTIFICATE_H
#define TARVEX_TESTS_INTEGRATION_CURL_CERTIFICATE_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/ptr.h"

// Ties the OpenSSL types to their own free functions for tarvex::Ptr, which holds them below.
TARVEX_DELETER(EVP_PKEY, EVP_PKEY_free);
TARVEX_DELETER(X509, X509_free);
TARVEX_DELETER(X509_EXTENSION, X509_EXTENSION_free);

namespace curl_test {

// Owns a key, a certificate signed with that same key, and a temporary folder with the certificate
// in PEM form. If the folder cannot be made, ca_file() stays empty.
class Certificate {
 public:
  // subject_alt_name in OpenSSL's notation, such as "IP:127.0.0.1".
  explicit Certificate(const char *subject_alt_name) {
    key_.reset(EVP_RSA_gen(2048));
    cert_.reset(X509_new());
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    // Valid from an hour ago until a day ahead, which tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 86400);
    X509_set_pubkey(cert_.get(), key_.get());
    // This pointer belongs to the certificate and must not be freed. Using the same name as issuer
    // makes the certificate self-issued.
    X509_NAME *name = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("tarvex test"), -1, -1, 0);
    X509_set_issuer_name(cert_.get(), name);
    add_extension(NID_subject_alt_name, subject_alt_name);
    // Marks the certificate as a CA, so it can act as the trust anchor for itself.
    add_extension(NID_basic_constraints, "critical,CA:TRUE");
    // Signing comes last, because the signature covers the fields and extensions set above.
    X509_sign(cert_.get(), key_.get(), EVP_sha256());

    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char dir[] = "/tmp/tarvex-curl-XXXXXX";
    if (mkdtemp(dir) != nullptr) {
      dir_ = dir;
      ca_file_ = dir_ + "/ca.pem";
      if (FILE *file = std::fopen(ca_file_.c_str(), "w")) {
        PEM_write_X509(file, cert_.get());
        std::fclose(file);
      }
    }
  }
  ~Certificate() {
    // The file goes first, as rmdir removes empty folders only.
    if (!ca_file_.empty()) ::unlink(ca_file_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  Certificate(const Certificate &) = delete;
  Certificate &operator=(const Certificate &) = delete;

  X509 *cert() const { return cert_.get(); }
  EVP_PKEY *key() const { return key_.get(); }
  const std::string &ca_file() const { return ca_file_; }

 private:
  void add_extension(int nid, const char *value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is passed as issuer and as subject, matching its self-signed form.
    X509V3_set_ctx(&context, cert_.get(), cert_.get(), nullptr, nullptr, 0);
    tarvex::Ptr<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (extension == nullptr) return;
    // Adds a copy at the end, so the Ptr still frees the original.
    X509_add_ext(cert_.get(), extension.get(), -1);
  }

  tarvex::Ptr<EVP_PKEY> key_;
  tarvex::Ptr<X509> cert_;
  std::string dir_;
  std::string ca_file_;
};

}  // namespace curl_test

#endif
