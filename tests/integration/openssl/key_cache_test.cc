// The process-wide cache of parsed public keys.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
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

std::string base64(const std::string &bytes) {
  char *raw = nullptr;
  EXPECT_EQ(tarvex_base64_encode(bytes.data(), bytes.size(), &raw), TARVEX_OK);
  tarvex::Ptr<char> text(raw);
  return text ? std::string(text.get()) : std::string();
}

std::string unbase64(const std::string &text) {
  char *raw = nullptr;
  size_t length = 0;
  EXPECT_EQ(tarvex_base64_decode(text.c_str(), text.size(), &raw, &length), TARVEX_OK);
  tarvex::Ptr<char> bytes(raw);
  return bytes ? std::string(bytes.get(), length) : std::string();
}

// The document of a key text with the content of one element replaced.
std::string with_element_content(const std::string &key_text, const std::string &open_tag,
                                 const std::string &content) {
  std::string document = unbase64(key_text);
  size_t open = document.find(open_tag);
  EXPECT_NE(open, std::string::npos) << open_tag;
  if (open == std::string::npos) return {};
  open += open_tag.size();
  document.replace(open, document.find("</", open) - open, content);
  return base64(document);
}

std::string lower_private_tags(const std::string &key_text) {
  std::string document = unbase64(key_text);
  for (const char *tag : {"P>", "Q>", "DP>", "DQ>", "InverseQ>", "D>"}) {
    std::string upper = std::string("<") + tag;
    std::string closing = std::string("</") + tag;
    for (std::string *t : {&upper, &closing}) {
      std::string folded = *t;
      for (char &c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (size_t at = document.find(*t); at != std::string::npos; at = document.find(*t, at)) {
        document.replace(at, t->size(), folded);
      }
    }
  }
  return base64(document);
}

// The key text decoder reads a text whose D does not decode as a public key,
// though it still carries P, Q, DP, DQ and InverseQ: such a text was cached.
TEST_F(OpenSslKeyCache, KeepsNoTextWithPrivateElements) {
  const std::string &private_text = small_key(0).private_text;
  const std::string public_document = unbase64(small_key(0).public_text);
  const struct {
    const char *reason;
    std::string key;
    int32_t verified;
  } rows[] = {
      {"private key text", private_text, 1},
      {"private key text whose D does not decode",
       with_element_content(private_text, "<D>", "!not base64!"), 1},
      {"the same with the private elements in lower case",
       with_element_content(lower_private_tags(private_text), "<d>", "!!"), 1},
      {"public key text with an empty P element",
       base64(public_document.substr(0, public_document.size() - 14) + "<P></P></RSAKeyValue>"), 1},
      {"not a key text", "AAAA", -1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.reason);
    EXPECT_EQ(check(signed_[0].signature, kMessage, row.key), row.verified);
    EXPECT_EQ(check(signed_[0].signature, kMessage, row.key), row.verified);
    EXPECT_EQ(tarvex_openssl_key_cache_size(), 0u);
  }
  EXPECT_EQ(check(signed_[0].signature, kMessage, signed_[0].public_text), 1);
  EXPECT_EQ(tarvex_openssl_key_cache_size(), 1u);
}

TEST_F(OpenSslKeyCache, GlobalDeinitEmptiesTheCacheAndKeepsItsCapacity) {
  tarvex_openssl_set_key_cache_capacity(2);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(check(signed_[i].signature, kMessage, signed_[i].public_text), 1);
  }
  EXPECT_EQ(tarvex_openssl_key_cache_size(), 2u);
  tarvex_openssl_global_deinit();
  EXPECT_EQ(tarvex_openssl_key_cache_size(), 0u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(check(signed_[i].signature, kMessage, signed_[i].public_text), 1);
    EXPECT_EQ(check(signed_[i].signature, "changed", signed_[i].public_text), 0);
  }
  EXPECT_EQ(tarvex_openssl_key_cache_size(), 2u);
}

// Several threads verify good and bad signatures over more keys than the cache
// and each thread's own contexts hold while another thread changes the
// capacity and empties the cache; every answer stays right.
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
      if (n % 7 == 0) tarvex_openssl_global_deinit();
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
