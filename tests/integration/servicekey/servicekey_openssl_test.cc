/*
 * Checks service keys from creation to verification with the OpenSSL callbacks: a key is created
 * for a fixed URL, split into its fields, decoded, and its signature verified over the text that
 * its layout signs. Two RSA key pairs are made once for the suite; the first signs, and the second
 * shows that a foreign key is refused. SetUp configures a context for each test, and a test that
 * resets the context has to call SetUp again. A counter shared by two wrapper callbacks shows
 * whether creation got as far as calling back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support.h"
#include "tarvex/openssl.h"

namespace {

using tarvex::test::fields;
using tarvex::test::take;

using tarvex::test::make_context;
using tarvex::test::ScopedClock;

constexpr time_t kNow = 1700000000;
// The query string is part of what gets signed, so the verification below covers it as well.
constexpr char kUrl[] = "https://customers.example.test/v1/customers/42?expand=profile";

std::string key_text(const std::string &key) { return tarvex::test::unbase64(key); }

// Both counting callbacks add to this one counter, so a test has to set it to 0 before the call it
// wants to measure.
std::atomic<int> g_callbacks{0};

size_t counting_sign(tarvex_context *context, const unsigned char *data, size_t length,
                     unsigned char *signature, size_t capacity) {
  ++g_callbacks;
  return tarvex_openssl_sign_callback(context, data, length, signature, capacity);
}

size_t counting_rand(tarvex_context *context, unsigned char *buffer, size_t count) {
  ++g_callbacks;
  return tarvex_openssl_rand_callback(context, buffer, count);
}

class ServiceKeyOpenssl : public ::testing::Test {
 protected:
  // Generating RSA keys is slow, so the suite does it once and the tests share the pairs without
  // changing them.
  static void SetUpTestSuite() {
    for (std::string *text : {&private_key_, &other_private_key_}) {
      char *generated = nullptr;
      ASSERT_EQ(tarvex_openssl_generate_rsakey(2048, &generated), TARVEX_OK);
      *text = take(generated);
    }
    char *key = nullptr;
    ASSERT_EQ(tarvex_openssl_public_rsakey(private_key_.c_str(), &key), TARVEX_OK);
    public_key_ = take(key);
    ASSERT_EQ(tarvex_openssl_public_rsakey(other_private_key_.c_str(), &key), TARVEX_OK);
    other_public_key_ = take(key);
  }

  void SetUp() override {
    ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_SERVICE_NAME, "svc"), TARVEX_OK);
    ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_RSAKEY, private_key_.c_str()), TARVEX_OK);
    ASSERT_EQ(tarvex_openssl_install(c()), TARVEX_OK);
    // The request takes a non-const pointer, hence the cast; kUrl has static storage, so the
    // pointer stays valid for the whole test.
    request_.url = const_cast<char *>(kUrl);
  }
  tarvex_context *c() { return context_.get(); }

  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns one.
  std::string create(tarvex_context *context, uint32_t algorithm) {
    char *key = nullptr;
    EXPECT_EQ(tarvex_create_servicekey(context, algorithm, &request_, &key), TARVEX_OK);
    return take(key);
  }

  // valid starts at -1, so a result that was not written matches neither 1 nor 0. A signature that
  // does not match is expected as TARVEX_OK with 0, not as an error code.
  int32_t verifies(const char *signature, const std::string &data, const std::string &key) {
    int32_t valid = -1;
    EXPECT_EQ(tarvex_base64_verify(c(), signature, TARVEX_NUL_TERMINATED, data.c_str(), data.size(),
                                   key.c_str(), &valid),
              TARVEX_OK);
    return valid;
  }

  static std::string private_key_, other_private_key_, public_key_, other_public_key_;
  tarvex::Ptr<tarvex_context> context_ = make_context();
  tarvex_request request_{};
};

std::string ServiceKeyOpenssl::private_key_;
std::string ServiceKeyOpenssl::other_private_key_;
std::string ServiceKeyOpenssl::public_key_;
std::string ServiceKeyOpenssl::other_public_key_;

TEST_F(ServiceKeyOpenssl, KeysDecodeToTheirLayoutAndVerifyOverTheirSignedText) {
  ScopedClock clock(kNow);
  struct Case {
    uint32_t algorithm;
    const char *instance;  // NULL: none configured
    size_t field_count;
    const char *reason;
  } cases[] = {
      {1, nullptr, 2, "legacy: signature and service"},
      {1, "i1", 3, "legacy with instance"},
      {2, nullptr, 5, "current without instance"},
      {2, "i1", 6, "current with instance"},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.reason);
    // Without the reset the instance name of the second row would still be set in the third, which
    // expects none. The reset also calls for SetUp again, to configure name, key and callbacks
    // anew.
    tarvex_reset(c());
    SetUp();
    if (row.instance != nullptr) {
      ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_INSTANCE_NAME, row.instance), TARVEX_OK);
    }
    const std::string key = create(c(), row.algorithm);
    const std::vector<std::string> parts = fields(key_text(key));
    ASSERT_EQ(parts.size(), row.field_count);

    tarvex::Ptr<tarvex_servicekey> owned;
    ASSERT_EQ(tarvex_decode_servicekey(key.c_str(), tarvex::out(owned)), TARVEX_OK);
    const tarvex_servicekey *decoded = owned.get();
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->algorithm, row.algorithm);
    EXPECT_STREQ(decoded->service, "svc");
    // EXPECT_STREQ treats two null pointers as equal, so a row without an instance requires the
    // decoded instance to be null, not empty.
    EXPECT_STREQ(decoded->instance, row.instance);

    // Algorithm 1 signs the URL alone. Algorithm 2 signs the URL, the timestamp and the nonce,
    // joined by line breaks, so the text is extended below.
    std::string signed_text = kUrl;
    if (row.algorithm == 2) {
      EXPECT_EQ(parts[0], "QX-RSA-SHA256-2");
      EXPECT_EQ(parts[1], "1700000000");
      // The decoded timestamp is a double, which holds 1700000000 exactly, so comparing for
      // equality is sound.
      EXPECT_EQ(decoded->timestamp, double(kNow));
      ASSERT_NE(decoded->nonce, nullptr);
      EXPECT_EQ(std::string(decoded->nonce).size(), 32u);
      EXPECT_EQ(std::string(decoded->nonce).find_first_not_of("0123456789abcdef"),
                std::string::npos);
      char timestamp[25];
      // The signature covers the timestamp as text, so it must be formatted to the same characters
      // that were signed; another spelling of the same number would not verify.
      ASSERT_EQ(tarvex_format_seconds(timestamp, sizeof timestamp, decoded->timestamp), TARVEX_OK);
      signed_text += std::string("\n") + timestamp + "\n" + decoded->nonce;
      EXPECT_EQ(verifies(decoded->signature, kUrl, public_key_), 0)
          << "the URL alone is not what the current layout signs";
    } else {
      EXPECT_EQ(decoded->timestamp, 0.0);
      EXPECT_EQ(decoded->nonce, nullptr);
    }
    EXPECT_EQ(verifies(decoded->signature, signed_text, public_key_), 1);
    // The added text lengthens the URL in the first layout and the nonce in the second; either way
    // the signed bytes differ and the result must be 0.
    EXPECT_EQ(verifies(decoded->signature, signed_text + "&x=1", public_key_), 0);
    EXPECT_EQ(verifies(decoded->signature, signed_text, other_public_key_), 0);
  }
}

TEST_F(ServiceKeyOpenssl, TwoKeysInARowCarryDifferentNonces) {
  // With the clock held still, both keys carry the same timestamp, so a difference between them
  // has to come from the nonce.
  ScopedClock clock(kNow);  // same URL, same second
  tarvex::Ptr<tarvex_context> builtin =
      make_context();  // no random callback: the built-in generator
  ASSERT_EQ(tarvex_config(builtin.get(), TARVEX_CONFIG_SERVICE_NAME, "svc"), TARVEX_OK);
  ASSERT_EQ(tarvex_config(builtin.get(), TARVEX_CONFIG_RSAKEY, private_key_.c_str()), TARVEX_OK);
  ASSERT_EQ(
      tarvex_config(builtin.get(), TARVEX_CONFIG_SIGN_CALLBACK, &tarvex_openssl_sign_callback),
      TARVEX_OK);
  for (tarvex_context *context : {c(), builtin.get()}) {
    SCOPED_TRACE(context == c() ? "OpenSSL random bytes" : "built-in generator");
    const std::vector<std::string> first = fields(key_text(create(context, 2)));
    const std::vector<std::string> second = fields(key_text(create(context, 2)));
    ASSERT_EQ(first.size(), 5u);
    ASSERT_EQ(second.size(), 5u);
    // Field 1 is the timestamp and must agree. Field 2 must differ, and field 3, the signature,
    // differs with it because the nonce is part of the signed text.
    EXPECT_EQ(first[1], second[1]);
    EXPECT_NE(first[2], second[2]);
    EXPECT_NE(first[3], second[3]) << "so the signatures differ too";
  }
}

TEST_F(ServiceKeyOpenssl, NoServiceNameFailsBeforeAnyCallback) {
  tarvex::Ptr<tarvex_context> unnamed = make_context();
  ASSERT_EQ(tarvex_config(unnamed.get(), TARVEX_CONFIG_RSAKEY, private_key_.c_str()), TARVEX_OK);
  ASSERT_EQ(tarvex_config(unnamed.get(), TARVEX_CONFIG_SIGN_CALLBACK, &counting_sign), TARVEX_OK);
  ASSERT_EQ(tarvex_config(unnamed.get(), TARVEX_CONFIG_RAND_CALLBACK, &counting_rand), TARVEX_OK);
  tarvex::Ptr<tarvex_context> bare = make_context();  // not even a sign callback
  for (tarvex_context *context : {unnamed.get(), bare.get()}) {
    // The same error for 0 and 7 as for the two layouts used above shows that the missing name is
    // reported whatever the algorithm.
    for (uint32_t algorithm : {0u, 1u, 2u, 7u}) {
      SCOPED_TRACE(algorithm);
      g_callbacks = 0;
      // The made-up non-null value is there to be overwritten: finding null afterwards proves that
      // the failing call cleared the output. It is not dereferenced.
      char *key = reinterpret_cast<char *>(1);
      EXPECT_EQ(tarvex_create_servicekey(context, algorithm, &request_, &key),
                TARVEX_ERR_NO_SERVICE_NAME);
      EXPECT_EQ(key, nullptr);
      EXPECT_EQ(g_callbacks.load(), 0);
    }
  }
  // The same context works once it has a name, so nothing else was missing. The loop left the
  // counter at 0, so the 2 comes from this single creation.
  ASSERT_EQ(tarvex_config(unnamed.get(), TARVEX_CONFIG_SERVICE_NAME, "svc"), TARVEX_OK);
  EXPECT_FALSE(create(unnamed.get(), 2).empty());
  EXPECT_EQ(g_callbacks.load(), 2) << "one random draw and one signature";
}

}  // namespace
