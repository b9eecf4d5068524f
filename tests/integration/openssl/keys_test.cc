// Key generation and the PEM/DER conversions, checked against OpenSSL itself.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>

#include "test_keys.h"

TARVEX_DELETER(BIO, BIO_free);
TARVEX_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
TARVEX_DELETER(EVP_PKEY, EVP_PKEY_free);
TARVEX_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);

namespace tarvex_openssl_test {
namespace {

constexpr char kMessage[] = "POST /v1/orders\norders.example.net\n1766400000";

std::string to_pem(const std::string &key_text, uint32_t format) {
  char *raw = nullptr;
  EXPECT_EQ(tarvex_openssl_rsakey_to_pem(key_text.c_str(), format, &raw), TARVEX_OK);
  tarvex::Ptr<char> pem(raw);
  return pem ? std::string(pem.get()) : std::string();
}

std::string to_der(const std::string &key_text, uint32_t format) {
  unsigned char *raw = nullptr;
  size_t length = 0;
  EXPECT_EQ(tarvex_openssl_rsakey_to_der(key_text.c_str(), format, &raw, &length), TARVEX_OK);
  tarvex::Ptr<unsigned char> der(raw);
  return der ? std::string(reinterpret_cast<const char *>(der.get()), length) : std::string();
}

std::string from_pem(const std::string &pem) {
  char *raw = nullptr;
  EXPECT_EQ(tarvex_openssl_pem_to_rsakey(pem.c_str(), TARVEX_NUL_TERMINATED, &raw), TARVEX_OK);
  tarvex::Ptr<char> text(raw);
  return text ? std::string(text.get()) : std::string();
}

std::string from_der(const std::string &der) {
  char *raw = nullptr;
  EXPECT_EQ(tarvex_openssl_der_to_rsakey(reinterpret_cast<const unsigned char *>(der.data()),
                                         der.size(), &raw),
            TARVEX_OK);
  tarvex::Ptr<char> text(raw);
  return text ? std::string(text.get()) : std::string();
}

std::string sign_with_text(const std::string &private_text) {
  unsigned char *raw = nullptr;
  size_t length = 0;
  EXPECT_EQ(tarvex_openssl_sign_rsakey(private_text.c_str(), kMessage, TARVEX_NUL_TERMINATED, &raw,
                                       &length),
            TARVEX_OK);
  tarvex::Ptr<unsigned char> signature(raw);
  return signature ? std::string(reinterpret_cast<const char *>(signature.get()), length)
                   : std::string();
}

tarvex::Ptr<EVP_PKEY> read_pem_with_openssl(const std::string &pem, bool is_private) {
  tarvex::Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return tarvex::Ptr<EVP_PKEY>(is_private
                                   ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                   : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// RSASSA-PKCS1-v1_5 with SHA-256 made by OpenSSL alone.
std::string sign_with_openssl(EVP_PKEY *key) {
  tarvex::Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  size_t length = 0;
  std::string signature;
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(md.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(kMessage),
                     std::strlen(kMessage)) == 1) {
    signature.resize(length);
    if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(kMessage),
                       std::strlen(kMessage)) != 1) {
      signature.clear();
    }
  }
  return signature;
}

TEST(OpenSslKeys, PemAndKeyTextConvertBothWays) {
  const KeyPair &key = main_key();
  const std::string pkcs1 = to_pem(key.private_text, TARVEX_OPENSSL_PKCS1);
  const std::string pkcs8 = to_pem(key.private_text, TARVEX_OPENSSL_PKCS8);
  const std::string spki = to_pem(key.private_text, TARVEX_OPENSSL_SPKI);
  const std::string pkcs1_public = to_pem(key.public_text, TARVEX_OPENSSL_PKCS1);
  EXPECT_EQ(pkcs1.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pkcs8.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(spki.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(pkcs1_public.rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(to_pem(key.public_text, TARVEX_OPENSSL_SPKI), spki);

  // Private numbers are written at fixed width, so the texts come back unchanged.
  EXPECT_EQ(from_pem(pkcs1), key.private_text);
  EXPECT_EQ(from_pem(pkcs8), key.private_text);
  EXPECT_EQ(from_pem(spki), key.public_text);
  EXPECT_EQ(from_pem(pkcs1_public), key.public_text);
  for (uint32_t format : {TARVEX_OPENSSL_PKCS1, TARVEX_OPENSSL_PKCS8, TARVEX_OPENSSL_SPKI}) {
    SCOPED_TRACE(format);
    const std::string der = to_der(key.private_text, format);
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(from_der(der), format == TARVEX_OPENSSL_SPKI ? key.public_text : key.private_text);
    if (format != TARVEX_OPENSSL_PKCS8) {
      EXPECT_EQ(from_der(to_der(key.public_text, format)), key.public_text);
    }
  }
}

TEST(OpenSslKeys, SignaturesAgreeAcrossFormats) {
  const KeyPair &key = main_key();
  const std::string from_text = sign_with_text(key.private_text);
  ASSERT_EQ(from_text.size(), 256u);

  tarvex::Ptr<EVP_PKEY> private_key =
      read_pem_with_openssl(to_pem(key.private_text, TARVEX_OPENSSL_PKCS8), true);
  ASSERT_TRUE(private_key);
  EXPECT_EQ(sign_with_openssl(private_key.get()), from_text);

  // A key written by OpenSSL, read into a key text, signs the same way.
  tarvex::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(bio.get(), private_key.get(), nullptr, nullptr, 0,
                                                 nullptr, nullptr),
            1);
  char *data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  const std::string openssl_pem(data, static_cast<size_t>(length));
  EXPECT_EQ(sign_with_text(from_pem(openssl_pem)), from_text);

  // OpenSSL verifies the adapter's signature with the SubjectPublicKeyInfo form.
  tarvex::Ptr<EVP_PKEY> public_key =
      read_pem_with_openssl(to_pem(key.public_text, TARVEX_OPENSSL_SPKI), false);
  ASSERT_TRUE(public_key);
  tarvex::Ptr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, public_key.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char *>(from_text.data()),
                             from_text.size(), reinterpret_cast<const unsigned char *>(kMessage),
                             std::strlen(kMessage)),
            1);
}

std::string pem_of(EVP_PKEY *key, const EVP_CIPHER *cipher, const char *passphrase) {
  tarvex::Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  int written =
      passphrase != nullptr
          ? PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, passphrase,
                                          static_cast<int>(std::strlen(passphrase)), nullptr,
                                          nullptr)
          : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char *data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return written == 1 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

TEST(OpenSslKeys, RefusedInputs) {
  tarvex::Ptr<EVP_PKEY> ec_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(ec_key);
  tarvex::Ptr<EVP_PKEY> rsa_key =
      read_pem_with_openssl(to_pem(small_key(0).private_text, TARVEX_OPENSSL_PKCS8), true);
  ASSERT_TRUE(rsa_key);
  const std::string encrypted = pem_of(rsa_key.get(), EVP_aes_128_cbc(), "secret");
  ASSERT_NE(encrypted.find("ENCRYPTED PRIVATE KEY"), std::string::npos);
  const std::string pkcs1 = to_pem(small_key(0).private_text, TARVEX_OPENSSL_PKCS1);

  struct Case {
    const char *why;
    std::string pem;
  } cases[] = {
      {"not PEM", "hello"},
      {"an EC key", pem_of(ec_key.get(), nullptr, nullptr)},
      {"an encrypted key: no passphrase is asked for", encrypted},
      {"a cut PEM", pkcs1.substr(0, pkcs1.size() / 2)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    char *text = reinterpret_cast<char *>(&ec_key);
    EXPECT_EQ(tarvex_openssl_pem_to_rsakey(c.pem.c_str(), c.pem.size(), &text),
              TARVEX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(text, nullptr);
  }

  char *pem = reinterpret_cast<char *>(&ec_key);
  EXPECT_EQ(
      tarvex_openssl_rsakey_to_pem(small_key(0).public_text.c_str(), TARVEX_OPENSSL_PKCS8, &pem),
      TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(pem, nullptr);
  EXPECT_EQ(tarvex_openssl_rsakey_to_pem(small_key(0).public_text.c_str(), 9, &pem),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_openssl_rsakey_to_pem("not a key", TARVEX_OPENSSL_SPKI, &pem),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_openssl_rsakey_to_pem(nullptr, TARVEX_OPENSSL_SPKI, &pem),
            TARVEX_ERR_BAD_ARGUMENT);
  unsigned char *der = nullptr;
  size_t length = 1;
  EXPECT_EQ(tarvex_openssl_rsakey_to_der(small_key(0).public_text.c_str(), TARVEX_OPENSSL_PKCS8,
                                         &der, &length),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(der, nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(OpenSslKeys, MultiPrimeKeyIsUnsupported) {
  tarvex::Ptr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  ASSERT_NE(context, nullptr);
  tarvex::Ptr<EVP_PKEY> key;
  ASSERT_EQ(EVP_PKEY_keygen_init(context.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 1024), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_primes(context.get(), 3), 1);
  ASSERT_EQ(EVP_PKEY_generate(context.get(), tarvex::out(key)), 1);
  char *text = nullptr;
  const std::string pem = pem_of(key.get(), nullptr, nullptr);
  EXPECT_EQ(tarvex_openssl_pem_to_rsakey(pem.c_str(), TARVEX_NUL_TERMINATED, &text),
            TARVEX_ERR_UNSUPPORTED);
  EXPECT_EQ(text, nullptr);
}

TEST(OpenSslKeys, Generation) {
  const KeyPair key = make_key(1024);
  tarvex::Ptr<tarvex_rsaparams> params;
  ASSERT_EQ(tarvex_decode_rsakey(key.private_text.c_str(), tarvex::out(params)), TARVEX_OK);
  EXPECT_EQ(params->modulus_length, 128u);
  EXPECT_EQ(params->d_length, 128u);
  EXPECT_EQ(params->p_length, 64u);
  ASSERT_EQ(params->exponent_length, 3u);
  EXPECT_EQ(std::memcmp(params->exponent, "\x01\x00\x01", 3), 0);
  EXPECT_NE(key.private_text, make_key(1024).private_text);

  tarvex::Ptr<tarvex_rsaparams> decoded_public;
  ASSERT_EQ(tarvex_decode_rsakey(main_key().public_text.c_str(), tarvex::out(decoded_public)),
            TARVEX_OK);
  EXPECT_EQ(decoded_public->modulus_length, 256u);  // 0 selects 2048 bits
  EXPECT_EQ(decoded_public->d_length, 0u);

  char sentinel = 0;
  char *text = &sentinel;
  for (uint32_t bits : {1023u, 16385u}) {
    SCOPED_TRACE(bits);
    EXPECT_EQ(tarvex_openssl_generate_rsakey(bits, &text), TARVEX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(text, nullptr);
  }
  EXPECT_EQ(tarvex_openssl_generate_rsakey(0, nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

}  // namespace
}  // namespace tarvex_openssl_test
