/*
 * Tests signing, verifying and random bytes through a context's callbacks, with a fake host that
 * records what it is handed and answers as it was told. The fixture stores the host's address as
 * the context's userdata, and the static callbacks find the host through it. A test therefore
 * steers the library by setting fields of host_ before a call and reads the recorded arguments and
 * counts afterwards. Table rows reset the host by assignment, which keeps its address and so the
 * registration valid. The last test repeats the calls while allocations fail.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "fixtures.h"
#include "support.h"

namespace {

using tarvex::test::make_context;
using tarvex::test::take;

// A fake host reached through the context's userdata.
struct FakeHost {
  size_t sign_result = 3;  // bytes the sign callback claims to have written
  int32_t verdict = 1;
  // How many bytes fewer than asked the random callback reports; 0 means it delivers all of them.
  size_t rand_shortfall = 0;
  // The call counts tell a request refused before the callback from one that the callback itself
  // turned down.
  int sign_calls = 0;
  int verify_calls = 0;
  std::string signed_data;
  std::string verified_signature;
  std::string verified_data;
  std::string verified_key;

  // The cast relies on SetUp having stored a FakeHost pointer as userdata, so this works only for
  // contexts prepared that way, not for bare_.
  static FakeHost &of(tarvex_context *context) {
    void *userdata = nullptr;
    tarvex_userdata(context, &userdata);
    return *static_cast<FakeHost *>(userdata);
  }
  static size_t sign(tarvex_context *context, const unsigned char *data, size_t length,
                     unsigned char *signature, size_t capacity) {
    FakeHost &host = of(context);
    ++host.sign_calls;
    host.signed_data.assign(reinterpret_cast<const char *>(data), length);
    // The whole buffer is filled, whatever length is claimed afterwards. A zero byte found behind
    // a three-byte signature must then come from the library, not from untouched memory.
    memset(signature, 'S', capacity);
    // The claim may exceed the capacity, as with 2049, though no byte is written past the buffer.
    return host.sign_result;
  }
  static int32_t verify(tarvex_context *context, const unsigned char *signature,
                        size_t signature_length, const unsigned char *data, size_t data_length,
                        const char *key) {
    FakeHost &host = of(context);
    ++host.verify_calls;
    host.verified_signature.assign(reinterpret_cast<const char *>(signature), signature_length);
    host.verified_data.assign(reinterpret_cast<const char *>(data), data_length);
    host.verified_key = key;
    return host.verdict;
  }
  static size_t rand(tarvex_context *context, unsigned char *buffer, size_t count) {
    memset(buffer, 0xAB, count);
    // The buffer is filled completely even when fewer bytes are reported, so only the returned
    // count can reveal the shortfall.
    return count - of(context).rand_shortfall;
  }
};

class Signing : public ::testing::Test {
 protected:
  // The random callback is left out here; RandBytes installs it itself.
  void SetUp() override {
    ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_USERDATA, &host_), TARVEX_OK);
    ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_SIGN_CALLBACK, &FakeHost::sign), TARVEX_OK);
    ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_VERIFY_CALLBACK, &FakeHost::verify), TARVEX_OK);
  }
  tarvex_context *c() { return context_.get(); }

  // Declared before the contexts and so destroyed after them: the userdata pointer stays valid
  // while context_ is released.
  FakeHost host_;
  tarvex::Ptr<tarvex_context> context_ = make_context();
  tarvex::Ptr<tarvex_context> bare_ = make_context();  // no callbacks at all
};

// Each row gives the input, the length the callback claims, and the expected code, call count and
// recorded data. Success does not imply a signature: NULL data with length 5 returns 0, makes no
// call and hands out a null pointer.
TEST_F(Signing, Sign) {
  struct Case {
    const char *data;
    size_t length;
    size_t written;
    tarvex_result rc;
    int calls;
    const char *signed_data;
    const char *reason;
  } cases[] = {
      {"abc", TARVEX_NUL_TERMINATED, 3, 0, 1, "abc", "string length taken"},
      {"abcdef", 2, 3, 0, 1, "ab", "explicit length"},
      {"", TARVEX_NUL_TERMINATED, 3, 0, 0, "", "empty data: nothing signed"},
      {nullptr, 5, 3, 0, 0, "", "NULL data: nothing signed"},
      {"abc", TARVEX_NUL_TERMINATED, 2048, 0, 1, "abc", "largest signature"},
      {"abc", TARVEX_NUL_TERMINATED, 2049, 1, 1, "abc", "callback claims too much"},
      {"abc", TARVEX_NUL_TERMINATED, 0, 1, 1, "abc", "callback failed"},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.reason);
    host_ = FakeHost{};
    host_.sign_result = row.written;
    // The output starts as a non-null dummy address, so a call that leaves it untouched fails the
    // null check below.
    unsigned char *signature = reinterpret_cast<unsigned char *>(1);
    EXPECT_EQ(tarvex_sign(c(), row.data, row.length, &signature), row.rc);
    // Ownership is taken before the checks, so the buffer is released even if an ASSERT ends the
    // test early.
    tarvex::Ptr<unsigned char> owned(signature);
    EXPECT_EQ(host_.sign_calls, row.calls);
    EXPECT_EQ(host_.signed_data, row.signed_data);
    if (row.rc != TARVEX_OK || row.calls == 0) {
      EXPECT_EQ(signature, nullptr);
      continue;
    }
    ASSERT_NE(signature, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(signature), row.written),
              std::string(row.written, 'S'));
    // For the largest row this reads index 2048, so the library's buffer must have at least 2049
    // bytes.
    EXPECT_EQ(signature[row.written], 0) << "a zero byte follows the signature";
  }
}

// A missing callback has its own error code and also clears the output. For a missing context only
// the code is checked.
TEST_F(Signing, SignArguments) {
  unsigned char *signature = reinterpret_cast<unsigned char *>(1);
  EXPECT_EQ(tarvex_sign(bare_.get(), "abc", 3, &signature), TARVEX_ERR_NO_SIGN_CALLBACK);
  EXPECT_EQ(signature, nullptr);
  EXPECT_EQ(tarvex_sign(nullptr, "abc", 3, &signature), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_sign(c(), "abc", 3, nullptr), TARVEX_ERR_BAD_ARGUMENT);
  char *text = reinterpret_cast<char *>(1);
  EXPECT_EQ(tarvex_base64_sign(bare_.get(), "abc", 3, &text), TARVEX_ERR_NO_SIGN_CALLBACK);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(tarvex_base64_sign(nullptr, "abc", 3, &text), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_base64_sign(c(), "abc", 3, nullptr), TARVEX_ERR_BAD_ARGUMENT);
  // The configured context was used with a null output pointer, and that must be refused before
  // the host is asked to sign.
  EXPECT_EQ(host_.sign_calls, 0);
}

TEST_F(Signing, Base64Sign) {
  char *text = nullptr;
  ASSERT_EQ(tarvex_base64_sign(c(), "abc", TARVEX_NUL_TERMINATED, &text), TARVEX_OK);
  // Three bytes of 0x53 split into the six-bit values 20, 53, 13 and 19, which base64 writes as U,
  // 1, N and T.
  EXPECT_EQ(take(text), "U1NT") << "base64 of the three signature bytes";
  // Empty data succeeds without a text, just as tarvex_sign succeeds without a signature.
  EXPECT_EQ(tarvex_base64_sign(c(), "", TARVEX_NUL_TERMINATED, &text), TARVEX_OK);
  EXPECT_EQ(text, nullptr);
  host_.sign_result = 0;
  EXPECT_EQ(tarvex_base64_sign(c(), "abc", 3, &text), TARVEX_ERR_FAILED);
  EXPECT_EQ(text, nullptr);
}

// The verdict is what the callback returns; rc and valid are what the library makes of it. A
// verdict of 7 becomes valid 1, 0 becomes valid 0 with success, and -1 becomes an error with valid
// 0. Rows with calls 0 must be settled before the callback, so their verdict of 1 must not show.
TEST_F(Signing, Verify) {
  // The array also holds a terminating zero. That lets one row pass TARVEX_NUL_TERMINATED, while
  // the explicit length 3 leaves the zero out.
  const unsigned char sig[] = "sig";
  struct Case {
    const unsigned char *signature;
    size_t signature_length;
    const char *data;
    size_t data_length;
    const char *key;
    int32_t verdict;
    tarvex_result rc;
    int32_t valid;
    int calls;
    const char *reason;
  } cases[] = {
      {sig, 3, "data", 4, "key", 1, 0, 1, 1, "valid"},
      {sig, 3, "data", 4, "key", 7, 0, 1, 1, "any positive verdict is valid"},
      {sig, 3, "data", 4, "key", 0, 0, 0, 1, "not valid"},
      {sig, 3, "data", 4, "key", -1, 1, 0, 1, "check could not be made"},
      {sig, TARVEX_NUL_TERMINATED, "data", TARVEX_NUL_TERMINATED, "key", 1, 0, 1, 1,
       "string lengths"},
      {sig, 3, nullptr, 0, "key", 1, 3, 0, 0, "signature without data"},
      {sig, 3, "data", 4, "", 1, 3, 0, 0, "empty key, callback or not"},
      {sig, 3, "data", 4, nullptr, 1, 3, 0, 0, "NULL key"},
      {nullptr, 0, "data", 4, "key", 1, 0, 0, 0, "no signature never verifies"},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.reason);
    host_ = FakeHost{};
    host_.verdict = row.verdict;
    // The start value -1 is neither answer, so an output that was never written is noticed.
    int32_t valid = -1;
    EXPECT_EQ(tarvex_verify(c(), row.signature, row.signature_length, row.data, row.data_length,
                            row.key, &valid),
              row.rc);
    EXPECT_EQ(valid, row.valid);
    EXPECT_EQ(host_.verify_calls, row.calls);
    // Without a call the recorded strings are empty, so they are compared only for rows that
    // reached the callback.
    if (row.calls == 1) {
      EXPECT_EQ(host_.verified_signature, "sig");
      EXPECT_EQ(host_.verified_data, "data");
      EXPECT_EQ(host_.verified_key, "key");
    }
  }
  int32_t valid = -1;
  EXPECT_EQ(tarvex_verify(bare_.get(), sig, 3, "data", 4, "key", &valid),
            TARVEX_ERR_NO_VERIFY_CALLBACK);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(tarvex_verify(nullptr, sig, 3, "data", 4, "key", &valid), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_verify(c(), sig, 3, "data", 4, "key", nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

// A missing signature over empty data used to count as a valid signature.
TEST_F(Signing, NullSignatureNeverVerifies) {
  for (const char *data : {static_cast<const char *>(nullptr), "", "data"}) {
    SCOPED_TRACE(tarvex::test::str(data));
    int32_t valid = -1;
    EXPECT_EQ(tarvex_verify(c(), nullptr, 0, data, TARVEX_NUL_TERMINATED, "key", &valid),
              TARVEX_OK);
    EXPECT_EQ(valid, 0);
    // Set back to -1, or the 0 from the call before would hide an output left unwritten by the
    // next one.
    valid = -1;
    EXPECT_EQ(tarvex_base64_verify(c(), "", 0, data, TARVEX_NUL_TERMINATED, "key", &valid),
              TARVEX_OK)
        << "an empty signature text decodes to no signature";
    EXPECT_EQ(valid, 0);
  }
  // The host is not reset in the loop, so this covers all six calls.
  EXPECT_EQ(host_.verify_calls, 0);
}

// The text "c2ln" decodes to the three bytes "sig". In "c2lnXX" the explicit length 4 cuts off the
// last two characters; all six would not be a multiple of 4.
TEST_F(Signing, Base64Verify) {
  struct Case {
    const char *text;
    size_t length;
    tarvex_result rc;
    int32_t valid;
    const char *reason;
  } cases[] = {
      {"c2ln", TARVEX_NUL_TERMINATED, 0, 1, "decoded bytes reach the callback"},
      {"c2lnXX", 4, 0, 1, "explicit length"},
      {"c2l", TARVEX_NUL_TERMINATED, 3, 0, "length not a multiple of 4"},
      {"c2l!", TARVEX_NUL_TERMINATED, 3, 0, "outside the alphabet"},
      {nullptr, 0, 3, 0, "NULL text"},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.reason);
    host_ = FakeHost{};
    int32_t valid = -1;
    EXPECT_EQ(tarvex_base64_verify(c(), row.text, row.length, "data", 4, "key", &valid), row.rc);
    EXPECT_EQ(valid, row.valid);
    if (row.valid == 1) {
      EXPECT_EQ(host_.verified_signature, "sig");
    }
  }
  EXPECT_EQ(tarvex_base64_verify(c(), "c2ln", 4, "data", 4, "key", nullptr),
            TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(Signing, RandBytes) {
  ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_RAND_CALLBACK, &FakeHost::rand), TARVEX_OK);
  unsigned char buffer[16] = {};
  EXPECT_EQ(tarvex_rand_bytes(c(), buffer, sizeof buffer), TARVEX_OK);
  EXPECT_EQ(buffer[0], 0xAB);
  // The callback now reports 15 of 16 bytes, and a partial result must count as failure.
  host_.rand_shortfall = 1;
  EXPECT_EQ(tarvex_rand_bytes(c(), buffer, sizeof buffer), TARVEX_ERR_FAILED)
      << "one byte fewer than asked";

  unsigned char generated[64] = {};
  EXPECT_EQ(tarvex_rand_bytes(bare_.get(), generated, sizeof generated), TARVEX_OK)
      << "the built-in generator without a callback";
  unsigned char zeros[64] = {};
  // Working random output of 64 bytes is all zero with a chance of 1 in 2^512, so equality means
  // that nothing was generated.
  EXPECT_NE(memcmp(generated, zeros, sizeof zeros), 0);

  EXPECT_EQ(tarvex_rand_bytes(nullptr, buffer, 1), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_rand_bytes(c(), nullptr, 1), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(Signing, SignAndVerifyUnderAllocationFailures) {
  // Both a short signature and the largest accepted one are swept.
  for (size_t written : {size_t{3}, size_t{2048}}) {
    SCOPED_TRACE(written);
    host_.sign_result = written;
    tarvex::test::alloc_sweep([&] {
      // The pointer lives inside the lambda, so each run releases its own result before the next
      // one starts.
      tarvex::Ptr<unsigned char> raw;
      tarvex_result rc = tarvex_sign(c(), "abc", TARVEX_NUL_TERMINATED, tarvex::out(raw));
      if (rc != TARVEX_OK) {
        EXPECT_EQ(raw, nullptr);
      }
      return rc;
    });
    tarvex::test::alloc_sweep([&] {
      tarvex::Ptr<char> text;
      tarvex_result rc = tarvex_base64_sign(c(), "abc", TARVEX_NUL_TERMINATED, tarvex::out(text));
      if (rc != TARVEX_OK) {
        EXPECT_EQ(text, nullptr);
      }
      return rc;
    });
  }
  tarvex::test::alloc_sweep([&] {
    int32_t valid = -1;
    tarvex_result rc = tarvex_base64_verify(c(), "c2ln", 4, "data", 4, "key", &valid);
    // A failed allocation must never leave the signature marked valid: 1 goes with success, and
    // any error must come with 0.
    EXPECT_EQ(valid, rc == TARVEX_OK ? 1 : 0);
    return rc;
  });
}

}  // namespace
