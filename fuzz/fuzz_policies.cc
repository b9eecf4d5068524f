// The policy service's answer reader over arbitrary text, and the matching of
// what it reads: a failure hands nothing out; every string read is a stretch
// of the text; every scope string with the prefix and without an "ALL"
// segment matches itself; and on short strings the wildcard matcher decides
// as the plain rules do (a "*" tries every number of characters; a used-up
// pattern accepts a rest of "*" only).
#include <stdlib.h>
#include <string.h>

#include <string>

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
    for (uint64_t i = 0; i < set->count; ++i) {
      check_strings(text, set->policies[i].permissions);
      check_strings(text, set->policies[i].scopes);
      // Each policy as a requirement against the whole set: it must not fail
      // on any shape, and a policy whose strings all match themselves is
      // satisfied by the set that holds it.
      const tarvex_policy &policy = set->policies[i];
      const int match = tarvex_policy_match(&policy, set);
      if (self_matching(policy.permissions) && self_matching(policy.scopes) && match != 0) abort();
    }
  }
  held.reset();

  // The matcher against the plain rules, on the two halves of short inputs.
  if (size <= 24) {
    const size_t half = size / 2;
    const char *p = reinterpret_cast<const char *>(data);
    const bool fast = tarvex_wildcard_match(p, half, p + half, size - half) == 1;
    if (fast != plain_match(p, half, p + half, size - half)) abort();
  }
  free(text);
  return 0;
}
