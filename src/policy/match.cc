// Scope string and policy matching.
#include <string.h>

#include "codec/strings.h"
#include "policy/internal.h"

namespace {

constexpr char kScopePrefix[] = "QX:";
constexpr size_t kScopePrefixLength = sizeof kScopePrefix - 1;

bool same_letter(char a, char b) { return tarvex_ascii_lower(a) == tarvex_ascii_lower(b); }

bool is_keyword(const char *segment, size_t length, const char *keyword) {
  return length == 3 && tarvex_strncasecmp(segment, keyword, 3) == 0;
}

// One segment of a scope string: where it ends (its ":" or the NUL) and
// whether it holds a wildcard.
struct Segment {
  const char *start;
  size_t length;
  bool has_star;
  bool last;
};

Segment segment_at(const char *start) {
  const char *p = start;
  bool star = false;
  for (; *p != '\0' && *p != ':'; ++p) star = star || *p == '*';
  return {start, size_t(p - start), star, *p == '\0'};
}

bool equal_letters(const Segment &a, const Segment &b) {
  if (a.length != b.length) return false;
  for (size_t i = 0; i < a.length; ++i) {
    if (!same_letter(a.start[i], b.start[i])) return false;
  }
  return true;
}

bool segments_match(const Segment &required, const Segment &granted) {
  if (is_keyword(required.start, required.length, "ANY")) return true;
  if (is_keyword(required.start, required.length, "ALL")) {
    return granted.length == 1 && granted.start[0] == '*';
  }
  // Without a star either way is plain equality. A side without stars
  // matches the other as a pattern only where the other, as a pattern,
  // matches it too, so only the sides with stars need trying.
  if (!required.has_star && !granted.has_star) return equal_letters(required, granted);
  if (required.has_star &&
      tarvex_wildcard_match(required.start, required.length, granted.start, granted.length) == 1) {
    return true;
  }
  return granted.has_star &&
         tarvex_wildcard_match(granted.start, granted.length, required.start, required.length) == 1;
}

bool has_items(const tarvex_array *array) {
  return array != nullptr && array->items != nullptr && array->count != 0;
}

// Whether one of the granted strings matches the required one.
bool grants(const tarvex_array *granted, const char *required) {
  if (!has_items(granted) || required == nullptr) return false;
  for (uint64_t i = 0; i < granted->count; ++i) {
    const char *entry = granted->items[i];
    if (entry != nullptr && tarvex_scope_match(required, entry) == 0) return true;
  }
  return false;
}

// Whether one granted policy holds the permission together with one of the scopes.
bool granted_with_a_scope(const tarvex_policy_set *set, const char *permission,
                          const tarvex_array *scopes) {
  for (uint64_t g = 0; g < set->count; ++g) {
    const tarvex_policy &policy = set->policies[g];
    if (!grants(policy.permissions, permission)) continue;
    for (uint64_t s = 0; s < scopes->count; ++s) {
      if (grants(policy.scopes, scopes->items[s])) return true;
    }
  }
  return false;
}

}  // namespace

int tarvex_wildcard_match(const char *pattern, size_t pattern_length, const char *text,
                          size_t text_length) {
  if (pattern == nullptr || text == nullptr) return 0;
  if (pattern_length == TARVEX_NUL_TERMINATED) pattern_length = strlen(pattern);
  if (text_length == TARVEX_NUL_TERMINATED) text_length = strlen(text);
  // Once the pattern is used up, a rest of the text made only of "*" still matches.
  size_t star_tail = text_length;
  while (star_tail > 0 && text[star_tail - 1] == '*') --star_tail;

  // Greedy scan that, on a mismatch, lets the last "*" seen swallow one more
  // character. Placing each piece between stars as early as possible never
  // loses a match, so this decides what trying every split would, without
  // the exponential cost of many stars.
  constexpr size_t kNoStar = SIZE_MAX;
  size_t p = 0, t = 0;
  size_t star = kNoStar, resume_at = 0;
  for (;;) {
    if (p == pattern_length) {
      if (t >= star_tail) return 1;
    } else if (pattern[p] == '*') {
      star = p++;
      resume_at = t;
      continue;
    } else if (t < text_length && same_letter(pattern[p], text[t])) {
      ++p;
      ++t;
      continue;
    }
    if (star == kNoStar || resume_at == text_length) return 0;
    t = ++resume_at;
    p = star + 1;
  }
}

int tarvex_scope_match(const char *required, const char *granted) {
  if (required == nullptr || granted == nullptr) return 1;
  if (tarvex_strncasecmp(required, kScopePrefix, kScopePrefixLength) != 0 ||
      tarvex_strncasecmp(granted, kScopePrefix, kScopePrefixLength) != 0) {
    return 1;
  }
  const char *r = required + kScopePrefixLength;
  const char *g = granted + kScopePrefixLength;
  for (;;) {
    const Segment r_segment = segment_at(r);
    const Segment g_segment = segment_at(g);
    // Only one of them goes on: the segment counts differ.
    if (r_segment.last != g_segment.last) return 1;
    if (!segments_match(r_segment, g_segment)) return 1;
    if (r_segment.last) return 0;
    r += r_segment.length + 1;
    g += g_segment.length + 1;
  }
}

int tarvex_policy_match(const tarvex_policy *required, const tarvex_policy_set *granted) {
  if (required == nullptr || required->scopes == nullptr || !has_items(required->permissions)) {
    return 1;
  }
  if (granted == nullptr || granted->policies == nullptr || granted->count == 0) return 1;
  const tarvex_array *scopes = required->scopes;
  if (!has_items(scopes)) return 1;
  for (uint64_t i = 0; i < required->permissions->count; ++i) {
    const char *permission = required->permissions->items[i];
    if (permission == nullptr || !granted_with_a_scope(granted, permission, scopes)) return 1;
  }
  return 0;
}
