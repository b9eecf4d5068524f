// No block released by the library, the adapter or OpenSSL still holds a
// private key after signing, key generation or a conversion: the prepared
// keys of the sign cache, key texts, their documents and numbers, DER and PEM
// buffers are all wiped before they go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "internal.h"
#include "openssl_memory.h"
#include "released.h"
#include "support.h"
#include "test_keys.h"

namespace tarvex_openssl_test {
namespace {

using tarvex::test::KeyMaterial;
using tarvex::test::ReleasedBlocks;

constexpr char kMessage[] = "GET /v1/invoices\nbilling.example.net\n1766400000";

// Releases what the adapter handed out as a careful host does: wiped first.
void wipe_release(void *block) { tarvex_wipe_free(block, SIZE_MAX); }

std::string pem_of(const std::string &key_text, uint32_t format) {
  char *raw = nullptr;
  EXPECT_EQ(tarvex_openssl_rsakey_to_pem(key_text.c_str(), format, &raw), TARVEX_OK);
  std::string pem = tarvex::test::str(raw);
  wipe_release(raw);
  return pem;
}

std::string der_of(const std::string &key_text, uint32_t format) {
  unsigned char *raw = nullptr;
  size_t length = 0;
  EXPECT_EQ(tarvex_openssl_rsakey_to_der(key_text.c_str(), format, &raw, &length), TARVEX_OK);
  std::string der(reinterpret_cast<const char *>(raw), raw != nullptr ? length : 0);
  wipe_release(raw);
  return der;
}

// The forms of a key's secrets, with the base64 text of its DER encodings
// (the body of its PEM texts) from the first group after the public numbers.
KeyMaterial material_of(const std::string &private_text) {
  KeyMaterial material(private_text);
  tarvex_rsaparams *params = nullptr;
  EXPECT_EQ(tarvex_decode_rsakey(private_text.c_str(), &params), TARVEX_OK);
  if (params == nullptr) return material;
  std::string d(reinterpret_cast<const char *>(params->d), params->d_length);
  tarvex_free_rsaparams(params);
  // The key text writes D as wide as the modulus; DER without leading zeros.
  d.erase(0, std::min(d.find_first_not_of('\0'), d.size()));
  for (uint32_t format : {TARVEX_OPENSSL_PKCS1, TARVEX_OPENSSL_PKCS8}) {
    const std::string der = der_of(private_text, format);
    size_t at = der.find(d);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) continue;
    material.add("DER", der.substr(at));
    material.add("PEM body", tarvex::test::base64(der).substr((at / 3 + 1) * 4));
  }
  return material;
}

struct Scenario {
  const char *reason;
  std::function<void()> run;
};

void expect_no_key_material(const Scenario &row, const std::vector<const KeyPair *> &keys) {
  SCOPED_TRACE(row.reason);
  std::vector<KeyMaterial> materials;
  for (const KeyPair *key : keys) materials.push_back(material_of(key->private_text));
  ReleasedBlocks blocks;
  row.run();
  blocks.stop();
  EXPECT_GT(blocks.released(), 0u) << "the recorder saw nothing";
  for (const KeyMaterial &material : materials) {
    EXPECT_EQ(blocks.holding(material), std::vector<std::string>{});
  }
}

class ReleasedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(openssl_memory_watched()) << "OpenSSL allocated before its memory was watched";
    tarvex_openssl_global_deinit();
  }
};

bool signs(tarvex_context *ctx) {
  unsigned char *signature = nullptr;
  tarvex_result rc = tarvex_sign(ctx, kMessage, TARVEX_NUL_TERMINATED, &signature);
  tarvex_free(signature);
  return rc == TARVEX_OK;
}

TEST_F(ReleasedMemory, HoldsNoPrivateKeyAfterSigning) {
  const Scenario rows[] = {
      {"signatures through the adapter, the key changed, the caches emptied",
       [] {
         tarvex_context *ctx = nullptr;
         ASSERT_EQ(tarvex_init(&ctx), TARVEX_OK);
         ASSERT_EQ(tarvex_openssl_install(ctx), TARVEX_OK);
         ASSERT_EQ(tarvex_config(ctx, TARVEX_CONFIG_RSAKEY, main_key().private_text.c_str()),
                   TARVEX_OK);
         EXPECT_TRUE(signs(ctx));
         EXPECT_TRUE(signs(ctx));
         // The cached key of the old text is wiped and replaced.
         ASSERT_EQ(tarvex_config(ctx, TARVEX_CONFIG_RSAKEY, other_key().private_text.c_str()),
                   TARVEX_OK);
         EXPECT_TRUE(signs(ctx));
         tarvex_deinit(ctx);
         tarvex_openssl_global_deinit();
       }},
      {"a clone signing, then both released",
       [] {
         tarvex_context *ctx = nullptr;
         tarvex_context *copy = nullptr;
         ASSERT_EQ(tarvex_init(&ctx), TARVEX_OK);
         ASSERT_EQ(tarvex_openssl_install(ctx), TARVEX_OK);
         ASSERT_EQ(tarvex_config(ctx, TARVEX_CONFIG_RSAKEY, main_key().private_text.c_str()),
                   TARVEX_OK);
         ASSERT_EQ(tarvex_clone(ctx, &copy), TARVEX_OK);
         EXPECT_TRUE(signs(copy));
         tarvex_deinit(copy);
         tarvex_deinit(ctx);
         tarvex_openssl_global_deinit();
       }},
      {"tarvex_openssl_sign_rsakey",
       [] {
         unsigned char *signature = nullptr;
         size_t length = 0;
         EXPECT_EQ(tarvex_openssl_sign_rsakey(main_key().private_text.c_str(), kMessage,
                                              TARVEX_NUL_TERMINATED, &signature, &length),
                   TARVEX_OK);
         tarvex_free(signature);
       }},
      {"verifying with a private key text",
       [] {
         unsigned char *signature = nullptr;
         size_t length = 0;
         ASSERT_EQ(tarvex_openssl_sign_rsakey(main_key().private_text.c_str(), kMessage,
                                              TARVEX_NUL_TERMINATED, &signature, &length),
                   TARVEX_OK);
         int32_t valid = 0;
         EXPECT_EQ(tarvex_openssl_verify_rsakey(main_key().private_text.c_str(), kMessage,
                                                TARVEX_NUL_TERMINATED, signature, length, &valid),
                   TARVEX_OK);
         EXPECT_EQ(valid, 1);
         tarvex_free(signature);
         tarvex_openssl_global_deinit();
       }},
  };
  for (const Scenario &row : rows) expect_no_key_material(row, {&main_key(), &other_key()});
}

TEST_F(ReleasedMemory, HoldsNoPrivateKeyAfterConversions) {
  const std::string &text = main_key().private_text;
  const std::string pkcs1_pem = pem_of(text, TARVEX_OPENSSL_PKCS1);
  const std::string pkcs8_pem = pem_of(text, TARVEX_OPENSSL_PKCS8);
  const std::string pkcs1_der = der_of(text, TARVEX_OPENSSL_PKCS1);
  const std::string pkcs8_der = der_of(text, TARVEX_OPENSSL_PKCS8);
  const Scenario rows[] = {
      {"PEM to key text, PKCS#1 and PKCS#8",
       [&] {
         for (const std::string *pem : {&pkcs1_pem, &pkcs8_pem}) {
           char *converted = nullptr;
           EXPECT_EQ(tarvex_openssl_pem_to_rsakey(pem->c_str(), TARVEX_NUL_TERMINATED, &converted),
                     TARVEX_OK);
           EXPECT_EQ(tarvex::test::str(converted), text);
           wipe_release(converted);
         }
       }},
      {"DER to key text, PKCS#1 and PKCS#8",
       [&] {
         for (const std::string *der : {&pkcs1_der, &pkcs8_der}) {
           char *converted = nullptr;
           EXPECT_EQ(
               tarvex_openssl_der_to_rsakey(reinterpret_cast<const unsigned char *>(der->data()),
                                            der->size(), &converted),
               TARVEX_OK);
           EXPECT_EQ(tarvex::test::str(converted), text);
           wipe_release(converted);
         }
       }},
      {"key text to PEM and DER in every format",
       [&] {
         for (uint32_t format : {TARVEX_OPENSSL_PKCS1, TARVEX_OPENSSL_PKCS8, TARVEX_OPENSSL_SPKI}) {
           char *pem = nullptr;
           unsigned char *der = nullptr;
           size_t length = 0;
           EXPECT_EQ(tarvex_openssl_rsakey_to_pem(text.c_str(), format, &pem), TARVEX_OK);
           EXPECT_EQ(tarvex_openssl_rsakey_to_der(text.c_str(), format, &der, &length), TARVEX_OK);
           wipe_release(pem);
           wipe_release(der);
         }
       }},
      {"the public part of a private key text",
       [&] {
         char *public_text = nullptr;
         EXPECT_EQ(tarvex_openssl_public_rsakey(text.c_str(), &public_text), TARVEX_OK);
         EXPECT_EQ(tarvex::test::str(public_text), main_key().public_text);
         tarvex_free(public_text);
       }},
  };
  for (const Scenario &row : rows) expect_no_key_material(row, {&main_key()});
}

TEST_F(ReleasedMemory, HoldsNoPrivateKeyAfterKeyGeneration) {
  KeyPair made;
  ReleasedBlocks blocks;
  char *generated = nullptr;
  ASSERT_EQ(tarvex_openssl_generate_rsakey(2048, &generated), TARVEX_OK);
  made.private_text = tarvex::test::str(generated);
  wipe_release(generated);
  blocks.stop();
  EXPECT_GT(blocks.released(), 0u);
  EXPECT_EQ(blocks.holding(material_of(made.private_text)), std::vector<std::string>{});
}

// The recorder finds a key that is released unwiped, in OpenSSL's memory too.
TEST_F(ReleasedMemory, RecorderSeesUnwipedKeys) {
  const KeyMaterial material = material_of(main_key().private_text);
  {
    ReleasedBlocks blocks;
    char *copy = nullptr;
    ASSERT_EQ(
        tarvex_openssl_rsakey_to_pem(main_key().private_text.c_str(), TARVEX_OPENSSL_PKCS1, &copy),
        TARVEX_OK);
    tarvex_free(copy);
    blocks.stop();
    EXPECT_FALSE(blocks.holding(material).empty()) << "a PEM text freed by the host";
  }
  {
    ReleasedBlocks blocks;
    unsigned char *der = static_cast<unsigned char *>(OPENSSL_malloc(4096));
    ASSERT_NE(der, nullptr);
    const std::string encoded = der_of(main_key().private_text, TARVEX_OPENSSL_PKCS1);
    std::memcpy(der, encoded.data(), std::min<size_t>(encoded.size(), 4096));
    OPENSSL_free(der);
    blocks.stop();
    EXPECT_FALSE(blocks.holding(material).empty()) << "a DER buffer freed by OpenSSL";
  }
}

}  // namespace
}  // namespace tarvex_openssl_test
