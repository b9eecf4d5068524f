// Strings, arrays and key-value pairs.
#include "codec/strings.h"

#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <utility>

// Copies, compares, searches, joins, replaces and splits NUL-terminated strings, and builds and
// releases the array and key-value records that hold them. Results come from the library's
// allocator and reach the caller through an out-parameter. tarvex_split_at_most copies each part
// with tarvex_strndup and collects the parts in a tarvex::ArrayParts, whose append grows the table
// in steps and whose finish trims it and gives up ownership. The reset functions empty a record in
// place; the free functions also release the record itself.
tarvex_result tarvex_strdup(const char *text, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (text == nullptr) return TARVEX_OK;
  size_t length = strlen(text);
  auto *copy = static_cast<char *>(tarvex_alloc(length + 1));
  if (copy == nullptr) return TARVEX_ERR_NO_MEMORY;
  memcpy(copy, text, length + 1);
  *out = copy;
  return TARVEX_OK;
}

tarvex_result tarvex_strndup(const char *text, size_t length, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (text == nullptr) return TARVEX_OK;
  // Adding 1 to SIZE_MAX would wrap to 0 and leave no room for the copy.
  if (length == SIZE_MAX) return TARVEX_ERR_NO_MEMORY;
  auto *copy = static_cast<char *>(tarvex_alloc(length + 1));
  if (copy == nullptr) return TARVEX_ERR_NO_MEMORY;
  // The text may end before length, or run on past it without a NUL there. For "ab" and length 5
  // the block has 6 bytes: 2 copied, then 4 zeros.
  size_t used = strnlen(text, length);
  memcpy(copy, text, used);
  // Zeros from the first NUL to the end, as a zero-filled block would hold.
  memset(copy + used, 0, length + 1 - used);
  *out = copy;
  return TARVEX_OK;
}

tarvex_result tarvex_strdup_lower(const char *text, char **out) {
  tarvex_result rc = tarvex_strdup(text, out);
  if (rc != TARVEX_OK || *out == nullptr) return rc;
  for (char *p = *out; *p != '\0'; ++p) *p = tarvex_ascii_lower(*p);
  return TARVEX_OK;
}

int tarvex_strncasecmp(const char *a, const char *b, size_t max) {
  for (size_t i = 0; i < max; ++i) {
    char ca = a[i];
    char cb = b[i];
    // Only characters that differ are folded. A NUL still differs from any other character after
    // folding, so the loop returns there and reads past neither end. "ab" against "AC" passes
    // index 0, then 'B' < 'C' gives -1.
    if (ca != cb) {
      // Unsigned, so that bytes from 0x80 up sort after ASCII even where char is signed.
      unsigned char ua = static_cast<unsigned char>(tarvex_ascii_upper(ca));
      unsigned char ub = static_cast<unsigned char>(tarvex_ascii_upper(cb));
      if (ua != ub) return ua < ub ? -1 : 1;
    } else if (ca == '\0') {
      return 0;
    }
  }
  return 0;
}

int tarvex_compare_nocase(const char *a, const char *b, size_t max) {
  if (a == nullptr && b == nullptr) return 0;
  // The result is 1 whichever side is NULL, so it tells equality but gives no sort order.
  if (a == nullptr || b == nullptr) return 1;
  return tarvex_strncasecmp(a, b, max);
}

const char *tarvex_strcasestr(const char *haystack, const char *needle, size_t max) {
  if (haystack == nullptr || needle == nullptr || *haystack == '\0') return nullptr;
  size_t needle_length = strlen(needle);
  if (max < needle_length) needle_length = max;
  if (needle_length == 0) return haystack;
  const char first = tarvex_ascii_lower(needle[0]);
  // A first character without case (the quote of every JSON member name) is
  // found with strchr, which skips long stretches at once.
  const bool cased = first >= 'a' && first <= 'z';
  for (const char *p = haystack; *p != '\0'; ++p) {
    if (!cased) {
      p = strchr(p, first);
      if (p == nullptr) return nullptr;
    } else if (tarvex_ascii_lower(*p) != first) {
      continue;
    }
    // The first character already matched. In "xaAB" the needle "ab" fails at index 1 with i still
    // 1, then matches at index 2 with i reaching 2.
    size_t i = 1;
    while (i < needle_length && p[i] != '\0' &&
           tarvex_ascii_lower(p[i]) == tarvex_ascii_lower(needle[i])) {
      ++i;
    }
    if (i == needle_length) return p;
    if (p[i] == '\0') return nullptr;  // the rest of the haystack is too short
  }
  return nullptr;
}

tarvex_result tarvex_join_strings(char **out, const char *separator, ...) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (separator == nullptr) separator = "";
  const size_t separator_length = strlen(separator);

  // Measure first, so that the result is allocated once.
  size_t total = 0;
  size_t strings = 0;
  va_list args;
  va_start(args, separator);
  for (const char *s = va_arg(args, const char *); s != nullptr; s = va_arg(args, const char *)) {
    total += strlen(s);
    ++strings;
  }
  va_end(args);
  // Strings that hold no character at all give no result, separators or not.
  if (total == 0) return TARVEX_OK;
  // The return above also covers an empty list, for which strings - 1 would wrap. "a", "" and "b"
  // with "-" need 2 + 1 * 2 = 4 characters, "a--b": empty strings keep their separators.
  total += separator_length * (strings - 1);

  auto *result = static_cast<char *>(tarvex_alloc(total + 1));
  if (result == nullptr) return TARVEX_ERR_NO_MEMORY;
  char *fill = result;
  bool first = true;
  // The first pass used up args, so the list has to be started again.
  va_start(args, separator);
  for (const char *s = va_arg(args, const char *); s != nullptr; s = va_arg(args, const char *)) {
    if (!first) {
      memcpy(fill, separator, separator_length);
      fill += separator_length;
    }
    first = false;
    size_t length = strlen(s);
    memcpy(fill, s, length);
    fill += length;
  }
  va_end(args);
  *fill = '\0';
  *out = result;
  return TARVEX_OK;
}

tarvex_result tarvex_replace(const char *text, const char *find, const char *replacement,
                             long count, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (count == 0 || text == nullptr || find == nullptr || *find == '\0') {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  if (replacement == nullptr) replacement = "";
  if (*text == '\0' || strcmp(find, replacement) == 0) return TARVEX_OK;
  const size_t find_length = strlen(find);
  const size_t replacement_length = strlen(replacement);

  // Count the occurrences that will be replaced, then build the result once.
  size_t hits = 0;
  // The search resumes behind each whole match, so "aaa" holds "aa" once. The fill loop below must
  // step the same way, or the result would not fit the measured size.
  for (const char *p = strstr(text, find); p != nullptr && (count < 0 || hits < size_t(count));
       p = strstr(p + find_length, find)) {
    ++hits;
  }
  if (hits == 0) return TARVEX_OK;
  const size_t text_length = strlen(text);
  // Replacing both "-" in "a-b-c" by "++" gives 5 - 2 * 1 + 2 * 2 = 7 characters.
  const size_t length = text_length - hits * find_length + hits * replacement_length;
  auto *result = static_cast<char *>(tarvex_alloc(length + 1));
  if (result == nullptr) return TARVEX_ERR_NO_MEMORY;
  char *fill = result;
  const char *rest = text;
  for (size_t done = 0; done < hits; ++done) {
    const char *hit = strstr(rest, find);
    memcpy(fill, rest, size_t(hit - rest));
    fill += hit - rest;
    memcpy(fill, replacement, replacement_length);
    fill += replacement_length;
    rest = hit + find_length;
  }
  memcpy(fill, rest, strlen(rest) + 1);
  *out = result;
  return TARVEX_OK;
}

size_t tarvex_rtrim(char *text, const char *chars) {
  if (text == nullptr || *text == '\0' || chars == nullptr || *chars == '\0') return 0;
  size_t length = strlen(text);
  // "a/b//" with chars "/" keeps 3 of 5 characters and returns 2. A text made up of such
  // characters alone ends up empty.
  size_t kept = length;
  while (kept > 0 && strchr(chars, text[kept - 1]) != nullptr) --kept;
  text[kept] = '\0';
  return length - kept;
}

namespace {

// Appends one owned string, growing the table by 10 pointers at a time.
tarvex_result append_item(tarvex_array *array, char *item) {
  // At a multiple of 10 the table is full or absent: counts 0 and 10 get room for 10 and 20
  // pointers. On failure the old table stays valid and item still belongs to the caller.
  if (array->count % 10 == 0) {
    auto *grown =
        static_cast<char **>(tarvex_realloc(array->items, (array->count + 10) * sizeof(char *)));
    if (grown == nullptr) return TARVEX_ERR_NO_MEMORY;
    array->items = grown;
  }
  array->items[array->count++] = item;
  return TARVEX_OK;
}

}  // namespace

tarvex_result tarvex_array_shrink(tarvex_array *array) {
  // A multiple of 10 already fills the table that append_item made. After a cut from 10 slots to 7
  // nothing may be appended, because append_item grows the table only at multiples of 10 and would
  // write past the end.
  if (array->count == 0 || array->count % 10 == 0) return TARVEX_OK;
  auto *exact = static_cast<char **>(tarvex_realloc(array->items, array->count * sizeof(char *)));
  if (exact == nullptr) return TARVEX_ERR_NO_MEMORY;
  array->items = exact;
  return TARVEX_OK;
}

tarvex_result tarvex_split(const char *text, const char *separator, tarvex_array *out) {
  return tarvex_split_at_most(text, separator, UINT64_MAX, out);
}

tarvex_result tarvex_split_at_most(const char *text, const char *separator, uint64_t max_parts,
                                   tarvex_array *out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  out->items = nullptr;
  out->count = 0;
  if (text == nullptr || *text == '\0' || separator == nullptr || *separator == '\0' ||
      max_parts == 0) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  const size_t separator_length = strlen(separator);
  tarvex::ArrayParts parts;
  const char *start = text;
  for (;;) {
    const char *hit = strstr(start, separator);
    size_t length = hit != nullptr ? size_t(hit - start) : strlen(start);
    tarvex::Ptr<char> part;
    tarvex_result rc = tarvex_strndup(start, length, tarvex::out(part));
    if (rc == TARVEX_OK) rc = parts.append(std::move(part));
    if (rc != TARVEX_OK) return rc;
    // Tested after the append, so max_parts 1 turns "a;b" into just "a". "a;;b" gives "a", "" and
    // "b", while "a;" stops below with "a" alone.
    if (hit == nullptr || parts.count() == max_parts) break;
    start = hit + separator_length;
    if (*start == '\0') break;
  }
  return parts.finish(out);
}

namespace tarvex {

Ptr<char> ArrayParts::take(uint64_t index) noexcept {
  Ptr<char> item(array_.items[index]);
  array_.items[index] = nullptr;
  return item;
}

tarvex_result ArrayParts::append(Ptr<char> item) noexcept {
  tarvex_result rc = append_item(&array_, item.get());
  // Ownership moves only once the pointer is in the table; otherwise the destructor of item frees
  // the string.
  if (rc == TARVEX_OK) item.release();
  return rc;
}

tarvex_result ArrayParts::finish(tarvex_array *out) noexcept {
  tarvex_result rc = tarvex_array_shrink(&array_);
  if (rc != TARVEX_OK) return rc;
  *out = array_;
  // Without this the destructor would release the items that now belong to out.
  array_ = {nullptr, 0};
  return TARVEX_OK;
}

}  // namespace tarvex

extern "C" {

TARVEX_EXPORT tarvex_result tarvex_alloc_array(const char *const *strings, uint64_t count,
                                               tarvex_array **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (strings == nullptr || count == 0) return TARVEX_ERR_BAD_ARGUMENT;
  if (count > SIZE_MAX / sizeof(char *)) return TARVEX_ERR_NO_MEMORY;
  auto array = tarvex::make_record<tarvex_array>();
  if (!array) return TARVEX_ERR_NO_MEMORY;
  array->items = static_cast<char **>(tarvex_zero_alloc(size_t(count) * sizeof(char *)));
  if (array->items == nullptr) return TARVEX_ERR_NO_MEMORY;
  for (uint64_t i = 0; i < count; ++i) {
    tarvex_result rc = tarvex_strdup(strings[i], &array->items[i]);
    if (rc != TARVEX_OK) return rc;
    // Raised with each copy, so that tarvex_reset_array on a partly filled record visits just the
    // finished slots. A NULL in strings is counted as a NULL item.
    array->count = i + 1;
  }
  *out = array.release();
  return TARVEX_OK;
}

// Leaves the record itself alone, since it may be a member, as in ArrayParts. The cleared fields
// make a second reset find nothing to free.
TARVEX_EXPORT void tarvex_reset_array(tarvex_array *array) {
  if (array == nullptr) return;
  if (array->items != nullptr) {
    for (uint64_t i = 0; i < array->count; ++i) tarvex_free(array->items[i]);
    tarvex_free(array->items);
  }
  array->items = nullptr;
  array->count = 0;
}

TARVEX_EXPORT void tarvex_free_array(tarvex_array *array) {
  tarvex_reset_array(array);
  tarvex_free(array);
}

TARVEX_EXPORT void tarvex_reset_kvpair(tarvex_kvpair *pair) {
  if (pair == nullptr) return;
  tarvex_free(pair->key);
  tarvex_free(pair->value);
  pair->key = nullptr;
  pair->value = nullptr;
}

TARVEX_EXPORT void tarvex_free_kvpair(tarvex_kvpair *pair) {
  tarvex_reset_kvpair(pair);
  tarvex_free(pair);
}

}  // extern "C"
