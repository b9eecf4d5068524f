// String helpers used throughout the library. Every function that hands out a
// string sets its out-parameter to NULL first; the caller frees with tarvex_free.
#ifndef TARVEX_SRC_CODEC_STRINGS_H
#define TARVEX_SRC_CODEC_STRINGS_H

#include "core/internal.h"

// Copy of text (NULL text: TARVEX_OK with *out NULL). TARVEX_ERR_BAD_ARGUMENT
// for NULL out, TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_strdup(const char *text, char **out);
// Copy of at most length bytes of text, stopping at a NUL.
// TARVEX_ERR_BAD_ARGUMENT, TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_strndup(const char *text, size_t length, char **out);
// Copy with A-Z lowered; the codes of tarvex_strdup.
tarvex_result tarvex_strdup_lower(const char *text, char **out);
// ASCII case-insensitive compare of at most max characters (SIZE_MAX: no
// limit): 0 equal, -1 when a sorts first, else 1. Both must be non-NULL.
int tarvex_strncasecmp(const char *a, const char *b, size_t max);
// As tarvex_strncasecmp, but two NULLs are equal and one NULL differs.
int tarvex_compare_nocase(const char *a, const char *b, size_t max);
// First position of haystack where the first max characters of needle
// (SIZE_MAX: all of it) match ignoring case, or NULL.
const char *tarvex_strcasestr(const char *haystack, const char *needle, size_t max);
// Joins the strings up to a NULL sentinel with separator (NULL: "") between
// each two. When they hold no character at all, *out stays NULL (TARVEX_OK).
// TARVEX_ERR_BAD_ARGUMENT for NULL out, TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_join_strings(char **out, const char *separator, ...);
#define tarvex_join(out, separator, ...) tarvex_join_strings(out, separator, __VA_ARGS__, nullptr)
// Replaces up to count (negative: all) occurrences of find with replacement
// (NULL: delete). *out stays NULL (TARVEX_OK) when nothing changes.
// TARVEX_ERR_BAD_ARGUMENT, TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_replace(const char *text, const char *find, const char *replacement,
                             long count, char **out);
// Removes, in place, the trailing characters of text found in chars; returns how many.
size_t tarvex_rtrim(char *text, const char *chars);
// Splits text at every separator into the caller's array record (a trailing
// separator adds no empty part). TARVEX_ERR_BAD_ARGUMENT for NULL or empty
// input, TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_split(const char *text, const char *separator, tarvex_array *out);
// As tarvex_split, but stops after max_parts parts (at least 1): the text after
// the separator that ends the last of them is neither split nor copied, so a
// count of max_parts means "max_parts or more". TARVEX_ERR_BAD_ARGUMENT for a
// max_parts of 0 too.
tarvex_result tarvex_split_at_most(const char *text, const char *separator, uint64_t max_parts,
                                   tarvex_array *out);
// Shrinks a built array's table to exactly count pointers. TARVEX_OK,
// TARVEX_ERR_NO_MEMORY.
tarvex_result tarvex_array_shrink(tarvex_array *array);

namespace tarvex {

// An array record held by value, owning its items until they are handed out.
class ArrayParts {
 public:
  ArrayParts() = default;
  // Takes over the items of a filled record.
  explicit ArrayParts(const tarvex_array &taken) noexcept : array_(taken) {}
  ~ArrayParts() { tarvex_reset_array(&array_); }
  ArrayParts(const ArrayParts &) = delete;
  ArrayParts &operator=(const ArrayParts &) = delete;

  // The record itself, for functions that fill an array record.
  tarvex_array *get() noexcept { return &array_; }
  uint64_t count() const noexcept { return array_.count; }
  const char *operator[](uint64_t index) const noexcept { return array_.items[index]; }
  // Hands over one item; the array keeps NULL in its place.
  Ptr<char> take(uint64_t index) noexcept;
  // Appends an item; one that cannot be stored is released (TARVEX_ERR_NO_MEMORY).
  tarvex_result append(Ptr<char> item) noexcept;
  // Shrinks the table to the items and hands the record over to *out.
  // TARVEX_OK, TARVEX_ERR_NO_MEMORY.
  tarvex_result finish(tarvex_array *out) noexcept;

 private:
  tarvex_array array_{nullptr, 0};
};

}  // namespace tarvex

// True for the six characters of the standard space class.
inline bool tarvex_is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline char tarvex_ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char tarvex_ascii_upper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

#endif
