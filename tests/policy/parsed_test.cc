// Sets parsed from cached answers and kept for the next reader of the same text.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"

namespace tarvex::test {
namespace {

// Checks how parsed policy sets are shared between readers of one cached answer.
// tarvex_parse_cached_policies finds a kept set by key and text together and hands out one more
// hold on it; releasing a SetPtr gives up that hold, not the set. The kept sets live outside the
// fixture, so TearDown empties them between tests. The last test races checks against a writer
// that swaps the answer under their key.
const std::string kGrant = answer_text({{{"QX:acme:read"}, {"QX:acme:*"}}});
const std::string kDeny = answer_text({{{"QX:acme:write"}, {"QX:acme:*"}}});

class ParsedAnswers : public ::testing::Test {
 protected:
  void TearDown() override { tarvex_parsed_policies_clear(); }
  static tarvex_policy_set *parse(const char *key, const std::string &text) {
    tarvex_policy_set *set = nullptr;
    EXPECT_EQ(tarvex_parse_cached_policies(key, text.c_str(), &set), TARVEX_OK);
    return set;
  }
};

TEST_F(ParsedAnswers, TheSameTextUnderTheSameKeyIsParsedOnce) {
  SetPtr first(parse("k1", kGrant));
  SetPtr second(parse("k1", kGrant));
  EXPECT_EQ(first.get(), second.get());
  // Another key, or another text, is parsed afresh.
  SetPtr other_key(parse("k2", kGrant));
  EXPECT_NE(other_key.get(), first.get());
  SetPtr changed(parse("k1", kDeny));
  EXPECT_NE(changed.get(), first.get());
  EXPECT_EQ(strings_of(changed->policies[0].permissions), Strings{"QX:acme:write"});
  // The first set stays whole for those still holding it.
  EXPECT_EQ(strings_of(first->policies[0].permissions), Strings{"QX:acme:read"});
  // second points to this same object, so it stays readable only if the release drops one hold
  // instead of freeing the set.
  first.reset();
  EXPECT_EQ(strings_of(second->policies[0].permissions), Strings{"QX:acme:read"});
}

TEST_F(ParsedAnswers, LongAnswersAndEmptyAnswersAreNotKept) {
  std::vector<PolicyLists> many(400, {{"QX:acme:orders:read"}, {"QX:acme:invoices:*"}});
  const std::string long_text = answer_text(many);
  SetPtr first(parse("k1", long_text));
  SetPtr second(parse("k1", long_text));
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(second->count, 400u);
  // Starting from a non-null value shows that the call itself writes null when the answer holds no
  // policies.
  tarvex_policy_set *set = reinterpret_cast<tarvex_policy_set *>(1);
  EXPECT_EQ(tarvex_parse_cached_policies("k1", "{\"policies\":[]}", &set), TARVEX_OK);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(tarvex_parse_cached_policies("k1", "{\"policies\":7}", &set), TARVEX_ERR_BAD_RESPONSE);
  EXPECT_EQ(set, nullptr);
}

// Without room to keep a set, the caller still gets it.
TEST_F(ParsedAnswers, FailedAllocationsStillHandOutAParsedSet) {
  alloc_sweep(
      [] {
        // A set kept from an earlier round would be handed out without parsing, so the store is
        // emptied to make each round allocate again.
        tarvex_parsed_policies_clear();
        SetPtr set;
        tarvex_result rc = tarvex_parse_cached_policies("k1", kGrant.c_str(), tarvex::out(set));
        EXPECT_EQ(set == nullptr, rc != TARVEX_OK);
        return rc;
      },
      {TARVEX_ERR_NO_MEMORY, TARVEX_OK});
}

class ParsedAnswersThreads : public PolicyFixture {};

// Checks on many threads read one cached answer while it is replaced again
// and again: every check decides by one of the two answers.
TEST_F(ParsedAnswersThreads, ChecksWhileTheCachedAnswerChanges) {
  tarvex_access_query query{};
  query.customer = "acme";
  query.service = "orders";
  cache_answer(query, kGrant, 0);
  // kGrant holds this permission in scope QX:acme:*, which covers QX:acme:x. kDeny holds
  // QX:acme:write instead, so the outcome tells which answer a check read.
  const PolicyList read({{Strings{"QX:acme:read"}, Strings{"QX:acme:x"}}});
  std::atomic<bool> stop{false};
  std::atomic<int> granted{0}, denied{0}, failed{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 6; ++t) {
    checkers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        uint32_t status = 77;
        tarvex_result rc = tarvex_check_access(context(), read.data(), 1, &query, &status);
        if (rc != TARVEX_OK) {
          ++failed;
        } else {
          ++(status == TARVEX_ACCESS_GRANTED ? granted : denied);
        }
      }
    });
  }
  tarvex_policy_lookup lookup{};
  tarvex_policy_cache_lookup(context(), &query, &lookup);
  ASSERT_NE(lookup.key, nullptr);
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const std::string &text = i % 2 == 0 ? kDeny : kGrant;
      EXPECT_EQ(tarvex_cache_put(tarvex_policy_cache, lookup.key, text.c_str(), 600, 1, 0),
                TARVEX_OK);
    }
  });
  // The writer runs until stop is set, so joining the checkers first keeps the answer changing
  // while they run. The lookup owns the key the writer uses and is released after the writer has
  // ended.
  for (std::thread &t : checkers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(granted + denied, 6 * 2000);
  EXPECT_EQ(host_.request_count(), 0u);
  tarvex_policy_lookup_release(&lookup);
}

}  // namespace
}  // namespace tarvex::test
