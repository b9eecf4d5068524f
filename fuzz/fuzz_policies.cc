// The policy service's answer reader over arbitrary text, and the matching of
// what it reads: a failure hands nothing out; every string read is a stretch
// of the text; every scope string with the prefix and without an "ALL"
// segment matches itself; and on short strings the wildcard matcher decides
// as the plain rules do (a "*" tries every number of characters; a used-up
// pattern accepts a rest of "*" only), as do the scope and policy matchers
// (a plain writing of their rules).
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "codec/strings.h"
#include "policy/internal.h"

namespace {

// Exactly the bytes and a NUL on the heap, so that AddressSanitizer sees any
// read past the end.
char *exact_copy(const uint8_t *data, size_t size) {
  char *copy = static_cast<char *>(malloc(size + 1));
  if (copy == nullptr) abort();
  if (size != 0) memcpy(copy, data, size);
  copy[size] = '\0';
  return copy;
}

bool plain_match(const char *p, size_t pn, const char *t, size_t tn) {
  if (pn == 0) {
    for (size_t i = 0; i < tn; ++i) {
      if (t[i] != '*') return false;
    }
    return true;
  }
  if (p[0] == '*') {
    for (size_t i = 0; i <= tn; ++i) {
      if (plain_match(p + 1, pn - 1, t + i, tn - i)) return true;
    }
    return false;
  }
  if (tn == 0) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return lower(p[0]) == lower(t[0]) && plain_match(p + 1, pn - 1, t + 1, tn - 1);
}

std::vector<std::string> segments(const char *scope) {
  std::vector<std::string> out;
  const char *at = scope + 3;
  for (;;) {
    const char *colon = strchr(at, ':');
    if (colon == nullptr) {
      out.emplace_back(at);
      return out;
    }
    out.emplace_back(at, colon);
    at = colon + 1;
  }
}

// plain_match without its exponential search, for segments of any length:
// at[i][j] tells whether the pattern from i matches the text from j.
bool table_match(const std::string &p, const std::string &t) {
  const size_t pn = p.size();
  const size_t tn = t.size();
  std::vector<std::vector<char>> at(pn + 1, std::vector<char>(tn + 1, 0));
  at[pn][tn] = 1;
  for (size_t j = tn; j-- > 0;) at[pn][j] = t[j] == '*' && at[pn][j + 1];
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (size_t i = pn; i-- > 0;) {
    if (p[i] == '*') {
      char any = 0;
      for (size_t j = tn + 1; j-- > 0;) {
        any = any || at[i + 1][j];
        at[i][j] = any;
      }
    } else {
      for (size_t j = 0; j < tn; ++j) at[i][j] = lower(p[i]) == lower(t[j]) && at[i + 1][j + 1];
    }
  }
  return at[0][0] != 0;
}

// Strings short enough for the plain matchers to decide quickly.
constexpr size_t kPlainLength = 48;

bool keyword(const std::string &segment, const char *word) {
  return segment.size() == 3 && tarvex_strncasecmp(segment.c_str(), word, 3) == 0;
}

// The scope rules written plainly: the prefix on both sides, as many
// segments, and each pair matching ("ANY" anything, "ALL" only "*", other
// segments when either matches the other as a pattern). True for a match.
bool plain_scope_match(const char *required, const char *granted) {
  if (required == nullptr || granted == nullptr) return false;
  if (tarvex_strncasecmp(required, "QX:", 3) != 0 || tarvex_strncasecmp(granted, "QX:", 3) != 0) {
    return false;
  }
  const std::vector<std::string> r = segments(required);
  const std::vector<std::string> g = segments(granted);
  if (r.size() != g.size()) return false;
  for (size_t i = 0; i < r.size(); ++i) {
    if (keyword(r[i], "ANY")) continue;
    if (keyword(r[i], "ALL")) {
      if (g[i] != "*") return false;
      continue;
    }
    if (!table_match(r[i], g[i]) && !table_match(g[i], r[i])) {
      return false;
    }
  }
  return true;
}

bool any_matches(const tarvex_array *granted, const char *required) {
  if (granted == nullptr) return false;
  for (uint64_t i = 0; i < granted->count; ++i) {
    if (plain_scope_match(required, granted->items[i])) return true;
  }
  return false;
}

// The policy rules written plainly: every required permission granted, with
// one of the required scopes, by one granted policy.
bool plain_policy_match(const tarvex_policy &required, const tarvex_policy_set &granted) {
  if (required.permissions == nullptr || required.scopes == nullptr || granted.count == 0 ||
      required.permissions->count == 0) {
    return false;
  }
  for (uint64_t p = 0; p < required.permissions->count; ++p) {
    bool found = false;
    for (uint64_t s = 0; s < required.scopes->count && !found; ++s) {
      for (uint64_t g = 0; g < granted.count && !found; ++g) {
        found = any_matches(granted.policies[g].permissions, required.permissions->items[p]) &&
                any_matches(granted.policies[g].scopes, required.scopes->items[s]);
      }
    }
    if (!found) return false;
  }
  return true;
}

bool has_all_segment(const char *scope) {
  for (const char *segment = scope + 3;; ++segment) {
    const char *end = strchr(segment, ':');
    size_t length = end != nullptr ? size_t(end - segment) : strlen(segment);
    if (length == 3 && tarvex_strncasecmp(segment, "ALL", 3) == 0) return true;
    if (end == nullptr) return false;
    segment = end;
  }
}

// Whether every string of the list matches itself by the rules.
bool self_matching(const tarvex_array *array) {
  if (array->count == 0) return false;
  for (uint64_t i = 0; i < array->count; ++i) {
    const char *s = array->items[i];
    if (s == nullptr || tarvex_strncasecmp(s, "QX:", 3) != 0 || has_all_segment(s)) return false;
  }
  return true;
}

void check_strings(const char *text, const tarvex_array *array) {
  if (array == nullptr) abort();  // a missing list is an empty record
  for (uint64_t i = 0; i < array->count; ++i) {
    const char *s = array->items[i];
    if (s == nullptr) continue;
    if (strstr(text, s) == nullptr) abort();
    if (tarvex_strncasecmp(s, "QX:", 3) == 0 && !has_all_segment(s) &&
        tarvex_scope_match(s, s) != 0) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *text = exact_copy(data, size);
  tarvex_policy_set *set = reinterpret_cast<tarvex_policy_set *>(1);
  tarvex_result rc = tarvex_parse_policies(text, &set);
  if (rc != TARVEX_OK && set != nullptr) abort();
  tarvex::Ptr<tarvex_policy_set> held(set);
  if (set != nullptr) {
    if (set->count == 0) abort();
    std::vector<const char *> strings;
    bool small = true;
    for (uint64_t i = 0; i < set->count && small; ++i) {
      for (const tarvex_array *array : {set->policies[i].permissions, set->policies[i].scopes}) {
        for (uint64_t j = 0; j < array->count && small; ++j) {
          const char *item = array->items[j];
          if (item != nullptr) strings.push_back(item);
          small = strings.size() <= 12 && (item == nullptr || strlen(item) <= kPlainLength);
        }
      }
    }
    if (!small) strings.clear();
    for (uint64_t i = 0; i < set->count; ++i) {
      check_strings(text, set->policies[i].permissions);
      check_strings(text, set->policies[i].scopes);
      // Each policy as a requirement against the whole set: it must not fail
      // on any shape, and a policy whose strings all match themselves is
      // satisfied by the set that holds it.
      const tarvex_policy &policy = set->policies[i];
      const int match = tarvex_policy_match(&policy, set);
      if (self_matching(policy.permissions) && self_matching(policy.scopes) && match != 0) abort();
      if (small && (match == 0) != plain_policy_match(policy, *set)) abort();
    }
    // Every pair of the strings of a small set, both ways, against the plain rules.
    for (const char *a : strings) {
      for (const char *b : strings) {
        if ((tarvex_scope_match(a, b) == 0) != plain_scope_match(a, b)) abort();
      }
    }
  }
  held.reset();

  // The matcher against the plain rules, on the two halves of short inputs.
  if (size <= 24) {
    const size_t half = size / 2;
    const char *p = reinterpret_cast<const char *>(data);
    const bool fast = tarvex_wildcard_match(p, half, p + half, size - half) == 1;
    if (fast != plain_match(p, half, p + half, size - half)) abort();
    if (fast != table_match(std::string(p, half), std::string(p + half, size - half))) abort();
    // The halves as scope strings.
    const std::string required(p, half);
    const std::string granted(p + half, size - half);
    if ((tarvex_scope_match(required.c_str(), granted.c_str()) == 0) !=
        plain_scope_match(required.c_str(), granted.c_str())) {
      abort();
    }
  }
  free(text);
  return 0;
}
