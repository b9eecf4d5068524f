/*
 * Exercises the process-wide caches through global init, clear, capacity setting and deinit. The
 * state lives in global variables shared by all the tests here, so the fixture takes it down after
 * each one and restores the default capacities. Capacities have to be set before init creates the
 * caches, and they outlast deinit. Most tests put entries under numbered or fixed keys and then
 * look at what is held, refused or gone.
 */
#include "cache/registry.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "support.h"

namespace {

// Holds the address of the global variable and not the cache, because the variable is null before
// init and again after deinit. The table below is also indexed by cache id, so its order must
// follow the TARVEX_CACHE_ constants.
struct Named {
  tarvex_cache **cache;
  const char *name;
};

// Every process-wide cache, the policy cache last.
constexpr Named kCaches[] = {
    {&tarvex_capabilities_cache, "capabilities"},
    {&tarvex_publickey_cache, "publickey"},
    {&tarvex_serviceprofile_cache, "serviceprofile"},
    {&tarvex_nonce_cache, "nonce"},
    {&tarvex_customer_cache, "customer"},
    {&tarvex_blacklist_cache, "blacklist"},
    {&tarvex_policy_cache, "policy"},
};

void expect_nothing_created() {
  for (const Named &c : kCaches) EXPECT_EQ(*c.cache, nullptr) << c.name;
  EXPECT_EQ(tarvex_trustkeys_mutex, nullptr);
}

// A lookup hands out a value that the caller owns; the holder frees it, so a probe leaves nothing
// behind.
bool holds(tarvex_cache *cache, const char *key) {
  tarvex::Ptr<char> value(tarvex_cache_get(cache, key, -1, 0, nullptr, nullptr));
  return value != nullptr;
}

// Fills the cache with keys that never expire until it refuses one; returns
// how many it took.
int fill(tarvex_cache *cache, int most) {
  // The largest int takes ten digits, so the number and its terminator fit.
  char key[16];
  for (int i = 0; i < most; ++i) {
    snprintf(key, sizeof key, "%d", i);
    tarvex_result rc = tarvex_cache_put(cache, key, "v", -1, 0, 0);
    // With a capacity of 4, keys "0" to "3" are taken and "4" is refused, so i is 4, the number
    // stored. This holds only if the cache was empty at the start.
    if (rc == TARVEX_ERR_CACHE_FULL) return i;
    EXPECT_EQ(rc, TARVEX_OK);
  }
  // The cache never refused a key. Callers pass a limit above the expected capacity, such as 2000
  // for at most 1200, so this result fails their check.
  return most;
}

class GlobalState : public ::testing::Test {
 protected:
  // Deinit has to come first, because a capacity cannot be set while the caches exist. Setting 0
  // brings back the default; without it a test's capacities would carry over into the next, since
  // they survive deinit.
  void TearDown() override {
    tarvex_global_deinit();
    expect_nothing_created();
    for (uint32_t id = TARVEX_CACHE_CAPABILITIES; id <= TARVEX_CACHE_POLICY; ++id) {
      EXPECT_EQ(tarvex_global_set_capacity(id, 0), TARVEX_OK) << "default restored";
    }
  }
  tarvex::test::ScopedClock clock_{1700000000};
};

TEST_F(GlobalState, CountsTheEntriesOfEachCache) {
  // Starts at 9 so that the 0 expected before init must have been written by the call.
  uint64_t entries = 9;
  EXPECT_EQ(tarvex_global_cache_entries(TARVEX_CACHE_PUBLICKEY, &entries), TARVEX_OK);
  EXPECT_EQ(entries, 0u) << "before initialisation";
  ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
  for (uint32_t id = TARVEX_CACHE_CAPABILITIES; id <= TARVEX_CACHE_POLICY; ++id) {
    SCOPED_TRACE(kCaches[id].name);
    // Gives each cache a different count, one entry for id 0, two for id 1 and so on, so that a
    // count taken from the wrong cache shows up.
    for (uint32_t k = 0; k <= id; ++k) {
      const std::string key = "key" + std::to_string(k);
      ASSERT_EQ(tarvex_cache_put(*kCaches[id].cache, key.c_str(), "v", 1, 0, 0), TARVEX_OK);
    }
    ASSERT_EQ(tarvex_global_cache_entries(id, &entries), TARVEX_OK);
    EXPECT_EQ(entries, id + 1);
  }
  // The entries were stored with a lifetime of 1, so moving the clock by 10 expires them; the
  // count must not drop because of that.
  clock_.advance(10);
  ASSERT_EQ(tarvex_global_cache_entries(TARVEX_CACHE_POLICY, &entries), TARVEX_OK);
  EXPECT_EQ(entries, TARVEX_CACHE_POLICY + 1u) << "expired entries are still held";
  EXPECT_EQ(tarvex_global_cache_entries(TARVEX_CACHE_POLICY + 1, &entries),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_global_cache_entries(TARVEX_CACHE_NONCE, nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(GlobalState, InitCreatesEveryCacheAndDeinitReleasesThem) {
  ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
  for (const Named &c : kCaches) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(*c.cache, nullptr);
    EXPECT_EQ(tarvex_cache_put(*c.cache, "key", "value", -1, 0, 0), TARVEX_OK);
  }
  ASSERT_NE(tarvex_trustkeys_mutex, nullptr);
  // Sets the flag and remembers its former value, which is put back below so that later tests find
  // it as it was.
  bool loaded = tarvex_trustkeys_loaded.exchange(true);

  tarvex_global_deinit();
  expect_nothing_created();
  EXPECT_TRUE(tarvex_trustkeys_loaded.load()) << "the loading flag outlives deinitialisation";
  tarvex_trustkeys_loaded.store(loaded);

  ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
  for (const Named &c : kCaches) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(*c.cache, nullptr);
    // The key was stored in each cache before the deinit, so finding it here would mean that old
    // content came back.
    EXPECT_FALSE(holds(*c.cache, "key")) << "a new process state starts empty";
  }
}

TEST_F(GlobalState, SecondInitKeepsTheCachesThatExist) {
  ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
  ASSERT_EQ(tarvex_cache_put(tarvex_nonce_cache, "nonce", "true", -1, 0, 0), TARVEX_OK);
  // The same address after the second init shows that the cache was not replaced; the nonce entry
  // shows that content is kept too.
  tarvex_cache *policies = tarvex_policy_cache;
  ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
  EXPECT_EQ(tarvex_policy_cache, policies);
  EXPECT_TRUE(holds(tarvex_nonce_cache, "nonce"));
}

// The capacities that the shared users rely on: a cache refuses the key after
// its last place is taken.
TEST_F(GlobalState, CachesHaveTheirCapacities) {
  ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
  // Copies the cache pointers themselves, so the table can be built only after init has filled the
  // variables.
  struct Case {
    tarvex_cache *cache;
    int capacity;
    const char *reason;
  } cases[] = {
      {tarvex_capabilities_cache, 100, "capabilities"},
      {tarvex_customer_cache, 100, "customers"},
      {tarvex_serviceprofile_cache, 10000, "service profiles get the default"},
      {tarvex_publickey_cache, 50000, "public keys"},
      {tarvex_nonce_cache, 750000, "nonces"},
  };
  char key[16];
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    for (int i = 0; i < c.capacity; ++i) {
      snprintf(key, sizeof key, "%d", i);
      ASSERT_EQ(tarvex_cache_put(c.cache, key, "v", -1, 0, 0), TARVEX_OK);
    }
    // The filling keys are all numbers, so this one is new and must be refused for lack of room,
    // not as a duplicate.
    EXPECT_EQ(tarvex_cache_put(c.cache, "one more", "v", -1, 0, 0), TARVEX_ERR_CACHE_FULL);
  }
}

// Each cache gets the capacity the host set before initialisation, and keeps
// it through a clear; the others keep theirs.
TEST_F(GlobalState, HostSetsTheCapacityOfEachCache) {
  // Points to the variables, since this table is built before init and the caches do not exist
  // yet.
  struct Case {
    uint32_t id;
    tarvex_cache **cache;
    int capacity;
    const char *reason;
  } cases[] = {
      {TARVEX_CACHE_CAPABILITIES, &tarvex_capabilities_cache, 3, "capabilities, 100 by default"},
      {TARVEX_CACHE_PUBLICKEY, &tarvex_publickey_cache, 5, "public keys, 50000"},
      {TARVEX_CACHE_SERVICEPROFILE, &tarvex_serviceprofile_cache, 7, "profiles, the default"},
      {TARVEX_CACHE_NONCE, &tarvex_nonce_cache, 11, "nonces, 750000"},
      {TARVEX_CACHE_CUSTOMER, &tarvex_customer_cache, 13, "customers, 100"},
      {TARVEX_CACHE_BLACKLIST, &tarvex_blacklist_cache, 1, "blacklist, 750000"},
      {TARVEX_CACHE_POLICY, &tarvex_policy_cache, 1200, "policies, 750000; made apart"},
  };
  for (const Case &c : cases) ASSERT_EQ(tarvex_global_set_capacity(c.id, c.capacity), TARVEX_OK);
  ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(fill(*c.cache, 2000), c.capacity);
  }
  tarvex_global_cache_clear();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // The policy cache is skipped by the clear and is still full, so a single new key is refused.
    // The others must take their full capacity again, which shows that both the room and the limit
    // survived.
    if (*c.cache == tarvex_policy_cache) {
      EXPECT_EQ(tarvex_cache_put(*c.cache, "new", "v", -1, 0, 0), TARVEX_ERR_CACHE_FULL)
          << "not cleared";
    } else {
      EXPECT_EQ(fill(*c.cache, 2000), c.capacity);
    }
  }
}

TEST_F(GlobalState, CapacitySettingIsCheckedAndLastsUntilChanged) {
  struct Case {
    uint32_t id;
    uint64_t entries;
    tarvex_result rc;
    const char *reason;
  } cases[] = {
      {TARVEX_CACHE_POLICY + 1, 10, TARVEX_ERR_BAD_ARGUMENT, "no such cache"},
      {UINT32_MAX, 10, TARVEX_ERR_BAD_ARGUMENT, "no such cache either"},
      {TARVEX_CACHE_NONCE, uint64_t{TARVEX_CACHE_MAX_CAPACITY} + 1, TARVEX_ERR_BAD_ARGUMENT,
       "beyond what a table can use"},
      {TARVEX_CACHE_NONCE, TARVEX_CACHE_MAX_CAPACITY, TARVEX_OK, "the largest"},
      {TARVEX_CACHE_NONCE, 0, TARVEX_OK, "back to the default"},
  };
  // The order of the rows matters: the last one returns the nonce cache to its default, so the
  // init below does not work with the largest capacity.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(tarvex_global_set_capacity(c.id, c.entries), c.rc);
  }

  ASSERT_EQ(tarvex_global_set_capacity(TARVEX_CACHE_CAPABILITIES, 4), TARVEX_OK);
  ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
  EXPECT_EQ(tarvex_global_set_capacity(TARVEX_CACHE_CAPABILITIES, 8), TARVEX_ERR_FAILED)
      << "the cache exists";
  // Refused as well, although this cache was never given a setting; the end of the test finds its
  // default of 100 and not 8.
  EXPECT_EQ(tarvex_global_set_capacity(TARVEX_CACHE_CUSTOMER, 8), TARVEX_ERR_FAILED);
  EXPECT_EQ(fill(tarvex_capabilities_cache, 200), 4);

  tarvex_global_deinit();
  ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
  EXPECT_EQ(fill(tarvex_capabilities_cache, 200), 4) << "the setting outlives deinitialisation";

  tarvex_global_deinit();
  ASSERT_EQ(tarvex_global_set_capacity(TARVEX_CACHE_CAPABILITIES, 0), TARVEX_OK);
  ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
  EXPECT_EQ(fill(tarvex_capabilities_cache, 200), 100);
  EXPECT_EQ(fill(tarvex_customer_cache, 200), 100) << "the refused setting left no trace";
}

// Clearing empties every cache but the policy cache, live entries included:
// a nonce seen before is accepted again, a stored policy set is still there.
TEST_F(GlobalState, CacheClearKeepsOnlyPolicies) {
  ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
  for (const Named &c : kCaches) {
    ASSERT_EQ(tarvex_cache_put(*c.cache, "Key", "value", -1, 0, 0), TARVEX_OK) << c.name;
  }
  // Stored as "Key" and refused as "key": the two spellings name the same entry.
  EXPECT_EQ(tarvex_cache_put(tarvex_nonce_cache, "key", "true", 300, 0, 0),
            TARVEX_ERR_CACHE_EXISTS);
  tarvex_global_cache_clear();
  for (const Named &c : kCaches) {
    SCOPED_TRACE(c.name);
    // Expects the key to be present for the policy cache and absent for the others.
    EXPECT_EQ(holds(*c.cache, "key"), *c.cache == tarvex_policy_cache);
  }
  EXPECT_EQ(tarvex_cache_put(tarvex_nonce_cache, "key", "true", 300, 0, 0), TARVEX_OK);
}

TEST_F(GlobalState, ClearAndDeinitWithoutInitDoNothing) {
  tarvex_global_cache_clear();
  expect_nothing_created();
}

// Whichever cache or the loading mutex cannot be created, initialisation
// reports 2 and leaves no process-wide object behind.
TEST_F(GlobalState, AllocationFailureLeavesNoCache) {
  // A run that succeeds has to deinitialise again, or the next init would find the caches already
  // there and have nothing to create.
  long allocations = tarvex::test::alloc_sweep([]() -> tarvex_result {
    tarvex_result rc = tarvex_global_init();
    if (rc != TARVEX_OK) {
      expect_nothing_created();
      return rc;
    }
    for (const Named &c : kCaches) EXPECT_NE(*c.cache, nullptr) << c.name;
    tarvex_global_deinit();
    return TARVEX_OK;
  });
  EXPECT_GE(allocations, 8) << "seven caches and the loading mutex";
}

}  // namespace
