/*
 * Checks JSON readers that do not parse a document but search its text for a quoted name with its
 * colon, ignoring letter case, and cut the value out behind it, with escapes left undecoded. Each
 * string reader has a plain form and an escaped form for JSON embedded in a string, where quotes
 * are written \". Tables give text, key, result code and value, and the texts are mostly read from
 * exact heap copies. Later tests run the readers over cut-off documents, under failing allocations
 * and with a search index in place.
 */
#include "codec/json.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/strings.h"
#include "support.h"

namespace {

using Items = std::vector<std::optional<std::string>>;

// Takes over the string and turns null into nullopt, so that an absent value and an empty string
// stay different in the comparisons.
std::optional<std::string> take(char *s) {
  tarvex::Ptr<char> owned(s);
  if (!owned) return std::nullopt;
  return owned.get();
}

Items take_items(tarvex_array *a) {
  // The record is emptied as its items move to the owner, so the caller's variable no longer
  // refers to items that are released when this function returns.
  tarvex::ArrayParts owned(std::exchange(*a, tarvex_array{nullptr, 0}));
  Items r;
  for (uint64_t i = 0; i < owned.count(); ++i) {
    // A JSON null in an array arrives as a null item, which must not be turned into a std::string.
    r.push_back(owned[i] ? std::optional<std::string>(owned[i]) : std::nullopt);
  }
  return r;
}

// A heap copy of exactly the first length characters and a NUL, so that
// AddressSanitizer reports any read past the NUL.
class ExactText {
 public:
  // The length may be shorter than the text, which is how the truncation test gets its prefixes. A
  // std::string would not do, because its spare capacity can hide a read past the end.
  ExactText(const char *text, size_t length) : data_(static_cast<char *>(malloc(length + 1))) {
    memcpy(data_, text, length);
    data_[length] = '\0';
  }
  explicit ExactText(const char *text) : ExactText(text, strlen(text)) {}
  ~ExactText() { free(data_); }
  // The object owns its block, and a copy would free it a second time.
  ExactText(const ExactText &) = delete;
  ExactText &operator=(const ExactText &) = delete;
  const char *get() const { return data_; }

 private:
  char *data_;
};

// In the tables this marks a value that is absent, as opposed to one that is an empty string.
constexpr std::nullopt_t kNull = std::nullopt;

// The codes in the rows are plain numbers. 0 is success and also goes with a member that is
// missing or null, where the value is kNull. 1 goes with a member that is there but whose value
// cannot be cut out.
struct StringCase {
  const char *reason;
  const char *text;
  const char *key;
  tarvex_result rc;
  std::optional<std::string> value;
};

// Runs one table through the plain or the escaped reader, which share their signature and their
// rule that a failure leaves a null output.
void check_strings(const std::vector<StringCase> &cases, bool escaped) {
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.reason) + ": " + c.text);
    ExactText text(c.text);
    // A marker that is never read: a reader that returns without writing its output fails the
    // checks below.
    char *out = reinterpret_cast<char *>(1);
    tarvex_result rc = escaped ? tarvex_json_get_escaped_string(text.get(), c.key, &out)
                               : tarvex_json_get_string(text.get(), c.key, &out);
    EXPECT_EQ(rc, c.rc);
    if (rc != TARVEX_OK) {
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(take(out), c.value);
  }
}

// The name search goes by the colons of the text; it finds what a plain
// search for the quoted name and its colon, letter case ignored, finds.
TEST(JsonFindKey, FindsWhatACaseBlindSearchFinds) {
  // Some of the texts are no valid JSON on purpose. They put colons at the start, next to each
  // other and inside values, where a search that walks from colon to colon could step wrongly.
  const char *texts[] = {
      R"({"a":1,"b":{"A":2},"c":"x:y","d":"\"a\":3"})",
      R"(:"a"::"b":":a":)",
      R"({"user":"u","User_Id":"v","user_id":"w"})",
      R"({"ctx":"{\"oid\":\"o\",\"OID\":\"p\"}","oid":"q"})",
      R"("a":)",
      R"(a":)",
      "",
  };
  // The last key holds quotes and a colon itself, so the colon that ends a name need not be the
  // first one after its opening quote.
  const char *keys[] = {"a", "A", "b", "user_id", "oid", "x", "c\":\"x"};
  for (const char *text : texts) {
    for (const char *key : keys) {
      for (bool escaped : {false, true}) {
        SCOPED_TRACE(testing::Message() << text << " / " << key << " / " << escaped);
        // The reference pattern: for key a it is "a": in plain form and \"a\": in escaped form.
        const std::string pattern =
            std::string(escaped ? "\\\"" : "\"") + key + (escaped ? "\\\":" : "\":");
        const char *at = reinterpret_cast<const char *>(1);
        ASSERT_EQ(tarvex_json_find_key(text, key, escaped, &at), TARVEX_OK);
        // Compares addresses and not contents, so the same match has to be found, or null in both
        // cases.
        EXPECT_EQ(at, tarvex_strcasestr(text, pattern.c_str(), SIZE_MAX));
      }
    }
  }
}

// The value runs from the colon to the next comma or closing brace outside a quoted string. That
// is why an array read as a string gives "[1" for [1,2], and why a text without such an end fails.
// The end is looked for early enough that the comma in the key "a,b" is taken for it, which makes
// that row fail. A bare null, or a beginning of it such as nu, counts as absent, whereas nullx and
// a quoted "null" are values.
TEST(JsonString, CutsValues) {
  check_strings(
      {
          {"member name matched ignoring case", R"({"Alg":"RS256"})", "alg", 0, "RS256"},
          {"blank before the colon is not a match", R"({"alg" :"RS256"})", "alg", 0, kNull},
          {"first match wins, even nested", R"({"a":{"id":"inner"},"id":"outer"})", "id", 0,
           "inner"},
          {"a duplicate member is never reached", R"({"a":"1","a":"2"})", "a", 0, "1"},
          {"the quote anchors the name", R"({"xalg":"no","alg":"yes"})", "alg", 0, "yes"},
          {"string may hold , and }", R"({"s":"a,b}c","t":1})", "s", 0, "a,b}c"},
          {"escapes stay undecoded", R"({"s":"say \"hi\"\\"})", "s", 0, R"(say \"hi\"\\)"},
          {"blanks around the value", "{\"s\": \t\"x\" \n}", "s", 0, "x"},
          {"number taken unchanged", R"({"n": 42 ,"m":1})", "n", 0, "42"},
          {"array value up to its first comma", R"({"a":[1,2]})", "a", 0, "[1"},
          {"null is absent", R"({"s":null})", "s", 0, kNull},
          {"a prefix of null is absent", R"({"s":nu})", "s", 0, kNull},
          {"more than null is a value", R"({"s":nullx})", "s", 0, "nullx"},
          {"quoted null is a string", R"({"s":"null"})", "s", 0, "null"},
          {"empty string is absent", R"({"s":""})", "s", 0, kNull},
          {"missing member", R"({"t":"x"})", "s", 0, kNull},
          {"no , or } after the member", R"({"s":"x")", "s", 1, kNull},
          {"empty value", R"({"s":  ,"t":1})", "s", 1, kNull},
          {"unterminated string", R"({"s":"a,b)", "s", 1, kNull},
          {"backslash takes the NUL", R"({"s":"a,\)", "s", 1, kNull},
          {"closing quote without an opening one", R"({"s":x"})", "s", 1, kNull},
          {"escaped quotes are no string in plain mode", R"({"s":\"x\"})", "s", 1, kNull},
          {"a key holding a comma ends before its value", R"({"a,b":"x"})", "a,b", 1, kNull},
          {"colons of earlier values are passed over", R"({"u":"https://a:1/x:","s":"y"})", "s", 0,
           "y"},
          {"a name at the very start of the text", R"("s":"x"})", "s", 0, "x"},
          {"a colon too early for the name", R"(:"s":"x"})", "s", 0, "x"},
      },
      false);
}

TEST(JsonString, EscapedMode) {
  // The members wanted are inside the string value of ctx. The escaped reader finds them in the
  // outer text directly, without the string being unescaped first.
  const char *token = R"({"ctx":"{\"oid\":\"42\",\"sid\":\"s\",\"n\":5,\"l\":\"a,b\"}"})";
  // Here an empty string between escaped quotes is a failure, while the plain reader reports an
  // empty string as absent with success.
  check_strings(
      {
          {"member of embedded JSON", token, "oid", 0, "42"},
          {"last member before }", token, "sid", 0, "s"},
          {"unquoted value", token, "n", 0, "5"},
          {"escaped string may hold a comma", token, "l", 0, "a,b"},
          {"backslash takes the next character", R"({\"s\":\"a\\\\\"})", "s", 0, R"(a\\\\)"},
          {"plain members are not found", R"({"oid":"42"})", "oid", 0, kNull},
          {"null is absent", R"({\"s\":null})", "s", 0, kNull},
          {"escaped empty string", R"({\"s\":\"\",\"t\":1})", "s", 1, kNull},
          {"bare quote", R"({\"s\":"x"})", "s", 1, kNull},
          {"unterminated escaped string", R"({\"s\":\"a,b)", "s", 1, kNull},
          {"backslash at the end of the text", R"({\"s\":\"a,\)", "s", 1, kNull},
          {"closing quote without an opening one", R"({\"s\":5\"})", "s", 1, kNull},
      },
      true);
}

// Unlike the string readers, this one has no success without a value: a missing member, null and
// an empty string give 1 and 0. Text after the number gives 1 as well, but the leading number is
// still handed out, so a caller must look at the code and not at the value alone.
TEST(JsonNumber, ReadsNumbers) {
  struct Case {
    const char *reason;
    const char *text;
    tarvex_result rc;
    double value;
  } cases[] = {
      {"blanks around", R"({"n": 42 })", 0, 42},
      {"quoted", R"({"n":"42"})", 0, 42},
      {"exponent and sign", R"({"n":-1.5e3,"m":0})", 0, -1500},
      {"trailing garbage keeps the leading number", R"({"n":42abc})", 1, 42},
      {"not a number", R"({"n":"abc"})", 1, 0},
      {"null", R"({"n":null})", 1, 0},
      {"empty string", R"({"n":""})", 1, 0},
      {"missing", R"({"m":1})", 1, 0},
      {"no , or }", R"({"n":42)", 1, 0},
  };
  // A hundred leading zeros leave the value at 42, and a hundred zeros after 42 make it 42e100. A
  // reader that cut the text at its buffer would get another number or miss the trailing x.
  const std::string zeros(100, '0');
  const std::string long_value = "{\"n\":" + zeros + "42}";
  const std::string long_garbage = "{\"n\":42" + zeros + "x}";
  // These rows keep pointers into the two strings above, which therefore have to outlive the loop.
  const Case long_cases[] = {
      {"a value longer than the reader's buffer", long_value.c_str(), 0, 42},
      {"trailing garbage past that buffer", long_garbage.c_str(), 1, 42e100},
  };
  auto check = [](const Case &c) {
    SCOPED_TRACE(std::string(c.reason) + ": " + c.text);
    ExactText text(c.text);
    // No row expects 7, so the output must be written on failure too.
    double out = 7;
    EXPECT_EQ(tarvex_json_get_number(text.get(), "n", &out), c.rc);
    EXPECT_EQ(out, c.value);
  };
  for (const auto &c : cases) check(c);
  for (const auto &c : long_cases) check(c);
}

// The number reader handed NaN, inf and 1e999 to callers that compare a
// token's "exp" with the clock or convert a proof's "expiration" to uint64.
TEST(JsonNumber, FiniteReaderRefusesNanInfinityAndOutOfRange) {
  // The difference from the reader above is that a refused value is never handed out: 42abc gives
  // 42 with a failure there, and 0 with a failure here. A true 0 is told from a refusal by the
  // code, and 1e-999 is refused so that it does not pass for a real zero.
  struct Case {
    const char *reason;
    const char *text;
    tarvex_result rc;
    double value;
  } cases[] = {
      {"ordinary time stamp", R"({"n":1700000000})", 0, 1700000000},
      {"quoted, with a fraction", R"({"n":"1700000000.5"})", 0, 1700000000.5},
      {"zero stays zero", R"({"n":0})", 0, 0},
      {"negative values are finite", R"({"n":-5})", 0, -5},
      {"largest double", R"({"n":1.7976931348623157e308})", 0, 1.7976931348623157e308},
      {"NaN", R"({"n":NaN})", 1, 0},
      {"quoted nan", R"({"n":"nan"})", 1, 0},
      {"infinity", R"({"n":inf})", 1, 0},
      {"negative infinity spelled out", R"({"n":-Infinity})", 1, 0},
      {"overflow", R"({"n":1e999})", 1, 0},
      {"negative overflow", R"({"n":-1e999})", 1, 0},
      {"underflow would read as 0", R"({"n":1e-999})", 1, 0},
      {"trailing text", R"({"n":42abc})", 1, 0},
      {"missing", R"({"m":1})", 1, 0},
      {"null", R"({"n":null})", 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.reason) + ": " + c.text);
    ExactText text(c.text);
    double out = 7;
    EXPECT_EQ(tarvex_json_get_finite_number(text.get(), "n", &out), c.rc);
    EXPECT_EQ(out, c.value);
  }
  double out = 7;
  // Even with a bad argument the output is set to 0, as long as there is one to write to.
  EXPECT_EQ(tarvex_json_get_finite_number(nullptr, "n", &out), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(out, 0.0);
  EXPECT_EQ(tarvex_json_get_finite_number("{}", "n", nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST(JsonNumber, Uint64ConversionRefusesWhatACastCannotHold) {
  // Converting a double that is out of range for uint64_t is undefined behaviour in C++, so the
  // range has to be checked before the cast. NaN needs care, since it compares false with any
  // bound.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Just below 2^64 doubles are 2048 apart, so the largest one that fits is 2^64 - 2048 =
  // 18446744073709549568, and the next is 2^64 itself, which is refused. A cast would turn -0.5
  // into 0, yet it is refused as negative, while -0.0 equals zero and passes.
  struct Case {
    const char *reason;
    double number;
    tarvex_result rc;
    uint64_t value;
  } cases[] = {
      {"time stamp", 1700000000.0, 0, 1700000000u},
      {"fraction dropped", 1700000000.9, 0, 1700000000u},
      {"zero", 0.0, 0, 0},
      {"negative zero", -0.0, 0, 0},
      {"largest double below 2^64", 18446744073709549568.0, 0, 18446744073709549568u},
      {"2^64", 18446744073709551616.0, 1, 0},
      {"above 2^64", 1e20, 1, 0},
      {"negative", -1.0, 1, 0},
      {"small negative fraction", -0.5, 1, 0},
      {"NaN", nan, 1, 0},
      {"infinity", inf, 1, 0},
      {"negative infinity", -inf, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    uint64_t out = 7;
    EXPECT_EQ(tarvex_json_number_to_uint64(c.number, &out), c.rc);
    EXPECT_EQ(out, c.value);
  }
  EXPECT_EQ(tarvex_json_number_to_uint64(1.0, nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

// The result has three states: 1, 0 and -1 for anything that is neither true nor false. The code
// does not tell these apart, because TRUE, null and a missing member give success with -1. Only a
// value that cannot be cut out, as without a closing comma or brace, gives a failure.
TEST(JsonBool, ReadsBooleans) {
  struct Case {
    const char *reason;
    const char *text;
    tarvex_result rc;
    int value;
  } cases[] = {
      {"true", R"({"b":true})", 0, 1},
      {"false with blanks", R"({"b": false ,"c":1})", 0, 0},
      {"a quoted true is still true", R"({"b":"true"})", 0, 1},
      {"upper case is not true", R"({"b":TRUE})", 0, -1},
      {"True is not true", R"({"b":True})", 0, -1},
      {"more than true", R"({"b":truex})", 0, -1},
      {"null", R"({"b":null})", 0, -1},
      {"missing", R"({"c":true})", 0, -1},
      {"no , or }", R"({"b":true)", 1, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.reason) + ": " + c.text);
    ExactText text(c.text);
    // 7 is none of the three states, so each row shows that the output is written.
    int out = 7;
    EXPECT_EQ(tarvex_json_get_bool(text.get(), "b", &out), c.rc);
    EXPECT_EQ(out, c.value);
  }
}

// One bad element fails the whole array, and no items are handed out. A text that ends early is
// accepted after a comma or after a complete object, but not straight after a string. An unquoted
// element of a single character, like the 1 in ["x",1], is refused, although a quoted "x" is read.
TEST(JsonArray, ReadsArrays) {
  struct Case {
    const char *reason;
    const char *text;
    tarvex_result rc;
    Items items;
  } cases[] = {
      {"strings and null with blanks", R"({"a":[ "a" , "bc" , null ]})", 0, {"a", "bc", kNull}},
      {"objects kept whole",
       R"({"a":[{"x":[1,2]}, {"y":[3]}]})",
       0,
       {R"({"x":[1,2]})", R"({"y":[3]})"}},
      {"numbers and booleans unchanged", R"({"a":[12,true]})", 0, {"12", "true"}},
      {"escaped strings", R"({"a":[\"ab\",\"c\\\"d\"]})", 0, {"ab", R"(c\\\"d)"}},
      {"prefix of null", R"({"a":[nu,"x"]})", 0, {kNull, "x"}},
      {"empty array", R"({"a":[ ]})", 0, {}},
      {"missing member", R"({"b":["x"]})", 0, {}},
      {"text ends after a comma", R"({"a":["a",)", 0, {"a"}},
      {"text ends after an object", R"({"a":[{"x":1})", 0, {R"({"x":1})"}},
      {"text ends after the [", R"({"a":[)", 0, {}},
      {"null array", R"({"a":null})", 1, {}},
      {"no value at all", R"({"a":)", 1, {}},
      {"single character", R"({"a":["x",1]})", 1, {}},
      {"quoted empty string", R"({"a":[""]})", 1, {}},
      {"escaped string without its closing backslash", R"({"a":[\"ab"]})", 1, {}},
      {"escaped empty string", R"({"a":[\"\"]})", 1, {}},
      {"closing quote without an opening one", R"({"a":[ab"]})", 1, {}},
      {"closing brace without an opening one", R"({"a":[ab}]})", 1, {}},
      {"element runs into the end", R"({"a":["a")", 1, {}},
      {"object runs into the end", R"({"a":[{"x":1)", 1, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.reason) + ": " + c.text);
    ExactText text(c.text);
    char *sentinel[1] = {nullptr};
    // The record starts out non-empty, so the checks for null and 0 below show that the reader
    // clears it for a failure and for an empty or missing array.
    tarvex_array out{sentinel, 1};
    EXPECT_EQ(tarvex_json_get_array(text.get(), "a", &out), c.rc);
    if (c.rc != TARVEX_OK || c.items.empty()) {
      EXPECT_EQ(out.items, nullptr);
      EXPECT_EQ(out.count, 0u);
    }
    EXPECT_EQ(take_items(&out), c.items);
  }
}

// A quoted element ended at the next ",": the "customers" entries of a token
// (escaped objects with several members) and scopes or group names holding
// "," or "]" could not be read.
TEST(JsonArray, StringElementsHoldingCommasAndBracketsReadWhole) {
  // Each array element is a string holding an object in escaped form. The first has commas between
  // its members and another inside the value p,1, and none of them may end the element.
  const char *customers =
      R"({"customers":["{\"CustomerId\":\"c1\",\"ServiceProfile\":\"p,1\",\"AccessType\":)"
      R"(\"custom\"}", "{\"CustomerId\":\"c2\"}"]})";
  // A quoted element ends at its own closing quote, and only blanks may stand between that and the
  // comma or bracket. In "a\\" the two backslashes belong together, so the quote after them closes
  // the string. In escaped form only \" closes: a bare quote is an ordinary character, and \\\" is
  // a quote within the value.
  struct Case {
    const char *reason;
    const char *text;
    tarvex_result rc;
    Items items;
  } cases[] = {
      {"comma and bracket", R"({"a":["a,b", "c]d"]})", 0, {"a,b", "c]d"}},
      {"escaped quotes stay undecoded",
       R"({"a":["say \"x, y\"", "q"]})",
       0,
       {R"(say \"x, y\")", "q"}},
      {"escaped backslash before the closing quote", R"({"a":["a\\", "b"]})", 0, {R"(a\\)", "b"}},
      {"braces in a string", R"({"a":["}{", "x"]})", 0, {"}{", "x"}},
      {"escaped objects with several members",
       customers,
       0,
       {R"({\"CustomerId\":\"c1\",\"ServiceProfile\":\"p,1\",\"AccessType\":\"custom\"})",
        R"({\"CustomerId\":\"c2\"})"}},
      {"escaped form", R"({"a":[\"a,b\", \"c]d\"]})", 0, {"a,b", "c]d"}},
      {"escaped form holding an escaped quote", R"({"a":[\"c\\\"d, e\"]})", 0, {R"(c\\\"d, e)"}},
      {"escaped form holding a bare quote", R"({"a":[\"a"b\",\"cd\"]})", 0, {R"(a"b)", "cd"}},
      {"unquoted elements are cut as before",
       R"({"a":[12 , true,"x,y"]})",
       0,
       {"12", "true", "x,y"}},
      {"text after the closing quote", R"({"a":["ab" x]})", 1, {}},
      {"a second quoted part", R"({"a":["ab"cd"]})", 1, {}},
      {"unterminated string", R"({"a":["a,b]})", 1, {}},
      {"escaped quote cannot close it", R"({"a":[\"a\\\"]})", 1, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.reason) + ": " + c.text);
    ExactText text(c.text);
    tarvex_array out{nullptr, 0};
    // One row uses the longer key, and the others all use "a".
    const char *key = strstr(c.text, "customers") != nullptr ? "customers" : "a";
    EXPECT_EQ(tarvex_json_get_array(text.get(), key, &out), c.rc);
    EXPECT_EQ(take_items(&out), c.items);
  }

  // Each entry then reads with the escaped readers.
  tarvex::ArrayParts entries;
  // The checks below index the entries, so the test stops here if they were not read.
  ASSERT_EQ(tarvex_json_get_array(customers, "customers", entries.get()), TARVEX_OK);
  ASSERT_EQ(entries.count(), 2u);
  char *value = nullptr;
  // The entry was cut out with its escapes undecoded, so its names still stand between \" and the
  // escaped reader fits it without any conversion.
  ASSERT_EQ(tarvex_json_get_escaped_string(entries[0], "ServiceProfile", &value), TARVEX_OK);
  EXPECT_EQ(take(value), "p,1");
  ASSERT_EQ(tarvex_json_get_escaped_string(entries[0], "AccessType", &value), TARVEX_OK);
  EXPECT_EQ(take(value), "custom");
  ASSERT_EQ(tarvex_json_get_escaped_string(entries[1], "CustomerId", &value), TARVEX_OK);
  EXPECT_EQ(take(value), "c2");
}

// An object element ended at the first "}" after it, even one inside a string
// or closing a nested object.
TEST(JsonArray, ObjectElementsEndAtTheirOwnClosingBrace) {
  // The end is found by counting braces outside strings, so {"m":{"x":1},"y":2} ends at its second
  // closing brace. The array reader takes no flag for the form. Plain and escaped objects go
  // through the same call, so it has to tell from the element which kind of quote bounds a string.
  // In the last row the only closing brace is inside a string, and the object never ends.
  struct Case {
    const char *reason;
    const char *text;
    tarvex_result rc;
    Items items;
  } cases[] = {
      {"brace in a string",
       R"({"a":[{"n":"a}b"}, {"m":"x"}]})",
       0,
       {R"({"n":"a}b"})", R"({"m":"x"})"}},
      {"nested object", R"({"a":[{"m":{"x":1},"y":2}]})", 0, {R"({"m":{"x":1},"y":2})"}},
      {"escaped object",
       R"({"a":[{\"n\":\"a}b\",\"m\":\"{\"}]})",
       0,
       {R"({\"n\":\"a}b\",\"m\":\"{\"})"}},
      {"braces that never close", R"({"a":[{"n":"}"])", 1, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.reason) + ": " + c.text);
    ExactText text(c.text);
    tarvex_array out{nullptr, 0};
    EXPECT_EQ(tarvex_json_get_array(text.get(), "a", &out), c.rc);
    EXPECT_EQ(take_items(&out), c.items);
  }
}

TEST(JsonArray, GrowsPastItsTableSteps) {
  std::string text = R"({"a":[)";
  Items expected;
  // 25 strings and the null appended below make 26 elements. The item table has to grow while it
  // holds entries, and their order and the null at the end must survive that.
  for (int i = 10; i < 35; ++i) {
    text += "\"" + std::to_string(i) + "\",";
    expected.push_back(std::to_string(i));
  }
  text += "null]}";
  expected.push_back(kNull);
  tarvex_array out{nullptr, 0};
  ASSERT_EQ(tarvex_json_get_array(text.c_str(), "a", &out), TARVEX_OK);
  EXPECT_EQ(take_items(&out), expected);
}

// The parser differs from the reader by key: it writes the record only when it has elements to
// hand out. For an empty array, and for a failure even after a good element, the caller's record
// keeps what it held.
TEST(JsonArray, ParseLeavesTheRecordAloneUnlessItReadsElements) {
  struct Case {
    const char *reason;
    const char *text;
    tarvex_result rc;
  } cases[] = {
      {"empty array", " \n[ , ]", 0},
      {"empty text", "", 1},
      {"not an array", "\"x\"", 1},
      {"bad element after a good one", "[\"ok\", x]", 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    ExactText text(c.text);
    char *sentinel[1] = {nullptr};
    // The array's address is the marker. It is not heap memory, so the record must not go to
    // take_items in this loop.
    tarvex_array out{sentinel, 1};
    EXPECT_EQ(tarvex_json_parse_array(text.get(), &out), c.rc);
    EXPECT_EQ(out.items, sentinel);
    EXPECT_EQ(out.count, 1u);
  }
  // Blanks before the bracket are skipped, and text after the closing bracket does not matter.
  ExactText text("  [\"x\", \"yz\"] trailing");
  tarvex_array out{nullptr, 0};
  ASSERT_EQ(tarvex_json_parse_array(text.get(), &out), TARVEX_OK);
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(take_items(&out), (Items{"x", "yz"}));
}

// Three outcomes without an object are kept apart: a missing member is a success with null, a
// value that does not start an object gives 3, and braces that do not balance give 1. In the last
// row two braces are opened and one is closed.
TEST(JsonObject, CopiesTheWholeObject) {
  struct Case {
    const char *reason;
    const char *text;
    tarvex_result rc;
    std::optional<std::string> value;
  } cases[] = {
      {"nested object", R"({"o": {"a":{"b":1}},"x":2})", 0, R"({"a":{"b":1}})"},
      {"name matched ignoring case", R"({"O":{}})", 0, "{}"},
      {"missing member", R"({"p":{}})", 0, kNull},
      {"null is not an object", R"({"o":null})", 3, kNull},
      {"text ends after the colon", R"({"o": )", 3, kNull},
      {"braces never balance", R"({"o":{"a":{"b":1})", 1, kNull},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.reason) + ": " + c.text);
    ExactText text(c.text);
    // Starts as null, unlike the marker used for the string readers, so these rows check only that
    // no object is left in it after a failure.
    char *out = nullptr;
    EXPECT_EQ(tarvex_json_get_object(text.get(), "o", &out), c.rc);
    EXPECT_EQ(take(out), c.value);
  }
}

// An object cut out of a text ended at the first "}" after it, even one inside
// a string value: a user whose name held "}" lost the members after it.
TEST(JsonObject, BraceInsideAStringDoesNotEndTheObject) {
  // In the third row \" does not end the string, so the brace after it still belongs to the value.
  // In the last row the open string swallows both closing braces, and the object has no end.
  struct Case {
    const char *reason;
    const char *text;
    tarvex_result rc;
    std::optional<std::string> value;
  } cases[] = {
      {"closing brace in a name", R"({"o":{"name":"a}b","mail":"m"},"x":1})", 0,
       R"({"name":"a}b","mail":"m"})"},
      {"opening brace in a string", R"({"o":{"s":"{"},"x":"}"})", 0, R"({"s":"{"})"},
      {"escaped quote before the brace", R"({"o":{"s":"a\"}"},"x":1})", 0, R"({"s":"a\"}"})"},
      {"unterminated string", R"({"o":{"s":"}})", 1, kNull},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.reason) + ": " + c.text);
    ExactText text(c.text);
    char *out = nullptr;
    EXPECT_EQ(tarvex_json_get_object(text.get(), "o", &out), c.rc);
    EXPECT_EQ(take(out), c.value);
  }
}

TEST(JsonObject, ObjectEndSkipsStringsOfItsForm) {
  // The flag decides which quotes bound a string, and with it which braces count. For {"a":"b} the
  // escaped form sees no string at all and ends at the brace, whereas in plain form that brace
  // would be inside an open string.
  struct Case {
    const char *reason;
    const char *text;  // the object opens at the first "{"
    bool escaped;
    std::optional<std::string> object;
  } cases[] = {
      {"escaped claim holding braces", R"("ctx_user":"{\"oid\":\"o}1\",\"upn\":\"{u}\"}","n":1})",
       true, R"({\"oid\":\"o}1\",\"upn\":\"{u}\"})"},
      {"escaped quote inside an escaped string", R"("{\"s\":\"a\\\"}\",\"t\":\"x\"}")", true,
       R"({\"s\":\"a\\\"}\",\"t\":\"x\"})"},
      {"escaped backslash ending an escaped string", R"("{\"s\":\"a\\\\\"}")", true,
       R"({\"s\":\"a\\\\\"})"},
      {"bare quotes are plain characters in escaped form", R"({"a":"b}")", true, R"({"a":"b})"},
      {"nested plain objects", R"({"a":{"b":{}},"c":"}"})", false, R"({"a":{"b":{}},"c":"}"})"},
      {"unterminated escaped string", R"({\"s\":\"}")", true, kNull},
      {"never closed", R"({"a":{"b":1})", false, kNull},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.reason) + ": " + c.text);
    ExactText text(c.text);
    // The function wants the opening brace itself as its start, so the search for it is left to
    // the caller.
    const char *open = strchr(text.get(), '{');
    const char *close = tarvex_json_object_end(open, c.escaped);
    std::optional<std::string> object;
    // The pointer returned is at the closing brace, so one more character is needed to include it.
    if (close != nullptr) object = std::string(open, size_t(close - open) + 1);
    EXPECT_EQ(object, c.object);
  }
  EXPECT_EQ(tarvex_json_object_end("x{}", false), nullptr) << "must start at the brace";
  EXPECT_EQ(tarvex_json_object_end(nullptr, false), nullptr);
}

// In escaped form an escaped backslash took only itself, so an escaped quote
// (\\\") ended the string early and the value read was cut short.
TEST(JsonString, EscapedStringHoldingAnEscapedQuoteReadsWhole) {
  // At this level the string ends at one backslash with a quote. A quote inside the value appears
  // as three backslashes and a quote, and a backslash inside it as four. The value in the last row
  // is therefore seven backslashes and a quote: four for a backslash, then three and the quote for
  // a quote. Reading single characters behind a backslash would lose track of where these units
  // begin.
  check_strings(
      {
          {"escaped quote", R"({\"s\":\"a\\\"b\",\"t\":1})", "s", 0, R"(a\\\"b)"},
          {"escaped quote then brace", R"({\"s\":\"a\\\"},\"})", "s", 0, R"(a\\\"},)"},
          {"escaped backslash at the end", R"({\"s\":\"a\\\\\"})", "s", 0, R"(a\\\\)"},
          {"escaped backslash then escaped quote", R"({\"s\":\"\\\\\\\"\"})", "s", 0,
           R"(\\\\\\\")"},
      },
      true);
}

TEST(JsonFindKey, PointsAtTheFirstMatch) {
  const char *text = R"({"a":{"ID":1},"id":2,"ctx":"{\"id\":3}"})";
  const char *at = nullptr;
  ASSERT_EQ(tarvex_json_find_key(text, "id", false, &at), TARVEX_OK);
  // The nested "ID" comes first and wins over the exact "id" after it, since neither depth nor
  // letter case counts. The pointer is at the opening quote.
  EXPECT_EQ(at, strstr(text, "\"ID\""));
  ASSERT_EQ(tarvex_json_find_key(text, "Id", true, &at), TARVEX_OK);
  // Both plain names are passed over, because the escaped pattern wants a backslash before each
  // quote.
  EXPECT_EQ(at, strstr(text, R"(\"id\")"));
  ASSERT_EQ(tarvex_json_find_key(text, "none", false, &at), TARVEX_OK);
  // A name that is not found is a success with null, not an error.
  EXPECT_EQ(at, nullptr);
  const char *colons = R"({"u":"a:b","a:B":1})";
  ASSERT_EQ(tarvex_json_find_key(colons, "A:b", false, &at), TARVEX_OK);
  // The value "a:b" has the same letters but is followed by a comma and not a colon, so it is no
  // match.
  EXPECT_EQ(at, strstr(colons, "\"a:B\""));

  const std::string longest(TARVEX_JSON_MAX_KEY, 'k');
  // The longest key allowed, in the form that adds the most characters around it: two before the
  // name and three after.
  const std::string doc = "{\\\"" + longest + "\\\":1}";
  ASSERT_EQ(tarvex_json_find_key(doc.c_str(), longest.c_str(), true, &at), TARVEX_OK);
  // Just past the brace, at the backslash that begins the match.
  EXPECT_EQ(at, doc.c_str() + 1);
}

TEST(JsonReaders, RefuseBadArgumentsAfterEmptyingTheirOutput) {
  const std::string too_long(TARVEX_JSON_MAX_KEY + 1, 'k');
  // The text does contain the member, so a refusal can come only from the length of the key and
  // not from a failed search.
  const std::string doc = "{\"" + too_long + "\":{}}";
  struct Case {
    const char *reason;
    const char *text;
    const char *key;
  } cases[] = {
      {"NULL text", nullptr, "a"},
      {"NULL key", "{}", nullptr},
      {"empty key", "{}", ""},
      {"key over 64 characters", doc.c_str(), too_long.c_str()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    // Each output starts from a value other than its empty one and must be emptied although the
    // arguments are refused: null for pointers, 0 for the number, -1 for the boolean, and null
    // with 0 for the array.
    const char *at = "x";
    EXPECT_EQ(tarvex_json_find_key(c.text, c.key, false, &at), TARVEX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(at, nullptr);
    char *s = reinterpret_cast<char *>(1);
    EXPECT_EQ(tarvex_json_get_string(c.text, c.key, &s), TARVEX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    s = reinterpret_cast<char *>(1);
    EXPECT_EQ(tarvex_json_get_escaped_string(c.text, c.key, &s), TARVEX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    double d = 7;
    EXPECT_EQ(tarvex_json_get_number(c.text, c.key, &d), TARVEX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(d, 0.0);
    int b = 7;
    EXPECT_EQ(tarvex_json_get_bool(c.text, c.key, &b), TARVEX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(b, -1);
    char *sentinel[1] = {nullptr};
    tarvex_array a{sentinel, 1};
    EXPECT_EQ(tarvex_json_get_array(c.text, c.key, &a), TARVEX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(a.items, nullptr);
    EXPECT_EQ(a.count, 0u);
    // The object reader starts from null here, so the check is that no object is left in it.
    s = nullptr;
    EXPECT_EQ(tarvex_json_get_object(c.text, c.key, &s), TARVEX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(s, nullptr);
  }
  // Without an output there is nothing to empty, and each reader has to notice that before it
  // writes.
  EXPECT_EQ(tarvex_json_find_key("{}", "a", false, nullptr), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_json_get_string("{}", "a", nullptr), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_json_get_escaped_string("{}", "a", nullptr), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_json_get_number("{}", "a", nullptr), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_json_get_bool("{}", "a", nullptr), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_json_get_array("{}", "a", nullptr), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_json_get_object("{}", "a", nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

// Documents of the kinds the library reads: a key set answer, a token payload
// with embedded JSON and an answer holding nested objects.
const char *const kDocuments[] = {
    R"({"isMultiTenantService": true, "serviceProfile": null, "items": ["k1==", "k2==", null], )"
    R"("expiration": 1700000000})",
    R"({"Alg":"RS256","exp":"1700000000","name":"a \"b\", c\\","ctx_user":"{\"oid\":\"42\",)"
    R"(\"upn\":\"u\\\\x\",\"customers\":[\"cust:/vmq/1\"]}","customers":[{\"CustomerId\":\"c1\"},)"
    R"({\"CustomerId\":\"c2\"}],"amr":["pwd", "mfa"]})",
    R"({"publicKeys":{"a":{"b":[1,2]},"c":"}"},"o": {"x":1},"policies":[{"s":["x"]},{"t":2}]})",
};
// Every key is tried on every document, so names that are missing are covered as well. The list
// has a name in another letter case ("alg" for "Alg"), names that occur only in embedded JSON
// ("oid", "upn") and names of nested members ("b", "x").
const char *const kKeys[] = {"isMultiTenantService",
                             "serviceProfile",
                             "items",
                             "expiration",
                             "alg",
                             "exp",
                             "name",
                             "ctx_user",
                             "oid",
                             "upn",
                             "customers",
                             "CustomerId",
                             "amr",
                             "publicKeys",
                             "b",
                             "c",
                             "o",
                             "x",
                             "policies"};

// Whether a value handed out is a stretch of the text it was read from.
void expect_cut_from(const char *text, const char *value) {
  // Null is accepted, because a cut-off text may have lost the member.
  if (value != nullptr) {
    EXPECT_NE(strstr(text, value), nullptr) << value;
  }
}

// Every reader over every prefix of each document: nothing is read past the
// NUL (AddressSanitizer), and whatever is handed out was cut from the text.
TEST(JsonReaders, TruncatedTextsAreNeverReadPastTheirEnd) {
  for (const char *document : kDocuments) {
    const size_t full = strlen(document);
    // Runs from the empty text up to and including the whole document, so each position serves as
    // the end once.
    for (size_t length = 0; length <= full; ++length) {
      SCOPED_TRACE(std::string(document, length));
      ExactText text(document, length);
      for (const char *key : kKeys) {
        for (bool escaped : {false, true}) {
          const char *at = nullptr;
          EXPECT_EQ(tarvex_json_find_key(text.get(), key, escaped, &at), TARVEX_OK);
          tarvex::Ptr<char> s;
          tarvex_result rc = escaped
                                 ? tarvex_json_get_escaped_string(text.get(), key, tarvex::out(s))
                                 : tarvex_json_get_string(text.get(), key, tarvex::out(s));
          // The arguments are valid, so a cut-off text may fail to give a value but must not be
          // reported as a bad argument.
          EXPECT_TRUE(rc == TARVEX_OK || rc == TARVEX_ERR_FAILED) << tarvex_result_name(rc);
          expect_cut_from(text.get(), s.get());
        }
        double d = 0;
        tarvex_result rc = tarvex_json_get_number(text.get(), key, &d);
        EXPECT_TRUE(rc == TARVEX_OK || rc == TARVEX_ERR_FAILED) << tarvex_result_name(rc);
        int b = 0;
        rc = tarvex_json_get_bool(text.get(), key, &b);
        EXPECT_TRUE(rc == TARVEX_OK || rc == TARVEX_ERR_FAILED) << tarvex_result_name(rc);
        tarvex::ArrayParts a;
        rc = tarvex_json_get_array(text.get(), key, a.get());
        EXPECT_TRUE(rc == TARVEX_OK || rc == TARVEX_ERR_FAILED) << tarvex_result_name(rc);
        for (uint64_t i = 0; i < a.count(); ++i) expect_cut_from(text.get(), a[i]);
        tarvex::Ptr<char> o;
        rc = tarvex_json_get_object(text.get(), key, tarvex::out(o));
        // The object reader has one more code to expect: the same document holds members that are
        // no objects, and a cut can fall right after a colon.
        EXPECT_TRUE(rc == TARVEX_OK || rc == TARVEX_ERR_FAILED || rc == TARVEX_ERR_BAD_ARGUMENT)
            << tarvex_result_name(rc);
        expect_cut_from(text.get(), o.get());
      }
      // The array parser is also handed texts that start anywhere in a document.
      for (size_t start = 0; start <= length; ++start) {
        tarvex::ArrayParts a;
        tarvex_result rc = tarvex_json_parse_array(text.get() + start, a.get());
        EXPECT_TRUE(rc == TARVEX_OK || rc == TARVEX_ERR_FAILED) << tarvex_result_name(rc);
      }
    }
  }
}

TEST(JsonReaders, FullDocumentsReadAsExpected) {
  char *s = nullptr;
  ASSERT_EQ(tarvex_json_get_escaped_string(kDocuments[1], "upn", &s), TARVEX_OK);
  EXPECT_EQ(take(s), R"(u\\\\x)");
  ASSERT_EQ(tarvex_json_get_string(kDocuments[1], "name", &s), TARVEX_OK);
  EXPECT_EQ(take(s), R"(a \"b\", c\\)");
  double d = 0;
  ASSERT_EQ(tarvex_json_get_number(kDocuments[1], "exp", &d), TARVEX_OK);
  EXPECT_EQ(d, 1700000000.0);
  tarvex_array a{nullptr, 0};
  // The name occurs twice in this document. The one inside ctx_user has a backslash before its
  // closing quote, so the plain search passes it over and finds the outer array, whose elements
  // are objects in escaped form.
  ASSERT_EQ(tarvex_json_get_array(kDocuments[1], "customers", &a), TARVEX_OK);
  EXPECT_EQ(take_items(&a), (Items{R"({\"CustomerId\":\"c1\"})", R"({\"CustomerId\":\"c2\"})"}));
  ASSERT_EQ(tarvex_json_get_object(kDocuments[2], "publicKeys", &s), TARVEX_OK);
  // The brace in the string "c" does not end the object.
  EXPECT_EQ(take(s), R"({"a":{"b":[1,2]},"c":"}"})");
}

TEST(JsonReaders, AllocationFailuresLeakNothing) {
  const char *doc = R"({"s":"value","n":"12.5","o":{"a":{"b":1}},)"
                    R"("list":["0","1","2","3","4","5","6","7","8","9","10",null,"12"]})";
  // The member is present and well formed, so an allocation failure is the one reason for a run to
  // fail. The string must then be null, and success must come with a string.
  tarvex::test::alloc_sweep([&] {
    tarvex::Ptr<char> s;
    tarvex_result rc = tarvex_json_get_string(doc, "s", tarvex::out(s));
    EXPECT_EQ(rc == TARVEX_OK, s != nullptr);
    return rc;
  });
  tarvex::test::alloc_sweep([&] {
    tarvex::Ptr<char> s;
    tarvex_result rc = tarvex_json_get_escaped_string(R"({\"s\":\"v\"})", "s", tarvex::out(s));
    EXPECT_EQ(rc == TARVEX_OK, s != nullptr);
    return rc;
  });
  tarvex::test::alloc_sweep([&] {
    double d = 0;
    return tarvex_json_get_number(doc, "n", &d);
  });
  tarvex::test::alloc_sweep([&] {
    tarvex::Ptr<char> s;
    tarvex_result rc = tarvex_json_get_object(doc, "o", tarvex::out(s));
    EXPECT_EQ(rc == TARVEX_OK, s != nullptr);
    return rc;
  });
  // Thirteen items: two steps of the table, then the shrink to the exact count.
  tarvex::test::alloc_sweep([&] {
    tarvex::ArrayParts a;
    tarvex_result rc = tarvex_json_get_array(doc, "list", a.get());
    // All or nothing: a failure at a later allocation must not leave the items read so far in the
    // record.
    EXPECT_EQ(a.count(), rc == TARVEX_OK ? 13u : 0u);
    if (rc != TARVEX_OK) {
      EXPECT_EQ(a.get()->items, nullptr);
    }
    return rc;
  });
  tarvex::test::alloc_sweep([&] {
    char *sentinel[1] = {nullptr};
    // The marker is an array on the stack, so after a failure it must still be in place and must
    // not be released. That is why take_items runs only after a success.
    tarvex_array a{sentinel, 1};
    tarvex_result rc = tarvex_json_parse_array(R"(["x","y"])", &a);
    if (rc == TARVEX_OK) {
      take_items(&a);
    } else {
      EXPECT_EQ(a.items, sentinel);
    }
    return rc;
  });
}

}  // namespace

namespace {

// What tarvex_json_get_string hands out for key, with its code.
std::pair<tarvex_result, std::optional<std::string>> read_member(const char *text,
                                                                 const char *key) {
  char *out = nullptr;
  // The code is kept along with the value, because an absent member and a failure both give null
  // and differ only in it.
  tarvex_result rc = tarvex_json_get_string(text, key, &out);
  return {rc, take(out)};
}

}  // namespace

TEST(JsonIndex, ReadersFindWhatTheyFindWithoutIt) {
  // More members than the index lists colons, so that the search goes on
  // past its last one; colons inside values as well.
  std::string many = "{";
  // Each member brings two colons, its own and one inside its value, so the loop puts 200 into the
  // text.
  for (int i = 0; i < 100; ++i) {
    many += "\"k" + std::to_string(i) + "\":\"v:" + std::to_string(i) + "\",";
  }
  // "K7" stands at the end, with "k7" far ahead of it. The search must still give v:7 and not
  // "late", so an index must not change which match comes first.
  many += "\"ctx\":\"{\\\"oid\\\":\\\"o-1\\\"}\",\"K7\":\"late\"}";
  struct Case {
    const char *why;
    const char *key;
  } cases[] = {
      {"the first member", "k0"},
      {"a member among the listed colons", "k20"},
      {"a member after the listed colons", "k99"},
      {"the first match in any case wins", "K7"},
      {"a missing member", "none"},
      {"a name that is a value's tail", "v"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    // Read before the index exists, so this is the plain search that the indexed one has to agree
    // with, in code and in value.
    const auto plain = read_member(many.c_str(), c.key);
    // Lives until the end of the loop body. The readers take no index argument, so the calls below
    // are the same as without one.
    tarvex::JsonIndex index(many.c_str());
    EXPECT_EQ(read_member(many.c_str(), c.key), plain);
  }
}

TEST(JsonIndex, NestedIndexesServeTheirOwnTexts) {
  const std::string outer = R"({"oid":"outer","ctx":{"oid":"inner"}})";
  const std::string inner = R"({"oid":"inner","sid":"s"})";
  // An index belongs to the text at this address, so the strings must stay alive and unchanged
  // while it is in use.
  tarvex::JsonIndex outer_index(outer.c_str());
  {
    tarvex::JsonIndex inner_index(inner.c_str());
    EXPECT_EQ(read_member(inner.c_str(), "sid").second, "s");
    // The inner index is the newer one, but it must not be used for the outer text, where it would
    // lead to the wrong positions.
    EXPECT_EQ(read_member(outer.c_str(), "oid").second, "outer");
    // A copy of a text is another text: it is searched as it stands.
    const std::string copy = outer;
    EXPECT_EQ(read_member(copy.c_str(), "oid").second, "outer");
  }
  // The end of the inner index must leave the outer one working.
  EXPECT_EQ(read_member(outer.c_str(), "oid").second, "outer");
  // The inner index went out of scope with its block, so its text, though still alive, has none
  // any more.
  EXPECT_EQ(tarvex::JsonIndex::of(inner.c_str()), nullptr);
}
