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

// What the adapter hands out is released as a careful host does: wiped
// first, by tarvex::SecretPtr.
std::string pem_of(const std::string &key_text, uint32_t format) {
  tarvex::SecretPtr<char> pem;
  EXPECT_EQ(tarvex_openssl_rsakey_to_pem(key_text.c_str(), format, tarvex::out(pem)), TARVEX_OK);
  return tarvex::test::str(pem.get());
}

std::string der_of(const std::string &key_text, uint32_t format) {
  tarvex::SecretPtr<unsigned char> der;
  size_t length = 0;
  EXPECT_EQ(tarvex_openssl_rsakey_to_der(key_text.c_str(), format, tarvex::out(der), &length),
            TARVEX_OK);
  // DER is binary, so its end cannot be found by looking for a NUL; the deleter has to be told the
  // length. This must happen before der leaves its scope, because that is when the deleter runs.
  der.get_deleter().length = length;
  return std::string(reinterpret_cast<const char *>(der.get()), der ? length : 0);
}

// The forms of a key's secrets, with the base64 text of its DER encodings
// (the body of its PEM texts) from the first group after the public numbers.
KeyMaterial material_of(const std::string &private_text) {
  KeyMaterial material(private_text);
  tarvex::SecretPtr<tarvex_rsaparams> params;
  EXPECT_EQ(tarvex_decode_rsakey(private_text.c_str(), tarvex::out(params)), TARVEX_OK);
  // Without the decoded numbers there is no D to search for, so the material stays limited to what
  // the key text itself yields. The failed expectation above has already marked the test as
  // failed.
  if (!params) return material;
  std::string d(reinterpret_cast<const char *>(params->d), params->d_length);
  params.reset();
  // The key text writes D as wide as the modulus; DER without leading zeros.
  d.erase(0, std::min(d.find_first_not_of('\0'), d.size()));
  for (uint32_t format : {TARVEX_OPENSSL_PKCS1, TARVEX_OPENSSL_PKCS8}) {
    const std::string der = der_of(private_text, format);
    // A PKCS#1 key stores the modulus and public exponent before D, and the primes and CRT numbers
    // after it; PKCS#8 wraps the same structure. Cutting at D therefore keeps the secret part and
    // drops numbers that may rightly remain in released blocks.
    size_t at = der.find(d);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) continue;
    material.add("DER", der.substr(at));
    // Base64 turns 3 bytes into 4 characters, and the group in which D begins may also encode
    // public bytes. With at = 10, D begins in the group of bytes 9 to 11, so the text is taken
    // from (10 / 3 + 1) * 4 = 16, the group that starts at byte 12.
    material.add("PEM body", tarvex::test::base64(der).substr((at / 3 + 1) * 4));
  }
  return material;
}

// One row of a table: run is carried out while the recorder watches, and reason names the row in a
// failure message.
struct Scenario {
  const char *reason;
  std::function<void()> run;
};

// Runs one scenario under the recorder and then searches the released blocks for the secrets of
// the given keys. Keys that a scenario does not use may be listed as well; they simply must not be
// found.
void expect_no_key_material(const Scenario &row, const std::vector<const KeyPair *> &keys) {
  SCOPED_TRACE(row.reason);
  // Built before the recorder starts, because material_of itself decodes and encodes the private
  // key. Blocks released by that work would otherwise be mixed with those of the scenario.
  std::vector<KeyMaterial> materials;
  for (const KeyPair *key : keys) materials.push_back(material_of(key->private_text));
  ReleasedBlocks blocks;
  row.run();
  // Recording ends before the search, so that the search's own allocations and releases do not
  // count.
  blocks.stop();
  // An empty recording would satisfy the search below without proving anything.
  EXPECT_GT(blocks.released(), 0u) << "the recorder saw nothing";
  for (const KeyMaterial &material : materials) {
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // strings that holding() returned.
    EXPECT_EQ(blocks.holding(material), std::vector<std::string>{});
  }
}

class ReleasedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(openssl_memory_watched()) << "OpenSSL allocated before its memory was watched";
    // Empty caches make the scenario prepare its own keys, instead of finding some that an earlier
    // test prepared unwatched.
    tarvex_openssl_global_deinit();
  }
};

bool signs(tarvex_context *ctx) {
  tarvex::Ptr<unsigned char> signature;
  return tarvex_sign(ctx, kMessage, TARVEX_NUL_TERMINATED, tarvex::out(signature)) == TARVEX_OK;
}

TEST_F(ReleasedMemory, HoldsNoPrivateKeyAfterSigning) {
  const Scenario rows[] = {
      {"signatures through the adapter, the key changed, the caches emptied",
       [] {
         {
           tarvex::Ptr<tarvex_context> ctx = make_signing_context(main_key().private_text.c_str());
           ASSERT_TRUE(ctx);
           EXPECT_TRUE(signs(ctx.get()));
           // The second signature can use the key that the first one left in the sign cache, so
           // both the preparing and the reusing path run under the recorder.
           EXPECT_TRUE(signs(ctx.get()));
           // The cached key of the old text is wiped and replaced.
           ASSERT_EQ(
               tarvex_config(ctx.get(), TARVEX_CONFIG_RSAKEY, other_key().private_text.c_str()),
               TARVEX_OK);
           EXPECT_TRUE(signs(ctx.get()));
         }
         // The context has gone with the inner scope, and now the caches are emptied while the
         // recorder still watches. Keys left in them would be released after stop() and escape the
         // search.
         tarvex_openssl_global_deinit();
       }},
      {"a clone signing, then both released",
       [] {
         {
           tarvex::Ptr<tarvex_context> ctx = make_signing_context(main_key().private_text.c_str());
           tarvex::Ptr<tarvex_context> copy;
           ASSERT_EQ(tarvex_clone(ctx.get(), tarvex::out(copy)), TARVEX_OK);
           // Only the clone signs, but the original was configured with the same private text.
           // Both end with this scope, so the release of either context is recorded.
           EXPECT_TRUE(signs(copy.get()));
         }
         tarvex_openssl_global_deinit();
       }},
      {"tarvex_openssl_sign_rsakey",
       [] {
         tarvex::Ptr<unsigned char> signature;
         size_t length = 0;
         EXPECT_EQ(
             tarvex_openssl_sign_rsakey(main_key().private_text.c_str(), kMessage,
                                        TARVEX_NUL_TERMINATED, tarvex::out(signature), &length),
             TARVEX_OK);
       }},
      {"verifying with a private key text",
       [] {
         // The signature is made within the watched run as well, which puts one more use of the
         // private key under the search.
         tarvex::Ptr<unsigned char> signature;
         size_t length = 0;
         ASSERT_EQ(
             tarvex_openssl_sign_rsakey(main_key().private_text.c_str(), kMessage,
                                        TARVEX_NUL_TERMINATED, tarvex::out(signature), &length),
             TARVEX_OK);
         int32_t valid = 0;
         // A private key text also contains the public numbers, so it can serve for verifying.
         // Whatever the adapter derives from it or keeps in its caches has to be wiped like a
         // signing key.
         EXPECT_EQ(
             tarvex_openssl_verify_rsakey(main_key().private_text.c_str(), kMessage,
                                          TARVEX_NUL_TERMINATED, signature.get(), length, &valid),
             TARVEX_OK);
         EXPECT_EQ(valid, 1);
         tarvex_openssl_global_deinit();
       }},
  };
  // Both keys are searched for in each row, although only the first row configures the second key.
  for (const Scenario &row : rows) expect_no_key_material(row, {&main_key(), &other_key()});
}

TEST_F(ReleasedMemory, HoldsNoPrivateKeyAfterConversions) {
  const std::string &text = main_key().private_text;
  // The four encodings are made before a recorder exists, and they outlive the scenarios, which
  // hold them by reference. Their own buffers are therefore not released while a recorder watches.
  const std::string pkcs1_pem = pem_of(text, TARVEX_OPENSSL_PKCS1);
  const std::string pkcs8_pem = pem_of(text, TARVEX_OPENSSL_PKCS8);
  const std::string pkcs1_der = der_of(text, TARVEX_OPENSSL_PKCS1);
  const std::string pkcs8_der = der_of(text, TARVEX_OPENSSL_PKCS8);
  const Scenario rows[] = {
      {"PEM to key text, PKCS#1 and PKCS#8",
       [&] {
         for (const std::string *pem : {&pkcs1_pem, &pkcs8_pem}) {
           tarvex::SecretPtr<char> converted;
           EXPECT_EQ(tarvex_openssl_pem_to_rsakey(pem->c_str(), TARVEX_NUL_TERMINATED,
                                                  tarvex::out(converted)),
                     TARVEX_OK);
           // The converted text has to equal the original exactly, so a conversion that fails
           // early cannot pass for one that wiped its buffers.
           EXPECT_EQ(tarvex::test::str(converted.get()), text);
         }
       }},
      {"DER to key text, PKCS#1 and PKCS#8",
       [&] {
         for (const std::string *der : {&pkcs1_der, &pkcs8_der}) {
           tarvex::SecretPtr<char> converted;
           EXPECT_EQ(
               tarvex_openssl_der_to_rsakey(reinterpret_cast<const unsigned char *>(der->data()),
                                            der->size(), tarvex::out(converted)),
               TARVEX_OK);
           EXPECT_EQ(tarvex::test::str(converted.get()), text);
         }
       }},
      {"key text to PEM and DER in every format",
       [&] {
         // SPKI carries the public key alone, but here it is made from a private key text, so the
         // private numbers may still pass through memory on the way.
         for (uint32_t format : {TARVEX_OPENSSL_PKCS1, TARVEX_OPENSSL_PKCS8, TARVEX_OPENSSL_SPKI}) {
           tarvex::SecretPtr<char> pem;
           tarvex::SecretPtr<unsigned char> der;
           size_t length = 0;
           EXPECT_EQ(tarvex_openssl_rsakey_to_pem(text.c_str(), format, tarvex::out(pem)),
                     TARVEX_OK);
           EXPECT_EQ(tarvex_openssl_rsakey_to_der(text.c_str(), format, tarvex::out(der), &length),
                     TARVEX_OK);
           der.get_deleter().length = length;
         }
       }},
      {"the public part of a private key text",
       [&] {
         // The result is public, so a plain Ptr without wiping is enough. The private text it is
         // derived from is what the search is about.
         tarvex::Ptr<char> public_text;
         EXPECT_EQ(tarvex_openssl_public_rsakey(text.c_str(), tarvex::out(public_text)), TARVEX_OK);
         EXPECT_EQ(tarvex::test::str(public_text.get()), main_key().public_text);
       }},
  };
  for (const Scenario &row : rows) expect_no_key_material(row, {&main_key()});
}

TEST_F(ReleasedMemory, HoldsNoPrivateKeyAfterKeyGeneration) {
  KeyPair made;
  ReleasedBlocks blocks;
  {
    // The inner scope makes the generated text go before stop(), so that its release is recorded
    // too.
    tarvex::SecretPtr<char> generated;
    ASSERT_EQ(tarvex_openssl_generate_rsakey(2048, tarvex::out(generated)), TARVEX_OK);
    made.private_text = tarvex::test::str(generated.get());
  }
  blocks.stop();
  EXPECT_GT(blocks.released(), 0u);
  // The key did not exist before the run, so its material can be computed only now. The recorder
  // has already stopped, which keeps the work of material_of out of the recording.
  EXPECT_EQ(blocks.holding(material_of(made.private_text)), std::vector<std::string>{});
}

// The recorder finds a key that is released unwiped, in OpenSSL's memory too.
TEST_F(ReleasedMemory, RecorderSeesUnwipedKeys) {
  const KeyMaterial material = material_of(main_key().private_text);
  {
    ReleasedBlocks blocks;
    // A raw pointer on purpose: SecretPtr would wipe the text before freeing it, and the recorder
    // would then have nothing to find.
    char *copy = nullptr;
    ASSERT_EQ(
        tarvex_openssl_rsakey_to_pem(main_key().private_text.c_str(), TARVEX_OPENSSL_PKCS1, &copy),
        TARVEX_OK);
    tarvex_free(copy);  // unwiped on purpose
    blocks.stop();
    EXPECT_FALSE(blocks.holding(material).empty()) << "a PEM text freed by the host";
  }
  {
    ReleasedBlocks blocks;
    unsigned char *der = static_cast<unsigned char *>(OPENSSL_malloc(4096));
    ASSERT_NE(der, nullptr);
    // Encoding takes place while the recorder watches, but der_of wipes its buffer, and this
    // string is still alive at stop(). That leaves the block from OPENSSL_malloc as the one meant
    // to be found.
    const std::string encoded = der_of(main_key().private_text, TARVEX_OPENSSL_PKCS1);
    // The bound keeps a longer encoding from running past the 4096 bytes allocated above.
    std::memcpy(der, encoded.data(), std::min<size_t>(encoded.size(), 4096));
    OPENSSL_free(der);  // unwiped on purpose
    blocks.stop();
    EXPECT_FALSE(blocks.holding(material).empty()) << "a DER buffer freed by OpenSSL";
  }
}

}  // namespace
}  // namespace tarvex_openssl_test
