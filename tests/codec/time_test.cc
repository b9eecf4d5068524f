/*
 * Checks how a time in seconds is written as text and where tarvex_now gets its value. The format
 * cases need no clock. The clock tests first choose a source: a ScopedClock or set_clock fixes the
 * time, while clear_clock hands tarvex_now back to the system clock, which is then checked by
 * bracketing it with calls to time.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "support.h"

namespace {

TEST(Time, FormatSeconds) {
  struct Case {
    const char *why;
    double value;
    // Room given to the formatter, including the NUL: 12345 needs 6 bytes, and with 5 it is cut to
    // 1234 and reported as failed.
    size_t size;
    tarvex_result rc;
    const char *expected;  // what the buffer holds afterwards
  } cases[] = {
      {"fraction dropped", 1.7e9 + 0.4, 25, TARVEX_OK, "1700000000"},
      {"fraction rounded up", 1.7e9 + 0.6, 25, TARVEX_OK, "1700000001"},
      {"a half goes to the even neighbour below", 2.5, 25, TARVEX_OK, "2"},
      {"a half goes to the even neighbour above", 3.5, 25, TARVEX_OK, "4"},
      {"negative zero keeps its sign", -0.4, 25, TARVEX_OK, "-0"},
      {"negative value", -1.5, 25, TARVEX_OK, "-2"},
      {"zero", 0.0, 25, TARVEX_OK, "0"},
      {"no exponent for large values", 1e20, 25, TARVEX_OK, "100000000000000000000"},
      {"text and NUL just fit", 12345.0, 6, TARVEX_OK, "12345"},
      {"one byte short: cut", 12345.0, 5, TARVEX_ERR_FAILED, "1234"},
      {"26 characters do not fit into 25 bytes", 1e25, 25, TARVEX_ERR_FAILED,
       "100000000000000009059696"},
      {"negative zero", -0.0, 25, TARVEX_OK, "-0"},
      {"negative whole seconds", -1700000000.0, 25, TARVEX_OK, "-1700000000"},
      {"the largest whole number below 2^53", 9007199254740991.0, 25, TARVEX_OK,
       "9007199254740991"},
      {"2^53", 9007199254740992.0, 25, TARVEX_OK, "9007199254740992"},
      {"whole seconds one byte short: cut", 1700000000.0, 10, TARVEX_ERR_FAILED, "170000000"},
      {"whole seconds into no room", 7.0, 1, TARVEX_ERR_FAILED, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    char buffer[40];
    // The buffer is longer than the largest size, 25, so a write past the given size would replace
    // a visible filler character.
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(tarvex_format_seconds(buffer, c.size, c.value), c.rc);
    EXPECT_STREQ(buffer, c.expected);
    // Never more than size bytes.
    for (size_t i = c.size; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#') << i;
  }
  EXPECT_EQ(tarvex_format_seconds(nullptr, 0, 1.0), TARVEX_ERR_FAILED);
  EXPECT_EQ(tarvex_format_seconds(nullptr, 25, 1.0), TARVEX_ERR_FAILED);
}

TEST(Time, NowReadsTheLibraryClock) {
  tarvex::test::ScopedClock clock(1700000000);
  EXPECT_EQ(tarvex_now(), 1700000000.0);
  clock.advance(5);
  EXPECT_EQ(tarvex_now(), 1700000005.0);
  // Zero is an ordinary time here, not a request for the system clock.
  tarvex::testing::set_clock(0);
  EXPECT_EQ(tarvex_now(), 0.0);
}

// The clock is read without a calendar; the years a calendar holds still
// bound what reads as a time.
TEST(Time, NowUnreadableBeyondTheCalendar) {
  struct Case {
    long long clock;
    double expected;
    const char *reason;
  };
  const Case cases[] = {
      {1, 1.0, "just past the epoch"},
      {4102444800LL, 4102444800.0, "past 32-bit seconds"},
      {67768036191676799LL, 67768036191676799.0, "last second a calendar holds"},
      {67768036191676800LL, -1.0, "first second it cannot hold"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    tarvex::test::ScopedClock clock(static_cast<time_t>(c.clock));
    // Near this limit doubles are 8 apart, so 67768036191676799 and 67768036191676800 convert to
    // the same double. Telling them apart, as the last two rows demand, takes a check on the whole
    // number before the conversion.
    EXPECT_EQ(tarvex_now(), c.expected);
  }
}

TEST(Time, NowFollowsTheSystemClock) {
  tarvex::testing::clear_clock();
  double before = static_cast<double>(time(nullptr));
  double first = tarvex_now();
  double second = tarvex_now();
  double after = static_cast<double>(time(nullptr));
  // Ordering is checked instead of equality because the second may change between the calls.
  EXPECT_LE(before, first);
  EXPECT_LE(first, second);
  EXPECT_LE(second, after);
  EXPECT_EQ(first, static_cast<double>(static_cast<long long>(first))) << "whole seconds";
}

}  // namespace
