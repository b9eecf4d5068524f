// Key generation and the PEM/DER conversions, checked against OpenSSL itself.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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

// Private keys in PEM and DER are written by the adapter itself; OpenSSL
// writes the very same bytes.
TEST(OpenSslKeys, PrivatePemIsWhatOpenSslWrites) {
  const KeyPair &key = main_key();
  const std::string pkcs1 = to_pem(key.private_text, TARVEX_OPENSSL_PKCS1);
  const std::string pkcs8 = to_pem(key.private_text, TARVEX_OPENSSL_PKCS8);
  tarvex::Ptr<EVP_PKEY> read = read_pem_with_openssl(pkcs8, true);
  ASSERT_TRUE(read);
  EXPECT_EQ(pem_of(read.get(), nullptr, nullptr), pkcs8);
  BIO *bio = BIO_new(BIO_s_mem());
  ASSERT_EQ(
      PEM_write_bio_PrivateKey_traditional(bio, read.get(), nullptr, nullptr, 0, nullptr, nullptr),
      1);
  char *data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  EXPECT_EQ(std::string(data, static_cast<size_t>(length)), pkcs1);
  BIO_free(bio);
}

// DER built element by element.
std::string der(unsigned char tag, const std::string &content) {
  std::string out(1, static_cast<char>(tag));
  size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += "\x81";
    out += static_cast<char>(n);
  } else {
    out += "\x82";
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  }
  return out + content;
}

std::string integer(std::string magnitude) {
  if (magnitude.empty() || (static_cast<unsigned char>(magnitude[0]) & 0x80)) {
    magnitude.insert(0, 1, '\0');
  }
  return der(0x02, magnitude);
}

// The numbers of the main key as INTEGER elements, in RSAPrivateKey order.
std::vector<std::string> main_key_integers() {
  tarvex_rsaparams *raw = nullptr;
  EXPECT_EQ(tarvex_decode_rsakey(main_key().private_text.c_str(), &raw), TARVEX_OK);
  std::vector<std::string> integers;
  if (raw == nullptr) return integers;
  auto number = [](const unsigned char *bytes, uint64_t length) {
    std::string n(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
    return integer(n.substr(std::min(n.find_first_not_of('\0'), n.size())));
  };
  integers = {number(raw->modulus, raw->modulus_length),
              number(raw->exponent, raw->exponent_length),
              number(raw->d, raw->d_length),
              number(raw->p, raw->p_length),
              number(raw->q, raw->q_length),
              number(raw->dp, raw->dp_length),
              number(raw->dq, raw->dq_length),
              number(raw->inverse_q, raw->inverse_q_length)};
  tarvex_free_rsaparams(raw);
  return integers;
}

std::string rsa_private_key(const std::string &version, const std::vector<std::string> &numbers) {
  std::string content = integer(version);
  for (const std::string &n : numbers) content += n;
  return der(0x30, content);
}

const std::string kRsaEncryption = der(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01");

std::string private_key_info(const std::string &algorithm, const std::string &pkcs1) {
  return der(0x30, integer("") + der(0x30, algorithm) + der(0x04, pkcs1));
}

std::string pem(const std::string &label, const std::string &der_bytes, const char *eol = "\n") {
  char *raw = nullptr;
  EXPECT_EQ(tarvex_base64_encode(der_bytes.data(), der_bytes.size(), &raw), TARVEX_OK);
  tarvex::Ptr<char> body(raw);
  std::string out = "-----BEGIN " + label + "-----" + eol;
  for (size_t at = 0; body && at < std::strlen(body.get()); at += 64) {
    out += std::string(body.get()).substr(at, 64) + eol;
  }
  return out + "-----END " + label + "-----" + eol;
}

TEST(OpenSslKeys, PrivateDerAndPemReading) {
  const std::vector<std::string> n = main_key_integers();
  ASSERT_EQ(n.size(), 8u);
  const std::string pkcs1 = rsa_private_key("", n);
  auto with = [&n](size_t index, const std::string &replacement) {
    std::vector<std::string> changed = n;
    changed[index] = replacement;
    return rsa_private_key("", changed);
  };
  std::vector<std::string> extra = n;
  extra.push_back(integer("\x01"));
  std::string negative = pkcs1;
  negative[negative.find(n[0]) + 4] = '\xff';  // the modulus's leading zero byte
  std::string indefinite = pkcs1;
  indefinite[1] = '\x80';
  const std::string pkcs8 = to_der(main_key().private_text, TARVEX_OPENSSL_PKCS8);
  const std::string rsa_pem = pem("RSA PRIVATE KEY", pkcs1);
  std::string headers = rsa_pem;
  headers.insert(headers.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n");

  const struct {
    const char *reason;
    std::string der;
    tarvex_result rc;
  } der_rows[] = {
      {"PKCS#1 written element by element", pkcs1, TARVEX_OK},
      {"PKCS#8 without algorithm parameters", private_key_info(kRsaEncryption, pkcs1), TARVEX_OK},
      {"PKCS#8 with NULL parameters", private_key_info(kRsaEncryption + der(0x05, ""), pkcs1),
       TARVEX_OK},
      {"bytes after the key", pkcs1 + "trailing", TARVEX_OK},
      {"a zero D", with(2, integer("")), TARVEX_ERR_UNSUPPORTED},
      {"version 1: more than two primes", rsa_private_key("\x01", n), TARVEX_ERR_UNSUPPORTED},
      {"version 2", rsa_private_key("\x02", n), TARVEX_ERR_BAD_ARGUMENT},
      {"a negative modulus", negative, TARVEX_ERR_BAD_ARGUMENT},
      {"no InverseQ", rsa_private_key("", {n.begin(), n.end() - 1}), TARVEX_ERR_BAD_ARGUMENT},
      {"a number after InverseQ", rsa_private_key("", extra), TARVEX_ERR_BAD_ARGUMENT},
      {"an OCTET STRING for a number", with(3, der(0x04, "\x01")), TARVEX_ERR_BAD_ARGUMENT},
      {"an indefinite length", indefinite, TARVEX_ERR_BAD_ARGUMENT},
      {"cut", pkcs1.substr(0, pkcs1.size() - 1), TARVEX_ERR_BAD_ARGUMENT},
      {"PKCS#8 of another algorithm",
       private_key_info(der(0x06, "\x2a\x86\x48\xce\x3d\x02\x01"), pkcs1), TARVEX_ERR_BAD_ARGUMENT},
      {"PKCS#8 version 2",
       der(0x30, integer("\x02") + der(0x30, kRsaEncryption) + der(0x04, pkcs1)),
       TARVEX_ERR_BAD_ARGUMENT},
      {"encrypted PKCS#8", der(0x30, der(0x30, kRsaEncryption) + der(0x04, "ciphertext")),
       TARVEX_ERR_BAD_ARGUMENT},
  };
  for (const auto &row : der_rows) {
    SCOPED_TRACE(row.reason);
    char *raw = nullptr;
    EXPECT_EQ(tarvex_openssl_der_to_rsakey(reinterpret_cast<const unsigned char *>(row.der.data()),
                                           row.der.size(), &raw),
              row.rc);
    tarvex::Ptr<char> text(raw);
    if (row.rc == TARVEX_OK) {
      EXPECT_EQ(std::string(text ? text.get() : ""), main_key().private_text);
    } else {
      EXPECT_EQ(text, nullptr);
    }
  }

  const struct {
    const char *reason;
    std::string pem;
    tarvex_result rc;
  } pem_rows[] = {
      {"PKCS#1", rsa_pem, TARVEX_OK},
      {"PKCS#8", pem("PRIVATE KEY", pkcs8), TARVEX_OK},
      {"CRLF line ends", pem("RSA PRIVATE KEY", pkcs1, "\r\n"), TARVEX_OK},
      {"text before the block", "Bag Attributes\n    friendlyName: orders\n" + rsa_pem, TARVEX_OK},
      {"the first of two blocks", rsa_pem + pem("PRIVATE KEY", "nonsense"), TARVEX_OK},
      {"headers of an encrypted key", headers, TARVEX_ERR_BAD_ARGUMENT},
      {"PKCS#8 under the PKCS#1 label", pem("RSA PRIVATE KEY", pkcs8), TARVEX_ERR_BAD_ARGUMENT},
      {"another end label",
       rsa_pem.substr(0, rsa_pem.find("-----END")) + "-----END PRIVATE KEY-----\n",
       TARVEX_ERR_BAD_ARGUMENT},
      {"no end line", rsa_pem.substr(0, rsa_pem.find("-----END")), TARVEX_ERR_BAD_ARGUMENT},
      {"a body that is not base64",
       "-----BEGIN RSA PRIVATE KEY-----\n@@@@\n-----END RSA PRIVATE KEY-----\n",
       TARVEX_ERR_BAD_ARGUMENT},
      {"an empty body", "-----BEGIN RSA PRIVATE KEY-----\n-----END RSA PRIVATE KEY-----\n",
       TARVEX_ERR_BAD_ARGUMENT},
      {"a BEGIN inside a line", "x-----BEGIN RSA PRIVATE KEY-----\n", TARVEX_ERR_BAD_ARGUMENT},
      {"an unknown label", pem("EC PRIVATE KEY", pkcs1), TARVEX_ERR_BAD_ARGUMENT},
  };
  for (const auto &row : pem_rows) {
    SCOPED_TRACE(row.reason);
    char *raw = nullptr;
    EXPECT_EQ(tarvex_openssl_pem_to_rsakey(row.pem.c_str(), row.pem.size(), &raw), row.rc);
    tarvex::Ptr<char> text(raw);
    if (row.rc == TARVEX_OK) {
      EXPECT_EQ(std::string(text ? text.get() : ""), main_key().private_text);
    } else {
      EXPECT_EQ(text, nullptr);
    }
  }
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
