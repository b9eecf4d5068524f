// Signing, verification and random bytes through the library's wrappers with
// the adapter's callbacks and real RSA keys.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_keys.h"

namespace tarvex_openssl_test {
namespace {

// The text has line breaks but no inner zero byte, which matters because the tests hand it over
// with TARVEX_NUL_TERMINATED or measure it with strlen.
constexpr char kMessage[] = "GET /v1/invoices\nbilling.example.net\n1766400000";
// tarvex_sign hands back a pointer and no length, so this constant decides how many bytes are read
// from the buffer: 2048 / 8 = 256. Test keys of another size would need another value here, or the
// copies would be cut short or read past the end.
constexpr size_t kSignatureBytes = 256;  // 2048-bit keys

// Copies the signature into a string so that tests can compare and alter it. A failed call records
// a non-fatal failure and gives an empty string, so callers that index into the result check its
// size first.
std::string signature_of(tarvex_context *ctx, const char *data) {
  unsigned char *raw = nullptr;
  EXPECT_EQ(tarvex_sign(ctx, data, TARVEX_NUL_TERMINATED, &raw), TARVEX_OK);
  tarvex::Ptr<unsigned char> signature(raw);
  if (!signature) return {};
  return std::string(reinterpret_cast<const char *>(signature.get()), kSignatureBytes);
}

// Keeps two answers apart: rc tells whether the check could be carried out, valid tells its
// verdict. A wrong signature gives TARVEX_OK with 0, an unusable key gives TARVEX_ERR_FAILED with
// 0.
struct VerifyOutcome {
  tarvex_result rc;
  int32_t valid;
};

// The signature goes in with its explicit size, so it may hold zero bytes or have a wrong length,
// while data is read up to its terminator.
VerifyOutcome verify(tarvex_context *ctx, const std::string &signature, const char *data,
                     const std::string &public_key) {
  // Neither 0 nor 1, so a call that returns without writing the verdict fails the comparison in
  // the tests.
  int32_t valid = -7;
  tarvex_result rc =
      tarvex_verify(ctx, reinterpret_cast<const unsigned char *>(signature.data()),
                    signature.size(), data, TARVEX_NUL_TERMINATED, public_key.c_str(), &valid);
  return {rc, valid};
}

class OpenSslCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = make_signing_context(main_key().private_text.c_str());
    // A fatal failure in SetUp keeps the test body from running, so the tests can use ctx_ without
    // checking it again.
    ASSERT_TRUE(ctx_);
  }
  tarvex::Ptr<tarvex_context> ctx_;
};

TEST_F(OpenSslCallbacks, SignThenVerify) {
  std::string signature = signature_of(ctx_.get(), kMessage);
  ASSERT_EQ(signature.size(), kSignatureBytes);
  VerifyOutcome outcome = verify(ctx_.get(), signature, kMessage, main_key().public_text);
  EXPECT_EQ(outcome.rc, TARVEX_OK);
  EXPECT_EQ(outcome.valid, 1);

  // PKCS#1 v1.5 signatures are deterministic: the context-free signer agrees.
  unsigned char *raw = nullptr;
  size_t length = 0;
  ASSERT_EQ(tarvex_openssl_sign_rsakey(main_key().private_text.c_str(), kMessage,
                                       TARVEX_NUL_TERMINATED, &raw, &length),
            TARVEX_OK);
  tarvex::Ptr<unsigned char> direct(raw);
  // This signer reports its length, so the comparison covers the size as well as the bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(direct.get()), length), signature);
}

TEST_F(OpenSslCallbacks, Base64SignThenVerify) {
  char *raw = nullptr;
  ASSERT_EQ(tarvex_base64_sign(ctx_.get(), kMessage, TARVEX_NUL_TERMINATED, &raw), TARVEX_OK);
  tarvex::Ptr<char> signature(raw);
  ASSERT_TRUE(signature);
  // 256 bytes are 85 groups of three plus one byte: 85 * 4 = 340 characters, then 4 more for the
  // padded last group.
  EXPECT_EQ(std::strlen(signature.get()), 344u);  // base64 of 256 bytes
  int32_t valid = 0;
  EXPECT_EQ(tarvex_base64_verify(ctx_.get(), signature.get(), TARVEX_NUL_TERMINATED, kMessage,
                                 TARVEX_NUL_TERMINATED, main_key().public_text.c_str(), &valid),
            TARVEX_OK);
  EXPECT_EQ(valid, 1);
  // valid still holds 1 from the call above, so the 0 expected below must have been written by
  // this one.
  EXPECT_EQ(tarvex_base64_verify(ctx_.get(), signature.get(), TARVEX_NUL_TERMINATED, "other",
                                 TARVEX_NUL_TERMINATED, main_key().public_text.c_str(), &valid),
            TARVEX_OK);
  EXPECT_EQ(valid, 0);
}

TEST_F(OpenSslCallbacks, AlteredInputsDoNotVerify) {
  const std::string good = signature_of(ctx_.get(), kMessage);
  // Fatal because the byte at index 100 is changed below, which an empty signature doesn't have.
  ASSERT_EQ(good.size(), kSignatureBytes);
  std::string flipped = good;
  // Changes the lowest bit of one byte and keeps the length, so a length check alone can't reject
  // this signature.
  flipped[100] = static_cast<char>(flipped[100] ^ 0x01);
  // The string counts the added zero byte, so 257 bytes reach the verifier.
  std::string longer = good + '\0';
  const std::string changed_message = std::string(kMessage) + "1";
  struct Case {
    const char *why;
    std::string signature;
    std::string data;
    std::string key;
  } cases[] = {
      {"changed message", good, changed_message, main_key().public_text},
      {"another key", good, kMessage, other_key().public_text},
      {"cut signature", good.substr(0, good.size() - 1), kMessage, main_key().public_text},
      {"signature one byte longer", longer, kMessage, main_key().public_text},
      {"one bit flipped", flipped, kMessage, main_key().public_text},
      {"signature of another key",
       signature_of(make_signing_context(other_key().private_text.c_str()).get(), kMessage),
       kMessage, main_key().public_text},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    VerifyOutcome outcome = verify(ctx_.get(), c.signature, c.data.c_str(), c.key);
    // A mismatch is a completed check, not an error, even when the signature has the wrong length.
    EXPECT_EQ(outcome.rc, TARVEX_OK);
    EXPECT_EQ(outcome.valid, 0);
  }
}

// Passes the size along, so zero bytes inside the input are encoded too. Failure is recorded and
// gives an empty string.
std::string base64(const std::string &bytes) {
  char *raw = nullptr;
  EXPECT_EQ(tarvex_base64_encode(bytes.data(), bytes.size(), &raw), TARVEX_OK);
  tarvex::Ptr<char> text(raw);
  return text ? std::string(text.get()) : std::string();
}

// The base64 text of the main key's modulus.
std::string main_modulus() {
  tarvex::Ptr<tarvex_rsaparams> params;
  EXPECT_EQ(tarvex_decode_rsakey(main_key().public_text.c_str(), tarvex::out(params)), TARVEX_OK);
  // The expectation above doesn't stop the function, so this keeps a failed decode from being
  // dereferenced.
  if (params == nullptr) return {};
  return base64(std::string(reinterpret_cast<const char *>(params->modulus),
                            static_cast<size_t>(params->modulus_length)));
}

// Signature and message are right in every case, so only the key text can cause the failure. It
// must be reported as an error, distinct from the TARVEX_OK with valid 0 that a mere mismatch
// gives.
TEST_F(OpenSslCallbacks, MalformedKeyTextCannotBeChecked) {
  const std::string good = signature_of(ctx_.get(), kMessage);
  const std::string modulus = main_modulus();
  // 256 bytes of 0xff form the largest 2048-bit number, and an odd one. Used as the exponent, it
  // is rejected for its size and not for being even.
  const std::string odd_modulus_bytes = base64(std::string(256, '\xff'));
  // Base64 is applied twice: the caller encodes the two numbers, then the whole XML text is
  // encoded again. Taking the numbers as text lets a case put invalid base64 inside an otherwise
  // well-formed document.
  auto document = [](const std::string &modulus_text, const std::string &exponent_text) {
    return base64("<RSAKeyValue><Modulus>" + modulus_text + "</Modulus><Exponent>" + exponent_text +
                  "</Exponent></RSAKeyValue>");
  };
  // The sizes sit just past their limits or well inside the others: 2049 bytes are 16392 bits,
  // above 16384. In the last row the modulus has 512 * 8 = 4096 bits and the exponent is 01, eight
  // zero bytes, 01, which is 73 bits and odd.
  struct Case {
    const char *why;
    std::string key;
  } cases[] = {
      {"not base64", "not a key text!"},
      {"the XML document itself", "<RSAKeyValue><Modulus>AQAB</Modulus></RSAKeyValue>"},
      {"no modulus", base64("<RSAKeyValue><Exponent>AQAB</Exponent></RSAKeyValue>")},
      {"modulus not base64", document("@@@@", "AQAB")},
      {"zero modulus", document(base64(std::string(256, '\0')), "AQAB")},
      {"even modulus", document(base64(std::string(255, '\xff') + '\xfe'), "AQAB")},
      {"exponent one", document(modulus, base64("\x01"))},
      {"even exponent", document(modulus, base64("\x01\x00\x00"))},
      {"exponent above the modulus", document(modulus, odd_modulus_bytes)},
      {"modulus above 16384 bits", document(base64(std::string(2049, '\xff')), "AQAB")},
      // OpenSSL would answer "not valid" for every signature, a right one too.
      {"exponent above 64 bits with a 4096-bit modulus",
       document(base64(std::string(512, '\xff')),
                base64(std::string("\x01", 1) + std::string(8, '\0') + "\x01"))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    VerifyOutcome outcome = verify(ctx_.get(), good, kMessage, c.key);
    EXPECT_EQ(outcome.rc, TARVEX_ERR_FAILED);
    EXPECT_EQ(outcome.valid, 0);
    // The same key also goes straight to the callback, without a context and with an explicit
    // message length. A negative result is its counterpart of the wrapper's TARVEX_ERR_FAILED.
    EXPECT_LT(tarvex_openssl_verify_callback(
                  nullptr, reinterpret_cast<const unsigned char *>(good.data()), good.size(),
                  reinterpret_cast<const unsigned char *>(kMessage), std::strlen(kMessage),
                  c.key.c_str()),
              0);
  }
  // A null key is tried on the callback alone, since verify takes the key as a std::string.
  EXPECT_LT(tarvex_openssl_verify_callback(
                nullptr, reinterpret_cast<const unsigned char *>(good.data()), good.size(),
                reinterpret_cast<const unsigned char *>(kMessage), std::strlen(kMessage), nullptr),
            0);
}

// A private key text also carries the modulus and public exponent, so it is accepted where a
// public one is expected.
TEST_F(OpenSslCallbacks, PrivateKeyTextVerifiesWithItsPublicPart) {
  const std::string good = signature_of(ctx_.get(), kMessage);
  VerifyOutcome outcome = verify(ctx_.get(), good, kMessage, main_key().private_text);
  EXPECT_EQ(outcome.rc, TARVEX_OK);
  EXPECT_EQ(outcome.valid, 1);
}

TEST(OpenSslSignCallback, FailsWithoutAUsablePrivateKey) {
  struct Case {
    const char *why;
    const char *key;
  } cases[] = {
      {"no key set", nullptr},
      {"public key text set", main_key().public_text.c_str()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    tarvex::Ptr<tarvex_context> ctx = make_signing_context(c.key);
    ASSERT_TRUE(ctx);
    // Any non-null address will do: it is never read through, and shows that a failing tarvex_sign
    // resets the output to null.
    unsigned char *raw = reinterpret_cast<unsigned char *>(&ctx);
    EXPECT_EQ(tarvex_sign(ctx.get(), kMessage, TARVEX_NUL_TERMINATED, &raw), TARVEX_ERR_FAILED);
    EXPECT_EQ(raw, nullptr);
  }
  // A capacity below the key's size is refused rather than overrun.
  tarvex::Ptr<tarvex_context> ctx = make_signing_context(main_key().private_text.c_str());
  // 255 bytes, one short of what a 2048-bit key produces.
  unsigned char small[kSignatureBytes - 1];
  EXPECT_EQ(tarvex_openssl_sign_callback(ctx.get(), reinterpret_cast<const unsigned char *>("x"), 1,
                                         small, sizeof small),
            0u);
}

// Appends exactly length bytes to the string given as userdata, so it doesn't rely on a
// terminator.
int record_line(tarvex_context *, uint32_t, const char *message, size_t length, void *userdata) {
  static_cast<std::string *>(userdata)->append(message, length).append("\n");
  return 0;
}

TEST(OpenSslSignCallback, KeyNeverReachesTheLog) {
  // Declared before the context, so it is destroyed after it and the pointer held as userdata
  // stays valid for the context's whole life.
  std::string log;
  tarvex::Ptr<tarvex_context> ctx = make_signing_context(nullptr);
  // The callback is installed before any key is set, so whatever the library logs while storing
  // the key is captured as well.
  ASSERT_EQ(
      tarvex_config(ctx.get(), TARVEX_CONFIG_LOG_CALLBACK, &record_line, TARVEX_LOG_DEBUG, &log),
      TARVEX_OK);
  ASSERT_EQ(tarvex_config(ctx.get(), TARVEX_CONFIG_RSAKEY, main_key().private_text.c_str()),
            TARVEX_OK);
  const std::string signature = signature_of(ctx.get(), kMessage);
  EXPECT_EQ(verify(ctx.get(), signature, kMessage, main_key().public_text).valid, 1);
  // A failing signature (a public key where a private one belongs) logs nothing secret either.
  ASSERT_EQ(tarvex_config(ctx.get(), TARVEX_CONFIG_RSAKEY, main_key().public_text.c_str()),
            TARVEX_OK);
  unsigned char *raw = nullptr;
  EXPECT_EQ(tarvex_sign(ctx.get(), kMessage, TARVEX_NUL_TERMINATED, &raw), TARVEX_ERR_FAILED);
  // Any 16 characters of the key text are enough to notice it.
  const std::string &key = main_key().private_text;
  // Looks up whole blocks at offsets 0, 16, 32 and so on; a shorter remainder at the end is not
  // searched.
  for (size_t at = 0; at + 16 <= key.size(); at += 16) {
    ASSERT_EQ(log.find(key.substr(at, 16)), std::string::npos) << log;
  }
}

TEST(OpenSslSignCallback, ReadsTheKeyAtEachSignature) {
  tarvex::Ptr<tarvex_context> ctx = make_signing_context(main_key().private_text.c_str());
  const std::string first = signature_of(ctx.get(), kMessage);
  ASSERT_EQ(tarvex_config(ctx.get(), TARVEX_CONFIG_RSAKEY, other_key().private_text.c_str()),
            TARVEX_OK);
  const std::string second = signature_of(ctx.get(), kMessage);
  // Signatures are deterministic, so with the same message and context only a different key can
  // explain a difference.
  EXPECT_NE(first, second);
  EXPECT_EQ(verify(ctx.get(), second, kMessage, other_key().public_text).valid, 1);
}

// The sign cache keeps prepared keys by context and key text: every context
// signs with the key it has now, whether it is cached, evicted by more
// contexts than the cache holds, changed, cloned, or the cache was emptied.
TEST(OpenSslSignCache, EachContextSignsWithTheKeyItHasNow) {
  constexpr size_t kContexts = 11;
  const KeyPair *keys[] = {&main_key(), &other_key()};
  // contexts and expected run in parallel: expected[i] is the key pair contexts[i] must sign with,
  // so each change to one needs the matching change to the other.
  std::vector<tarvex::Ptr<tarvex_context>> contexts;
  std::vector<const KeyPair *> expected;
  for (size_t i = 0; i < kContexts; ++i) {
    contexts.push_back(make_signing_context(keys[i % 2]->private_text.c_str()));
    expected.push_back(keys[i % 2]);
  }
  auto check_all = [&](const char *when) {
    SCOPED_TRACE(when);
    // The second round signs again after all the other contexts have had their turn, so it meets
    // whatever the first round left in the cache.
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < contexts.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string signature = signature_of(contexts[i].get(), kMessage);
        const KeyPair &wrong = expected[i] == keys[0] ? *keys[1] : *keys[0];
        EXPECT_EQ(verify(contexts[i].get(), signature, kMessage, expected[i]->public_text).valid,
                  1);
        // Guards against a check that would pass with either key.
        EXPECT_EQ(verify(contexts[i].get(), signature, kMessage, wrong.public_text).valid, 0);
      }
    }
  };
  check_all("first signatures");

  // One even and one odd index, so one context moves from the main key to the other and one the
  // opposite way. Their addresses stay the same, so an entry found by context alone would give the
  // old key.
  for (size_t i : {size_t{0}, size_t{5}}) {
    expected[i] = expected[i] == keys[0] ? keys[1] : keys[0];
    ASSERT_EQ(
        tarvex_config(contexts[i].get(), TARVEX_CONFIG_RSAKEY, expected[i]->private_text.c_str()),
        TARVEX_OK);
  }
  tarvex_context *copy = nullptr;
  ASSERT_EQ(tarvex_clone(contexts[1].get(), &copy), TARVEX_OK);
  contexts.emplace_back(copy);
  // The clone is given no key of its own and must sign with the one its source holds.
  expected.push_back(expected[1]);
  check_all("keys changed and a clone added");

  // A context made where a released one was may get its address.
  contexts[2].reset();
  contexts[2] = make_signing_context(nullptr);
  // The new context gets the opposite key from the released one, so an entry left over for a
  // reused address would show up as a wrong signature.
  expected[2] = expected[2] == keys[0] ? keys[1] : keys[0];
  ASSERT_EQ(
      tarvex_config(contexts[2].get(), TARVEX_CONFIG_RSAKEY, expected[2]->private_text.c_str()),
      TARVEX_OK);
  check_all("a context released and another made");

  // The contexts stay alive across this call and must still be able to sign.
  tarvex_openssl_global_deinit();
  check_all("after tarvex_openssl_global_deinit");
}

// Several threads sign at once, each with contexts of its own whose keys it
// changes and with contexts all threads share, more contexts than the cache
// holds, while another thread empties the caches; every signature is right.
TEST(OpenSslSignCacheThreads, SignaturesStayRight) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 12;
  const KeyPair *keys[] = {&main_key(), &other_key()};
  std::vector<tarvex::Ptr<tarvex_context>> shared;
  // Even indexes hold the main key and odd ones the other; the workers rely on this when they pick
  // keys[s % 2]. These keys are never changed, as several threads use them at once.
  for (size_t i = 0; i < 4; ++i) {
    shared.push_back(make_signing_context(keys[i % 2]->private_text.c_str()));
  }
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  // Reports through its return value, so workers only count failures and the test asserts once at
  // the end.
  auto signs_with = [&](tarvex_context *ctx, const KeyPair &key) {
    unsigned char *raw = nullptr;
    if (tarvex_sign(ctx, kMessage, TARVEX_NUL_TERMINATED, &raw) != TARVEX_OK) return false;
    tarvex::Ptr<unsigned char> signature(raw);
    int32_t valid = 0;
    return tarvex_verify(ctx, signature.get(), kSignatureBytes, kMessage, TARVEX_NUL_TERMINATED,
                         key.public_text.c_str(), &valid) == TARVEX_OK &&
           valid == 1;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      tarvex::Ptr<tarvex_context> own = make_signing_context(nullptr);
      for (int round = 0; round < kRounds; ++round) {
        // The index alternates with each round, so every round replaces the key of the thread's
        // own context.
        const KeyPair &key = *keys[(t + round) % 2];
        if (tarvex_config(own.get(), TARVEX_CONFIG_RSAKEY, key.private_text.c_str()) != TARVEX_OK ||
            !signs_with(own.get(), key)) {
          ++wrong;
        }
        // Threads 0 and 4 pick the same shared context in every round, as do 1 and 5, so signing
        // with one context can overlap. Example: thread 3 in round 2 takes 5 % 4 = 1, which holds
        // the other key.
        size_t s = static_cast<size_t>(t + round) % shared.size();
        if (!signs_with(shared[s].get(), *keys[s % 2])) ++wrong;
      }
    });
  }
  std::thread cleaner([&] {
    while (!stop.load()) {
      tarvex_openssl_global_deinit();
      std::this_thread::yield();
    }
  });
  // The workers are joined before stop is set, so the caches keep being emptied for as long as
  // anyone signs. Setting stop before joining the cleaner is what lets its loop end.
  for (std::thread &thread : threads) thread.join();
  stop = true;
  cleaner.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(OpenSslRandCallback, FillsTheBuffer) {
  tarvex::Ptr<tarvex_context> ctx = make_signing_context(nullptr);
  ASSERT_TRUE(ctx);
  unsigned char first[64] = {};
  unsigned char second[64] = {};
  ASSERT_EQ(tarvex_rand_bytes(ctx.get(), first, sizeof first), TARVEX_OK);
  ASSERT_EQ(tarvex_rand_bytes(ctx.get(), second, sizeof second), TARVEX_OK);
  // Two independent draws of 64 random bytes match with a chance of 1 in 2^512, so equality means
  // the buffer wasn't filled afresh.
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
  unsigned char zero[64] = {};
  EXPECT_NE(std::memcmp(first, zero, sizeof first), 0);
  // A null buffer with a non-zero size yields 0.
  EXPECT_EQ(tarvex_openssl_rand_callback(nullptr, nullptr, 4), 0u);
}

TEST(OpenSslInstall, NullContext) {
  EXPECT_EQ(tarvex_openssl_install(nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

}  // namespace
}  // namespace tarvex_openssl_test
