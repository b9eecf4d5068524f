/*
 * Checks how service keys are created, decoded and put into an authorization header, down to
 * refused input and failed allocations. The fixture fixes the clock, signs by copying the text and
 * draws random bytes that count up, so a created key can be compared field by field with a
 * written-out expectation. Creation tests undo the outer base64 and count callback calls to see
 * how far a failing call got; decoding tests start from hand-written field lists. The callbacks
 * find the fake host through the context's user data, which must be set before a key is created.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/strings.h"
#include "servicekey/algorithm.h"
#include "servicekey/internal.h"
#include "support.h"
#include "transport/records.h"

namespace {

using tarvex::test::base64;
using tarvex::test::fields;
using tarvex::test::str;
using tarvex::test::take;
using tarvex::test::unbase64;

using tarvex::test::make_context;
using tarvex::test::ScopedClock;

// The expected texts below spell this value out as "1700000000", so the two have to change
// together.
constexpr time_t kNow = 1700000000;
constexpr char kUrl[] = "https://customers.example.test/v1/customers/42";

// A host whose "signature" is the signed text itself, so that a test can read
// back exactly what was signed; its random bytes count up from a start value.
struct FakeHost {
  int sign_calls = 0;
  int rand_calls = 0;
  // The buffer still receives the real text; only the returned count is false.
  size_t sign_result_override = 0;  // nonzero: claim this many bytes
  // Subtracted from the returned count although the whole buffer is filled: with 1, a request for
  // 16 bytes reports 15.
  size_t rand_shortfall = 0;
  // Runs on from key to key and wraps from 0xff to 0. A current key takes 16 bytes, so a second
  // key would start at 0x10 unless a test sets this again.
  unsigned char next_random = 0;

  // The cast is unchecked, so each context that uses these callbacks needs a FakeHost as its user
  // data.
  static FakeHost &of(tarvex_context *context) {
    void *userdata = nullptr;
    tarvex_userdata(context, &userdata);
    return *static_cast<FakeHost *>(userdata);
  }
  static size_t sign(tarvex_context *context, const unsigned char *data, size_t length,
                     unsigned char *signature, size_t capacity) {
    FakeHost &host = of(context);
    ++host.sign_calls;
    // Keeps the copy within the library's buffer. The call has been counted by now, so it shows in
    // sign_calls even when nothing is signed.
    if (length > capacity) return 0;
    memcpy(signature, data, length);
    return host.sign_result_override != 0 ? host.sign_result_override : length;
  }
  static size_t rand(tarvex_context *context, unsigned char *buffer, size_t count) {
    FakeHost &host = of(context);
    ++host.rand_calls;
    for (size_t i = 0; i < count; ++i) buffer[i] = host.next_random++;
    return count - host.rand_shortfall;
  }
};

class ServiceKey : public ::testing::Test {
 protected:
  // Also called by hand after a context reset, so it must stay repeatable: it sets options and the
  // URL but creates nothing.
  void SetUp() override {
    ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_USERDATA, &host_), TARVEX_OK);
    ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_SIGN_CALLBACK, &FakeHost::sign), TARVEX_OK);
    ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_RAND_CALLBACK, &FakeHost::rand), TARVEX_OK);
    ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_SERVICE_NAME, "svc"), TARVEX_OK);
    request_.url = const_cast<char *>(kUrl);
  }
  tarvex_context *c() { return context_.get(); }

  // Creates a key and hands back its key text (the outer base64 undone).
  tarvex_result create(uint32_t algorithm, std::string *key_text, std::string *key = nullptr) {
    // A non-null start value shows whether a failing call clears the output itself; with nullptr
    // the check below would pass even if the call never wrote to it.
    char *out = reinterpret_cast<char *>(1);
    tarvex_result rc = tarvex_create_servicekey(c(), algorithm, &request_, &out);
    if (rc != TARVEX_OK) {
      EXPECT_EQ(out, nullptr);
      return rc;
    }
    std::string encoded = take(out);
    // The still encoded key, for tests that feed it back to the decoder.
    if (key != nullptr) *key = encoded;
    *key_text = unbase64(encoded);
    return rc;
  }

  ScopedClock clock_{kNow};
  // Declared before context_ and so destroyed after it, because the context holds this address as
  // user data.
  FakeHost host_;
  tarvex::Ptr<tarvex_context> context_ = make_context();
  tarvex_request request_{};
};

TEST_F(ServiceKey, LayoutOfEachAlgorithm) {
  // What the signer receives for a current key. The last part is the 16 random bytes 0x00 to 0x0f
  // in hexadecimal, 32 digits with leading zeros kept. A legacy key signs kUrl alone.
  const std::string signed_current =
      std::string(kUrl) + "\n1700000000\n" + "000102030405060708090a0b0c0d0e0f";
  struct Case {
    uint32_t algorithm;
    // Rows that name an algorithm set the other one here, so they fail if the default wins over
    // the argument. In rows with algorithm 0 this value decides.
    uint32_t context_default;
    const char *instance;  // NULL: none configured
    std::vector<std::string> fields;
    const char *reason;
  } cases[] = {
      {1, 2, nullptr, {base64(kUrl), "svc"}, "legacy: signature and service"},
      {1, 2, "i1", {base64(kUrl), "svc", "i1"}, "legacy with instance"},
      {2,
       1,
       "i1",
       {"QX-RSA-SHA256-2", "1700000000", "000102030405060708090a0b0c0d0e0f", base64(signed_current),
        "svc", "i1"},
       "current: name, time stamp, nonce, signature over URL, time stamp and nonce"},
      {2,
       1,
       nullptr,
       {"QX-RSA-SHA256-2", "1700000000", "000102030405060708090a0b0c0d0e0f", base64(signed_current),
        "svc"},
       "current without instance ends with the service name"},
      {0, 1, nullptr, {base64(kUrl), "svc"}, "0 takes the context's legacy default"},
      {0,
       2,
       nullptr,
       {"QX-RSA-SHA256-2", "1700000000", "000102030405060708090a0b0c0d0e0f", base64(signed_current),
        "svc"},
       "0 takes the context's current default"},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.reason);
    // Drops the instance name of the row before, which would otherwise appear as an extra last
    // field in a row without one. SetUp then configures the context again.
    tarvex_reset(c());
    SetUp();
    ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_SIGNING_ALGORITHM, row.context_default), TARVEX_OK);
    if (row.instance != nullptr) {
      ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_INSTANCE_NAME, row.instance), TARVEX_OK);
    }
    // Puts the random bytes back to 0, so that each current row gets the same nonce. Assigning in
    // place keeps the address the context holds.
    host_ = FakeHost{};
    std::string text;
    ASSERT_EQ(create(row.algorithm, &text), TARVEX_OK);
    EXPECT_EQ(fields(text), row.fields) << text;
    EXPECT_EQ(host_.sign_calls, 1);
  }
}

TEST_F(ServiceKey, CreatedKeysDecodeToTheirFields) {
  ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_INSTANCE_NAME, "i1"), TARVEX_OK);
  for (uint32_t algorithm : {1u, 2u}) {
    SCOPED_TRACE(algorithm);
    std::string text, key;
    ASSERT_EQ(create(algorithm, &text, &key), TARVEX_OK);
    tarvex::Ptr<tarvex_servicekey> decoded;
    ASSERT_EQ(tarvex_decode_servicekey(key.c_str(), tarvex::out(decoded)), TARVEX_OK);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(decoded->algorithm, algorithm);
    EXPECT_EQ(str(decoded->service), "svc");
    EXPECT_EQ(str(decoded->instance), "i1");
    // The signature is field 0 in a legacy key, but field 3 in a current one, after name, time
    // stamp and nonce. The record keeps it as base64 text.
    EXPECT_EQ(str(decoded->signature), fields(text)[algorithm == 1 ? 0 : 3]);
    // The legacy layout has no place for a time stamp or nonce, so they come back as 0 and null.
    EXPECT_EQ(decoded->timestamp, algorithm == 1 ? 0.0 : double(kNow));
    EXPECT_EQ(decoded->nonce == nullptr, algorithm == 1);
  }
}

TEST_F(ServiceKey, NoncesComeFromTheRandomSource) {
  std::string first, second;
  ASSERT_EQ(create(2, &first), TARVEX_OK);
  // Gives the bytes 0xf0 to 0xff, each with a letter among its digits, so the letter case shows.
  // The first key, from 0x00 on, shows the byte order and the leading zeros.
  host_.next_random = 0xf0;
  ASSERT_EQ(create(2, &second), TARVEX_OK);
  EXPECT_EQ(fields(first)[2], "000102030405060708090a0b0c0d0e0f") << "first byte first";
  EXPECT_EQ(fields(second)[2], "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff") << "lower-case digits";

  // The built-in generator when the host has no random source.
  tarvex::Ptr<tarvex_context> bare = make_context();
  // Needed although this context has no random callback, because FakeHost::sign looks the host up
  // here.
  ASSERT_EQ(tarvex_config(bare.get(), TARVEX_CONFIG_USERDATA, &host_), TARVEX_OK);
  ASSERT_EQ(tarvex_config(bare.get(), TARVEX_CONFIG_SIGN_CALLBACK, &FakeHost::sign), TARVEX_OK);
  ASSERT_EQ(tarvex_config(bare.get(), TARVEX_CONFIG_SERVICE_NAME, "svc"), TARVEX_OK);
  std::vector<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    char *key = nullptr;
    ASSERT_EQ(tarvex_create_servicekey(bare.get(), 2, &request_, &key), TARVEX_OK);
    nonces.push_back(fields(unbase64(take(key)))[2]);
    EXPECT_EQ(nonces.back().size(), 32u);
    EXPECT_EQ(nonces.back().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // With 16 random bytes each, two equal nonces are too unlikely to make this fail by chance.
  EXPECT_NE(nonces[0], nonces[1]);
}

TEST_F(ServiceKey, CreationFailures) {
  tarvex::Ptr<tarvex_context> unnamed;  // and no callbacks either
  ASSERT_EQ(tarvex_init(tarvex::out(unnamed)), TARVEX_OK);
  tarvex_request no_url{};
  struct Case {
    tarvex_context *context;
    uint32_t algorithm;
    const tarvex_request *request;
    // Brings in the row's fault; it runs after the loop has put host, URL and clock back, so it
    // changes only what it names.
    std::function<void()> arrange;
    tarvex_result rc;
    // Whether the failure comes after signing. Only the row with a false signature length gets
    // that far; the others must stop before the sign callback is called.
    bool signs;
    const char *reason;
  } cases[] = {
      {unnamed.get(), 2, &request_, [] {}, 5, false, "no service name, before any callback"},
      {nullptr, 2, &request_, [] {}, 3, false, "no context"},
      {c(), 2, nullptr, [] {}, 3, false, "no request"},
      {c(), 3, &request_, [] {}, 1, false, "no such algorithm"},
      {c(), 2, &no_url, [] {}, 8, false, "a request without URL"},
      {c(), 1, &request_, [&] { request_.url = const_cast<char *>(""); }, 1, false,
       "legacy key over an empty URL: nothing to sign"},
      {c(), 2, &request_, [] { tarvex::testing::set_clock(0); }, 1, false, "clock at 1970"},
      {c(), 2, &request_, [&] { host_.rand_shortfall = 1; }, 1, false, "short random source"},
      {c(), 1, &request_, [&] { host_.sign_result_override = 2049; }, 1, true,
       "sign callback fails"},
  };
  for (auto &row : cases) {
    SCOPED_TRACE(row.reason);
    // These three assignments undo the previous row's fault. Without them the clock at 0 would
    // still be set in the short random source row, which would then fail for the wrong reason.
    host_ = FakeHost{};
    request_.url = const_cast<char *>(kUrl);
    tarvex::testing::set_clock(kNow);
    row.arrange();
    char *key = reinterpret_cast<char *>(1);
    EXPECT_EQ(tarvex_create_servicekey(row.context, row.algorithm, row.request, &key), row.rc);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(host_.sign_calls, row.signs ? 1 : 0);
  }
  EXPECT_EQ(tarvex_create_servicekey(c(), 2, &request_, nullptr), TARVEX_ERR_BAD_ARGUMENT);

  // This context has a name but no sign callback. The legacy algorithm keeps the random source and
  // the clock out of the test.
  tarvex::Ptr<tarvex_context> unsigned_context = make_context();
  ASSERT_EQ(tarvex_config(unsigned_context.get(), TARVEX_CONFIG_SERVICE_NAME, "svc"), TARVEX_OK);
  char *key = reinterpret_cast<char *>(1);
  EXPECT_EQ(tarvex_create_servicekey(unsigned_context.get(), 1, &request_, &key),
            TARVEX_ERR_NO_SIGN_CALLBACK);
  EXPECT_EQ(key, nullptr);
}

// A legacy key signs the URL alone and a current key signs URL, "\n", time
// stamp, "\n", nonce: a legacy key made for a URL holding line feeds was a
// valid current key for a chosen time stamp and nonce.
TEST_F(ServiceKey, UrlWithControlBytesIsRefusedBeforeAnyCallback) {
  // The rows sit at the edges of the refused range: 0x01, 0x1F and DEL are refused, 0x80 and 0xFF
  // pass. The high bytes matter because a signed char holds them as negative numbers, which a
  // plain comparison with 0x20 would take for control bytes.
  struct Case {
    std::string url;
    tarvex_result rc;
    const char *reason;
  } cases[] = {
      {std::string(kUrl) + "\n1700000000\n000102030405060708090a0b0c0d0e0f", 3,
       "line feeds that spell a current signed text"},
      {std::string(kUrl) + "\r", 3, "carriage return"},
      {std::string(kUrl) + "\t", 3, "tab"},
      {std::string(kUrl) + "\x01", 3, "0x01"},
      {std::string(kUrl) + "\x1f", 3, "0x1F"},
      {std::string(kUrl) + "\x7f", 3, "DEL"},
      {std::string(kUrl) + "?q=caf\xc3\xa9", 0, "UTF-8 bytes from 0x80 up"},
      {std::string(kUrl) + "\x80\xff", 0, "0x80 and 0xFF"},
      {std::string(kUrl) + "?q=a%0Ab", 0, "an encoded line feed is plain text"},
  };
  for (const auto &row : cases) {
    for (uint32_t algorithm : {TARVEX_ALGORITHM_QX_RSA_SHA256, TARVEX_ALGORITHM_QX_RSA_SHA256_2}) {
      SCOPED_TRACE(std::string(row.reason) + ", algorithm " + std::to_string(algorithm));
      host_ = FakeHost{};
      // Borrowed from the table, which lives until the end of the test.
      request_.url = const_cast<char *>(row.url.c_str());
      char *key = reinterpret_cast<char *>(1);
      EXPECT_EQ(tarvex_create_servicekey(c(), algorithm, &request_, &key), row.rc);
      tarvex::Ptr<char> owned(key);
      EXPECT_EQ(key != nullptr, row.rc == TARVEX_OK);
      // A refused URL must reach neither callback. An accepted one is signed once, and random
      // bytes are drawn only for the current algorithm, since a legacy key has no nonce.
      const int calls = row.rc == TARVEX_OK ? 1 : 0;
      EXPECT_EQ(host_.sign_calls, calls);
      EXPECT_EQ(host_.rand_calls, algorithm == TARVEX_ALGORITHM_QX_RSA_SHA256_2 ? calls : 0);
    }
  }
  // The fixture outlives the table, so the request must not keep pointing into it.
  request_.url = const_cast<char *>(kUrl);
}

TEST(ServiceKeyDecode, Layouts) {
  // The number of fields picks the layout: two or three are legacy, five or six current, and one,
  // four or seven are refused. "c2ln;svc;" counts as two, so its instance is absent. In refused
  // rows the values after rc are placeholders that are not compared.
  struct Case {
    std::string text;  // before the outer base64
    tarvex_result rc;
    uint32_t algorithm;
    const char *service, *instance, *signature;
    // Exact comparison works for 1700000000.5 too, because a double holds that half without
    // rounding.
    double timestamp;
    const char *nonce;
    const char *reason;
  } cases[] = {
      {"c2ln;svc", 0, 1, "svc", nullptr, "c2ln", 0, nullptr, "legacy, no instance"},
      {"c2ln;svc;i1", 0, 1, "svc", "i1", "c2ln", 0, nullptr, "legacy with instance"},
      {"c2ln;svc;", 0, 1, "svc", nullptr, "c2ln", 0, nullptr, "a trailing ';' adds no field"},
      {";svc", 0, 1, "svc", nullptr, "", 0, nullptr, "an empty field is an empty string"},
      {"QX-RSA-SHA256-2;1700000000;abcd;c2ln;svc;i1", 0, 2, "svc", "i1", "c2ln", 1700000000, "abcd",
       "current with instance"},
      {"qx-rsa-sha256-2;1700000000.5;abcd;c2ln;svc", 0, 2, "svc", nullptr, "c2ln", 1700000000.5,
       "abcd", "name in lower case, five fields"},
      {"QX-RSA-SHA256;1700000000;abcd;c2ln;svc;i1", 0, 1, "svc", "i1", "c2ln", 1700000000, "abcd",
       "legacy name in the current layout keeps time stamp and nonce"},
      {"QX-RSA-SHA256-2;0;abcd;c2ln;svc;i1", 1, 0, nullptr, nullptr, nullptr, 0, nullptr,
       "time stamp 0"},
      {"QX-RSA-SHA256-2;soon;abcd;c2ln;svc;i1", 1, 0, nullptr, nullptr, nullptr, 0, nullptr,
       "time stamp not a number"},
      {"QX-RSA-SHA256-2;inf;abcd;c2ln;svc;i1", 1, 0, nullptr, nullptr, nullptr, 0, nullptr,
       "infinity is no time stamp"},
      {"QX-RSA-SHA512;1700000000;abcd;c2ln;svc;i1", 1, 0, nullptr, nullptr, nullptr, 0, nullptr,
       "unknown algorithm name"},
      {"QX-RSA-SHA256-2;1700000000;abcd;c2ln;svc;i1;x", 1, 0, nullptr, nullptr, nullptr, 0, nullptr,
       "seven fields"},
      {"a;b;c;d", 1, 0, nullptr, nullptr, nullptr, 0, nullptr, "four fields"},
      {"c2ln", 1, 0, nullptr, nullptr, nullptr, 0, nullptr, "one field"},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(row.reason);
    tarvex_servicekey *key = reinterpret_cast<tarvex_servicekey *>(1);
    tarvex_result rc = tarvex_decode_servicekey(base64(row.text).c_str(), &key);
    // Frees the record at the end of each row, also when an assertion leaves the test early.
    tarvex::Ptr<tarvex_servicekey> owned(key);
    ASSERT_EQ(rc, row.rc);
    if (row.rc != TARVEX_OK) {
      EXPECT_EQ(key, nullptr);
      continue;
    }
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->algorithm, row.algorithm);
    EXPECT_EQ(str(key->service), str(row.service));
    EXPECT_EQ(str(key->instance), str(row.instance));
    EXPECT_EQ(str(key->signature), str(row.signature));
    EXPECT_EQ(key->timestamp, row.timestamp);
    EXPECT_EQ(str(key->nonce), str(row.nonce));
  }
}

// The decoder split every field of the header (80,000 fields took seconds)
// although no layout has more than six.
TEST(ServiceKeyDecode, ManyFieldsAreNotAllSplit) {
  // Builds a key of field_count fields, "c2ln" and then ";f" for each further one, and returns how
  // many allocations its refusal took.
  auto allocations_to_refuse = [](size_t field_count) {
    std::string text = "c2ln";
    for (size_t i = 1; i < field_count; ++i) text += ";f";
    const std::string key = base64(text);
    // Comes after the key is built, so that only the decoding is counted.
    tarvex::testing::reset_allocations();
    tarvex_servicekey *decoded = nullptr;
    EXPECT_EQ(tarvex_decode_servicekey(key.c_str(), &decoded), TARVEX_ERR_FAILED);
    EXPECT_EQ(decoded, nullptr);
    return tarvex::testing::allocations();
  };
  // Seven is the smallest count above the longest layout. An equal number for 20,000 fields shows
  // that decoding stops splitting there; a longer key may need a larger buffer, but not more of
  // them. Each call resets the counter, so the order in which the two run does not matter.
  EXPECT_EQ(allocations_to_refuse(20000), allocations_to_refuse(7));
}

TEST(ServiceKeyDecode, Arguments) {
  tarvex_servicekey *key = reinterpret_cast<tarvex_servicekey *>(1);
  // This is a valid key text without its outer base64; the ';' is not in the base64 alphabet.
  EXPECT_EQ(tarvex_decode_servicekey("c2ln;svc", &key), TARVEX_ERR_BAD_ARGUMENT) << "not base64";
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(tarvex_decode_servicekey("", &key), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_decode_servicekey(nullptr, &key), TARVEX_ERR_BAD_ARGUMENT);
  // "YQ==" is valid base64, so the missing output pointer is the reason for this refusal.
  EXPECT_EQ(tarvex_decode_servicekey("YQ==", nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

// A key whose decoded text starts with a NUL byte is empty: no record, no error.
TEST(ServiceKeyDecode, DecodedTextStartingWithNulIsEmpty) {
  // Starts non-null to show that the call clears it. Callers have to test the record for null even
  // after TARVEX_OK.
  tarvex_servicekey *key = reinterpret_cast<tarvex_servicekey *>(1);
  EXPECT_EQ(tarvex_decode_servicekey("AA==", &key), TARVEX_OK);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(tarvex_decode_servicekey("AHN2Yw==", &key), TARVEX_OK) << "NUL, then svc";
  EXPECT_EQ(key, nullptr);
}

// The key has all six fields, so each pointer is set before the reset and its return to null means
// something.
TEST(ServiceKeyRecord, ResetKeepsTheAlgorithm) {
  tarvex::Ptr<tarvex_servicekey> key;
  ASSERT_EQ(
      tarvex_decode_servicekey(base64("QX-RSA-SHA256-2;17;n;s;svc;i1").c_str(), tarvex::out(key)),
      TARVEX_OK);
  tarvex_reset_servicekey(key.get());
  EXPECT_EQ(key->algorithm, 2u);
  EXPECT_EQ(key->timestamp, 0.0);
  for (const char *field : {key->service, key->instance, key->signature, key->nonce}) {
    EXPECT_EQ(field, nullptr);
  }
  tarvex_reset_servicekey(key.get());  // twice is harmless
  // Frees a record that has already been reset, so its string pointers are null by then.
  key.reset();
  tarvex_reset_servicekey(nullptr);
  tarvex_free_servicekey(nullptr);
}

TEST(ServiceKeyAlgorithm, NamesAndNumbers) {
  EXPECT_EQ(str(tarvex_algorithm_name(1)), "QX-RSA-SHA256");
  EXPECT_EQ(str(tarvex_algorithm_name(2)), "QX-RSA-SHA256-2");
  EXPECT_EQ(tarvex_algorithm_name(0), nullptr);
  EXPECT_EQ(tarvex_algorithm_name(3), nullptr);
  // The whole name is compared without regard to case: one character less or more than a known
  // name gives 0, the number for no algorithm, and so does a null name.
  struct Case {
    const char *name;
    uint32_t number;
  } cases[] = {
      {"QX-RSA-SHA256", 1},   {"qx-rsa-sha256", 1},
      {"QX-RSA-SHA256-2", 2}, {"Qx-Rsa-Sha256-2", 2},
      {"QX-RSA-SHA256-", 0},  {"QX-RSA-SHA256-22", 0},
      {"QX-RSA", 0},          {"", 0},
      {nullptr, 0},
  };
  for (const auto &row : cases) {
    SCOPED_TRACE(str(row.name));
    EXPECT_EQ(tarvex_algorithm_number(row.name), row.number);
  }
}

TEST_F(ServiceKey, OwnAuthorizationHeader) {
  // Must start zeroed, because making a header releases the value it finds there.
  tarvex_kvpair header{};
  ASSERT_EQ(tarvex_make_auth_header(c(), &request_, &header), TARVEX_OK);
  EXPECT_EQ(str(header.key), "Authorization");
  char *servicekey = nullptr;
  // The null argument leaves out an output this test does not need.
  ASSERT_EQ(tarvex_parse_autheader(header.value, nullptr, &servicekey), TARVEX_OK);
  std::string key = take(servicekey);
  EXPECT_EQ(str(header.value), "DravoAuth service=\"" + key + "\"") << "quoted, service only";
  EXPECT_EQ(fields(unbase64(key))[0], "QX-RSA-SHA256-2") << "the context's default algorithm";

  // A second call releases the old value first; a failure leaves the header empty.
  ASSERT_EQ(tarvex_make_auth_header(c(), &request_, &header), TARVEX_OK);
  tarvex::Ptr<tarvex_context> unnamed = make_context();
  // The header still holds the value of the last good call here. The failing call has to release
  // it, as the test does not do so itself.
  EXPECT_EQ(tarvex_make_auth_header(unnamed.get(), &request_, &header), TARVEX_ERR_NO_SERVICE_NAME);
  EXPECT_EQ(header.key, nullptr);
  EXPECT_EQ(header.value, nullptr);
  EXPECT_EQ(tarvex_make_auth_header(c(), &request_, nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(ServiceKey, UnderAllocationFailures) {
  ASSERT_EQ(tarvex_config(c(), TARVEX_CONFIG_INSTANCE_NAME, "i1"), TARVEX_OK);
  for (uint32_t algorithm : {1u, 2u}) {
    SCOPED_TRACE(algorithm);
    // Filled by a successful attempt of the first sweep and decoded in the second, so the sweeps
    // must run in this order.
    std::string key;
    tarvex::test::alloc_sweep([&] {
      tarvex::Ptr<char> out;
      tarvex_result rc = tarvex_create_servicekey(c(), algorithm, &request_, tarvex::out(out));
      if (rc != TARVEX_OK) {
        EXPECT_EQ(out, nullptr);
      } else {
        key = out.get();
      }
      return rc;
    });
    tarvex::test::alloc_sweep([&] {
      tarvex::Ptr<tarvex_servicekey> decoded;
      tarvex_result rc = tarvex_decode_servicekey(key.c_str(), tarvex::out(decoded));
      if (rc != TARVEX_OK) {
        EXPECT_EQ(decoded, nullptr);
      }
      return rc;
    });
  }
  // Outside the loop because the header takes no algorithm argument and uses the context's
  // default.
  tarvex::test::alloc_sweep([&] {
    tarvex_kvpair header{};
    tarvex_result rc = tarvex_make_auth_header(c(), &request_, &header);
    if (rc != TARVEX_OK) {
      EXPECT_EQ(header.value, nullptr);
    }
    // Runs after failed attempts too, so a failure has to leave the header in a state that can be
    // released.
    tarvex_release_header(&header);
    return rc;
  });
}

}  // namespace
