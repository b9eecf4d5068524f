// Authorization header values: the "Bearer" scheme with a bearer token, and the
// library's "DravoAuth" scheme with bearer and service parameters.
#include <string.h>

#include <array>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/strings.h"
#include "core/internal.h"
#include "tarvex/servicekey.h"

namespace {

constexpr std::string_view kBearerScheme = "Bearer ";
constexpr std::string_view kLibraryScheme = "DravoAuth ";
constexpr std::string_view kTokenPunctuation = "+-./=_~";

enum Parameter { kBearer, kService, kParameters };
constexpr const char *kParameterNames[kParameters] = {"bearer", "service"};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         tarvex_strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Only the blank counts as white space in header values; a tab does not.
std::string_view trim_blanks(std::string_view text) {
  size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Whether each byte may stand in a bearer token: letters, digits and kTokenPunctuation.
constexpr std::array<bool, 256> make_token_table() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[static_cast<size_t>(c)] =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kTokenPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
  }
  return table;
}
constexpr std::array<bool, 256> kTokenChars = make_token_table();

bool is_token_char(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

// Whether every character of token may stand in a bearer token.
bool all_token_chars(std::string_view token) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen characters a step, as is_token_char decides: letters (folded to
  // lower case by setting bit 5, which moves no other byte into a..z), digits,
  // "-./" (a run) and "+", "=", "_", "~". Bytes from 0x80 compare as negative.
  auto in_range = [](__m128i c, char low, char high) {
    return _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8(static_cast<char>(low - 1))),
                         _mm_cmplt_epi8(c, _mm_set1_epi8(static_cast<char>(high + 1))));
  };
  auto is = [](__m128i c, char which) { return _mm_cmpeq_epi8(c, _mm_set1_epi8(which)); };
  for (; token.size() - i >= 16; i += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(token.data() + i));
    const __m128i letter = in_range(_mm_or_si128(c, _mm_set1_epi8(0x20)), 'a', 'z');
    const __m128i plain =
        _mm_or_si128(_mm_or_si128(letter, in_range(c, '0', '9')), in_range(c, '-', '/'));
    const __m128i marks =
        _mm_or_si128(_mm_or_si128(is(c, '+'), is(c, '=')), _mm_or_si128(is(c, '_'), is(c, '~')));
    if (_mm_movemask_epi8(_mm_or_si128(plain, marks)) != 0xFFFF) return false;
  }
#endif
  bool all = true;
  for (; i < token.size(); ++i) all &= is_token_char(token[i]);
  return all;
}

// A name selects the parameter whose name it begins, over its own length.
int select_parameter(std::string_view name) {
  for (int which = 0; which < kParameters; ++which) {
    std::string_view full = kParameterNames[which];
    if (name.size() <= full.size() && starts_with_nocase(full, name)) return which;
  }
  return -1;
}

// Reads a trimmed parameter value: quoted (its quotes dropped; at least two
// characters between them) or unquoted (at least two characters, no blank).
bool read_value(std::string_view value, std::string_view *credential) {
  if (value.empty()) return false;
  char quote = value.front();
  if (quote == '"' || quote == '\'') {
    if (value.size() < 4 || value.back() != quote) return false;
    *credential = value.substr(1, value.size() - 2);
    return true;
  }
  if (value.size() < 2 || value.find(' ') != std::string_view::npos) return false;
  *credential = value;
  return true;
}

// Splits the parameter list after "DravoAuth " into its credentials; found[i]
// tells whether parameter i was given. The views point into list.
bool read_parameters(std::string_view list, std::string_view credentials[kParameters],
                     bool found[kParameters]) {
  for (;;) {
    size_t comma = list.find(',');
    std::string_view parameter = list.substr(0, comma);
    size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) return false;
    std::string_view name = trim_blanks(parameter.substr(0, equals));
    if (name.size() < 2) return false;
    int which = select_parameter(name);
    if (which < 0 || found[which]) return false;
    if (!read_value(trim_blanks(parameter.substr(equals + 1)), &credentials[which])) return false;
    found[which] = true;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

extern "C" {

TARVEX_EXPORT tarvex_result tarvex_parse_autheader(const char *value, char **bearer_token,
                                                   char **servicekey) {
  if (bearer_token != nullptr) *bearer_token = nullptr;
  if (servicekey != nullptr) *servicekey = nullptr;
  if (value == nullptr || *value == '\0' || (bearer_token == nullptr && servicekey == nullptr)) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  const std::string_view text(value);
  std::string_view credentials[kParameters];
  bool found[kParameters] = {false, false};

  // The whole value is checked before anything is copied.
  if (starts_with_nocase(text, kBearerScheme)) {
    std::string_view token = trim_blanks(text.substr(kBearerScheme.size()));
    if (token.empty()) return TARVEX_ERR_BAD_ARGUMENT;
    if (!all_token_chars(token)) return TARVEX_ERR_BAD_ARGUMENT;
    credentials[kBearer] = token;
    found[kBearer] = true;
  } else if (!starts_with_nocase(text, kLibraryScheme) ||
             !read_parameters(text.substr(kLibraryScheme.size()), credentials, found)) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }

  tarvex::Ptr<char> copies[kParameters];
  char **const outs[kParameters] = {bearer_token, servicekey};
  for (int which = 0; which < kParameters; ++which) {
    if (!found[which] || outs[which] == nullptr) continue;
    tarvex_result rc = tarvex_strndup(credentials[which].data(), credentials[which].size(),
                                      tarvex::out(copies[which]));
    if (rc != TARVEX_OK) return rc;
  }
  for (int which = 0; which < kParameters; ++which) {
    if (outs[which] != nullptr) *outs[which] = copies[which].release();
  }
  return TARVEX_OK;
}

TARVEX_EXPORT tarvex_result tarvex_create_autheader(const char *bearer_token,
                                                    const char *servicekey, int32_t quoted,
                                                    char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  const bool has_token = bearer_token != nullptr && *bearer_token != '\0';
  const bool has_key = servicekey != nullptr && *servicekey != '\0';
  const char *quote = quoted != 0 ? "\"" : "";
  if (has_token && has_key) {
    return tarvex_join(out, "", "DravoAuth bearer=", quote, bearer_token, quote,
                       ", service=", quote, servicekey, quote);
  }
  if (has_token) return tarvex_join(out, "", "DravoAuth bearer=", quote, bearer_token, quote);
  if (has_key) return tarvex_join(out, "", "DravoAuth service=", quote, servicekey, quote);
  return TARVEX_ERR_BAD_ARGUMENT;
}

}  // extern "C"
