// Wildcard, scope string and policy matching.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "policies.h"

namespace {

using tarvex::test::make_policy;
using tarvex::test::make_set;
using tarvex::test::PolicyLists;
using tarvex::test::PolicyPtr;
using tarvex::test::SetPtr;
using tarvex::test::Strings;

// Tests matching at three levels, each built on the one before: a wildcard against a text, a scope
// string segment by segment, and a required policy against a granted set. The wildcard function
// returns 1 for a match, while the scope and policy functions return 0, so the expected values
// flip between the tables. Reference is a second, slower matcher; the first table checks it
// against written answers, and the exhaustive tests then use it as the judge. The helper here
// passes explicit lengths, so string sizes and not terminators end the inputs.
int wildcard(const std::string &pattern, const std::string &text) {
  return tarvex_wildcard_match(pattern.data(), pattern.size(), text.data(), text.size());
}

// The matching rules written as plainly as they read: a "*" tries every
// number of characters; once the pattern is used up, the text must be used up
// too or hold only "*". Memoised, so that long rows stay cheap.
class Reference {
 public:
  // Holds copies of one pair. The memo is keyed by positions alone, so an object serves only the
  // pair it was built with.
  Reference(std::string pattern, std::string text)
      : pattern_(std::move(pattern)), text_(std::move(text)) {}
  bool match() { return from(0, 0); }

 private:
  // Tells whether the pattern from p on matches the text from t on. For "r*d" and "read", r meets
  // r, the star tries positions 1, 2 and 3, d meets d at 3, and both strings are then used up.
  // Each step raises p, so the recursion ends.
  bool from(size_t p, size_t t) {
    auto key = std::make_pair(p, t);
    if (auto hit = memo_.find(key); hit != memo_.end()) return hit->second;
    bool result = false;
    if (p == pattern_.size()) {
      // With t at the end of the text the search finds nothing, so an empty rest matches too. For
      // "read" against "read**" the rest is "**" and matches; for "readonly" it starts with o and
      // fails.
      result = text_.find_first_not_of('*', t) == std::string::npos;
    } else if (pattern_[p] == '*') {
      // The range includes the end of the text, which lets a star swallow all of the rest; i equal
      // to t is the star that matches nothing. The loop stops at the first success.
      for (size_t i = t; i <= text_.size() && !result; ++i) result = from(p + 1, i);
    } else if (t < text_.size()) {
      // A star in the text is compared as a plain character here, so "ab" does not match "*b". The
      // casts matter because tolower is undefined for negative char values. If the text has run
      // out while the pattern still wants a letter, result stays false.
      result = tolower(static_cast<unsigned char>(pattern_[p])) ==
                   tolower(static_cast<unsigned char>(text_[t])) &&
               from(p + 1, t + 1);
    }
    // Failures are stored as well as successes, which keeps repeated stars from trying the same
    // rest again. A pattern of 3 and a text of 4 characters need at most 4 * 5 = 20 entries.
    memo_[key] = result;
    return result;
  }
  std::string pattern_, text_;
  std::map<std::pair<size_t, size_t>, bool> memo_;
};

TEST(WildcardMatch, Table) {
  struct Case {
    const char *reason;
    std::string pattern, text;
    int expected;
  };
  // The row "*ab" against "aab" needs a retry: the star first tries position 0, where a is
  // followed by a, and only position 1 leads to a match. The last row makes such retries pile up,
  // so a matcher that tries all combinations of stars would take far too long.
  const Case cases[] = {
      {"equal", "read", "read", 1},
      {"letters ignore case", "ReAd", "rEaD", 1},
      {"a different letter", "read", "reap", 0},
      {"a star alone matches anything", "*", "anything", 1},
      {"a star matches nothing too", "read*", "read", 1},
      {"leading star", "*ad", "read", 1},
      {"inner star", "r*d", "read", 1},
      {"trailing star", "re*", "read", 1},
      {"stars at every position", "*r*e*a*d*", "read", 1},
      {"a star does not skip a required letter", "r*x", "read", 0},
      {"the text goes on", "read", "readonly", 0},
      {"the text goes on with stars only", "read", "read**", 1},
      {"the text goes on with a star among letters", "read", "read*only", 0},
      {"a star in the text is a letter otherwise", "r*", "r", 1},
      {"a text star against a pattern letter", "ab", "*b", 0},
      {"empty pattern and text", "", "", 1},
      {"empty pattern, text of stars", "", "***", 1},
      {"empty pattern, a letter", "", "a", 0},
      {"pattern letter, empty text", "a", "", 0},
      {"backtracking past an early candidate", "*ab", "aab", 1},
      {"many stars against a long text that fails at the end",
       std::string(40, '*') + "a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(80, 'a'), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(wildcard(c.pattern, c.text), c.expected);
    // Checking the reference on the same rows ties it to answers written by hand, before the tests
    // below trust it as the judge.
    EXPECT_EQ(Reference(c.pattern, c.text).match(), c.expected == 1);
  }
  // NULL on either side is no match, whatever its length.
  EXPECT_EQ(tarvex_wildcard_match(nullptr, 0, "a", 1), 0);
  EXPECT_EQ(tarvex_wildcard_match("a", 1, nullptr, 0), 0);
  EXPECT_EQ(tarvex_wildcard_match("r*d", TARVEX_NUL_TERMINATED, "read", TARVEX_NUL_TERMINATED), 1);
  // Explicit lengths end the strings wherever they fall.
  EXPECT_EQ(tarvex_wildcard_match("read:x", 4, "READ:y", 4), 1);
}

// Every pattern and text of up to five characters over a small alphabet
// decides as the plain rules do.
TEST(WildcardMatch, AgreesWithThePlainRulesOnEveryShortString) {
  // Two different letters and the star are enough for matches, mismatches and wildcards on both
  // sides. Letter case is covered by the table, since no letter occurs here in both cases.
  const std::string alphabet = "aB*";
  std::vector<std::string> words = {""};
  // Grows the list one length at a time: the words from begin to end are the newest length, and
  // each gets every character appended. It goes from 1 word to 4, 13, 40, 121 and 364, and stops
  // once the last word has five characters.
  for (size_t begin = 0; words.back().size() < 5;) {
    // Fixed before the inner loop, because push_back moves the end of the list while it is being
    // read.
    const size_t end = words.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) words.push_back(words[i] + c);
    }
    begin = end;
  }
  int disagreements = 0;
  for (const std::string &pattern : words) {
    for (const std::string &text : words) {
      bool expected = Reference(pattern, text).match();
      // The increment sits behind the mismatch test, so all disagreements are counted but only the
      // first five are printed. With 364 * 364 = 132496 pairs, a broken matcher would otherwise
      // flood the output.
      if ((wildcard(pattern, text) == 1) != expected && ++disagreements <= 5) {
        ADD_FAILURE() << "pattern '" << pattern << "' text '" << text << "' expected " << expected;
      }
    }
  }
  EXPECT_EQ(disagreements, 0);
}

// A segment pair matches when either matches the other as a pattern, for
// every pair of short segments.
TEST(ScopeMatch, SegmentsMatchWhenEitherMatchesTheOther) {
  std::vector<std::string> words = {""};
  // Same growth as above up to four characters, which gives 121 words and 14641 pairs.
  for (size_t begin = 0; words.back().size() < 4;) {
    const size_t end = words.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : std::string("aB*")) words.push_back(words[i] + c);
    }
    begin = end;
  }
  int disagreements = 0;
  for (const std::string &r : words) {
    for (const std::string &g : words) {
      // Both directions are tried because a wildcard may stand on either side: "a*" required
      // accepts "aB" granted, and the reverse holds too.
      const bool expected = Reference(r, g).match() || Reference(g, r).match();
      // The leading segments differ only in case, so the last one decides. The alphabet cannot
      // spell ANY or ALL, which keeps the keywords out of this comparison.
      const std::string required = "QX:x:" + r, granted = "qx:X:" + g;
      // 0 means a match here, unlike the wildcard function's 1.
      if ((tarvex_scope_match(required.c_str(), granted.c_str()) == 0) != expected &&
          ++disagreements <= 5) {
        ADD_FAILURE() << "required '" << required << "' granted '" << granted << "'";
      }
    }
  }
  EXPECT_EQ(disagreements, 0);
}

TEST(ScopeMatch, Table) {
  struct Case {
    const char *reason;
    const char *required, *granted;
    int expected;  // 0 match, 1 not
  };
  // ANY and ALL are keywords only on the required side and only as a whole segment. ANY accepts
  // whatever stands in its one segment but does not make up for a missing one; ALL accepts exactly
  // "*", not even "**". Thus "QX:svc:ALL" is refused by a granted "QX:svc:read", and a granted
  // "ANY" is just a word.
  const Case cases[] = {
      {"case-insensitive", "QX:svc:read", "qx:SVC:Read", 0},
      {"segment counts differ", "QX:svc:read", "QX:svc:read:extra", 1},
      {"segment counts differ the other way", "QX:svc:read:extra", "QX:svc:read", 1},
      {"ANY matches a word", "QX:svc:ANY", "QX:svc:anything", 0},
      {"ANY matches a star", "QX:svc:ANY", "QX:svc:*", 0},
      {"any in lower case is a keyword too", "QX:any:read", "QX:svc:read", 0},
      {"ANY as the first segment", "QX:ANY:read", "QX:svc:read", 0},
      {"ANY does not bridge segments", "QX:ANY", "QX:svc:read", 1},
      {"ALL matches a star", "QX:svc:ALL", "QX:svc:*", 0},
      {"ALL does not match a word", "QX:svc:ALL", "QX:svc:read", 1},
      {"ALL does not match a wildcard word", "QX:svc:ALL", "QX:svc:re*", 1},
      {"ALL does not match two stars", "QX:svc:ALL", "QX:svc:**", 1},
      {"granted star", "QX:svc:read", "QX:svc:*", 0},
      {"required star", "QX:svc:*", "QX:svc:read", 0},
      {"granted prefix wildcard", "QX:svc:read", "QX:svc:re*", 0},
      {"required prefix wildcard", "QX:svc:re*", "QX:svc:read", 0},
      {"inner wildcard", "QX:svc:r*d", "QX:svc:read", 0},
      {"leading wildcard", "QX:svc:*ad", "QX:svc:read", 0},
      {"star in the first segment", "QX:*:read", "QX:svc:read", 0},
      {"star in every segment", "QX:*:*", "QX:svc:read", 0},
      {"a wildcard in the middle of the text does not match", "QX:svc:read", "QX:svc:read*only", 1},
      {"trailing stars do", "QX:svc:read", "QX:svc:read**", 0},
      {"ANYthing is an ordinary segment", "QX:svc:ANYthing", "QX:svc:anything", 0},
      {"ANYthing does not match another word", "QX:svc:ANYthing", "QX:svc:other", 1},
      {"ANYthing matches a wildcard", "QX:svc:ANYthing", "QX:svc:*", 0},
      {"ALL granted is no keyword", "QX:svc:read", "QX:svc:ALL", 1},
      {"ANY granted is no keyword", "QX:svc:read", "QX:svc:ANY", 1},
      {"required without prefix", "svc:read", "QX:svc:read", 1},
      {"granted without prefix", "QX:svc:read", "svc:read", 1},
      {"prefix in any case", "qX:svc", "Qx:svc", 0},
      {"prefix without colon", "QXsvc", "QXsvc", 1},
      {"prefix alone", "QX:", "QX:", 0},
      {"empty last segments", "QX:svc:", "QX:svc:", 0},
      {"an empty segment against a word", "QX:svc:", "QX:svc:read", 1},
      {"an empty segment against a star", "QX:svc:", "QX:svc:*", 0},
      {"a different segment", "QX:svc:read", "QX:other:read", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(tarvex_scope_match(c.required, c.granted), c.expected);
  }
  // A NULL string counts as no match on either side, so an absent scope cannot grant anything.
  EXPECT_EQ(tarvex_scope_match(nullptr, "QX:a"), 1);
  EXPECT_EQ(tarvex_scope_match("QX:a", nullptr), 1);
}

TEST(PolicyMatch, Table) {
  struct Case {
    const char *reason;
    Strings permissions, scopes;
    std::vector<PolicyLists> granted;
    int expected;
  };
  // Each required permission needs a granted policy that holds it together with at least one of
  // the required scopes; different permissions may use different policies. With p1 and p2 required
  // for s1, granting p1 with s1 and p2 with s2 fails: p2 has no policy with s1. Empty lists on
  // either side end in no match.
  const Case cases[] = {
      {"one permission with its scope", {"QX:p1"}, {"QX:s1"}, {{{"QX:p1"}, {"QX:s1"}}}, 0},
      {"every permission is needed", {"QX:p1", "QX:p2"}, {"QX:s1"}, {{{"QX:p1"}, {"QX:s1"}}}, 1},
      {"both permissions in one policy",
       {"QX:p1", "QX:p2"},
       {"QX:s1"},
       {{{"QX:p1", "QX:p2"}, {"QX:s1"}}},
       0},
      {"both permissions from two policies, each with the scope",
       {"QX:p1", "QX:p2"},
       {"QX:s1"},
       {{{"QX:p1"}, {"QX:s1"}}, {{"QX:p2"}, {"QX:s1"}}},
       0},
      {"the second permission's policy lacks the scope",
       {"QX:p1", "QX:p2"},
       {"QX:s1"},
       {{{"QX:p1"}, {"QX:s1"}}, {{"QX:p2"}, {"QX:s2"}}},
       1},
      {"scopes are alternatives", {"QX:p1"}, {"QX:s1", "QX:s2"}, {{{"QX:p1"}, {"QX:s2"}}}, 0},
      {"permission and scope must come from one policy",
       {"QX:p1"},
       {"QX:s1"},
       {{{"QX:p1"}, {"QX:s2"}}, {{"QX:p2"}, {"QX:s1"}}},
       1},
      {"a later granted policy satisfies",
       {"QX:p1"},
       {"QX:s1"},
       {{{"QX:p9"}, {"QX:s9"}}, {{"QX:p1"}, {"QX:s1"}}},
       0},
      {"wildcards on the granted side",
       {"QX:acme:orders:read"},
       {"QX:acme:x"},
       {{{"QX:acme:orders:*"}, {"QX:acme:*"}}},
       0},
      {"ANY on the required side",
       {"QX:ANY:read"},
       {"QX:acme:ALL"},
       {{{"QX:x:read"}, {"QX:acme:*"}}},
       0},
      {"a granted policy without scopes", {"QX:p1"}, {"QX:s1"}, {{{"QX:p1"}, {}}}, 1},
      {"no granted policy", {"QX:p1"}, {"QX:s1"}, {}, 1},
      {"a required policy without scopes", {"QX:p1"}, {}, {{{"QX:p1"}, {"QX:s1"}}}, 1},
      {"a required policy without permissions", {}, {"QX:s1"}, {{{"QX:p1"}, {"QX:s1"}}}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // The two smart pointers own the structures and lend them to the call, so they must live until
    // it returns.
    PolicyPtr policy = make_policy(c.permissions, c.scopes);
    SetPtr set = make_set(c.granted);
    EXPECT_EQ(tarvex_policy_match(policy.get(), set.get()), c.expected);
  }
}

TEST(PolicyMatch, AbsentListsAndNullStringsNeverMatch) {
  SetPtr set = make_set({{{"QX:p1"}, {"QX:s1"}}});
  // An absent list is distinct from the empty ones in the table, but ends the same way. The
  // temporary policy lives to the end of the full expression, so its pointer stays valid during
  // the call.
  EXPECT_EQ(tarvex_policy_match(make_policy(std::nullopt, Strings{"QX:s1"}).get(), set.get()), 1);
  EXPECT_EQ(tarvex_policy_match(make_policy(Strings{"QX:p1"}, std::nullopt).get(), set.get()), 1);
  EXPECT_EQ(tarvex_policy_match(nullptr, set.get()), 1);
  PolicyPtr policy = make_policy(Strings{"QX:p1"}, Strings{"QX:s1"});
  EXPECT_EQ(tarvex_policy_match(policy.get(), nullptr), 1);
  // A set with no array at all, unlike the empty set that make_set builds for the table.
  tarvex_policy_set empty{nullptr, 0, 0};
  EXPECT_EQ(tarvex_policy_match(policy.get(), &empty), 1);

  // A NULL granted permission is passed over; a NULL required one fails.
  tarvex_free(set->policies[0].permissions->items[0]);
  // The string was freed just before; clearing the slot keeps the match and the later release of
  // the set from touching it again.
  set->policies[0].permissions->items[0] = nullptr;
  EXPECT_EQ(tarvex_policy_match(policy.get(), set.get()), 1);
  // The first set lost its only permission above, so a fresh one is needed to show that the NULL
  // in the required policy alone causes the refusal.
  SetPtr good = make_set({{{"QX:p1"}, {"QX:s1"}}});
  tarvex_free(policy->permissions->items[0]);
  policy->permissions->items[0] = nullptr;
  EXPECT_EQ(tarvex_policy_match(policy.get(), good.get()), 1);
}

}  // namespace
