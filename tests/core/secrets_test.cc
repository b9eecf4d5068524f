// No block that the library releases still holds a private key: every buffer
// that held key numbers, the key text or its decoded document is wiped first.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "codec/strings.h"
#include "released.h"
#include "support.h"

namespace {

using tarvex::test::KeyMaterial;
using tarvex::test::ReleasedBlocks;

// Each byte is the low eight bits of one draw. The generator is passed by reference and moves on,
// so later calls give other bytes, and the same seed repeats the whole series.
std::string random_bytes(std::mt19937 &random, size_t count) {
  std::string bytes(count, '\0');
  for (char &c : bytes) c = static_cast<char>(random());
  return bytes;
}

// A 2048-bit-sized private key text; the library never checks the numbers.
struct SyntheticKey {
  // The exponent is 65537 in big-endian bytes, 01 00 01. The explicit length 3 keeps the zero
  // byte, at which a plain C string would end.
  std::string modulus, exponent = std::string("\x01\x00\x01", 3), p, q, dp, dq, inverse_q, d;
  std::string text;

  explicit SyntheticKey(unsigned seed) {
    std::mt19937 random(seed);
    modulus = random_bytes(random, 256);
    d = random_bytes(random, 256);
    for (std::string *half : {&p, &q, &dp, &dq, &inverse_q}) *half = random_bytes(random, 128);
    // The numbers must all be filled before this call, because the record points into the strings
    // and copies nothing.
    tarvex_rsaparams params = borrowed();
    tarvex::Ptr<char> encoded;
    EXPECT_EQ(tarvex_encode_rsakey(&params, tarvex::out(encoded)), TARVEX_OK);
    text = tarvex::test::str(encoded.get());
  }

  // The record borrows the strings' storage: it is valid only while this key lives unchanged, and
  // its pointers must not be freed through it.
  tarvex_rsaparams borrowed() const {
    tarvex_rsaparams r{};
    auto set = [](unsigned char **b, uint64_t *l, const std::string &s) {
      *b = reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()));
      *l = s.size();
    };
    set(&r.modulus, &r.modulus_length, modulus);
    set(&r.exponent, &r.exponent_length, exponent);
    set(&r.p, &r.p_length, p);
    set(&r.q, &r.q_length, q);
    set(&r.dp, &r.dp_length, dp);
    set(&r.dq, &r.dq_length, dq);
    set(&r.inverse_q, &r.inverse_q_length, inverse_q);
    set(&r.d, &r.d_length, d);
    return r;
  }
};

// Built on first use and shared by both tests. Each calls it before starting a recorder, so blocks
// released while the key is built are not recorded.
const SyntheticKey &key() {
  static const SyntheticKey k(2026);
  return k;
}

// The key text of key() with the D element's content made unreadable: it reads
// as a public key although it still carries P, Q, DP, DQ and InverseQ.
std::string unreadable_d_text() {
  std::string document = tarvex::test::unbase64(key().text);
  // The closing bracket in the search keeps <DP> and <DQ> from matching. Adding 3 steps over the
  // tag to the first character of its content.
  size_t open = document.find("<D>") + 3;
  size_t close = document.find("</D>", open);
  // The replacement has 12 characters, a multiple of 4, so it is the characters outside the base64
  // alphabet that stop the decoding, not the length.
  document.replace(open, close - open, "!not base64!");
  return tarvex::test::base64(document);
}

TEST(ReleasedMemory, HoldsNoPrivateKeyAfterKeyOperations) {
  // Declared outside the table because one row captures it by reference.
  const std::string broken = unreadable_d_text();
  const struct {
    const char *reason;
    std::function<void()> run;
  } rows[] = {
      {"TARVEX_CONFIG_RSAKEY set, set again, cleared, set and released",
       [] {
         // The smart pointer releases the context when the lambda returns, which is still before
         // the recorder stops.
         tarvex::Ptr<tarvex_context> ctx;
         ASSERT_EQ(tarvex_init(tarvex::out(ctx)), TARVEX_OK);
         EXPECT_EQ(tarvex_config(ctx.get(), TARVEX_CONFIG_RSAKEY, key().text.c_str()), TARVEX_OK);
         EXPECT_EQ(tarvex_config(ctx.get(), TARVEX_CONFIG_RSAKEY, key().text.c_str()), TARVEX_OK);
         // The empty text clears the key. The set that follows leaves one in place again, so that
         // releasing the context also has a key to dispose of.
         EXPECT_EQ(tarvex_config(ctx.get(), TARVEX_CONFIG_RSAKEY, ""), TARVEX_OK);
         EXPECT_EQ(tarvex_config(ctx.get(), TARVEX_CONFIG_RSAKEY, key().text.c_str()), TARVEX_OK);
       }},
      {"tarvex_clone of a context with a key, both released",
       [] {
         tarvex::Ptr<tarvex_context> ctx;
         tarvex::Ptr<tarvex_context> copy;
         ASSERT_EQ(tarvex_init(tarvex::out(ctx)), TARVEX_OK);
         EXPECT_EQ(tarvex_config(ctx.get(), TARVEX_CONFIG_RSAKEY, key().text.c_str()), TARVEX_OK);
         EXPECT_EQ(tarvex_clone(ctx.get(), tarvex::out(copy)), TARVEX_OK);
       }},
      {"tarvex_decode_rsakey, record released",
       [] {
         tarvex::Ptr<tarvex_rsaparams> params;
         EXPECT_EQ(tarvex_decode_rsakey(key().text.c_str(), tarvex::out(params)), TARVEX_OK);
       }},
      {"tarvex_decode_rsakey of a text whose D does not decode",
       [&broken] {
         tarvex::Ptr<tarvex_rsaparams> params;
         EXPECT_EQ(tarvex_decode_rsakey(broken.c_str(), tarvex::out(params)), TARVEX_OK);
       }},
      {"tarvex_encode_rsakey; the host wipes the text it got",
       [] {
         tarvex_rsaparams params = key().borrowed();
         tarvex::SecretPtr<char> text;
         EXPECT_EQ(tarvex_encode_rsakey(&params, tarvex::out(text)), TARVEX_OK);
         EXPECT_EQ(tarvex::test::str(text.get()), key().text);
       }},
      {"tarvex_copy_rsaparam over private numbers",
       [] {
         tarvex::Ptr<tarvex_rsaparams> params;
         EXPECT_EQ(tarvex_decode_rsakey(key().text.c_str(), tarvex::out(params)), TARVEX_OK);
         // A failed ASSERT leaves only this lambda; the checks on the recorded blocks still run.
         ASSERT_TRUE(params);
         const unsigned char other[] = {1, 2, 3};
         // Three bytes take the place of 256 in D and then of 128 in P, and the old numbers must
         // not survive in a released buffer.
         EXPECT_EQ(tarvex_copy_rsaparam(&params->d, &params->d_length, other, 3), TARVEX_OK);
         EXPECT_EQ(tarvex_copy_rsaparam(&params->p, &params->p_length, other, 3), TARVEX_OK);
       }},
  };
  const KeyMaterial material(key().text);
  for (const auto &row : rows) {
    SCOPED_TRACE(row.reason);
    // A recorder for each row keeps the blocks of one operation from being blamed on the next.
    ReleasedBlocks blocks;
    row.run();
    blocks.stop();
    // Without this check a recorder that caught no block would pass the next one.
    EXPECT_GT(blocks.released(), 0u) << "the recorder saw nothing";
    EXPECT_EQ(blocks.holding(material), std::vector<std::string>{});
  }
}

// The recorder itself finds key material that is released unwiped.
TEST(ReleasedMemory, RecorderSeesAnUnwipedKeyText) {
  const KeyMaterial material(key().text);
  ReleasedBlocks blocks;
  char *copy = nullptr;
  ASSERT_EQ(tarvex_strdup(key().text.c_str(), &copy), TARVEX_OK);
  tarvex_free(copy);  // unwiped on purpose
  // Recording ends before the blocks are examined, so the examination's own allocations stay out.
  blocks.stop();
  EXPECT_FALSE(blocks.holding(material).empty());
}

}  // namespace
