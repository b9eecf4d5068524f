// JSON reader: key search, the value cutter and the typed readers.
#include "codec/json.h"

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "codec/strings.h"

namespace {

// A stretch of the input text; data NULL means "no value".
struct Slice {
  const char *data;
  size_t length;
};

bool bad_arguments(const char *text, const char *key) {
  return text == nullptr || key == nullptr || *key == '\0';
}

// Whether the first min(length, literal_size) characters of value equal those
// of the literal, whose size counts its NUL: so "null" matches null and its
// prefixes but not nullx, and "\"\"" matches only the empty string.
template <size_t literal_size>
bool starts_like(const char *value, size_t length, const char (&literal)[literal_size]) {
  return memcmp(value, literal, length < literal_size ? length : literal_size) == 0;
}

bool reads_as_null(const char *value, size_t length) { return starts_like(value, length, "null"); }

// The first place where text holds pattern (length bytes, ending in ":"),
// letter case ignored: what tarvex_strcasestr finds. Every match ends with the
// pattern's colon, and colons are far fewer than the quotes that open every
// name, so the candidates are the colons of the text, in order.
const char *find_pattern(const char *text, const char *pattern, size_t length) {
  const size_t lead = length - 1;  // the characters before the colon
  auto matches = [&](const char *colon) {
    if (size_t(colon - text) < lead) return false;
    const char *start = colon - lead;
    size_t i = 0;
    while (i < lead && tarvex_ascii_lower(start[i]) == tarvex_ascii_lower(pattern[i])) ++i;
    return i == lead;
  };
  const char *from = text;
  if (const tarvex::JsonIndex *index = tarvex::JsonIndex::of(text)) {
    for (const char *colon : *index) {
      if (matches(colon)) return colon - lead;
    }
    if (index->complete()) return nullptr;
    from = *(index->end() - 1) + 1;
  }
  for (const char *colon = strchr(from, ':'); colon != nullptr; colon = strchr(colon + 1, ':')) {
    if (matches(colon)) return colon - lead;
  }
  return nullptr;
}

// The innermost live index of this thread.
thread_local tarvex::JsonIndex *t_innermost_index = nullptr;

// Finds the key pattern; *value_start is the character after the first colon
// of the match (the pattern's own colon unless the key holds one).
tarvex_result locate(const char *text, const char *key, bool escaped, const char **match,
                     const char **value_start) {
  *match = nullptr;
  *value_start = nullptr;
  const size_t key_length = strnlen(key, TARVEX_JSON_MAX_KEY + 1);
  if (key_length > TARVEX_JSON_MAX_KEY) return TARVEX_ERR_BAD_ARGUMENT;
  // "key": or \"key\": , written by hand: every member read builds one.
  char pattern[TARVEX_JSON_MAX_KEY + 6];
  char *fill = pattern;
  if (escaped) *fill++ = '\\';
  *fill++ = '"';
  memcpy(fill, key, key_length);
  fill += key_length;
  if (escaped) *fill++ = '\\';
  *fill++ = '"';
  *fill++ = ':';
  *fill = '\0';
  const size_t pattern_length = size_t(fill - pattern);
  const char *found = find_pattern(text, pattern, pattern_length);
  if (found == nullptr) return TARVEX_OK;
  *match = found;
  // The match ends with the pattern's colon, so the first colon lies within it.
  *value_start = static_cast<const char *>(memchr(found, ':', pattern_length)) + 1;
  return TARVEX_OK;
}

// Returns the closing quote of a string whose opening quote is just before p,
// or NULL at the end of the text. Every backslash takes the next character
// with it, so the string ends at the first quote not taken by a backslash.
// In escaped mode the string's quotes are \" and its characters are escaped
// once more: \\ is one backslash of the embedded text, which takes the
// embedded character after it (\" or \\ or a plain one), so \\\" is a quote
// inside the string and the first other \" ends it.
const char *closing_quote(const char *p, bool escaped) {
  while (*p != '\0') {
    if (*p != '\\') {
      if (!escaped && *p == '"') return p;
      // Runs of plain characters (key texts, signatures) are skipped at once.
      p += 1 + strcspn(p + 1, escaped ? "\\" : "\\\"");
      continue;
    }
    if (p[1] == '\0') return nullptr;  // a backslash cannot take the NUL
    if (!escaped) {
      p += 2;
      continue;
    }
    if (p[1] == '"') return p + 1;
    const bool embedded_backslash = p[1] == '\\';
    p += 2;
    if (!embedded_backslash || *p == '\0') continue;
    if (*p != '\\') {
      ++p;
    } else if (p[1] == '\0') {
      return nullptr;
    } else {
      p += 2;
    }
  }
  return nullptr;
}

// Whether an object that opens at p is written in escaped form: its first
// member name opens with \".
bool escaped_object(const char *p) {
  ++p;
  while (tarvex_is_space(*p)) ++p;
  return p[0] == '\\' && p[1] == '"';
}

// Cuts the raw value of member key out of text. On success *value is the value
// without its quotes, or has data NULL when the member is missing, null or the
// empty string.
tarvex_result cut_value(const char *text, const char *key, bool escaped, Slice *value) {
  *value = {nullptr, 0};
  const char *match = nullptr;
  const char *start = nullptr;
  tarvex_result rc = locate(text, key, escaped, &match, &start);
  if (rc != TARVEX_OK || match == nullptr) return rc;

  // The tentative end, searched from the match so that a key holding "," or
  // "}" ends before its value; a string value replaces it by its closing quote.
  const char *stop = strpbrk(match, ",}");
  if (stop == nullptr || stop < start) return TARVEX_ERR_FAILED;
  while (start < stop && tarvex_is_space(*start)) ++start;
  size_t length = size_t(stop - start);
  while (length > 0 && tarvex_is_space(start[length - 1])) --length;
  if (length == 0) return TARVEX_ERR_FAILED;

  const size_t quote_width = escaped ? 2 : 1;
  const bool quoted = escaped ? (start[0] == '\\' && start[1] == '"') : start[0] == '"';
  if (escaped && start[0] == '"') return TARVEX_ERR_FAILED;
  if (quoted) {
    const char *close = closing_quote(start + quote_width, escaped);
    if (close == nullptr) return TARVEX_ERR_FAILED;
    length = size_t(close - start) + 1;
  }

  if (reads_as_null(start, length) || starts_like(start, length, "\"\"")) return TARVEX_OK;

  if (quoted) {
    if (length <= 2 * quote_width) return TARVEX_ERR_FAILED;  // \"\"
    *value = {start + quote_width, length - 2 * quote_width};
  } else {
    if (start[length - 1] == '"') return TARVEX_ERR_FAILED;
    *value = {start, length};
  }
  return TARVEX_OK;
}

tarvex_result read_string(const char *text, const char *key, bool escaped, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (bad_arguments(text, key)) return TARVEX_ERR_BAD_ARGUMENT;
  Slice value;
  tarvex_result rc = cut_value(text, key, escaped, &value);
  if (rc != TARVEX_OK || value.data == nullptr) return rc;
  return tarvex_strndup(value.data, value.length, out);
}

// Turns one trimmed array element into its item (NULL for null). Elements of
// a single character and the empty string "" are refused: nothing the library
// reads holds them, and refusing keeps every accepted element unambiguous.
tarvex_result read_element(const char *element, size_t length, char **item) {
  *item = nullptr;
  if (length < 2) return TARVEX_ERR_FAILED;
  if (reads_as_null(element, length)) return TARVEX_OK;
  // An element starting with "{" was cut at its "}", so it is whole.
  if (element[0] == '{') return tarvex_strndup(element, length, item);
  const char last = element[length - 1];
  if (last == '}') return TARVEX_ERR_FAILED;
  Slice content{element, length};
  if (element[0] == '\\' && element[1] == '"') {
    if (length <= 4 || last != '"' || element[length - 2] != '\\') return TARVEX_ERR_FAILED;
    content = {element + 2, length - 4};
  } else if (element[0] == '"') {
    if (last != '"' || length == 2) return TARVEX_ERR_FAILED;
    content = {element + 1, length - 2};
  } else if (last == '"') {
    return TARVEX_ERR_FAILED;
  }
  return tarvex_strndup(content.data, content.length, item);
}

}  // namespace

const char *tarvex_json_object_end(const char *open, bool escaped) {
  if (open == nullptr || *open != '{') return nullptr;
  size_t depth = 0;
  for (const char *p = open; *p != '\0'; ++p) {
    if (escaped && *p == '\\') {
      if (p[1] == '\0') return nullptr;
      if (p[1] == '"') {
        p = closing_quote(p + 2, true);
        if (p == nullptr) return nullptr;
      } else {
        ++p;
      }
    } else if (!escaped && *p == '"') {
      p = closing_quote(p + 1, false);
      if (p == nullptr) return nullptr;
    } else if (*p == '{') {
      ++depth;
    } else if (*p == '}' && --depth == 0) {
      return p;
    }
  }
  return nullptr;
}

namespace tarvex {

JsonIndex::JsonIndex(const char *text) noexcept : text_(text), outer_(t_innermost_index) {
  for (const char *colon = text != nullptr ? strchr(text, ':') : nullptr; colon != nullptr;
       colon = strchr(colon + 1, ':')) {
    if (count_ == kColons) {
      complete_ = false;
      break;
    }
    colons_[count_++] = colon;
  }
  t_innermost_index = this;
}

JsonIndex::~JsonIndex() { t_innermost_index = outer_; }

const JsonIndex *JsonIndex::of(const char *text) noexcept {
  for (const JsonIndex *index = t_innermost_index; index != nullptr; index = index->outer_) {
    if (index->text_ == text) return index;
  }
  return nullptr;
}

}  // namespace tarvex

tarvex_result tarvex_json_find_key(const char *text, const char *key, bool escaped,
                                   const char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (bad_arguments(text, key)) return TARVEX_ERR_BAD_ARGUMENT;
  const char *value_start = nullptr;
  return locate(text, key, escaped, out, &value_start);
}

tarvex_result tarvex_json_get_string(const char *text, const char *key, char **out) {
  return read_string(text, key, false, out);
}

tarvex_result tarvex_json_get_escaped_string(const char *text, const char *key, char **out) {
  return read_string(text, key, true, out);
}

namespace {

// Reads member key with strtod into *number; *whole tells whether the whole
// value was consumed and *in_range whether strtod reported no range error.
tarvex_result read_number(const char *text, const char *key, double *number, bool *whole,
                          bool *in_range) {
  Slice value;
  tarvex_result rc = cut_value(text, key, false, &value);
  if (rc != TARVEX_OK) return rc;
  if (value.data == nullptr) return TARVEX_ERR_FAILED;
  // strtod needs the value on its own, ended by a NUL: in a buffer of the
  // stack when it fits, as every number does.
  char small[64];
  tarvex::Ptr<char> copy;
  const char *text_of_value = small;
  if (value.length < sizeof small) {
    const size_t used = strnlen(value.data, value.length);
    memcpy(small, value.data, used);
    small[used] = '\0';
  } else {
    rc = tarvex_strndup(value.data, value.length, tarvex::out(copy));
    if (rc != TARVEX_OK) return rc;
    text_of_value = copy.get();
  }
  char *end = nullptr;
  errno = 0;
  *number = strtod(text_of_value, &end);
  *in_range = errno != ERANGE;
  *whole = *end == '\0';
  return TARVEX_OK;
}

}  // namespace

tarvex_result tarvex_json_get_number(const char *text, const char *key, double *out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = 0.0;
  if (bad_arguments(text, key)) return TARVEX_ERR_BAD_ARGUMENT;
  bool whole = false;
  bool in_range = false;
  tarvex_result rc = read_number(text, key, out, &whole, &in_range);
  if (rc != TARVEX_OK) return rc;
  return whole ? TARVEX_OK : TARVEX_ERR_FAILED;
}

tarvex_result tarvex_json_get_finite_number(const char *text, const char *key, double *out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = 0.0;
  if (bad_arguments(text, key)) return TARVEX_ERR_BAD_ARGUMENT;
  double number = 0.0;
  bool whole = false;
  bool in_range = false;
  tarvex_result rc = read_number(text, key, &number, &whole, &in_range);
  if (rc != TARVEX_OK) return rc;
  if (!whole || !in_range || !isfinite(number)) return TARVEX_ERR_FAILED;
  *out = number;
  return TARVEX_OK;
}

tarvex_result tarvex_json_number_to_uint64(double number, uint64_t *out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = 0;
  // 2^64 is exact as a double; every double below it converts without
  // undefined behaviour. NaN fails both comparisons.
  constexpr double kLimit = 18446744073709551616.0;
  if (!(number >= 0.0 && number < kLimit)) return TARVEX_ERR_FAILED;
  *out = static_cast<uint64_t>(number);
  return TARVEX_OK;
}

tarvex_result tarvex_json_get_bool(const char *text, const char *key, int *out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = -1;
  if (bad_arguments(text, key)) return TARVEX_ERR_BAD_ARGUMENT;
  Slice value;
  tarvex_result rc = cut_value(text, key, false, &value);
  if (rc != TARVEX_OK || value.data == nullptr) return rc;
  if (value.length == 4 && memcmp(value.data, "true", 4) == 0) {
    *out = 1;
  } else if (value.length == 5 && memcmp(value.data, "false", 5) == 0) {
    *out = 0;
  }
  return TARVEX_OK;
}

tarvex_result tarvex_json_get_array(const char *text, const char *key, tarvex_array *out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  out->items = nullptr;
  out->count = 0;
  if (bad_arguments(text, key)) return TARVEX_ERR_BAD_ARGUMENT;
  const char *match = nullptr;
  const char *value_start = nullptr;
  tarvex_result rc = locate(text, key, false, &match, &value_start);
  if (rc != TARVEX_OK || match == nullptr) return rc;
  return tarvex_json_parse_array(value_start, out);
}

tarvex_result tarvex_json_parse_array(const char *text, tarvex_array *out) {
  if (text == nullptr || out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  const char *p = text;
  while (tarvex_is_space(*p)) ++p;
  if (*p != '[') return TARVEX_ERR_FAILED;
  ++p;
  tarvex::ArrayParts items;
  for (;;) {
    while (*p == ',' || tarvex_is_space(*p)) ++p;
    // A text that ends here, after a "," or an object's "}", ends the array too.
    if (*p == ']' || *p == '\0') break;
    const char *element = p;
    size_t length = 0;
    const bool escaped_string = p[0] == '\\' && p[1] == '"';
    if (*p == '{') {
      const char *close = tarvex_json_object_end(p, escaped_object(p));
      if (close == nullptr) return TARVEX_ERR_FAILED;
      length = size_t(close - p) + 1;
      p = close + 1;
    } else if (*p == '"' || escaped_string) {
      // A string runs to its own closing quote, so it may hold "," and "]";
      // only blanks may stand between it and the next "," or "]".
      const char *close = closing_quote(p + (escaped_string ? 2 : 1), escaped_string);
      if (close == nullptr) return TARVEX_ERR_FAILED;
      length = size_t(close - p) + 1;
      p = close + 1;
      while (tarvex_is_space(*p)) ++p;
      if (*p != ',' && *p != ']') return TARVEX_ERR_FAILED;
    } else {
      const char *stop = strpbrk(p, ",]");
      if (stop == nullptr) return TARVEX_ERR_FAILED;
      length = size_t(stop - p);
      while (length > 0 && tarvex_is_space(element[length - 1])) --length;
      p = stop;
    }
    tarvex::Ptr<char> item;
    tarvex_result rc = read_element(element, length, tarvex::out(item));
    if (rc == TARVEX_OK) rc = items.append(std::move(item));
    if (rc != TARVEX_OK) return rc;
  }
  if (items.count() == 0) return TARVEX_OK;
  return items.finish(out);
}

tarvex_result tarvex_json_get_object(const char *text, const char *key, char **out) {
  if (out == nullptr || bad_arguments(text, key)) return TARVEX_ERR_BAD_ARGUMENT;
  const char *match = nullptr;
  const char *p = nullptr;
  tarvex_result rc = locate(text, key, false, &match, &p);
  if (rc != TARVEX_OK || match == nullptr) return rc;
  while (tarvex_is_space(*p)) ++p;
  if (*p != '{') return TARVEX_ERR_BAD_ARGUMENT;
  // Braces that do not balance before the end of the text fail like the
  // reader's other malformed values.
  const char *q = tarvex_json_object_end(p, false);
  if (q == nullptr) return TARVEX_ERR_FAILED;
  char *copy = nullptr;
  rc = tarvex_strndup(p, size_t(q - p) + 1, &copy);
  if (rc != TARVEX_OK) return rc;
  *out = copy;
  return TARVEX_OK;
}
