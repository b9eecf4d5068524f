// The process-wide cache of parsed public keys.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "test_keys.h"

namespace tarvex_openssl_test {
namespace {

constexpr char kMessage[] = "key cache";

struct Signed {
  std::string public_text;
  std::string signature;
};

Signed sign_with_small_key(size_t index) {
  const KeyPair &key = small_key(index);
  unsigned char *raw = nullptr;
  size_t length = 0;
  EXPECT_EQ(tarvex_openssl_sign_rsakey(key.private_text.c_str(), kMessage, TARVEX_NUL_TERMINATED,
                                       &raw, &length),
            TARVEX_OK);
  tarvex::Ptr<unsigned char> signature(raw);
  return {key.public_text,
          signature ? std::string(reinterpret_cast<const char *>(signature.get()), length) : ""};
}

int32_t check(const std::string &signature, const std::string &data, const std::string &key) {
  return tarvex_openssl_verify_callback(
      nullptr, reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char *>(data.data()), data.size(), key.c_str());
}

// Each test starts from an empty cache and leaves the default behind.
class OpenSslKeyCache : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvex_openssl_set_key_cache_capacity(0);
    tarvex_openssl_set_key_cache_capacity(TARVEX_OPENSSL_DEFAULT_KEY_CACHE_CAPACITY);
    for (size_t i = 0; i < kSmallKeys; ++i) signed_.push_back(sign_with_small_key(i));
  }
  void TearDown() override {
    tarvex_openssl_set_key_cache_capacity(TARVEX_OPENSSL_DEFAULT_KEY_CACHE_CAPACITY);
  }
  std::vector<Signed> signed_;
};

TEST_F(OpenSslKeyCache, StaysWithinItsCapacity) {
  tarvex_openssl_set_key_cache_capacity(3);
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < kSmallKeys; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(check(signed_[i].signature, kMessage, signed_[i].public_text), 1);
      EXPECT_LE(tarvex_openssl_key_cache_size(), 3u);
    }
  }
  EXPECT_EQ(tarvex_openssl_key_cache_size(), 3u);

  // The same key twice takes one place.
  tarvex_openssl_set_key_cache_capacity(1);
  EXPECT_EQ(tarvex_openssl_key_cache_size(), 1u);
  EXPECT_EQ(check(signed_[0].signature, kMessage, signed_[0].public_text), 1);
  EXPECT_EQ(check(signed_[0].signature, "changed", signed_[0].public_text), 0);
  EXPECT_EQ(tarvex_openssl_key_cache_size(), 1u);
}

TEST_F(OpenSslKeyCache, DisabledCacheStillVerifies) {
  EXPECT_EQ(check(signed_[0].signature, kMessage, signed_[0].public_text), 1);
  EXPECT_EQ(tarvex_openssl_key_cache_size(), 1u);
  tarvex_openssl_set_key_cache_capacity(0);
  EXPECT_EQ(tarvex_openssl_key_cache_size(), 0u);
  for (size_t i = 0; i < kSmallKeys; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(check(signed_[i].signature, kMessage, signed_[i].public_text), 1);
    EXPECT_EQ(check(signed_[i].signature, kMessage, signed_[(i + 1) % kSmallKeys].public_text), 0);
  }
  EXPECT_EQ(tarvex_openssl_key_cache_size(), 0u);
}

TEST_F(OpenSslKeyCache, KeepsNoPrivateOrMalformedKeys) {
  EXPECT_EQ(check(signed_[0].signature, kMessage, small_key(0).private_text), 1);
  EXPECT_LT(check(signed_[0].signature, kMessage, "AAAA"), 0);
  EXPECT_EQ(tarvex_openssl_key_cache_size(), 0u);
}

// Several threads verify good and bad signatures over more keys than the cache
// holds while another thread changes its capacity; every answer stays right.
using OpenSslKeyCacheThreads = OpenSslKeyCache;
TEST_F(OpenSslKeyCacheThreads, SameAnswersWhileCapacityChanges) {
  tarvex_openssl_set_key_cache_capacity(4);
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        size_t i = static_cast<size_t>(t + round) % kSmallKeys;
        size_t other = (i + 1) % kSmallKeys;
        if (check(signed_[i].signature, kMessage, signed_[i].public_text) != 1) ++wrong;
        if (check(signed_[i].signature, kMessage, signed_[other].public_text) != 0) ++wrong;
        if (check(signed_[i].signature, "changed", signed_[i].public_text) != 0) ++wrong;
        if (tarvex_openssl_key_cache_size() > 4) ++wrong;
      }
    });
  }
  std::thread resizer([&] {
    size_t capacities[] = {4, 2, 0, 3, 1};
    for (size_t n = 0; !stop.load(); ++n) {
      tarvex_openssl_set_key_cache_capacity(capacities[n % 5]);
    }
  });
  for (std::thread &thread : threads) thread.join();
  stop = true;
  resizer.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(tarvex_openssl_key_cache_size(), 4u);
}

}  // namespace
}  // namespace tarvex_openssl_test
