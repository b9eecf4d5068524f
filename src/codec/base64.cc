// Base64 with the standard alphabet and "=" padding: a strict decoder that
// refuses malformed text before it allocates, and the block coder under both
// directions.
#include "codec/base64.h"

#include <stdint.h>
#include <string.h>

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TARVEX_BASE64_SSSE3 1
#endif

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// Decoding table over the 80 codes from "+" to "z": 0..63, -2 for "=", else -1.
constexpr int kTableFirst = '+';
constexpr int kTableSize = 80;
constexpr std::array<signed char, kTableSize> make_decode_table() {
  std::array<signed char, kTableSize> table{};
  for (auto &entry : table) entry = -1;
  for (int value = 0; value < 64; ++value) {
    table[static_cast<unsigned char>(kAlphabet[value]) - kTableFirst] =
        static_cast<signed char>(value);
  }
  table[kPad - kTableFirst] = -2;
  return table;
}
constexpr std::array<signed char, kTableSize> kDecodeTable = make_decode_table();

// Values of every byte: 0..63 for the alphabet, -1 for anything else ("="
// included). With url set, "-" and "_" stand for "+" and "/" as well.
constexpr std::array<signed char, 256> make_byte_table(bool url) {
  std::array<signed char, 256> table{};
  for (auto &entry : table) entry = -1;
  for (int value = 0; value < 64; ++value) {
    table[static_cast<unsigned char>(kAlphabet[value])] = static_cast<signed char>(value);
  }
  if (url) {
    table[static_cast<unsigned char>('-')] = 62;
    table[static_cast<unsigned char>('_')] = 63;
  }
  return table;
}
constexpr std::array<signed char, 256> kStandardBytes = make_byte_table(false);
constexpr std::array<signed char, 256> kUrlBytes = make_byte_table(true);

// Whether the first length characters are all of the table's alphabet (the
// url one when url is set).
bool all_of_alphabet(const char *text, size_t length, const std::array<signed char, 256> &table,
                     bool url) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen characters a step: letters (either case, folded to lower case by
  // setting bit 5, which moves no other byte into a..z), digits and the two
  // (four) extra characters. Bytes from 0x80 compare as negative and fail.
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i below_a = _mm_set1_epi8('a' - 1);
  const __m128i above_z = _mm_set1_epi8('z' + 1);
  const __m128i below_0 = _mm_set1_epi8('0' - 1);
  const __m128i above_9 = _mm_set1_epi8('9' + 1);
  const __m128i plus = _mm_set1_epi8('+');
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i minus = _mm_set1_epi8(url ? '-' : '+');
  const __m128i underscore = _mm_set1_epi8(url ? '_' : '/');
  for (; length - i >= 16; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
    const __m128i lower = _mm_or_si128(c, fold);
    const __m128i letter =
        _mm_and_si128(_mm_cmpgt_epi8(lower, below_a), _mm_cmplt_epi8(lower, above_z));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, below_0), _mm_cmplt_epi8(c, above_9));
    const __m128i extra =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(c, plus), _mm_cmpeq_epi8(c, slash)),
                     _mm_or_si128(_mm_cmpeq_epi8(c, minus), _mm_cmpeq_epi8(c, underscore)));
    const __m128i valid = _mm_or_si128(_mm_or_si128(letter, digit), extra);
    if (_mm_movemask_epi8(valid) != 0xFFFF) return false;
  }
#else
  (void)url;
#endif
  signed char seen = 0;
  for (; i < length; ++i) seen |= table[static_cast<unsigned char>(text[i])];
  return seen >= 0;
}

#if defined(TARVEX_BASE64_SSSE3)
// Decodes the longest run of whole blocks of 16 characters of either
// alphabet (already checked) that leaves at least 8 characters after it, 12
// bytes a block; each block stores 16 bytes, the last 4 of which the next
// block or the bytes after the run overwrite. Returns the characters used.
__attribute__((target("ssse3"))) size_t decode_blocks(const char *text, size_t length,
                                                      unsigned char *out) {
  auto in_range = [](__m128i c, char low, char high) {
    return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(low - 1))),
                         _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(high + 1))));
  };
  auto offset = [](__m128i where, int by) {
    return _mm_and_si128(where, _mm_set1_epi8(static_cast<char>(by)));
  };
  auto is = [](__m128i c, char which) { return _mm_cmpeq_epi8(c, _mm_set1_epi8(which)); };
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t used = 0;
  for (; length - used >= 24; used += 16, out += 12) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + used));
    // Each character's value is itself plus the offset of its class.
    __m128i shift =
        _mm_or_si128(offset(in_range(c, 'A', 'Z'), -'A'), offset(in_range(c, 'a', 'z'), 26 - 'a'));
    shift = _mm_or_si128(shift, offset(in_range(c, '0', '9'), 52 - '0'));
    shift = _mm_or_si128(shift,
                         _mm_or_si128(offset(is(c, '+'), 62 - '+'), offset(is(c, '/'), 63 - '/')));
    shift = _mm_or_si128(shift,
                         _mm_or_si128(offset(is(c, '-'), 62 - '-'), offset(is(c, '_'), 63 - '_')));
    const __m128i values = _mm_add_epi8(c, shift);
    // Pairs of 6 bits into 12, pairs of 12 into 24, then the three bytes of
    // each group high first.
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(groups, order));
  }
  return used;
}

bool has_ssse3() {
  static const bool supported = __builtin_cpu_supports("ssse3");
  return supported;
}
#endif

// Decodes length characters of the table's alphabet (a length that is not 1
// modulo 4: what whole groups leave, without their padding) into out, which
// has room for one byte more than it gets, and returns the number of bytes
// written.
size_t decode_alphabet(const char *text, size_t length, unsigned char *out,
                       const std::array<signed char, 256> &table) {
  auto value = [&](size_t i) {
    return static_cast<uint32_t>(table[static_cast<unsigned char>(text[i])]);
  };
  unsigned char *fill = out;
  size_t i = 0;
#if defined(TARVEX_BASE64_SSSE3)
  if (length >= 24 && has_ssse3()) {
    i = decode_blocks(text, length, out);
    fill += i / 4 * 3;
  }
#endif
  for (; length - i >= 4; i += 4) {
    const uint32_t group = value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3);
    // The three bytes, high first, stored as four: the next group or the
    // byte after the last one overwrites the fourth.
    const uint32_t stored = __builtin_bswap32(group << 8);
    memcpy(fill, &stored, sizeof stored);
    fill += 3;
  }
  const size_t rest = length - i;
  if (rest >= 2) {
    const uint32_t group =
        value(i) << 18 | value(i + 1) << 12 | (rest == 3 ? value(i + 2) << 6 : 0);
    *fill++ = static_cast<unsigned char>(group >> 16);
    if (rest == 3) *fill++ = static_cast<unsigned char>(group >> 8);
  }
  return static_cast<size_t>(fill - out);
}

// What tarvex_base64_decode makes of text (length characters) followed by
// added "=" characters, when every character other than the trailing "="
// must be of the standard alphabet, or of the url one when url is set.
tarvex_result decode_padded(const char *text, size_t length, size_t added, bool url, char **out,
                            size_t *count) {
  const std::array<signed char, 256> &table = url ? kUrlBytes : kStandardBytes;
  size_t padding = added;
  for (size_t own = 0; own < length && text[length - 1 - own] == kPad; ++own) {
    if (++padding > 2) return TARVEX_ERR_BAD_ARGUMENT;
  }
  if (padding > 2) return TARVEX_ERR_BAD_ARGUMENT;
  const size_t valid = length + added - padding;
  if (!all_of_alphabet(text, valid, table, url)) return TARVEX_ERR_BAD_ARGUMENT;
  const size_t size = (length + added) / 4 * 3 - padding;
  if (size == 0) return TARVEX_OK;
  auto *bytes = static_cast<char *>(tarvex_alloc(size + 1));
  if (bytes == nullptr) return TARVEX_ERR_NO_MEMORY;
  size_t written = decode_alphabet(text, valid, reinterpret_cast<unsigned char *>(bytes), table);
  bytes[written] = '\0';
  *out = bytes;
  if (count != nullptr) *count = written;
  return TARVEX_OK;
}

}  // namespace

int tarvex_base64_decode_value(char c) {
  int index = static_cast<unsigned char>(c) - kTableFirst;
  if (index < 0 || index >= kTableSize) return -1;
  return kDecodeTable[static_cast<size_t>(index)];
}

size_t tarvex_base64_encode_block(const void *input, size_t length, char *output,
                                  tarvex_base64_encodestate *state) {
  const auto *in = static_cast<const unsigned char *>(input);
  const unsigned char *const end = in + length;
  char *out = output;
  int step = state->step;
  unsigned result = state->result;

  // Finish a group left unfinished by an earlier call.
  if (step == 1 && in != end) {
    unsigned b = *in++;
    *out++ = kAlphabet[result | (b >> 4)];
    result = (b & 15u) << 2;
    step = 2;
  }
  if (step == 2 && in != end) {
    unsigned b = *in++;
    *out++ = kAlphabet[result | (b >> 6)];
    *out++ = kAlphabet[b & 63u];
    result = 0;
    step = 0;
  }
  if (step == 0) {
    while (end - in >= 3) {
      unsigned b0 = in[0], b1 = in[1], b2 = in[2];
      in += 3;
      out[0] = kAlphabet[b0 >> 2];
      out[1] = kAlphabet[((b0 & 3u) << 4) | (b1 >> 4)];
      out[2] = kAlphabet[((b1 & 15u) << 2) | (b2 >> 6)];
      out[3] = kAlphabet[b2 & 63u];
      out += 4;
    }
    // One or two bytes left: complete characters now, pending bits in the state.
    if (in != end) {
      unsigned b0 = *in++;
      *out++ = kAlphabet[b0 >> 2];
      result = (b0 & 3u) << 4;
      step = 1;
      if (in != end) {
        unsigned b1 = *in++;
        *out++ = kAlphabet[result | (b1 >> 4)];
        result = (b1 & 15u) << 2;
        step = 2;
      }
    }
  }
  state->step = step;
  state->result = static_cast<unsigned char>(result);
  return static_cast<size_t>(out - output);
}

size_t tarvex_base64_encode_blockend(char *output, tarvex_base64_encodestate *state) {
  size_t written = 0;
  if (state->step == 1 || state->step == 2) {
    output[written++] = kAlphabet[state->result];
    output[written++] = kPad;
    if (state->step == 1) output[written++] = kPad;
  }
  *state = tarvex_base64_encodestate{};
  return written;
}

size_t tarvex_base64_decode_block(const char *input, size_t length, void *output,
                                  tarvex_base64_decodestate *state) {
  auto *out = static_cast<unsigned char *>(output);
  size_t written = 0;
  int step = state->step;
  unsigned plain = state->plainchar;
  for (size_t i = 0; i < length; ++i) {
    // Whole groups of alphabet characters take the short way.
    if (step == 0 && length - i >= 4) {
      int a = tarvex_base64_decode_value(input[i]);
      int b = tarvex_base64_decode_value(input[i + 1]);
      int c = tarvex_base64_decode_value(input[i + 2]);
      int d = tarvex_base64_decode_value(input[i + 3]);
      if ((a | b | c | d) >= 0) {
        out[written++] = static_cast<unsigned char>((a << 2) | (b >> 4));
        out[written++] = static_cast<unsigned char>(((b & 15) << 4) | (c >> 2));
        out[written++] = static_cast<unsigned char>(((c & 3) << 6) | d);
        i += 3;
        continue;
      }
    }
    int value = tarvex_base64_decode_value(input[i]);
    if (value < 0) continue;
    unsigned v = static_cast<unsigned>(value);
    switch (step) {
      case 0:
        plain = v << 2;
        step = 1;
        break;
      case 1:
        out[written++] = static_cast<unsigned char>(plain | (v >> 4));
        plain = (v & 15u) << 4;
        step = 2;
        break;
      case 2:
        out[written++] = static_cast<unsigned char>(plain | (v >> 2));
        plain = (v & 3u) << 6;
        step = 3;
        break;
      default:
        out[written++] = static_cast<unsigned char>(plain | v);
        plain = 0;
        step = 0;
        break;
    }
    // The partial byte of an unfinished group stands at the next position, uncounted.
    if (step != 0) out[written] = static_cast<unsigned char>(plain);
  }
  state->step = step;
  state->plainchar = static_cast<unsigned char>(plain);
  return written;
}

tarvex_result tarvex_jwt_decode_segment(const char *segment, size_t length, char **out,
                                        size_t *count) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (count != nullptr) *count = 0;
  if (segment == nullptr) return length == 0 ? TARVEX_OK : TARVEX_ERR_BAD_ARGUMENT;
  if (length == TARVEX_NUL_TERMINATED) length = strlen(segment);
  if (length == 0) return TARVEX_OK;
  size_t padding = 0;
  switch (length % 4) {
    case 1:
      return TARVEX_ERR_FAILED;
    case 2:
      padding = 2;
      break;
    case 3:
      padding = 1;
      break;
    default:
      break;
  }
  // Read as the standard alphabet padded to whole groups, without a copy.
  return decode_padded(segment, length, padding, true, out, count);
}

extern "C" {

TARVEX_EXPORT tarvex_result tarvex_base64_encode(const void *bytes, size_t length, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (bytes == nullptr) return length == 0 ? TARVEX_OK : TARVEX_ERR_BAD_ARGUMENT;
  if (length == TARVEX_NUL_TERMINATED) length = strlen(static_cast<const char *>(bytes));
  if (length == 0) return TARVEX_OK;
  size_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
  if (groups > (SIZE_MAX - 1) / 4) return TARVEX_ERR_NO_MEMORY;
  auto *text = static_cast<char *>(tarvex_alloc(groups * 4 + 1));
  if (text == nullptr) return TARVEX_ERR_NO_MEMORY;
  tarvex_base64_encodestate state{};
  size_t written = tarvex_base64_encode_block(bytes, length, text, &state);
  written += tarvex_base64_encode_blockend(text + written, &state);
  text[written] = '\0';
  *out = text;
  return TARVEX_OK;
}

TARVEX_EXPORT tarvex_result tarvex_base64_decode(const char *text, size_t length, char **out,
                                                 size_t *count) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (count != nullptr) *count = 0;
  if (text == nullptr) return length == 0 ? TARVEX_OK : TARVEX_ERR_BAD_ARGUMENT;
  if (length == TARVEX_NUL_TERMINATED) length = strlen(text);
  if (length % 4 != 0) return TARVEX_ERR_BAD_ARGUMENT;

  // Malformed text is refused before anything is allocated.
  return decode_padded(text, length, 0, false, out, count);
}

}  // extern "C"
