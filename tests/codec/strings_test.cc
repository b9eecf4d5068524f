/*
 * Checks the codec's C string helpers by comparing result codes and outputs with literal
 * expectations: copies, comparison and search without case, join, replace, split and trim. Array
 * results go through parts, which turns them into a vector that gtest can compare and print in one
 * step. Owned results are held by tarvex::Ptr or tarvex::ArrayParts, or passed to take. The last
 * two tests make such calls under alloc_sweep, where the body has to return the first error it
 * gets.
 */
#include "codec/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace {

using tarvex::test::take;

// Copies the items out, so the vector stays valid after the array is released. A null item becomes
// a marker text, because building a std::string from a null pointer is undefined.
std::vector<std::string> parts(const tarvex_array &a) {
  std::vector<std::string> r;
  for (uint64_t i = 0; i < a.count; ++i) r.emplace_back(a.items[i] ? a.items[i] : "<null>");
  return r;
}

TEST(Strings, AllocArrayCopiesAndCountsNullItems) {
  const char *strings[] = {"a", nullptr, "c"};
  tarvex::Ptr<tarvex_array> array;
  ASSERT_EQ(tarvex_alloc_array(strings, 3, tarvex::out(array)), TARVEX_OK);
  EXPECT_EQ(parts(*array), (std::vector<std::string>{"a", "<null>", "c"}));
  // A marker that is not null and is never dereferenced: only a write by the refused call can make
  // the null check below pass.
  tarvex_array *refused = reinterpret_cast<tarvex_array *>(1);
  EXPECT_EQ(tarvex_alloc_array(strings, 0, &refused), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(refused, nullptr);
  tarvex_free_array(nullptr);
  tarvex_free_kvpair(nullptr);
}

TEST(Strings, CaseInsensitiveCompareAndSearch) {
  EXPECT_EQ(tarvex_compare_nocase("Bearer", "BEARER", SIZE_MAX), 0);
  EXPECT_EQ(tarvex_compare_nocase(nullptr, nullptr, SIZE_MAX), 0);
  EXPECT_NE(tarvex_compare_nocase("a", nullptr, SIZE_MAX), 0);
  // The limit of 3 ends the comparison after ANY, so the longer first string still counts as
  // equal.
  EXPECT_EQ(tarvex_compare_nocase("ANYthing", "ANY", 3), 0);
  EXPECT_EQ(tarvex_strncasecmp("abc", "abd", SIZE_MAX), -1);
  EXPECT_EQ(tarvex_strncasecmp("b", "A", SIZE_MAX), 1);
  const char *header = "BEARER xyz";
  EXPECT_EQ(tarvex_strcasestr(header, "Bearer ", 7), header);
  EXPECT_EQ(tarvex_strcasestr("ab", "abc", SIZE_MAX), nullptr);
  EXPECT_EQ(tarvex_strcasestr("", "a", SIZE_MAX), nullptr);
  const char *hay = "xxTrust:abc";
  EXPECT_EQ(tarvex_strcasestr(hay, "trust:", SIZE_MAX), hay + 2);
  // A first character without case: every occurrence of it is a candidate.
  const char *json = R"({"items":1,"Id":2})";
  // The quotes at offsets 1, 7 and 11 each start a candidate. The one at 1 fails on t against d,
  // the one at 7 on the colon, and the one at 11 matches.
  EXPECT_EQ(tarvex_strcasestr(json, "\"id\":", SIZE_MAX), json + 11);
  EXPECT_EQ(tarvex_strcasestr(json, "\"name\":", SIZE_MAX), nullptr);
  EXPECT_EQ(tarvex_strcasestr(json, "}x", SIZE_MAX), nullptr);
}

TEST(Strings, Join) {
  char *out = nullptr;
  ASSERT_EQ(tarvex_join(&out, ":", "a", "", "b"), TARVEX_OK);
  EXPECT_EQ(take(out), "a::b");
  // An empty total is reported as success with a null output, not as an empty string.
  ASSERT_EQ(tarvex_join(&out, ":", ""), TARVEX_OK);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(tarvex_join(&out, nullptr, "x", "y", "z", "1", "2", "3", "4"), TARVEX_OK);
  EXPECT_EQ(take(out), "xyz1234");
}

TEST(Strings, Replace) {
  struct Case {
    const char *text, *find, *replacement;
    // -1 replaces every match and 1 just the first; 0 is refused, as checked after the table.
    long count;
    const char *expected;  // nullptr: no change reported
  } cases[] = {
      {"a-b-c", "-", "+", -1, "a+b+c"},
      {"abc", "-", "+", -1, nullptr},
      {"http://[service].x/[service]", "[service]", "trust", 1, "http://trust.x/[service]"},
      {"aba", "a", "aa", -1, "aabaa"},  // the search goes on after the replacement
      {"a-b", "-", nullptr, -1, "ab"},
      {"", "-", "+", -1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    char *out = nullptr;
    ASSERT_EQ(tarvex_replace(c.text, c.find, c.replacement, c.count, &out), TARVEX_OK);
    EXPECT_EQ(take(out), c.expected ? c.expected : "<null>");
  }
  char *out = nullptr;
  EXPECT_EQ(tarvex_replace("abc", "b", "x", 0, &out), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_replace("abc", "", "x", -1, &out), TARVEX_ERR_BAD_ARGUMENT);
}

TEST(Strings, SplitAndTrim) {
  struct Case {
    // An empty part is kept at the front or in the middle but not after a trailing separator: a..b
    // gives three parts, a.b. gives two.
    const char *text;
    std::vector<std::string> expected;
  } cases[] = {
      {"a.b.c", {"a", "b", "c"}}, {"a..b", {"a", "", "b"}}, {".a", {"", "a"}}, {"a.", {"a"}},
      {"a.b.", {"a", "b"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    tarvex::ArrayParts a;
    ASSERT_EQ(tarvex_split(c.text, ".", a.get()), TARVEX_OK);
    EXPECT_EQ(parts(*a.get()), c.expected);
  }
  tarvex::ArrayParts a;
  EXPECT_EQ(tarvex_split("", ".", a.get()), TARVEX_ERR_BAD_ARGUMENT);
  // A table that grows past one step of 10 pointers.
  ASSERT_EQ(tarvex_split("0;1;2;3;4;5;6;7;8;9;10;11", ";", a.get()), TARVEX_OK);
  EXPECT_EQ(a.count(), 12u);
  EXPECT_STREQ(a[11], "11");

  // A writable array, since rtrim cuts the text in place and returns how many characters it
  // removed.
  char text[] = "abc//";
  EXPECT_EQ(tarvex_rtrim(text, "/"), 2u);
  EXPECT_STREQ(text, "abc");
  char slashes[] = "///";
  EXPECT_EQ(tarvex_rtrim(slashes, "/"), 3u);
  EXPECT_STREQ(slashes, "");
}

TEST(Strings, SplitAtMostStopsAfterItsLimit) {
  struct Case {
    const char *text;
    // Upper bound on the number of parts. The last part does not collect the remainder: a;b;c;d
    // with 2 gives a and b, not b;c;d.
    uint64_t max;
    std::vector<std::string> expected;
    const char *reason;
  } cases[] = {
      {"a;b;c;d", 2, {"a", "b"}, "the rest after the last part's separator is dropped"},
      {"a;b", 2, {"a", "b"}, "exactly the limit"},
      {"a;b;", 2, {"a", "b"}, "a trailing separator still adds nothing"},
      {"a;;b", 2, {"a", ""}, "empty parts count"},
      {"a;b", 1, {"a"}, "limit 1"},
      {"a", 7, {"a"}, "fewer parts than the limit"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    tarvex::ArrayParts a;
    ASSERT_EQ(tarvex_split_at_most(c.text, ";", c.max, a.get()), TARVEX_OK);
    EXPECT_EQ(parts(*a.get()), c.expected);
  }
  tarvex::ArrayParts a;
  EXPECT_EQ(tarvex_split_at_most("a;b", ";", 0, a.get()), TARVEX_ERR_BAD_ARGUMENT);
}

TEST(Strings, CopiesAndAllocationFailures) {
  char *out = nullptr;
  ASSERT_EQ(tarvex_strdup(nullptr, &out), TARVEX_OK);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(tarvex_strndup("abcdef", 3, &out), TARVEX_OK);
  EXPECT_EQ(take(out), "abc");
  ASSERT_EQ(tarvex_strdup_lower("AbC", &out), TARVEX_OK);
  EXPECT_EQ(take(out), "abc");
  tarvex::test::alloc_sweep([] {
    tarvex::ArrayParts a;
    // Eleven parts, one more than the table's step of 10 pointers, so the sweep also covers
    // growing the table.
    tarvex_result rc = tarvex_split("a;b;c;d;e;f;g;h;i;j;k", ";", a.get());
    if (rc != TARVEX_OK) return rc;
    const char *strings[] = {"x", "y"};
    tarvex::Ptr<tarvex_array> copy;
    rc = tarvex_alloc_array(strings, 2, tarvex::out(copy));
    if (rc != TARVEX_OK) return rc;
    tarvex::Ptr<char> joined;
    return tarvex_join(tarvex::out(joined), "/", "a", "b");
  });
}

TEST(Strings, ArrayPartsReleasesWhatItCouldNotStore) {
  tarvex::test::alloc_sweep([] {
    tarvex::ArrayParts parts;
    for (const char *item : {"a", "b", "c"}) {
      tarvex::Ptr<char> copy;
      tarvex_result rc = tarvex_strdup(item, tarvex::out(copy));
      // append takes the copy over by move, so it runs only once strdup has succeeded.
      if (rc == TARVEX_OK) rc = parts.append(std::move(copy));
      if (rc != TARVEX_OK) return rc;
    }
    tarvex_array out{nullptr, 0};
    tarvex_result rc = parts.finish(&out);
    if (rc != TARVEX_OK) return rc;
    // Adopts the array that finish filled, so its three strings have an owner again before the
    // checks run.
    tarvex::ArrayParts taken(out);
    EXPECT_EQ(taken.count(), 3u);
    EXPECT_STREQ(taken[2], "c");
    EXPECT_EQ(parts.count(), 0u) << "finish hands the items over";
    return rc;
  });
}

}  // namespace
