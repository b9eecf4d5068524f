// The adapter's caches from inside: which keys they hold and how many.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal.h"
#include "test_keys.h"

namespace tarvex_openssl_test {
namespace {

using tarvex::openssl::testing::sign_cache_holds;
using tarvex::openssl::testing::sign_cache_size;
using tarvex::openssl::testing::verify_cache_holds;

constexpr char kMessage[] = "cache";
// The test below fills this many entries and expects the next context to push one out, so the
// value has to match the limit the adapter itself applies to its sign cache.
constexpr size_t kSignCacheCapacity = 8;

bool signs(tarvex_context *ctx) {
  tarvex::Ptr<unsigned char> signature;
  return tarvex_sign(ctx, kMessage, TARVEX_NUL_TERMINATED, tarvex::out(signature)) == TARVEX_OK;
}

class OpenSslCaches : public ::testing::Test {
 protected:
  // The caches belong to the process, not to a context, so entries left by an earlier test would
  // upset the exact sizes expected here.
  void SetUp() override { tarvex_openssl_global_deinit(); }
  void TearDown() override {
    // The capacity is a process-wide setting too. Without this, the small cache of the verify test
    // would carry over into whatever runs next.
    tarvex_openssl_set_key_cache_capacity(TARVEX_OPENSSL_DEFAULT_KEY_CACHE_CAPACITY);
    tarvex_openssl_global_deinit();
  }
};

TEST_F(OpenSslCaches, SignCacheKeepsTheEightContextsThatSignedLast) {
  std::vector<tarvex::Ptr<tarvex_context>> contexts;
  // The modulo keeps the index within the small keys, so two contexts may share a key text. The
  // checks below go by context, not by key.
  for (size_t i = 0; i < kSignCacheCapacity + 2; ++i) {
    contexts.push_back(make_signing_context(small_key(i % kSmallKeys).private_text.c_str()));
  }
  for (size_t i = 0; i < kSignCacheCapacity; ++i) ASSERT_TRUE(signs(contexts[i].get()));
  EXPECT_EQ(sign_cache_size(), kSignCacheCapacity);
  // The first context signs again, so the second is the least recently used.
  ASSERT_TRUE(signs(contexts[0].get()));
  // From least to most recently used the cache now runs 1, 2, 3, 4, 5, 6, 7, 0. Context 8 is the
  // ninth to sign, so context 1 has to go while context 0, the oldest by first use, stays.
  ASSERT_TRUE(signs(contexts[kSignCacheCapacity].get()));
  EXPECT_EQ(sign_cache_size(), kSignCacheCapacity);
  EXPECT_TRUE(sign_cache_holds(contexts[0].get()));
  EXPECT_FALSE(sign_cache_holds(contexts[1].get()));
  EXPECT_TRUE(sign_cache_holds(contexts[kSignCacheCapacity].get()));

  tarvex_openssl_global_deinit();
  EXPECT_EQ(sign_cache_size(), 0u);
}

TEST_F(OpenSslCaches, SignCacheReplacesAContextsKeyWhenItsTextChanges) {
  tarvex::Ptr<tarvex_context> ctx = make_signing_context(small_key(0).private_text.c_str());
  ASSERT_TRUE(signs(ctx.get()));
  ASSERT_TRUE(signs(ctx.get()));
  // Two signatures with an unchanged text share one entry.
  EXPECT_EQ(sign_cache_size(), 1u);
  ASSERT_EQ(tarvex_config(ctx.get(), TARVEX_CONFIG_RSAKEY, small_key(1).private_text.c_str()),
            TARVEX_OK);
  // Signing with the new text has to replace the context's entry. A cache that merely added one
  // would report a size of 2.
  ASSERT_TRUE(signs(ctx.get()));
  EXPECT_EQ(sign_cache_size(), 1u);
  EXPECT_TRUE(sign_cache_holds(ctx.get()));
  // A key that cannot sign leaves the old entry to be replaced later.
  ASSERT_EQ(tarvex_config(ctx.get(), TARVEX_CONFIG_RSAKEY, small_key(1).public_text.c_str()),
            TARVEX_OK);
  // A public text lacks the private numbers a signature needs. After the failed attempt the old
  // key must not count as held for this context, whose text is now a different one.
  EXPECT_FALSE(signs(ctx.get()));
  EXPECT_FALSE(sign_cache_holds(ctx.get()));
}

int32_t check(const KeyPair &key, const std::string &signature) {
  // A result of 1 means a valid signature. The size leaves out the terminating NUL, giving the 5
  // bytes of "cache" that signature_of signs as a NUL-terminated text.
  return tarvex_openssl_verify_callback(
      nullptr, reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char *>(kMessage), sizeof kMessage - 1,
      key.public_text.c_str());
}

std::string signature_of(const KeyPair &key) {
  tarvex::Ptr<unsigned char> raw;
  size_t length = 0;
  EXPECT_EQ(tarvex_openssl_sign_rsakey(key.private_text.c_str(), kMessage, TARVEX_NUL_TERMINATED,
                                       tarvex::out(raw), &length),
            TARVEX_OK);
  // A signature is binary and may contain zero bytes, so the length is passed explicitly. If
  // signing failed, the result is an empty string.
  return std::string(reinterpret_cast<const char *>(raw.get()), raw ? length : 0);
}

// A key used from the less recently used half comes to the front; the least
// recently used key leaves first, and the cache never holds more than asked.
TEST_F(OpenSslCaches, VerifyCacheEvictsTheLeastRecentlyUsedKey) {
  constexpr size_t kCapacity = 4;
  tarvex_openssl_set_key_cache_capacity(kCapacity);
  std::vector<std::string> signatures;
  for (size_t i = 0; i < kSmallKeys; ++i) signatures.push_back(signature_of(small_key(i)));
  for (size_t i = 0; i < kCapacity; ++i) ASSERT_EQ(check(small_key(i), signatures[i]), 1);
  // Using key 0 again changes the order, oldest first, from 0, 1, 2, 3 to 1, 2, 3, 0. Key 4 then
  // evicts key 1 and leaves 2, 3, 0, 4, which is what the expected array spells out by index.
  ASSERT_EQ(check(small_key(0), signatures[0]), 1);
  ASSERT_EQ(check(small_key(4), signatures[4]), 1);
  EXPECT_EQ(tarvex_openssl_key_cache_size(), kCapacity);
  const bool expected[] = {true, false, true, true, true};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(verify_cache_holds(small_key(i).public_text), expected[i]);
  }
  for (size_t i = 0; i < kSmallKeys; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(check(small_key(i), signatures[i]), 1);
    // The cache is already full when this loop starts, so the expected size stays at 4: for i = 0
    // it is min(4, max(1, 4)), and for i = 4 it is min(4, max(5, 4)).
    EXPECT_EQ(tarvex_openssl_key_cache_size(), std::min(kCapacity, std::max<size_t>(i + 1, 4)));
  }
}

}  // namespace
}  // namespace tarvex_openssl_test
