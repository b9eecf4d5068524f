// The owning holders: filling one through an out-parameter and moving its block.
#include "core/ptr.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include "codec/strings.h"
#include "support.h"

namespace {

tarvex::Ptr<char> text(const char *value) {
  tarvex::Ptr<char> copy;
  EXPECT_EQ(tarvex_strdup(value, tarvex::out(copy)), TARVEX_OK);
  return copy;
}

// LeakSanitizer and AddressSanitizer see a block that is dropped or freed twice.
TEST(OwningPointer, OutParameterReplacesWhatTheHolderHeld) {
  tarvex::Ptr<char> held = text("old");
  ASSERT_EQ(tarvex_strdup("new", tarvex::out(held)), TARVEX_OK);
  EXPECT_STREQ(held.get(), "new");
  // A call that hands out nothing leaves the holder empty, not holding the old block.
  ASSERT_EQ(tarvex_strdup(nullptr, tarvex::out(held)), TARVEX_OK);
  EXPECT_EQ(held, nullptr);
}

TEST(OwningPointer, ResizeKeepsTheBlockWhenItCannotMoveIt) {
  tarvex::Ptr<char> block = text("abc");
  ASSERT_NE(block, nullptr);
  struct Case {
    size_t count;
    bool fail_memory;
    bool moved;
    const char *reason;
  } cases[] = {
      {64, true, false, "memory ran out"},
      {0, false, false, "zero would free the block behind the holder's back"},
      {64, false, true, "grown"},
      {4, false, true, "shrunk to the text"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    if (c.fail_memory) tarvex::testing::fail_allocation(1);
    EXPECT_EQ(tarvex::resize(block, c.count), c.moved);
    tarvex::testing::reset_allocations();
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block.get(), "abc");
  }
}
}  // namespace
