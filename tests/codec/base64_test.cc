/*
 * Checks a base64 coder in three forms: whole texts, blocks fed piece by piece, and JWT segments,
 * which may lack padding and use the url alphabet. Tables pair an input with the result code,
 * bytes and count it must give. Output variables are preset to values that no row expects, so a
 * call that leaves them unwritten is noticed. What a call hands out passes through take or
 * take_bytes, which take it over, so one variable can serve several calls. The block tests instead
 * carry one state object through successive calls that write into fixed buffers.
 */
#include "codec/base64.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>

#include "support.h"

namespace {

using tarvex::test::take;

// Stands for a null pointer in the tables, because a std::string cannot hold one. It keeps
// "nothing handed out" apart from an empty string.
const char *const kNone = "<null>";

// Takes ownership of decoded bytes of the given count, checking the NUL after them.
std::string take_bytes(char *bytes, size_t count) {
  // The pointer gets its owner before the first check, so each return below releases it.
  tarvex::Ptr<char> owned(bytes);
  // A null pointer returns before count is used, so failing rows may pass whatever count goes with
  // them.
  if (owned == nullptr) return kNone;
  EXPECT_EQ(bytes[count], '\0') << "the decoded bytes are followed by a NUL";
  // Built from the count and not from the NUL, since decoded bytes may hold NULs of their own.
  return std::string(bytes, count);
}

TEST(Base64, Encode) {
  // 57 bytes are 19 groups of three, and each group "xxx" encodes to "eHh4", which gives 19 * 4 =
  // 76 characters. The expected text holds no line break, so an encoder that wraps or ends its
  // lines fails here.
  const std::string line57(57, 'x');
  std::string line76;
  for (int i = 0; i < 19; ++i) line76 += "eHh4";
  struct Case {
    const char *why;
    std::string bytes;
    size_t length;  // TARVEX_NUL_TERMINATED or bytes.size()
    const char *expected;
  } cases[] = {
      {"one whole group", "abc", 3, "YWJj"},
      {"two bytes pad once", "ab", 2, "YWI="},
      {"one byte pads twice", "a", 1, "YQ=="},
      {"length -1 stops at the first NUL", std::string("ab\0c", 4), TARVEX_NUL_TERMINATED, "YWI="},
      {"an explicit length encodes NUL bytes", std::string("a\0b", 3), 3, "YQBi"},
      {"high bytes are read unsigned", "\xff\xef\xbe", 3, "/+++"},
      {"57 bytes give one line of 76 characters", line57, 57, line76.c_str()},
      {"empty input gives nothing", "", 0, kNone},
      {"empty string with length -1 gives nothing", "", TARVEX_NUL_TERMINATED, kNone},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    // The address 1 is a marker and is never read. The rows for empty input expect null, so the
    // call must write the pointer even when it has nothing to hand out.
    char *out = reinterpret_cast<char *>(1);
    // ASSERT and not EXPECT: after a failed call the pointer could still be the marker, which take
    // must not be given.
    ASSERT_EQ(tarvex_base64_encode(c.bytes.data(), c.length, &out), TARVEX_OK);
    EXPECT_EQ(take(out), c.expected);
  }
}

TEST(Base64, EncodeRefusesMissingArguments) {
  EXPECT_EQ(tarvex_base64_encode("abc", 3, nullptr), TARVEX_ERR_BAD_ARGUMENT);
  char *out = reinterpret_cast<char *>(1);
  EXPECT_EQ(tarvex_base64_encode(nullptr, 3, &out), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  // The call before has set the pointer to null, so it needs the marker again for the next check
  // to mean anything.
  out = reinterpret_cast<char *>(1);
  EXPECT_EQ(tarvex_base64_encode(nullptr, TARVEX_NUL_TERMINATED, &out), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
}

// Strict decoding: the length must be a multiple of 4, padding may stand only at the very end, and
// blanks, line breaks and url characters are refused. Unused low bits are not checked, though. In
// "QR==" Q is 16 and R is 17, so the byte is 16 * 4 + 17 / 16 = 65, which is 'A', and the low four
// bits of R are dropped. "QQ==" gives the same byte.
TEST(Base64, Decode) {
  struct Case {
    const char *why;
    std::string text;
    size_t length;  // TARVEX_NUL_TERMINATED or an explicit length
    tarvex_result rc;
    const char *expected;  // kNone: no bytes handed out
    size_t count;
  } cases[] = {
      {"one padding character", "YWI=", TARVEX_NUL_TERMINATED, TARVEX_OK, "ab", 2},
      {"no padding", "YWJj", TARVEX_NUL_TERMINATED, TARVEX_OK, "abc", 3},
      {"two padding characters", "YQ==", 4, TARVEX_OK, "a", 1},
      {"both alphabet extras", "/+++", 4, TARVEX_OK, "\xff\xef\xbe", 3},
      {"low bits before padding are dropped", "QR==", 4, TARVEX_OK, "A", 1},
      {"the canonical form of that byte", "QQ==", 4, TARVEX_OK, "A", 1},
      {"several groups", "YWJjZGVm", 8, TARVEX_OK, "abcdef", 6},
      {"empty text", "", TARVEX_NUL_TERMINATED, TARVEX_OK, kNone, 0},
      {"empty text with explicit length", "YWJj", 0, TARVEX_OK, kNone, 0},
      {"explicit length stops before further characters", "YWJjYWI=", 4, TARVEX_OK, "abc", 3},
      {"padding is counted within the length", "YQ==YWJj", 4, TARVEX_OK, "a", 1},
      {"characters past the length are not read", "YWI=!!!!", 4, TARVEX_OK, "ab", 2},
      {"length not a multiple of 4", "YWI", 3, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
      {"cut by the explicit length", "YWJj", 3, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
      {"padding inside", "YW=I", 4, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
      {"three padding characters", "Y===", 4, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
      {"only padding", "====", 4, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
      {"padding at the start", "=AAA", 4, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
      {"padding between groups", "AA==AAAA", 8, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
      {"a blank", "YW I", 4, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
      {"a line break", "YWJj\nYWJj", TARVEX_NUL_TERMINATED, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
      {"base64url characters", "-_-_", 4, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
      {"a NUL within the length", std::string("YW\0j", 4), 4, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
      {"a high byte", "YW\xe9j", 4, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
      {"a character just past z", "YW{j", 4, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
      {"a character just before +", "YW*j", 4, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    char *out = reinterpret_cast<char *>(1);
    // No row expects 99, so the count must be written on failure and for empty text too, where it
    // becomes 0.
    size_t count = 99;
    EXPECT_EQ(tarvex_base64_decode(c.text.c_str(), c.length, &out, &count), c.rc);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(take_bytes(out, count), c.expected);
    // The count is optional.
    out = reinterpret_cast<char *>(1);
    EXPECT_EQ(tarvex_base64_decode(c.text.c_str(), c.length, &out, nullptr), c.rc);
    // The call had no place to report a count, so the one from the table bounds the bytes.
    EXPECT_EQ(take_bytes(out, c.count), c.expected);
  }
}

TEST(Base64, DecodeRefusesMissingArguments) {
  size_t count = 99;
  EXPECT_EQ(tarvex_base64_decode("YWJj", 4, nullptr, &count), TARVEX_ERR_BAD_ARGUMENT);
  char *out = reinterpret_cast<char *>(1);
  EXPECT_EQ(tarvex_base64_decode(nullptr, TARVEX_NUL_TERMINATED, &out, &count),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(count, 0u);
}

TEST(Base64, RoundTripOfEveryLengthAndByte) {
  std::string bytes;
  // 37 is odd, so the low byte of i * 37 + 11 takes each of the 256 values once before it repeats.
  // With 300 bytes, every byte value occurs in the longest input.
  for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) & 0xff));
  for (size_t length = 1; length <= bytes.size(); ++length) {
    SCOPED_TRACE(length);
    tarvex::Ptr<char> text;
    ASSERT_EQ(tarvex_base64_encode(bytes.data(), length, tarvex::out(text)), TARVEX_OK);
    ASSERT_NE(text, nullptr);
    // Rounds up to whole groups: 3 bytes give 5 / 3 * 4 = 4 characters, and 4 bytes give 6 / 3 * 4
    // = 8. Since strlen does the counting, it also shows where the text's NUL stands.
    EXPECT_EQ(strlen(text.get()), (length + 2) / 3 * 4);
    char *decoded = nullptr;
    size_t count = 0;
    EXPECT_EQ(tarvex_base64_decode(text.get(), TARVEX_NUL_TERMINATED, &decoded, &count), TARVEX_OK);
    EXPECT_EQ(take_bytes(decoded, count), bytes.substr(0, length));
  }
}

// Long texts are decoded many characters at a time: segments of every length
// up to well past such a stretch read back as the bytes they encode.
TEST(Base64, SegmentRoundTripOfEveryLength) {
  std::string bytes;
  for (int i = 0; i < 200; ++i) bytes.push_back(static_cast<char>((i * 53 + 7) & 0xff));
  for (size_t length = 1; length <= bytes.size(); ++length) {
    SCOPED_TRACE(length);
    tarvex::Ptr<char> text;
    ASSERT_EQ(tarvex_base64_encode(bytes.data(), length, tarvex::out(text)), TARVEX_OK);
    std::string segment = text.get();
    // Cuts the padding off to get the unpadded form of a segment. The first byte is 7, so length 1
    // encodes to "Bw==", whose last other character is at index 1, and the text is erased from
    // index 2 on.
    segment.erase(segment.find_last_not_of('=') + 1);
    // Moves the two characters that differ to the url alphabet, so the segment decoder has to map
    // them back.
    for (char &c : segment) c = c == '+' ? '-' : c == '/' ? '_' : c;
    char *decoded = nullptr;
    size_t count = 0;
    EXPECT_EQ(tarvex_jwt_decode_segment(segment.c_str(), TARVEX_NUL_TERMINATED, &decoded, &count),
              TARVEX_OK);
    EXPECT_EQ(take_bytes(decoded, count), bytes.substr(0, length));
  }
}

// Padding has a value of its own, -2, so a caller can tell it from characters outside the
// alphabet, which give -1. Several rows are the direct neighbours of a valid range, such as '@'
// before 'A' and '{' after 'z'. The bytes 0x80 and 0xff are negative where char is signed and must
// still give -1.
TEST(Base64, DecodeValue) {
  struct Case {
    char c;
    int expected;
  } cases[] = {{'A', 0},  {'Z', 25}, {'a', 26}, {'z', 51},  {'0', 52},    {'9', 61},
               {'+', 62}, {'/', 63}, {'=', -2}, {'*', -1},  {'{', -1},    {' ', -1},
               {'-', -1}, {'_', -1}, {'@', -1}, {'\0', -1}, {'\xff', -1}, {'\x80', -1}};
  for (const auto &c : cases) {
    // Cast to int so that a failure prints a number, as some of the characters are not printable.
    SCOPED_TRACE(static_cast<int>(c.c));
    EXPECT_EQ(tarvex_base64_decode_value(c.c), c.expected);
  }
}

TEST(Base64, BlockCoderCarriesGroupsAcrossCalls) {
  const std::string bytes = "The quick brown fox jumps";
  // Pieces of 1, 2 and 4 bytes split the groups of three at changing places, while pieces of 3
  // match them. When decoding, the groups are four characters long, so there the piece of 4 is the
  // one that matches.
  for (size_t piece = 1; piece <= 4; ++piece) {
    SCOPED_TRACE(piece);
    char text[64] = {};
    // A zeroed state is the starting state. The same object must go to each call for a text,
    // because it holds the bits of an unfinished group.
    tarvex_base64_encodestate encoder{};
    size_t written = 0;
    for (size_t i = 0; i < bytes.size(); i += piece) {
      size_t n = std::min(piece, bytes.size() - i);
      written += tarvex_base64_encode_block(bytes.data() + i, n, text + written, &encoder);
    }
    // The 25 bytes are 8 groups and one byte over, so the end call has to write what is left of
    // the last group and "==", which makes 36 characters.
    written += tarvex_base64_encode_blockend(text + written, &encoder);
    EXPECT_EQ(std::string(text, written), "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcw==");
    EXPECT_EQ(encoder.step, 0);

    unsigned char plain[64] = {};
    tarvex_base64_decodestate decoder{};
    size_t count = 0;
    for (size_t i = 0; i < written; i += piece) {
      size_t n = std::min(piece, written - i);
      // The output position moves on by counted bytes only, so a partial byte left by one call is
      // completed at the same place by the next.
      count += tarvex_base64_decode_block(text + i, n, plain + count, &decoder);
    }
    EXPECT_EQ(std::string(reinterpret_cast<char *>(plain), count), bytes);
  }
}

// Shows how the work is split between the two calls. For "ab" the block call writes "YW" and the
// end call "I=", for "a" it is "Y" and then "Q==", and after a whole group the end call writes
// nothing, not even a line break.
TEST(Base64, BlockEndWritesPendingCharacterAndPadding) {
  struct Case {
    const char *bytes;
    size_t end_written;
    const char *text;
  } cases[] = {{"abc", 0, "YWJj"}, {"ab", 2, "YWI="}, {"a", 3, "YQ=="}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes);
    char text[8] = {};
    tarvex_base64_encodestate state{};
    size_t written = tarvex_base64_encode_block(c.bytes, strlen(c.bytes), text, &state);
    size_t end = tarvex_base64_encode_blockend(text + written, &state);
    EXPECT_EQ(end, c.end_written);
    EXPECT_EQ(std::string(text, written + end), c.text);
  }
}

TEST(Base64, DecodeBlockSkipsOtherCharactersAndLeavesPartialByteUncounted) {
  // The fill byte differs from what the decoder writes below, so a byte that was not written shows
  // up.
  unsigned char out[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  tarvex_base64_decodestate state{};
  EXPECT_EQ(tarvex_base64_decode_block("Y W\nJ", 5, out, &state), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 2), "ab");
  // J has the value 9, binary 001001. Its upper four bits complete 'b' and its lower two, 01,
  // become the top bits of the next byte, 0x40, which are also the top bits of 'c' (0x63).
  EXPECT_EQ(out[2], ('c' & 0xC0));  // the partial byte stands at the next position
  EXPECT_EQ(state.step, 3);
  EXPECT_EQ(tarvex_base64_decode_block("=", 1, out + 2, &state), 0u);  // padding is skipped
  // j has the value 35, or 0x23, which completes the 0x40 from before to 0x63, 'c'. The call has
  // to get the position of the partial byte, out + 2.
  EXPECT_EQ(tarvex_base64_decode_block("j", 1, out + 2, &state), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 3), "abc");
  EXPECT_EQ(state.step, 0);
}

// The length modulo 4 decides: 2 and 3 are filled up with '=', 0 is taken as it is, and 1 fails,
// because a single character holds 6 bits and no whole byte. That failure has its own code, apart
// from the one for bad characters. "QQ=" is filled up to a valid "QQ==", while "Q==" becomes
// "Q===", which has too much padding.
TEST(Base64, DecodeSegment) {
  struct Case {
    const char *why;
    std::string segment;
    size_t length;
    tarvex_result rc;
    const char *expected;
    size_t count;
  } cases[] = {
      {"url alphabet, padded with one =", "_-8", TARVEX_NUL_TERMINATED, TARVEX_OK, "\xff\xef", 2},
      {"padded with ==", "QQ", TARVEX_NUL_TERMINATED, TARVEX_OK, "A", 1},
      {"a multiple of 4 is used unchanged", "QQ==", TARVEX_NUL_TERMINATED, TARVEX_OK, "A", 1},
      {"one = already there", "QQ=", TARVEX_NUL_TERMINATED, TARVEX_OK, "A", 1},
      {"whole groups", "YWJj", TARVEX_NUL_TERMINATED, TARVEX_OK, "abc", 3},
      {"explicit length", "QQxyz", 2, TARVEX_OK, "A", 1},
      {"empty segment", "", TARVEX_NUL_TERMINATED, TARVEX_OK, kNone, 0},
      {"length 4k+1", "YWJjZ", TARVEX_NUL_TERMINATED, TARVEX_ERR_FAILED, kNone, 0},
      {"length 1", "Q", 1, TARVEX_ERR_FAILED, kNone, 0},
      {"a character outside both alphabets", "Q$", 2, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
      {"= inside", "Q=Q", 3, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
      {"the standard extras read too", "/+8", 3, TARVEX_OK, "\xff\xef", 2},
      {"its own == and one more", "Q==", 3, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
      {"a NUL within the length", std::string("Q\0", 2), 2, TARVEX_ERR_BAD_ARGUMENT, kNone, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    char *out = reinterpret_cast<char *>(1);
    size_t count = 99;
    EXPECT_EQ(tarvex_jwt_decode_segment(c.segment.c_str(), c.length, &out, &count), c.rc);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(take_bytes(out, count), c.expected);
  }
  size_t count = 0;
  EXPECT_EQ(tarvex_jwt_decode_segment("QQ", 2, nullptr, &count), TARVEX_ERR_BAD_ARGUMENT);
}

TEST(Base64, AllocationFailures) {
  long allocations = tarvex::test::alloc_sweep([] {
    tarvex::Ptr<char> text;
    tarvex_result rc = tarvex_base64_encode("hello", TARVEX_NUL_TERMINATED, tarvex::out(text));
    if (rc != TARVEX_OK) {
      // A failed call must leave nothing behind, so the run can return its code without releasing
      // anything.
      EXPECT_EQ(text, nullptr);
      return rc;
    }
    char *bytes = nullptr;
    // Not 0, so that the check after a failed decode shows the count being cleared.
    size_t count = 7;
    rc = tarvex_base64_decode(text.get(), TARVEX_NUL_TERMINATED, &bytes, &count);
    text.reset();
    if (rc != TARVEX_OK) {
      EXPECT_EQ(bytes, nullptr);
      EXPECT_EQ(count, 0u);
      return rc;
    }
    // Called for its release of the bytes, since the pointer is used again for the segment.
    take_bytes(bytes, count);
    rc = tarvex_jwt_decode_segment("aGVsbG8", TARVEX_NUL_TERMINATED, &bytes, &count);
    if (rc != TARVEX_OK) {
      EXPECT_EQ(bytes, nullptr);
      EXPECT_EQ(count, 0u);
      return rc;
    }
    EXPECT_EQ(take_bytes(bytes, count), "hello");
    return rc;
  });
  EXPECT_EQ(allocations, 3);  // one each way, and the segment's bytes: no copy in between
}

}  // namespace
