/*
 * Checks the cache through its create, put, get, sweep and clear calls: result codes, the strings
 * handed back and which entries remain. Expiry tests run on a test clock that moves only when told
 * to, so ages are exact to the second. Two helpers read the cache: take drops an expired entry it
 * meets, while peek leaves it in place and so can show what a put or sweep did. Later tests use
 * hooks that fail allocations, count swept buckets or step into a running sweep; these have to be
 * reset before normal checks go on.
 */
#include "cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

namespace {

// A fixed start, so that the expected seconds can be written as plain numbers.
constexpr time_t kStart = 1700000000;
// Preset for the seconds output. It differs from each value the tests expect to be written, so
// finding it afterwards shows that the call left the output alone.
constexpr int64_t kUnwritten = 123456789;

// Uses EXPECT because ASSERT returns void and cannot stand in a function with a result. After a
// failed create the caller still gets the pointer as it is.
tarvex::Ptr<tarvex_cache> make_cache(uint64_t capacity) {
  tarvex::Ptr<tarvex_cache> cache;
  EXPECT_EQ(tarvex_cache_create(tarvex::out(cache), capacity), TARVEX_OK);
  return cache;
}

// Takes ownership of a string returned by the cache and copies it before the owner releases it.
// Null becomes nullopt, which keeps a missing entry distinct from an empty value.
std::optional<std::string> own(char *value) {
  tarvex::Ptr<char> owned(value);
  if (owned == nullptr) return std::nullopt;
  return owned.get();
}

// A fresh value or nothing; an expired entry is dropped.
std::optional<std::string> take(tarvex_cache *cache, const char *key) {
  // The -1 sets no maximum lifetime, the 1 asks for expired entries to be dropped, and the two
  // null outputs are not wanted.
  return own(tarvex_cache_get(cache, key, -1, 1, nullptr, nullptr));
}

// The defaults matter: get never clears the expired flag and writes seconds only for an entry that
// can expire, so both need a known value beforehand.
struct Peek {
  std::optional<std::string> value;
  int expired = 0;
  int64_t seconds = kUnwritten;
};

// Passes 0 where take passes 1, so an expired entry is returned and stays. The value is a copy,
// and making it needs memory.
Peek peek(tarvex_cache *cache, const char *key, int32_t max_lifetime = -1) {
  Peek p;
  p.value = own(tarvex_cache_get(cache, key, max_lifetime, 0, &p.expired, &p.seconds));
  return p;
}

// Keys whose hashes are equal, so that they share one chain in any table.
constexpr const char *kColliding[] = {"az", "b[", "c<"};

// Members are built in order and destroyed in reverse, so the cache is created after the clock is
// set and is gone before the clock is restored. Each test gets a new pair.
class CacheTest : public ::testing::Test {
 protected:
  tarvex::test::ScopedClock clock_{kStart};
  tarvex::Ptr<tarvex_cache> cache_ = make_cache(0);
};

TEST(CacheCreate, BucketCountIsThePrimeAtOrAboveTheCapacity) {
  struct Case {
    uint64_t capacity;
    uint64_t buckets;
    const char *reason;
  } cases[] = {
      {100, 101, "capabilities and customers"},
      {50000, 50021, "public keys"},
      {750000, 750019, "nonces, blacklist, policies"},
      {0, 10007, "0 is the default capacity"},
      {UINT64_MAX, 10007, "all ones is the default capacity"},
      {1, 2, "never fewer than two buckets"},
      {3, 3, "small primes are kept"},
      {4, 5, "even numbers move on"},
      {9, 11, "odd composites move on"},
  };
  // The capacity itself is kept if prime, as 3 is; otherwise the search moves up, so 4 gives 5 and
  // 9 passes 10 to reach 11. The default of 10000 gives 10007.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(tarvex_cache_bucket_count(c.capacity), c.buckets);
  }
  EXPECT_EQ(tarvex_cache_create(nullptr, 10), TARVEX_ERR_BAD_ARGUMENT);
  // Destroy and clear accept null; the test passes if neither call crashes.
  tarvex_cache_destroy(nullptr);
  tarvex_cache_clear(nullptr);
}

// The limit is the capacity asked for, not the rounded bucket count: the default table has 10007
// buckets but takes 10000 keys.
TEST(CacheCreate, CapacityLimitsTheNumberOfKeys) {
  tarvex::test::ScopedClock clock(kStart);
  struct Case {
    uint64_t capacity;
    uint64_t holds;
    const char *reason;
  } cases[] = {
      {0, 10000, "0 means 10000"},
      {UINT64_MAX, 10000, "all ones means 10000"},
      {1, 1, "a single entry"},
      {2, 2, "two entries"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    tarvex::Ptr<tarvex_cache> cache = make_cache(c.capacity);
    for (uint64_t i = 0; i < c.holds; ++i) {
      // After the value come lifetime, replace flag and grace. Lifetime -1 never expires, so no
      // place can become free while the cache fills.
      ASSERT_EQ(tarvex_cache_put(cache.get(), std::to_string(i).c_str(), "v", -1, 0, 0), TARVEX_OK);
    }
    EXPECT_EQ(tarvex_cache_put(cache.get(), "one more", "v", -1, 0, 0), TARVEX_ERR_CACHE_FULL);
    EXPECT_EQ(take(cache.get(), "one more"), std::nullopt);
    EXPECT_EQ(tarvex_cache_put(cache.get(), "0", "new", -1, 1, 0), TARVEX_OK)
        << "replacing needs no room";
  }
}

TEST_F(CacheTest, KeysIgnoreAsciiCase) {
  ASSERT_EQ(tarvex_cache_put(cache_.get(), "Trust:ABC", "keys", 60, 1, 0), TARVEX_OK);
  EXPECT_EQ(take(cache_.get(), "trust:abc"), "keys");
  // Without replace the put must find the live entry under its other spelling. A miss here would
  // store a second entry for the same key.
  EXPECT_EQ(tarvex_cache_put(cache_.get(), "TRUST:abc", "other", 60, 0, 0),
            TARVEX_ERR_CACHE_EXISTS);
  ASSERT_EQ(tarvex_cache_put(cache_.get(), "tRuSt:AbC", "newer", 60, 1, 0), TARVEX_OK);
  EXPECT_EQ(take(cache_.get(), "Trust:ABC"), "newer");
  EXPECT_EQ(take(cache_.get(), "Trust:ABD"), std::nullopt);
  ASSERT_EQ(tarvex_cache_put(cache_.get(), "TRUST:ABC", nullptr, 0, 1, 0), TARVEX_OK);
  EXPECT_EQ(take(cache_.get(), "trust:abc"), std::nullopt);
  // Bytes above 0x7f are not letters: no case folding for them.
  ASSERT_EQ(tarvex_cache_put(cache_.get(), "\xc3\x89t\xc3\xa9", "v", 60, 1, 0), TARVEX_OK);
  EXPECT_EQ(take(cache_.get(), "\xc3\x89T\xc3\xa9"), "v");
  // The bytes 0x89 and 0xa9 differ only in bit 0x20, just as upper and lower case ASCII letters
  // do. Folding by that bit alone would wrongly merge these two keys.
  EXPECT_EQ(take(cache_.get(), "\xc3\xa9t\xc3\xa9"), std::nullopt);
}

// The effective lifetime is the smaller of the entry's own and the reader's maximum, and seconds
// is that lifetime minus the age. With 900, a maximum of 60 and an age of 100 this is 60 - 100 =
// -40. Zero already counts as expired. A negative own lifetime skips the calculation, so seconds
// stays unwritten.
TEST_F(CacheTest, ExpiryAgainstOwnAndMaximumLifetime) {
  struct Case {
    int32_t lifetime;
    time_t later;
    int32_t max_lifetime;
    bool expired;
    int64_t seconds;  // kUnwritten: not written
    const char *reason;
  } cases[] = {
      {0, 0, -1, true, 0, "lifetime 0 is expired from the start"},
      {-1, 100000000, 60, false, kUnwritten, "never expires, whatever the maximum"},
      {-7, 100000000, -1, false, kUnwritten, "any negative lifetime never expires"},
      {900, 100, 60, true, -40, "the maximum shortens a longer lifetime"},
      {900, 100, -1, false, 800, "no maximum: own lifetime"},
      {900, 100, 1000, false, 800, "a longer maximum changes nothing"},
      {900, 100, 0, true, -100, "a maximum of 0 expires everything"},
      {900, 899, -1, false, 1, "one second before expiry"},
      {900, 900, -1, true, 0, "expired when the age reaches the lifetime"},
      {900, 1000, -1, true, -100, "seconds since expiry are negative"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // Goes back to the start, since the case before has moved the clock.
    tarvex::testing::set_clock(kStart);
    // Replaces, because a case that did not expire leaves its "k" behind.
    ASSERT_EQ(tarvex_cache_put(cache_.get(), "k", "v", c.lifetime, 1, 0), TARVEX_OK);
    tarvex::testing::set_clock(kStart + c.later);
    Peek p = peek(cache_.get(), "k", c.max_lifetime);
    EXPECT_EQ(p.value, "v") << "a peek returns expired values too";
    EXPECT_EQ(p.expired, c.expired ? 1 : 0);
    EXPECT_EQ(p.seconds, c.seconds);
    // The peek has to come first: this take removes an entry that is expired under the same
    // maximum.
    auto taken = own(tarvex_cache_get(cache_.get(), "k", c.max_lifetime, 1, nullptr, nullptr));
    EXPECT_EQ(taken.has_value(), !c.expired);
    // Reads without a maximum, so an entry that was expired only for the reader would show up here
    // if the take had not dropped it.
    EXPECT_EQ(peek(cache_.get(), "k").value.has_value(), !c.expired) << "a take drops expired";
  }
}

// Get sets the flag for an expired entry but does not write 0 for a live one, so a caller has to
// clear it first. For a missing key neither output is touched.
TEST_F(CacheTest, ExpiredFlagIsNeverCleared) {
  ASSERT_EQ(tarvex_cache_put(cache_.get(), "k", "v", 60, 1, 0), TARVEX_OK);
  int expired = 1;
  int64_t seconds = kUnwritten;
  EXPECT_EQ(own(tarvex_cache_get(cache_.get(), "k", -1, 0, &expired, &seconds)), "v");
  EXPECT_EQ(expired, 1);
  // The age is 0, so the full lifetime of 60 is left. Seconds is written although the flag is not.
  EXPECT_EQ(seconds, 60);
  expired = 0;
  seconds = kUnwritten;
  EXPECT_EQ(own(tarvex_cache_get(cache_.get(), "missing", -1, 0, &expired, &seconds)),
            std::nullopt);
  EXPECT_EQ(expired, 0);
  EXPECT_EQ(seconds, kUnwritten);
}

TEST_F(CacheTest, PutWithoutReplace) {
  struct Case {
    int32_t lifetime;
    time_t later;
    int replace;
    tarvex_result rc;
    const char *after;
    const char *reason;
  } cases[] = {
      {60, 59, 0, TARVEX_ERR_CACHE_EXISTS, "old", "a live entry stays"},
      {-1, 100000, 0, TARVEX_ERR_CACHE_EXISTS, "old", "an entry that never expires stays"},
      {60, 60, 0, TARVEX_OK, "new", "an expired entry is overwritten"},
      {0, 0, 0, TARVEX_OK, "new", "lifetime 0 is overwritten at once"},
      {60, 0, 1, TARVEX_OK, "new", "replace overwrites a live entry"},
      {-1, 0, 1, TARVEX_OK, "new", "replace overwrites a permanent entry"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    tarvex::testing::set_clock(kStart);
    ASSERT_EQ(tarvex_cache_put(cache_.get(), "k", "old", c.lifetime, 1, 0), TARVEX_OK);
    tarvex::testing::set_clock(kStart + c.later);
    // Only the lifetime the old entry was stored with decides here, not the 60 of the new one. At
    // age 59 of 60 the old entry blocks the put, at 60 it no longer does.
    EXPECT_EQ(tarvex_cache_put(cache_.get(), "k", "new", 60, c.replace, 0), c.rc);
    // The result code alone would not show whether a refused put had changed the value.
    EXPECT_EQ(peek(cache_.get(), "k").value, c.after);
  }
}

// At age 100 the entry is expired for a reader with a maximum of 60, yet 800 of its own 900
// seconds remain. The put goes by the latter, so one reader's short maximum cannot make a live
// entry replaceable.
TEST_F(CacheTest, PutWithoutReplaceIgnoresReadersMaximum) {
  ASSERT_EQ(tarvex_cache_put(cache_.get(), "k", "old", 900, 0, 0), TARVEX_OK);
  tarvex::testing::advance_clock(100);
  EXPECT_EQ(peek(cache_.get(), "k", 60).expired, 1);
  EXPECT_EQ(tarvex_cache_put(cache_.get(), "k", "new", 900, 0, 0), TARVEX_ERR_CACHE_EXISTS);
  EXPECT_EQ(peek(cache_.get(), "k").value, "old");
}

TEST_F(CacheTest, PutNullRemoves) {
  ASSERT_EQ(tarvex_cache_put(cache_.get(), "k", "v", -1, 1, 0), TARVEX_OK);
  ASSERT_EQ(tarvex_cache_put(cache_.get(), "other", "w", -1, 1, 0), TARVEX_OK);
  // Removing a key that is not there succeeds, so callers need not look first.
  EXPECT_EQ(tarvex_cache_put(cache_.get(), "missing", nullptr, 60, 1, 0), TARVEX_OK);
  EXPECT_EQ(tarvex_cache_put(cache_.get(), "k", nullptr, 60, 0, 0), TARVEX_ERR_CACHE_EXISTS)
      << "removal without replace respects a live entry";
  EXPECT_EQ(tarvex_cache_put(cache_.get(), "k", nullptr, 60, 1, 0), TARVEX_OK);
  EXPECT_EQ(take(cache_.get(), "k"), std::nullopt);
  EXPECT_EQ(take(cache_.get(), "other"), "w");
  // With 1 as its second argument, sweep removes live entries too and returns how many it removed.
  // The entry "other" never expires and is still counted.
  EXPECT_EQ(tarvex_cache_sweep(cache_.get(), 1, 0), 1u) << "one entry left";
}

TEST_F(CacheTest, BadArguments) {
  EXPECT_EQ(tarvex_cache_put(cache_.get(), nullptr, "v", 60, 1, 0), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_cache_put(cache_.get(), "", "v", 60, 1, 0), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_cache_put(nullptr, "k", "v", 60, 1, 0), TARVEX_ERR_BAD_ARGUMENT);
  // Get has no result code, so a bad argument looks the same to the caller as a missing key.
  EXPECT_EQ(tarvex_cache_get(cache_.get(), nullptr, -1, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(tarvex_cache_get(cache_.get(), "", -1, 0, nullptr, nullptr), nullptr);
  EXPECT_EQ(tarvex_cache_get(nullptr, "k", -1, 0, nullptr, nullptr), nullptr);
  ASSERT_EQ(tarvex_cache_put(cache_.get(), "empty", "", 60, 1, 0), TARVEX_OK);
  EXPECT_EQ(take(cache_.get(), "empty"), "") << "an empty value is a value";
}

TEST(CacheCapacity, FullCacheRefusesUntilAnEntryExpires) {
  tarvex::test::ScopedClock clock(kStart);
  tarvex::Ptr<tarvex_cache> cache = make_cache(2);
  ASSERT_EQ(tarvex_cache_put(cache.get(), "short", "1", 10, 0, 0), TARVEX_OK);
  ASSERT_EQ(tarvex_cache_put(cache.get(), "long", "2", 1000, 0, 0), TARVEX_OK);
  EXPECT_EQ(tarvex_cache_put(cache.get(), "third", "3", 10, 0, 0), TARVEX_ERR_CACHE_FULL);
  // Removing a missing key needs no place, so a full cache does not refuse it.
  EXPECT_EQ(tarvex_cache_put(cache.get(), "third", nullptr, 10, 0, 0), TARVEX_OK);
  // Brings "short" to age 10, equal to its lifetime and therefore expired, while "long" has 990
  // seconds left.
  clock.advance(10);
  // A full cache drops every expired entry, whatever the grace asked for.
  EXPECT_EQ(tarvex_cache_put(cache.get(), "third", "3", 10, 0, 1e9), TARVEX_OK);
  EXPECT_EQ(peek(cache.get(), "short").value, std::nullopt);
  EXPECT_EQ(take(cache.get(), "long"), "2");
  EXPECT_EQ(take(cache.get(), "third"), "3");
  // The place of "short" went to "third", and both entries held now are live.
  EXPECT_EQ(tarvex_cache_put(cache.get(), "fourth", "4", 10, 0, 0), TARVEX_ERR_CACHE_FULL);
}

// Capacity that some part of the table holds in reserve is not a full cache:
// an expired entry kept for stale use survives until the cache really is full.
TEST(CacheCapacity, ExpiredEntryStaysUntilTheCacheIsFull) {
  for (uint64_t capacity : {300u, 1000u, 10000u}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    tarvex::test::ScopedClock clock(kStart);
    tarvex::Ptr<tarvex_cache> cache = make_cache(capacity);
    // Lifetime 0 makes the entry expired at once, but it still takes up a place like any other.
    ASSERT_EQ(tarvex_cache_put(cache.get(), "stale", "old", 0, 0, 1e9), TARVEX_OK);
    // Starts at 1 because "stale" already holds the first place; the loop brings the count to
    // exactly the capacity.
    for (uint64_t i = 1; i < capacity; ++i) {
      // A put that never expires starts no periodic sweep, so if "stale" disappears, it can only
      // be because the cache took itself for full.
      ASSERT_EQ(tarvex_cache_put(cache.get(), ("key-" + std::to_string(i)).c_str(), "v", -1, 0, 0),
                TARVEX_OK);
      ASSERT_EQ(peek(cache.get(), "stale").value, "old") << "after " << i + 1 << " entries";
    }
    ASSERT_EQ(tarvex_cache_put(cache.get(), "one more", "v", -1, 0, 0), TARVEX_OK);
    EXPECT_EQ(peek(cache.get(), "stale").value, std::nullopt);
    // What is left never expires, so a further sweep has nothing to give.
    EXPECT_EQ(tarvex_cache_put(cache.get(), "and another", "v", -1, 0, 0), TARVEX_ERR_CACHE_FULL);
  }
}

// The expired entry and the new key usually live under different locks; the
// sweep of a full cache must reach every one of them.
TEST(CacheCapacity, FullCacheSweepsEveryPartOfTheTable) {
  // Each of the ten keys is the expiring one once, so the result does not depend on which part of
  // the table a key falls into.
  for (int victim = 0; victim < 10; ++victim) {
    SCOPED_TRACE("victim " + std::to_string(victim));
    tarvex::test::ScopedClock clock(kStart);
    tarvex::Ptr<tarvex_cache> cache = make_cache(10);
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(tarvex_cache_put(cache.get(), ("key-" + std::to_string(i)).c_str(), "v",
                                 i == victim ? 5 : -1, 0, 0),
                TARVEX_OK);
    }
    EXPECT_EQ(tarvex_cache_put(cache.get(), "new key", "v", 5, 0, 0), TARVEX_ERR_CACHE_FULL);
    clock.advance(5);
    // No periodic sweep is due, since 5 seconds are not more than the lifetime of 5 plus a grace
    // of 0. The place has to come from the sweep of a full cache.
    EXPECT_EQ(tarvex_cache_put(cache.get(), "new key", "v", 5, 0, 0), TARVEX_OK);
    EXPECT_EQ(peek(cache.get(), ("key-" + std::to_string(victim)).c_str()).value, std::nullopt);
  }
}

// A full cache in which nothing can go yet refuses a new key without walking
// a bucket. Once an entry has expired, the sweep walks only the part of the
// table that holds it; the cache is full again and refuses without walking
// until the next entry expires.
TEST(CacheCapacity, FullCacheRefusesWithoutWalkingTheTableUntilAnEntryCanGo) {
  constexpr uint64_t kCapacity = 20000;  // a table of many stripes
  struct Case {
    int32_t lifetime;        // of every entry but one
    int32_t short_lifetime;  // of the entry "short"
    time_t later;
    tarvex_result rc;
    bool walks;
    const char *reason;
  } cases[] = {
      {-1, -1, 100000, TARVEX_ERR_CACHE_FULL, false, "nothing ever expires"},
      {3600, 600, 599, TARVEX_ERR_CACHE_FULL, false, "the earliest expiry is a second away"},
      {3600, 600, 600, TARVEX_OK, true, "the earliest entry has just expired"},
      {3600, 0, 0, TARVEX_OK, true, "an entry expired from the start"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    tarvex::test::ScopedClock clock(kStart);
    tarvex::Ptr<tarvex_cache> cache = make_cache(kCapacity);
    ASSERT_EQ(tarvex_cache_put(cache.get(), "short", "v", c.short_lifetime, 0, 0), TARVEX_OK);
    for (uint64_t i = 1; i < kCapacity; ++i) {
      ASSERT_EQ(tarvex_cache_put(cache.get(), ("key-" + std::to_string(i)).c_str(), "v", c.lifetime,
                                 0, 0),
                TARVEX_OK);
    }
    clock.advance(c.later);
    // The counter is a running total, so each check takes the difference around a single put.
    uint64_t before = tarvex::testing::cache_buckets_swept();
    EXPECT_EQ(tarvex_cache_put(cache.get(), "new", "v", 3600, 0, 0), c.rc);
    uint64_t walked = tarvex::testing::cache_buckets_swept() - before;
    if (c.walks) {
      EXPECT_GT(walked, 0u);
      // The table has 20011 buckets, so fewer than 200 may be walked: the stripe that holds
      // "short", not the whole table.
      EXPECT_LT(walked, tarvex_cache_bucket_count(kCapacity) / 100);
    } else {
      EXPECT_EQ(walked, 0u);
    }
    // The entry "short" is gone exactly when "new" was let in, as it is the only one that could
    // make room.
    EXPECT_EQ(peek(cache.get(), "short").value.has_value(), c.rc != TARVEX_OK);
    EXPECT_EQ(peek(cache.get(), "new").value.has_value(), c.rc == TARVEX_OK);

    before = tarvex::testing::cache_buckets_swept();
    EXPECT_EQ(tarvex_cache_put(cache.get(), "newer", "v", 3600, 0, 0), TARVEX_ERR_CACHE_FULL);
    EXPECT_EQ(tarvex::testing::cache_buckets_swept() - before, 0u) << "full again";

    // At this time the entries with lifetime 3600 have just expired. In the first case the clock
    // goes back instead, which changes nothing for entries that never expire.
    tarvex::testing::set_clock(kStart + 3600);
    // After the sweep took "short", the earliest expiry has to be worked out again from what is
    // left. If it were lost, this put would be refused without looking.
    EXPECT_EQ(tarvex_cache_put(cache.get(), "newer", "v", 3600, 0, 0),
              c.lifetime < 0 ? TARVEX_ERR_CACHE_FULL : TARVEX_OK)
        << "the entries the sweep left still count for the next expiry";
  }
}

// A store into a part of the table that a running sweep has already passed
// keeps the cache's earliest expiry at or below its own.
TEST(CacheCapacity, EntryStoredDuringASweepCountsForTheEarliestExpiry) {
  constexpr uint64_t kCapacity = 2000;  // several stripes
  tarvex::test::ScopedClock clock(kStart);
  // Static, so that the hook below can reach the cache: a lambda without captures may use static
  // variables but not local ones.
  static tarvex_cache *cache = nullptr;
  tarvex::Ptr<tarvex_cache> holder = make_cache(kCapacity);
  cache = holder.get();
  // Stores 1999 entries and leaves one place, which "late" takes during the sweep.
  for (uint64_t i = 1; i < kCapacity; ++i) {
    ASSERT_EQ(tarvex_cache_put(cache, ("key-" + std::to_string(i)).c_str(), "v", -1, 0, 0),
              TARVEX_OK);
  }
  // After the sweep has passed every stripe, and before it is done.
  static uint64_t last_stripe = 0;
  last_stripe = 0;
  // A first sweep only records the number of the last stripe the hook reports, so that the second
  // one can act at that point.
  tarvex::testing::set_sweep_hook([](uint64_t stripe) { last_stripe = stripe; });
  tarvex_cache_sweep(cache, 0, 0);
  ASSERT_GT(last_stripe, 0u);
  tarvex::testing::set_sweep_hook([](uint64_t stripe) {
    if (stripe == last_stripe) {
      // The sweep has already looked at the stripes and found nothing that expires. If it then
      // wrote down "no expiry" as its result, the 5 seconds of "late" would be lost.
      EXPECT_EQ(tarvex_cache_put(cache, "late", "v", 5, 0, 0), TARVEX_OK);
    }
  });
  tarvex_cache_sweep(cache, 0, 0);
  // Must come before the next puts: they may sweep the full cache, and the hook would then store
  // "late" again.
  tarvex::testing::set_sweep_hook(nullptr);
  EXPECT_EQ(tarvex_cache_put(cache, "new", "v", -1, 0, 0), TARVEX_ERR_CACHE_FULL);
  clock.advance(5);
  // Succeeds only if the cache still knows that something expires at 5 seconds; otherwise it would
  // refuse without a sweep.
  EXPECT_EQ(tarvex_cache_put(cache, "new", "v", -1, 0, 0), TARVEX_OK) << "late has expired";
  // The static pointer outlives the test, while holder destroys the cache on return.
  cache = nullptr;
}

// Every way of removing entries gives their places back, and exactly those.
TEST(CacheCapacity, RemovedEntriesFreeTheirPlaces) {
  constexpr int kCapacity = 500;
  constexpr int kShort = 100;  // keys 0..99 expire after 10 s, the others never
  struct Case {
    const char *reason;
    std::function<void(tarvex_cache *)> remove;
    int freed;
  } cases[] = {
      {"put of NULL",
       [](tarvex_cache *cache) {
         // Replace is 1, though by now the entries have expired and would not block the removal.
         for (int i = 0; i < kShort; ++i) {
           tarvex_cache_put(cache, ("key-" + std::to_string(i)).c_str(), nullptr, 0, 1, 0);
         }
       },
       kShort},
      {"take of expired entries",
       [](tarvex_cache *cache) {
         // The keys were stored in lower case, so this also frees places through another spelling.
         for (int i = 0; i < kShort; ++i) take(cache, ("KEY-" + std::to_string(i)).c_str());
       },
       kShort},
      {"sweep", [](tarvex_cache *cache) { EXPECT_EQ(tarvex_cache_sweep(cache, 0, 0), 100u); },
       kShort},
      {"clear", [](tarvex_cache *cache) { tarvex_cache_clear(cache); }, kCapacity},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    tarvex::test::ScopedClock clock(kStart);
    tarvex::Ptr<tarvex_cache> cache = make_cache(kCapacity);
    for (int i = 0; i < kCapacity; ++i) {
      ASSERT_EQ(tarvex_cache_put(cache.get(), ("key-" + std::to_string(i)).c_str(), "v",
                                 i < kShort ? 10 : -1, 0, 0),
                TARVEX_OK);
    }
    // Age 10 equals the short lifetime, so keys 0 to 99 have expired and the other 400 stay.
    clock.advance(10);
    c.remove(cache.get());
    for (int i = 0; i < c.freed; ++i) {
      ASSERT_EQ(tarvex_cache_put(cache.get(), ("new-" + std::to_string(i)).c_str(), "v", -1, 0, 0),
                TARVEX_OK)
          << i;
    }
    // Checks the other direction: a place given back twice would let this key in beyond the
    // capacity.
    EXPECT_EQ(tarvex_cache_put(cache.get(), "one more", "v", -1, 0, 0), TARVEX_ERR_CACHE_FULL);
  }
}

TEST(CacheMemory, LiveEntryIsReportedBeforeMemoryRunsOut) {
  tarvex::test::ScopedClock clock(kStart);
  tarvex::Ptr<tarvex_cache> cache = make_cache(0);
  ASSERT_EQ(tarvex_cache_put(cache.get(), "k", "old", 60, 0, 0), TARVEX_OK);
  // Memory stays short for all the calls up to the reset, not only for the next one.
  tarvex::testing::fail_allocation(1, true);
  // The check for a live entry comes before the first allocation, so a caller learns that the key
  // is taken even when memory is out.
  EXPECT_EQ(tarvex_cache_put(cache.get(), "k", "new", 60, 0, 0), TARVEX_ERR_CACHE_EXISTS);
  EXPECT_EQ(tarvex_cache_put(cache.get(), "k", "new", 60, 1, 0), TARVEX_ERR_NO_MEMORY);
  EXPECT_EQ(tarvex_cache_put(cache.get(), "other", "new", 60, 0, 0), TARVEX_ERR_NO_MEMORY);
  // Get returns a copy, so without memory it gives null even though the entry is there.
  EXPECT_EQ(tarvex_cache_get(cache.get(), "k", -1, 0, nullptr, nullptr), nullptr);
  // Has to come before the peeks, which need memory for their copies.
  tarvex::testing::reset_allocations();
  EXPECT_EQ(peek(cache.get(), "k").value, "old");
  EXPECT_EQ(peek(cache.get(), "other").value, std::nullopt);
  std::string large(1000, 'x');
  ASSERT_EQ(tarvex_cache_put(cache.get(), "large", large.c_str(), 60, 1, 0), TARVEX_OK);
  EXPECT_EQ(peek(cache.get(), "LARGE").value, large) << "copied out under the lock";
}

// A put sweeps when the time since the last sweep is more than its own lifetime plus grace, and
// then removes what expired at least grace seconds ago. In the first case 100 > 10 + 50 and 90 >=
// 50, so "old" goes; in the fourth the sweep runs too, but 40 < 50 keeps it.
TEST(CacheSweep, PeriodicSweepRemovesLongExpiredEntries) {
  struct Case {
    int32_t old_lifetime;
    time_t later;
    int32_t lifetime;
    double grace;
    bool old_kept;
    const char *reason;
  } cases[] = {
      {10, 100, 10, 50, false, "sweep due, expired 90 s ago, grace 50"},
      {10, 100, 10, 95, true, "not due: 100 s is not more than 10 + 95"},
      {20, 100, 10, 80, false, "expired exactly grace seconds ago"},
      {60, 100, 10, 50, true, "sweep ran, but expired only 40 s ago"},
      {-1, 100, 10, 0, true, "never expiring entries stay"},
      {10, 100, 0, 0, true, "a put with lifetime 0 does not sweep"},
      {10, 100, -1, 0, true, "a put that never expires does not sweep"},
      {10, 100, 10, -1, true, "a negative grace does not sweep"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    tarvex::test::ScopedClock clock(kStart);
    // The default capacity leaves plenty of room, so no sweep of a full cache can remove "old" in
    // place of the periodic one.
    tarvex::Ptr<tarvex_cache> cache = make_cache(0);
    ASSERT_EQ(tarvex_cache_put(cache.get(), "old", "v", c.old_lifetime, 1, 0), TARVEX_OK);
    clock.advance(c.later);
    ASSERT_EQ(tarvex_cache_put(cache.get(), "trigger", "v", c.lifetime, 1, c.grace), TARVEX_OK);
    EXPECT_EQ(peek(cache.get(), "old").value.has_value(), c.old_kept);
  }
}

TEST(CacheSweep, SweepRecordsItsTime) {
  tarvex::test::ScopedClock clock(kStart);
  tarvex::Ptr<tarvex_cache> cache = make_cache(0);
  ASSERT_EQ(tarvex_cache_put(cache.get(), "a", "v", 10, 1, 0), TARVEX_OK);
  clock.advance(100);
  // 100 seconds are more than 10 + 0, so this put sweeps, and the time of the sweep becomes the
  // new starting point.
  ASSERT_EQ(tarvex_cache_put(cache.get(), "b", "v", 10, 1, 0), TARVEX_OK);  // sweeps "a"
  EXPECT_EQ(peek(cache.get(), "a").value, std::nullopt);
  clock.advance(20);
  // "b" expired 10 s ago, but 20 s since the last sweep is not more than 30 + 0.
  ASSERT_EQ(tarvex_cache_put(cache.get(), "c", "v", 30, 1, 0), TARVEX_OK);
  EXPECT_EQ(peek(cache.get(), "b").value, "v");
  // An explicit sweep does not wait until one is due. It takes "b", which expired 10 seconds ago
  // with a grace of 5, and leaves "c", which has 30 seconds left.
  EXPECT_EQ(tarvex_cache_sweep(cache.get(), 0, 5), 1u);
  EXPECT_EQ(peek(cache.get(), "b").value, std::nullopt);
}

TEST(CacheClear, RemovesEverythingAndFreesCapacity) {
  tarvex::test::ScopedClock clock(kStart);
  // The three entries below fill the cache, so the three new keys fit only if clear gave back each
  // place, that of the expired entry included.
  tarvex::Ptr<tarvex_cache> cache = make_cache(3);
  ASSERT_EQ(tarvex_cache_put(cache.get(), "live", "v", 60, 1, 0), TARVEX_OK);
  ASSERT_EQ(tarvex_cache_put(cache.get(), "forever", "v", -1, 1, 0), TARVEX_OK);
  ASSERT_EQ(tarvex_cache_put(cache.get(), "expired", "v", 0, 1, 0), TARVEX_OK);
  tarvex_cache_clear(cache.get());
  for (const char *key : {"live", "forever", "expired"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(peek(cache.get(), key).value, std::nullopt);
  }
  for (const char *key : {"x", "y", "z"}) {
    EXPECT_EQ(tarvex_cache_put(cache.get(), key, "v", -1, 0, 0), TARVEX_OK) << key;
  }
}

// Random puts, replacements of every length, removals and takes over keys that
// share chains, checked against a plain map.
TEST_F(CacheTest, ChainsStayConsistentWithAModel) {
  std::vector<std::string> keys(std::begin(kColliding), std::end(kColliding));
  // These are other spellings of "az", "b[" and "key-1". The 18 strings therefore name 15 entries,
  // and a put under one spelling must be seen under the other.
  keys.insert(keys.end(), {"AZ", "B[", "Key-1"});
  for (int i = 0; i < 12; ++i) keys.push_back("key-" + std::to_string(i));
  auto lower = [](std::string text) {
    // Folds A to Z by hand, since tolower depends on the locale. The model has to follow the
    // cache's own rule for keys.
    for (char &c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
  };
  std::map<std::string, std::string> model;
  // A fixed seed, so that a failing step in the trace comes back when the same build is run again.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // Drops the low bits, which repeat after short cycles in a generator of this kind and would
    // make the choices below too regular.
    return seed >> 8;
  };
  for (int step = 0; step < 4000; ++step) {
    const std::string &key = keys[next() % keys.size()];
    SCOPED_TRACE("step " + std::to_string(step) + " key " + key);
    switch (next() % 4) {
      // Two of the four outcomes store a value, so the chains fill up faster than removals empty
      // them.
      case 0:
      case 1: {
        // Lengths run from 0 to 39, so a value may be replaced by a shorter, a longer or an empty
        // one.
        std::string value(next() % 40, static_cast<char>('a' + next() % 26));
        ASSERT_EQ(tarvex_cache_put(cache_.get(), key.c_str(), value.c_str(), -1, 1, 0), TARVEX_OK);
        model[lower(key)] = value;
        break;
      }
      case 2:
        ASSERT_EQ(tarvex_cache_put(cache_.get(), key.c_str(), nullptr, -1, 1, 0), TARVEX_OK);
        model.erase(lower(key));
        break;
      default: {
        auto found = model.find(lower(key));
        std::optional<std::string> expected;
        if (found != model.end()) expected = found->second;
        ASSERT_EQ(take(cache_.get(), key.c_str()), expected);
      }
    }
  }
  for (const std::string &key : keys) {
    auto found = model.find(lower(key));
    EXPECT_EQ(take(cache_.get(), key.c_str()).has_value(), found != model.end()) << key;
  }
  // The entries never expire, so the number removed must equal the size of the model. An entry
  // stored twice or lost from a chain would show here.
  EXPECT_EQ(tarvex_cache_sweep(cache_.get(), 1, 0), model.size());
}

TEST(CacheMemory, AllocationFailuresLeaveTheCacheUnchanged) {
  tarvex::test::ScopedClock clock(kStart);
  // Goes through the calls in turn. On the first failure it checks that the cache still holds what
  // it held before that call, then returns the code.
  auto scenario = []() -> tarvex_result {
    tarvex_cache *raw = nullptr;
    tarvex_result rc = tarvex_cache_create(&raw, 4);
    if (rc != TARVEX_OK) {
      EXPECT_EQ(raw, nullptr);
      return rc;
    }
    // Ownership starts only after a successful create; before that, raw has to be null and there
    // is nothing to destroy.
    tarvex::Ptr<tarvex_cache> cache(raw);
    if ((rc = tarvex_cache_put(cache.get(), "k", "first", 60, 0, 0)) != TARVEX_OK) {
      EXPECT_EQ(peek(cache.get(), "k").value, std::nullopt);
      return rc;
    }
    // Replaces "k" through its other spelling with a longer value. If this fails, "first" must
    // still be there, so the old entry may go only once the new one is complete.
    if ((rc = tarvex_cache_put(cache.get(), "K", "a longer value", 60, 1, 0)) != TARVEX_OK) {
      EXPECT_EQ(peek(cache.get(), "k").value, "first");
      return rc;
    }
    if ((rc = tarvex_cache_put(cache.get(), "b[", "other", 60, 0, 0)) != TARVEX_OK) {
      EXPECT_EQ(peek(cache.get(), "b[").value, std::nullopt);
      return rc;
    }
    tarvex::Ptr<char> value(tarvex_cache_get(cache.get(), "k", -1, 0, nullptr, nullptr));
    if (value == nullptr) {
      EXPECT_EQ(peek(cache.get(), "k").value, "a longer value");
      // Null can mean a failed copy or a lost entry. The second is reported as TARVEX_ERR_FAILED
      // so that it does not pass for a shortage of memory.
      return tarvex::testing::allocation_failed() ? TARVEX_ERR_NO_MEMORY : TARVEX_ERR_FAILED;
    }
    EXPECT_STREQ(value.get(), "a longer value");
    return tarvex_cache_put(cache.get(), "k", nullptr, 60, 1, 0);
  };
  // Create, the three puts and the get are five steps that can run out of memory, hence at least
  // five.
  EXPECT_GE(tarvex::test::alloc_sweep(scenario), 5);
}

// Threads share one cache: each stores, reads and removes its own nonces and
// races the others for a set of shared keys, which exactly one of them wins.
TEST(CacheThreads, ConcurrentPutAndTake) {
  constexpr int kThreads = 8;
  constexpr int kShared = 500;
  constexpr int kOwn = 2000;
  // Room for all 16000 own keys and the 500 shared ones, so a put refused as full counts as a
  // failure.
  tarvex::Ptr<tarvex_cache> cache = make_cache(kThreads * kOwn + kShared);
  std::atomic<int> wins[kShared] = {};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kOwn; ++i) {
        std::string key = "nonce-" + std::to_string(t) + "-" + std::to_string(i);
        std::string value = std::to_string(i);
        if (tarvex_cache_put(cache.get(), key.c_str(), value.c_str(), 300, 0, 0) != TARVEX_OK) {
          ++failures;
        }
        if (take(cache.get(), key.c_str()) != value) ++failures;
        // Removes every third own key right after it was read, so removals run among the other
        // threads' puts.
        if (i % 3 == 0 && tarvex_cache_put(cache.get(), key.c_str(), nullptr, 300, 1, 0) != 0) {
          ++failures;
        }
        // The offset lets the threads start 61 keys apart. In 2000 steps each goes round the 500
        // shared keys four times, so later rounds must find the keys taken.
        int shared = (i + t * 61) % kShared;
        std::string shared_key = "SHARED-" + std::to_string(shared);
        tarvex_result rc = tarvex_cache_put(cache.get(), shared_key.c_str(), "true", 300, 0, 0);
        if (rc == TARVEX_OK) {
          ++wins[shared];
        } else if (rc != TARVEX_ERR_CACHE_EXISTS) {
          ++failures;
        }
        // Whether this thread won or not, the key must be readable by now, here through its lower
        // case spelling.
        if (peek(cache.get(), ("shared-" + std::to_string(shared)).c_str()).value != "true") {
          ++failures;
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kShared; ++i) EXPECT_EQ(wins[i].load(), 1) << "shared key " << i;
  // Of i = 0 to 1999, 667 are divisible by 3: (2000 + 2) / 3 rounded down. This leaves 1333 keys
  // for each thread, 10664 in all.
  uint64_t own_left = kThreads * (kOwn - (kOwn + 2) / 3);
  EXPECT_EQ(tarvex_cache_sweep(cache.get(), 1, 0), own_left + kShared);
}

// Many threads race for the last places of a cache: exactly its capacity of
// distinct keys gets in, the others are refused as full. The larger cache
// spreads its keys over many locks.
TEST(CacheThreads, CapacityHoldsUnderConcurrentPuts) {
  constexpr int kThreads = 8;
  struct Case {
    uint64_t capacity;
    int per_thread;
  } cases[] = {{300, 200}, {20000, 2550}};
  for (const Case &c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity));
    tarvex::Ptr<tarvex_cache> cache = make_cache(c.capacity);
    std::atomic<uint64_t> stored{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < c.per_thread; ++i) {
          std::string key = "nonce-" + std::to_string(t) + "-" + std::to_string(i);
          // Nothing expires and nothing is removed, so a place once taken stays taken, and the
          // count of successes must match the capacity exactly.
          tarvex_result rc = tarvex_cache_put(cache.get(), key.c_str(), "true", -1, 0, 0);
          if (rc == TARVEX_OK) {
            ++stored;
          } else if (rc != TARVEX_ERR_CACHE_FULL) {
            ++unexpected;
          }
        }
      });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(stored.load(), c.capacity);
    // Compares the threads' own count with the entries really held, so an entry lost after a
    // reported success would show.
    EXPECT_EQ(tarvex_cache_sweep(cache.get(), 1, 0), c.capacity);
  }
}

// Short lifetimes and a clock that moves while threads put, take and peek:
// periodic and full-cache sweeps run alongside the other operations.
TEST(CacheThreads, SweepsRunAlongsidePutsAndTakes) {
  constexpr int kThreads = 6;
  constexpr int kSteps = 3000;
  tarvex::test::ScopedClock clock(kStart);
  tarvex::Ptr<tarvex_cache> cache = make_cache(500);
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  // Moves the clock as fast as it can, so entries expire between any two calls of the workers.
  std::thread ticker([&] {
    while (!done.load()) {
      clock.advance(1);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        // Six threads with 400 keys each make 2400 keys for 500 places, so the cache runs full.
        // Lifetimes of 1 to 3 seconds let sweeps free places again.
        std::string key = "k-" + std::to_string(t) + "-" + std::to_string(i % 400);
        tarvex_result rc = tarvex_cache_put(cache.get(), key.c_str(), "value", 1 + i % 3, i % 2,
                                            static_cast<double>(i % 4));
        if (rc != TARVEX_OK && rc != TARVEX_ERR_CACHE_EXISTS && rc != TARVEX_ERR_CACHE_FULL) {
          ++unexpected;
        }
        auto value = take(cache.get(), key.c_str());
        // The entry may have expired or been swept since the put, so a miss is fine. Only a wrong
        // value would show that a copy was made while the entry changed.
        if (value.has_value() && *value != "value") ++unexpected;
        Peek p =
            peek(cache.get(), ("K-" + std::to_string(t) + "-" + std::to_string(i % 7)).c_str());
        if (p.value.has_value() && *p.value != "value") ++unexpected;
        if (i % 500 == 0) tarvex_cache_sweep(cache.get(), 0, 1);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  // Set before the join, since the ticker loops until it sees this flag.
  done.store(true);
  ticker.join();
  EXPECT_EQ(unexpected.load(), 0);
  // Empties the cache, live entries included, so the next put meets an empty table and the last
  // sweep must find exactly one entry.
  uint64_t left = tarvex_cache_sweep(cache.get(), 1, 0);
  EXPECT_LE(left, 500u);
  EXPECT_EQ(tarvex_cache_put(cache.get(), "after", "v", -1, 0, 0), TARVEX_OK)
      << "the count of entries came back to what is held";
  EXPECT_EQ(tarvex_cache_sweep(cache.get(), 1, 0), 1u);
}

// Stores, replacements and sweeps race while the clock moves; afterwards a
// cache full of expired entries takes new keys again up to its capacity.
TEST(CacheThreads, FullOfExpiredEntriesAfterRacingSweepsTakesNewKeys) {
  constexpr int kThreads = 6;
  constexpr int kSteps = 4000;
  constexpr uint64_t kCapacity = 2000;  // several stripes
  tarvex::test::ScopedClock clock(kStart);
  tarvex::Ptr<tarvex_cache> cache = make_cache(kCapacity);
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  std::thread ticker([&] {
    while (!done.load()) {
      clock.advance(1);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        // 6 * 500 = 3000 keys compete for 2000 places, so full-cache sweeps happen while the
        // threads are still storing.
        std::string key = "k-" + std::to_string(t) + "-" + std::to_string(i % 500);
        // Replaces, so a live entry is no obstacle and full is the only refusal expected.
        tarvex_result rc = tarvex_cache_put(cache.get(), key.c_str(), "v", 1 + i % 3, 1, 0);
        if (rc != TARVEX_OK && rc != TARVEX_ERR_CACHE_FULL) ++unexpected;
        // Each thread sweeps once in 50 steps, at a different step from the others, which spreads
        // the sweeps over the run.
        if (i % 50 == t) tarvex_cache_sweep(cache.get(), 0, 0);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  done.store(true);
  ticker.join();
  EXPECT_EQ(unexpected.load(), 0);
  // The longest lifetime used above is 3 seconds, so 10 are enough for all entries.
  clock.advance(10);  // every entry has expired
  for (uint64_t i = 0; i < kCapacity; ++i) {
    // These keys never expire and so start no periodic sweep. Once the places run out, room comes
    // only from the sweep of a full cache, which depends on the earliest expiry having survived
    // the races above. Had it been lost, a put would fail here with expired entries still in
    // place.
    ASSERT_EQ(tarvex_cache_put(cache.get(), ("after-" + std::to_string(i)).c_str(), "v", -1, 0, 0),
              TARVEX_OK)
        << i;
  }
  // The 2000 new keys are permanent, so the count must now stand exactly at the capacity.
  EXPECT_EQ(tarvex_cache_put(cache.get(), "one more", "v", -1, 0, 0), TARVEX_ERR_CACHE_FULL);
}

}  // namespace
