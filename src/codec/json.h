// JSON reader. There is no document tree: a member is found by searching the
// whole text for its quoted name followed by a colon, and its value is cut out
// of the text that follows as raw text (no escape sequence is decoded). The
// input is a NUL-terminated text that is never modified and never read past
// its NUL, whatever it holds.
//
// Member names are matched ignoring ASCII case, and the first match anywhere
// wins: at any depth, inside an earlier object, even inside a string. There
// must be no space between the name's closing quote and the colon.
//
// Escaped mode reads JSON that is itself held in a JSON string: the quotes of
// the name and of string values are then written \" (backslash, quote).
//
// Strings are skipped by one rule wherever the readers meet them (a string
// value, an array element, a string inside an object being cut out): every
// backslash takes the next character with it, and the string ends at the first
// quote not taken by a backslash. In escaped form the string ends at the first
// \" that is not taken by an escaped backslash \\ (so \\\" is a quote inside
// it). A string may therefore hold ",", "]", "}" and escaped quotes.
//
// Every string handed out is new and released by the caller with tarvex_free;
// arrays are released with tarvex_reset_array.
#ifndef TARVEX_SRC_CODEC_JSON_H
#define TARVEX_SRC_CODEC_JSON_H

#include "core/internal.h"

// Longest member name that the readers accept.
inline constexpr size_t TARVEX_JSON_MAX_KEY = 64;

// Common checks of the readers that take a key: a NULL out parameter, a NULL
// text, or a NULL or empty key gives TARVEX_ERR_BAD_ARGUMENT, and so does a key longer than
// TARVEX_JSON_MAX_KEY. All but tarvex_json_get_object set their out parameter
// to its empty value before anything can fail.

// Sets *out to the start of the first match of the key pattern ("key": or, in
// escaped mode, \"key\":) in text, or to NULL when there is none. *out points
// into text and is not owned. Returns TARVEX_OK (found or not),
// TARVEX_ERR_BAD_ARGUMENT.
tarvex_result tarvex_json_find_key(const char *text, const char *key, bool escaped,
                                   const char **out);

// Reads member key as a string into a new string in *out: a quoted value
// without its quotes, any other value (number, true, the start of an object or
// array up to the first ",") as it stands. A missing member, null (or a prefix
// of it) and the empty string give TARVEX_OK with *out NULL. Returns
// TARVEX_OK; TARVEX_ERR_FAILED when no "," or "}" follows the member, the value
// is empty, the string is unterminated or the quotes do not match;
// TARVEX_ERR_BAD_ARGUMENT; TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_json_get_string(const char *text, const char *key, char **out);

// As tarvex_json_get_string in escaped mode: the value must be written
// \"...\" (or be unquoted); a bare quote, or an escaped empty string \"\",
// gives TARVEX_ERR_FAILED.
tarvex_result tarvex_json_get_escaped_string(const char *text, const char *key, char **out);

// Reads member key as a number (strtod, so a quoted number reads too) into
// *out (0.0 first). Returns TARVEX_OK when the whole value is a number;
// TARVEX_ERR_FAILED when it holds more (the leading number is still stored),
// or the member is missing, null or the empty string; the failures of
// tarvex_json_get_string; TARVEX_ERR_BAD_ARGUMENT; TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_json_get_number(const char *text, const char *key, double *out);

// As tarvex_json_get_number, but only a finite number that a double holds is
// handed out: NaN, an infinity, and a value whose magnitude strtod cannot
// represent (1e999, and 1e-999, which would read as 0) give TARVEX_ERR_FAILED,
// and so does trailing text. *out is 0.0 on every failure. Read a token's
// "exp" with this before comparing it with the clock (finite values of 0 or
// less still mean "never expires"), and a proof's "expiration" before
// tarvex_json_number_to_uint64.
tarvex_result tarvex_json_get_finite_number(const char *text, const char *key, double *out);

// Converts number to an unsigned 64-bit integer, dropping any fraction as a
// cast would, when it is finite, not negative and below 2^64 (-0.0 gives 0).
// Anything else, where a cast would be undefined, gives TARVEX_ERR_FAILED with
// *out 0. TARVEX_ERR_BAD_ARGUMENT for a NULL out.
tarvex_result tarvex_json_number_to_uint64(double number, uint64_t *out);

// Reads member key as a boolean into *out: 1 for exactly true, 0 for exactly
// false, -1 for anything else (a missing member, null, True, ...). Returns
// TARVEX_OK in all these cases; TARVEX_ERR_FAILED for a value that cannot be
// cut (as tarvex_json_get_string); TARVEX_ERR_BAD_ARGUMENT. Allocates nothing.
tarvex_result tarvex_json_get_bool(const char *text, const char *key, int *out);

// Reads the array value of member key into the caller's record *out (set empty
// first; an empty array or a missing member leave it empty). Returns
// TARVEX_OK; the failures of tarvex_json_parse_array; TARVEX_ERR_BAD_ARGUMENT;
// TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_json_get_array(const char *text, const char *key, tarvex_array *out);

// Reads the array that starts at the first non-space character of text. A
// quoted element (or a \"...\" one) runs to its own closing quote, and only
// blanks may follow it before the next "," or "]"; an element starting with
// "{" runs to its own closing "}" (as tarvex_json_object_end, in escaped form
// when its first member name opens with \") and is kept whole with its
// braces; any other element is cut at the next "," or "]". Elements are
// trimmed and stored as new strings: quoted elements without their quotes,
// null (or a prefix of it) as a NULL item, numbers and true/false as they
// stand. The array also ends, successfully, where the text ends after a "," or
// an object's "}". Only on success with at least one element is *out
// overwritten with the items and their count (the caller releases it);
// otherwise *out is left as it was. Returns TARVEX_OK; TARVEX_ERR_FAILED when
// there is no "[", an element is shorter than two characters, is the empty
// string, has unmatched quotes or braces, is followed by more than blanks, or
// runs into the end of the text; TARVEX_ERR_BAD_ARGUMENT for a NULL argument;
// TARVEX_ERR_NO_MEMORY (nothing kept).
tarvex_result tarvex_json_parse_array(const char *text, tarvex_array *out);

// Finds the "}" that closes the object opening at open (which must point at
// "{"): braces are counted outside strings only, strings being skipped by the
// rule above (escaped form when escaped is set). Returns a pointer into the
// text, or NULL when open is not "{" or the object is not closed before the
// end of the text. Cut every object out of a text with it (the claims' escaped
// "ctx_user", "ctx_directory_context" and "ctx_user_groups", the entries of
// the delegated administration answer), never at the first "}" after it: a
// "}" inside a string value would end the object early.
const char *tarvex_json_object_end(const char *open, bool escaped);

// Copies the object value of member key, braces included, into a new string
// in *out; it ends at its own closing "}" (tarvex_json_object_end). *out is
// written only on success; a missing member leaves it as it was (callers pass
// it holding NULL). Returns TARVEX_OK; TARVEX_ERR_BAD_ARGUMENT (also for a
// value that is not an object, such as null); TARVEX_ERR_FAILED when the
// object is not closed before the end of the text; TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_json_get_object(const char *text, const char *key, char **out);

namespace tarvex {

// The colons of one text, found once. While an index is alive, the readers
// above find the member names of that text (the same pointer) on the same
// thread among these colons instead of searching the whole text for every
// member; what they find is the same. The text must stay as it is while the
// index lives. Indexes nest: one for an object cut out of a text may live
// inside the index of the text.
class JsonIndex {
 public:
  explicit JsonIndex(const char *text) noexcept;
  ~JsonIndex();
  JsonIndex(const JsonIndex &) = delete;
  JsonIndex &operator=(const JsonIndex &) = delete;

  // The innermost live index of text on this thread, or NULL.
  static const JsonIndex *of(const char *text) noexcept;

  // Colons of the text in order; when complete() is false the text holds more
  // after the last one listed.
  const char *const *begin() const noexcept { return colons_; }
  const char *const *end() const noexcept { return colons_ + count_; }
  bool complete() const noexcept { return complete_; }

 private:
  static constexpr size_t kColons = 64;
  const char *text_;
  JsonIndex *outer_;
  size_t count_ = 0;
  bool complete_ = true;
  const char *colons_[kColons];
};

}  // namespace tarvex

#endif
