// A warm bearer-token validation as a host makes it: a member of customer
// "acme" presents an RS256 token; the context verifies through the OpenSSL
// adapter (whose key cache is warm after the first validation), and the
// Trust keys and the blacklist answer are cached, so that no remote service
// is asked. The reference is one raw EVP_DigestVerify of the same signed text
// with a prepared EVP_PKEY.
#ifndef TARVEX_BENCH_SUPPORT_BEARER_FIXTURE_H
#define TARVEX_BENCH_SUPPORT_BEARER_FIXTURE_H

#include <openssl/evp.h>

#include <string>

#include "tarvex.h"

namespace tarvex::bench {

class BearerFixture {
 public:
  // Aborts when any part of the setup fails: a benchmark without its setup
  // measures nothing.
  BearerFixture();
  ~BearerFixture();
  BearerFixture(const BearerFixture &) = delete;
  BearerFixture &operator=(const BearerFixture &) = delete;

  // One tarvex_validate_identity of the header; whether the member was accepted.
  bool validate() const;
  // One EVP_DigestVerifyInit + EVP_DigestVerify with the prepared key: 1 when valid.
  int reference() const;
  // The verification the validation makes, through the OpenSSL adapter alone
  // (its key cache warm): 1 when valid.
  int32_t adapter_verify() const;

  const std::string &token() const { return token_; }            // without "Bearer "
  const std::string &public_pem() const { return public_pem_; }  // SubjectPublicKeyInfo

 private:
  tarvex_context *ctx_ = nullptr;
  tarvex_validation_requirement requirement_{};
  std::string header_;
  std::string token_;
  std::string signed_text_;
  std::string signature_;
  std::string public_pem_;
  std::string public_text_;
  EVP_PKEY *key_ = nullptr;
  EVP_MD_CTX *verify_md_ = nullptr;
};

// The process's one fixture, made on first use.
const BearerFixture &bearer_fixture();

}  // namespace tarvex::bench

#endif
