/*
 * Tests the Knuth generator directly and the shared tarvex_rng functions built for callers, which
 * are checked for range, spread and use from several threads.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <thread>
#include <vector>

#include "core/knuth.h"
#include "core/random.h"

namespace {

using tarvex::KnuthGenerator;

// The check value that accompanies the published generator.
TEST(Random, KnuthKnownAnswer) {
  static double a[2009];
  KnuthGenerator g;
  g.start(310952);
  // Both passes produce 2009 * 1009 = 2027081 numbers, only in batches of different size, so they
  // must end in the same state.
  for (int m = 0; m < 2009; m++) g.fill_array(a, 1009);
  EXPECT_DOUBLE_EQ(g.lag(0), 0.36410514377569680455);
  g.start(310952);
  for (int m = 0; m < 1009; m++) g.fill_array(a, 2009);
  EXPECT_DOUBLE_EQ(g.lag(0), 0.36410514377569680455);
}

TEST(Random, NextHandsOutTheFirstHundredOfEachBatch) {
  static double batch[KnuthGenerator::kQuality];
  KnuthGenerator reference;
  reference.start(314159);
  KnuthGenerator unseeded;  // seeds itself with 314159 on the first draw
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each batch yields kLong draws and the rest is discarded, so the reference refills once per
    // round to stay in step.
    reference.fill_array(batch, KnuthGenerator::kQuality);
    for (int i = 0; i < KnuthGenerator::kLong; ++i) {
      double value = unseeded.next();
      ASSERT_EQ(value, batch[i]) << "draw " << i;
      ASSERT_GE(value, 0.0);
      ASSERT_LT(value, 1.0);
    }
  }
}

TEST(Random, FillSpreadsOverAllByteValues) {
  std::vector<unsigned char> first(4096), second(4096);
  tarvex_rng_fill(first.data(), first.size());
  tarvex_rng_fill(second.data(), second.size());
  EXPECT_NE(first, second);
  std::set<unsigned char> seen(first.begin(), first.end());
  // 4096 bytes give about 16 per value on average; the bound leaves room for a few missing ones.
  EXPECT_GT(seen.size(), 240u);
  tarvex_rng_fill(nullptr, 4);  // ignored
}

TEST(Random, DrawsAfterReseeding) {
  tarvex_rng_seed();
  double draw = tarvex_rng_draw();
  EXPECT_GE(draw, 0.0);
  EXPECT_LT(draw, 1.0);
  tarvex_rng_seed();
  unsigned char bytes[8] = {};
  tarvex_rng_fill(bytes, sizeof bytes);
}

TEST(RandomThreads, ConcurrentDrawsAndFills) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      unsigned char bytes[64];
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          tarvex_rng_fill(bytes, sizeof bytes);
        } else {
          double draw = tarvex_rng_draw();
          ASSERT_GE(draw, 0.0);
          ASSERT_LT(draw, 1.0);
        }
      }
    });
  }
  // Joins before the vector is destroyed, since destroying a joinable thread ends the program.
  for (auto &thread : threads) thread.join();
}

}  // namespace
