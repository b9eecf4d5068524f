/*
 * Tests logging through a context and, at the end, the allocation functions. The log tests attach
 * a recorder or a callback to a fresh context, log through tarvex_log, and compare both the
 * returned code and the lines delivered. Together they pin the threshold, the limit of 1023 bytes,
 * the escaping of control bytes and the arguments a callback receives.
 */
#include <gtest/gtest.h>

#include <string>

#include "support.h"

namespace {

using tarvex::test::LogRecorder;
using tarvex::test::make_context;

TEST(Log, ThresholdDecidesWhatIsDelivered) {
  struct Case {
    // With a threshold of 2, levels 0 and 1 are dropped while 2 and 3 arrive.
    uint32_t threshold;  // TARVEX_LOG_OFF: recorder not attached
    std::vector<uint32_t> delivered;
    const char *reason;
  } cases[] = {
      {TARVEX_LOG_OFF, {}, "initial threshold: nothing reaches a callback"},
      {TARVEX_LOG_WARNING, {2, 3}, "levels below the threshold are dropped"},
      {TARVEX_LOG_DEBUG, {0, 1, 2, 3}, "everything"},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.reason);
    tarvex::Ptr<tarvex_context> context = make_context();
    LogRecorder recorder;
    if (row.threshold != TARVEX_LOG_OFF) recorder.attach(context.get(), row.threshold);
    for (uint32_t level = 0; level <= 3; ++level) {
      // A line dropped by the threshold still counts as success; the caller is not told.
      EXPECT_EQ(tarvex_log(context.get(), level, "line %u", level), TARVEX_OK);
    }
    std::vector<uint32_t> levels;
    for (const auto &line : recorder.lines()) {
      levels.push_back(line.level);
      EXPECT_EQ(line.text, "line " + std::to_string(line.level));
    }
    EXPECT_EQ(levels, row.delivered);
  }
}

TEST(Log, LongLinesAreDroppedNotCut) {
  tarvex::Ptr<tarvex_context> context = make_context();
  LogRecorder recorder;
  recorder.attach(context.get());
  // 1023 bytes is the longest line that is delivered. The second call adds a "y", reaches 1024 and
  // returns an error, and no shortened line arrives.
  const std::string longest(1023, 'x');
  EXPECT_EQ(tarvex_log(context.get(), TARVEX_LOG_ERROR, "%s", longest.c_str()), TARVEX_OK);
  EXPECT_EQ(tarvex_log(context.get(), TARVEX_LOG_ERROR, "%sy", longest.c_str()),
            TARVEX_ERR_NO_MEMORY);
  auto lines = recorder.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, longest);
}

// A line feed or a terminal escape in an inserted value (a caller's service
// name, a URL) reached the host raw and could forge log lines.
TEST(Log, ControlBytesOfInsertedValuesAreEscaped) {
  // Sized for the limit: "v=" takes 2 bytes and an escaped line feed 4, so 1017 filler bytes give
  // exactly 1023 and 1018 give 1024. Before escaping, the longer line has just 1021 bytes, so the
  // limit applies to the escaped form.
  const std::string filler(1019, 'x');
  struct Case {
    const char *reason;
    std::string value;
    tarvex_result rc;
    std::string delivered;  // after "v=", or nothing when dropped
  } cases[] = {
      {"line feed cannot start a line", "svc\nERROR forged", 0, "svc\\x0aERROR forged"},
      {"carriage return, tab, escape, DEL", "a\rb\tc\x1b[31md\x7f", 0,
       "a\\x0db\\x09c\\x1b[31md\\x7f"},
      {"bytes from 0x80 up stay as they are", "caf\xc3\xa9", 0, "caf\xc3\xa9"},
      {"escaped line of exactly 1023 bytes", filler.substr(2) + "\n", 0,
       filler.substr(2) + "\\x0a"},
      {"escaped line over 1023 bytes is dropped", filler.substr(1) + "\n", 2, ""},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.reason);
    tarvex::Ptr<tarvex_context> context = make_context();
    LogRecorder recorder;
    recorder.attach(context.get());
    EXPECT_EQ(tarvex_log(context.get(), TARVEX_LOG_ERROR, "v=%s", row.value.c_str()), row.rc);
    auto lines = recorder.lines();
    // A dropped line must not reach the recorder in part; there is no text to compare after that.
    if (row.rc != TARVEX_OK) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "v=" + row.delivered);
    EXPECT_LE(lines[0].text.size(), 1023u);
  }
}

TEST(Log, ArgumentsAndPassThrough) {
  tarvex::Ptr<tarvex_context> context = make_context();
  struct Seen {
    tarvex_context *context = nullptr;
    void *userdata = nullptr;
  } seen;
  // Captures nothing, so it converts to a plain function pointer; its results reach the test
  // through userdata, which must therefore arrive unchanged.
  auto callback = [](tarvex_context *c, uint32_t, const char *, size_t, void *userdata) {
    static_cast<Seen *>(userdata)->context = c;
    static_cast<Seen *>(userdata)->userdata = userdata;
    return 0;
  };
  ASSERT_EQ(tarvex_config_log_callback(context.get(), callback, TARVEX_LOG_DEBUG, &seen),
            TARVEX_OK);
  EXPECT_EQ(tarvex_log(context.get(), TARVEX_LOG_INFO, "x"), TARVEX_OK);
  EXPECT_EQ(seen.context, context.get());
  EXPECT_EQ(seen.userdata, &seen);

  const char *no_format = nullptr;
  EXPECT_EQ(tarvex_log(nullptr, TARVEX_LOG_ERROR, "x"), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_log(context.get(), TARVEX_LOG_ERROR, no_format), TARVEX_ERR_BAD_ARGUMENT);
}

}  // namespace

namespace {

// A request for zero bytes yields null and not an empty block, so null alone does not mean that
// memory ran out.
TEST(Memory, ZeroSizesAndDebugVariants) {
  EXPECT_EQ(tarvex_alloc(0), nullptr);
  EXPECT_EQ(tarvex_zero_alloc(0), nullptr);
  EXPECT_EQ(tarvex_dbg_alloc(0), nullptr);
  EXPECT_EQ(tarvex_dbg_zero_alloc(0), nullptr);
  tarvex_free(nullptr);
  tarvex_dbg_free(nullptr);
  auto *bytes = static_cast<unsigned char *>(tarvex_dbg_zero_alloc(16));
  ASSERT_NE(bytes, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], 0);
  // The old address may be invalid after this call, so the result replaces it. Only the first 16
  // bytes were zeroed by the earlier call.
  bytes = static_cast<unsigned char *>(tarvex_dbg_realloc(bytes, 32));
  ASSERT_NE(bytes, nullptr);
  tarvex_free(bytes);  // the plain and debug functions share one allocator
  EXPECT_EQ(tarvex_dbg_dump_memory_leaks(), 0xFFFFFFFFu);
}

}  // namespace
