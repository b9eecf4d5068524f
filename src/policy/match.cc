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

bool segments_match(const char *required, size_t required_length, const char *granted,
                    size_t granted_length) {
  if (is_keyword(required, required_length, "ANY")) return true;
  if (is_keyword(required, required_length, "ALL")) {
    return granted_length == 1 && granted[0] == '*';
  }
  return tarvex_wildcard_match(required, required_length, granted, granted_length) == 1 ||
         tarvex_wildcard_match(granted, granted_length, required, required_length) == 1;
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
    const char *r_end = strchr(r, ':');
    const char *g_end = strchr(g, ':');
    // Only one of them goes on: the segment counts differ.
    if ((r_end == nullptr) != (g_end == nullptr)) return 1;
    const size_t r_length = r_end != nullptr ? size_t(r_end - r) : strlen(r);
    const size_t g_length = g_end != nullptr ? size_t(g_end - g) : strlen(g);
    if (!segments_match(r, r_length, g, g_length)) return 1;
    if (r_end == nullptr) return 0;
    r = r_end + 1;
    g = g_end + 1;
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
