// JSON Web Tokens: segment decoding and the spelling of signatures, the
// header check, the verification, the signature check with its one refetch
// in both forms from one table, and the expiry.
#include "bearer/jwt.h"

#include <atomic>
#include <string>
#include <vector>

#include "cache/registry.h"
#include "codec/base64.h"
#include "flow.h"

namespace tarvex::test {
namespace {

// Builds the unpadded url spelling from the standard one: the bytes ff ef encode to "/+8=", lose
// the "=" and become "_-8".
std::string base64url(const std::string &bytes) {
  std::string text = base64(bytes);
  // For empty text the search gives npos, and npos + 1 wraps to 0, so the erase is valid and
  // leaves the text empty.
  text.erase(text.find_last_not_of('=') + 1);
  for (char &c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// The default parts suit the checks as they stand: the header names the algorithm the fixture's
// context accepts, and an exp of 0 counts as no expiry. They are 27 and 24 bytes long, so they
// encode to 36 and 32 characters, a length the respelling tests depend on.
constexpr char kHeader[] = R"({"alg":"RS256","typ":"JWT"})";
constexpr char kPayload[] = R"({"user_id":"u1","exp":0})";

// The three segments are held as they travel, already base64url encoded, so a test can damage one
// of them without touching the others.
struct Token {
  std::string header, payload, signature;
};

// A token whose fake signature (tests/support/script_host.h) verifies with key.
Token signed_token(const std::string &key, const std::string &header_json = kHeader,
                   const std::string &payload_json = kPayload) {
  // The segments are encoded before signing because the signature covers the encoded text, not the
  // JSON. Signing with "k1" gives the bytes "k1:header.payload", which are then encoded as the
  // third segment.
  Token t{base64url(header_json), base64url(payload_json), ""};
  t.signature = base64url(key + ":" + t.header + "." + t.payload);
  return t;
}

// Verify calls of the fake callback below, which accepts what the scripted
// host's fake accepts and cannot check the key "broken".
std::atomic<int> g_verify_calls{0};

// Answers 1 for a match, 0 for a mismatch and -1 when the key cannot be checked. It rebuilds the
// text that signed_token signed, with public_key as the prefix, and compares it with the decoded
// signature. Both buffers are read by their explicit lengths, so neither needs a terminating NUL.
int32_t counting_verify(tarvex_context *, const unsigned char *signature, size_t signature_length,
                        const unsigned char *data, size_t data_length, const char *public_key) {
  // Counted before the key is looked at, so an attempt with "broken" counts as well.
  ++g_verify_calls;
  if (std::string(public_key) == "broken") return -1;
  std::string expected = std::string(public_key) + ":" +
                         std::string(reinterpret_cast<const char *>(data), data_length);
  return expected == std::string(reinterpret_cast<const char *>(signature), signature_length);
}

// Keys are listed in the order given, which is the order the tests expect them to be tried in.
// They are pasted in without JSON escaping, so a key must not contain quotes or backslashes. An
// empty list gives an empty items array.
std::string trust_set(std::initializer_list<const char *> keys) {
  std::string text = R"({"isMultiTenantService":true,"serviceProfile":null,"items":[)";
  bool first = true;
  for (const char *key : keys) {
    text += std::string(first ? "" : ",") + "\"" + key + "\"";
    first = false;
  }
  return text + "]}";
}

// The customer is a path segment, and a null or empty customer becomes root. Both addresses
// contain "/publickeys/trust", so a host rule on that fragment does not tell them apart; the
// scenarios compare the requested URLs for that.
constexpr char kAcmeKeysUrl[] = "https://trust.example.test/acme/publickeys/trust";
constexpr char kRootKeysUrl[] = "https://trust.example.test/root/publickeys/trust";

// A signature respelled with padding or unused bits that are set, so that it
// decodes to the same bytes.
std::string padded(const std::string &segment) {
  // The outer remainder turns 4 into 0: a segment of 98 characters gets "==", while one of 96
  // comes back unchanged and so is not a respelling at all.
  return segment + std::string((4 - segment.size() % 4) % 4, '=');
}
// Needs a non-empty segment whose length is not a multiple of 4. The last character then carries
// bits that no byte uses, 4 of them in a group of two and 2 in a group of three, and the lowest is
// set here. "QQ" becomes "QR": Q is 16, and 16 | 1 is 17.
std::string with_unused_bits(std::string segment) {
  char &last = segment.back();
  const int value = tarvex_base64_decode_value(last == '-' ? '+' : last == '_' ? '/' : last);
  const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // The index runs over the url alphabet, with "-" at 62 and "_" at 63, so the result differs from
  // the canonical text in its unused bits alone and not in its alphabet.
  last = alphabet[value | 1];
  return segment;
}

// Decoding and the canonical check are separate questions put to the same segment. The decoder is
// lenient about padding, unused bits and alphabet, while the canonical check accepts one spelling
// for given bytes.
TEST(JwtSegments, DecodingAndTheSpellingOfSignatures) {
  struct Case {
    const char *why;
    std::string segment;
    tarvex_result rc;
    std::string bytes;
    bool canonical;
  };
  // Canonical says nothing about whether a segment decodes: "YWJjZGVmZ" and "YW*j" pass that check
  // and still fail to decode. In "YWJjZGVmZx" the last character is 49 instead of 48 for "w"; the
  // difference lies in the four unused bits, so both read as "abcdefg".
  const Case cases[] = {
      {"length 4k", "YWJjZGVm", TARVEX_OK, "abcdef", true},
      {"length 4k+1", "YWJjZGVmZ", TARVEX_ERR_FAILED, "", true},
      {"length 4k+2 is padded with ==", "YWJjZGVmZw", TARVEX_OK, "abcdefg", true},
      {"length 4k+3 is padded with =", "YWJjZGVmZ2g", TARVEX_OK, "abcdefgh", true},
      {"padding already there", "YWJjZGVmZw==", TARVEX_OK, "abcdefg", false},
      {"one = of two", "YWJjZGVmZw=", TARVEX_OK, "abcdefg", false},
      {"unused bits of a group of two", "YWJjZGVmZx", TARVEX_OK, "abcdefg", false},
      {"QR reads as QQ", "QR", TARVEX_OK, "A", false},
      {"unused bits of a group of three", "YWJjZGVmZ2h", TARVEX_OK, "abcdefgh", false},
      {"the url alphabet", "_-8", TARVEX_OK, "\xff\xef", true},
      {"the standard alphabet reads the same", "/+8", TARVEX_OK, "\xff\xef", false},
      {"a character of neither alphabet", "YW*j", TARVEX_ERR_BAD_ARGUMENT, "", true},
      {"= inside", "YW=j", TARVEX_ERR_BAD_ARGUMENT, "", false},
      {"empty", "", TARVEX_OK, "", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // Stays null when decoding fails and hands nothing out, and the comparison below then reads it
    // as an empty string.
    char *bytes = nullptr;
    size_t count = 0;
    EXPECT_EQ(tarvex_jwt_decode_segment(c.segment.c_str(), TARVEX_NUL_TERMINATED, &bytes, &count),
              c.rc);
    EXPECT_EQ(bytes != nullptr ? std::string(bytes, count) : "", c.bytes);
    tarvex_free(bytes);
    EXPECT_EQ(tarvex_jwt_signature_canonical(c.segment.c_str()), c.canonical);
  }
}

TEST(JwtSegments, SplitAndSignedText) {
  // An empty part in the middle is kept, but one after a final dot is dropped, so "a.b.c." still
  // counts three. With five parts the split stops at four, which is enough for a caller to see
  // that the count is not three.
  struct Case {
    const char *token;
    std::vector<std::string> parts;
  } cases[] = {
      {"a.b.c", {"a", "b", "c"}},
      {"a.b", {"a", "b"}},
      {"a..c", {"a", "", "c"}},
      {"a.b.c.", {"a", "b", "c"}},
      {"a.b.c.d.e", {"a", "b", "c", "d"}},  // more than three
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.token);
    tarvex_array parts{};
    ASSERT_EQ(tarvex_jwt_split(c.token, &parts), TARVEX_OK);
    // The parts are copied into strings first, because the array is reset before the next token is
    // split.
    std::vector<std::string> seen(parts.items, parts.items + parts.count);
    EXPECT_EQ(seen, c.parts);
    tarvex_reset_array(&parts);
  }
  // An empty token is refused outright instead of giving an array of zero parts.
  tarvex_array parts{};
  EXPECT_EQ(tarvex_jwt_split("", &parts), TARVEX_ERR_BAD_ARGUMENT);
  char *text = nullptr;
  // The segments are joined with a dot exactly as given, still encoded, since that is the text a
  // signature covers.
  ASSERT_EQ(tarvex_jwt_signed_text("aGVhZA", "Ym9keQ", &text), TARVEX_OK);
  EXPECT_EQ(take(text), "aGVhZA.Ym9keQ");
}

// Fixture for the checks that need a context. It adds the counting verify callback to what
// FlowTest provides, so a test can tell how many keys were tried as well as what was decided.
class JwtTest : public FlowTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, as the lines after it already use its context.
    FlowTest::SetUp();
    ASSERT_EQ(tarvex_config_verify_callback(context(), counting_verify), TARVEX_OK);
    g_verify_calls = 0;
  }

  // The clock skew is in seconds. A test calls this again whenever it needs other settings on the
  // same context.
  void set_bearer(const char *algorithm, uint32_t check_expiry, uint32_t clock_skew) {
    tarvex_bearertoken_requirement r{algorithm, check_expiry, clock_skew};
    ASSERT_EQ(tarvex_config_bearertoken_requirement(context(), &r), TARVEX_OK);
  }

  // The two values answer different questions: rc tells whether the check could be carried out,
  // status what it decided. A rejected token gives TARVEX_OK with status 3, and a check that
  // failed leaves status at 3 too; 0 means accepted.
  struct Outcome {
    tarvex_result rc;
    uint32_t status;
  };

  Outcome check(Form form, const Token &t, const char *customer) {
    // 99 is neither verdict the tests expect, so a call that forgets to write the status is
    // noticed.
    uint32_t status = 99;
    if (form == Form::kSync) {
      tarvex_result rc = tarvex_validate_jwt_signature(
          context(), t.header.c_str(), t.payload.c_str(), t.signature.c_str(), customer, &status);
      return {rc, status};
    }
    // The lambda and the asynchronous check work on this frame's status and on the caller's token,
    // so run_async has to bring the operation to its end before this method returns.
    tarvex_result rc = run_async([&](tarvex_async_result *result, tarvex_async_step next) {
      tarvex_async_validate_jwt_signature(result, t.header.c_str(), t.payload.c_str(),
                                          t.signature.c_str(), customer, &status, next);
    });
    return {rc, status};
  }

  // Asks the library for the cache key instead of spelling it out, so an entry stored under it is
  // the one the signature check looks up. No customer goes into it, yet the scenarios for "acme"
  // expect to find the entry.
  std::string trust_key() {
    char *key = nullptr;
    EXPECT_EQ(tarvex_keyset_cache_key(context(), "trust", nullptr, nullptr, &key), TARVEX_OK);
    return take(key);
  }
};

TEST_F(JwtTest, TheHeaderNamesTheConfiguredAlgorithm) {
  struct Case {
    const char *why;
    std::string segment;
    tarvex_result rc;
    bool accepted;
    const char *line;  // level 3
  };
  // A header that names another algorithm, or none, is a rejection with TARVEX_OK; one that cannot
  // be decoded or read is mostly an error, though an empty one is just rejected. The space in the
  // padding row matters: it makes 16 bytes, hence 22 characters and "==", while the 15 bytes
  // without it would need no padding.
  const Case cases[] = {
      {"RS256", base64url(kHeader), TARVEX_OK, true, nullptr},
      {"the algorithm in another case", base64url(R"({"alg":"rs256"})"), TARVEX_OK, true, nullptr},
      {"the member name in another case", base64url(R"({"typ":"JWT","ALG":"RS256"})"), TARVEX_OK,
       true, nullptr},
      {"another algorithm", base64url(R"({"alg":"HS256"})"), TARVEX_OK, false,
       "Could not validate the bearer token signing algorithm: HS256."},
      {"no algorithm", base64url(R"({"typ":"JWT"})"), TARVEX_OK, false,
       "Could not validate the bearer token signing algorithm: ."},
      {"a null algorithm", base64url(R"({"alg":null})"), TARVEX_OK, false,
       "Could not validate the bearer token signing algorithm: ."},
      {"an empty header", "", TARVEX_OK, false, "Could not read the token signing algorithm."},
      {"an unterminated algorithm", base64url(R"({"alg":"RS256)"), TARVEX_ERR_FAILED, false,
       "Could not read the token signing algorithm."},
      {"a header of length 4k+1", "eyJhbGciO", TARVEX_ERR_FAILED, false,
       "Could not decode the token header."},
      {"a header that is not base64url", "eyJh*GciOi", TARVEX_ERR_BAD_ARGUMENT, false,
       "Could not decode the token header."},
      {"padding is accepted in the header", padded(base64url(R"({"alg":"RS256"} )")), TARVEX_OK,
       true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    log_.clear();
    // Starts as the opposite of the expected answer, so a call that leaves it unwritten fails the
    // row.
    bool accepted = !c.accepted;
    EXPECT_EQ(tarvex_jwt_check_header(context(), c.segment.c_str(), &accepted), c.rc);
    EXPECT_EQ(accepted, c.accepted);
    if (c.line != nullptr) {
      EXPECT_TRUE(logged(TARVEX_LOG_ERROR, c.line));
    } else {
      // An accepted header must leave no line at any level.
      EXPECT_TRUE(log_.lines().empty());
    }
  }
  // After the change RS256 is rejected and PS256 accepted, which shows that the header is compared
  // with the context's setting and not with a fixed list.
  set_bearer("PS256", 0xFFFFFFFF, 0xFFFFFFFF);
  bool accepted = false;
  EXPECT_EQ(tarvex_jwt_check_header(context(), base64url(kHeader).c_str(), &accepted), TARVEX_OK);
  EXPECT_FALSE(accepted) << "only the configured algorithm";
  EXPECT_EQ(tarvex_jwt_check_header(context(), base64url(R"({"alg":"PS256"})").c_str(), &accepted),
            TARVEX_OK);
  EXPECT_TRUE(accepted);
}

TEST_F(JwtTest, EachKeyIsTriedInOrderUntilOneVerifies) {
  tarvex_keyset *three = nullptr;
  // The parsed set belongs to this test and is shared by the rows below, so it is freed only after
  // the last use.
  ASSERT_EQ(tarvex_parse_keyset(trust_set({"k1", "k2", "k3"}).c_str(), &three), TARVEX_OK);
  struct Case {
    const char *why;
    std::string signature;
    const tarvex_keyset *keys;
    tarvex_result rc;
    uint32_t status;
    int calls;
    const char *line;
  };
  const Token by_k3 = signed_token("k3");
  const Token by_other = signed_token("other");
  // The calls column shows where the search ends: the signature by "k3" costs three calls, one for
  // each key up to the match. The spelling is judged before decoding, so the signature with "=="
  // is rejected with TARVEX_OK, while "abcde" passes that step and then fails to decode.
  const Case cases[] = {
      {"the third key verifies", by_k3.signature, three, TARVEX_OK, 0, 3, nullptr},
      {"no key verifies", by_other.signature, three, TARVEX_OK, 3, 3,
       "Could not find matching public key for bearer token: 3 public key(s) tried."},
      {"no key set", by_k3.signature, nullptr, TARVEX_OK, 3, 0,
       "Could not find matching public key for bearer token: 0 public key(s) tried."},
      {"a respelled signature tries no key", by_k3.signature + "==", three, TARVEX_OK, 3, 0,
       nullptr},
      {"a signature of length 4k+1", "abcde", three, TARVEX_ERR_FAILED, 3, 0,
       "Could not validate bearer token signature."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    log_.clear();
    g_verify_calls = 0;
    uint32_t status = 99;
    // One signed text serves all rows. The token signed by "other" has the same header and
    // payload, so its signature differs just in the key.
    std::string signed_text = by_k3.header + "." + by_k3.payload;
    EXPECT_EQ(tarvex_jwt_verify_signature(context(), c.signature.c_str(), signed_text.c_str(),
                                          c.keys, &status),
              c.rc);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(g_verify_calls, c.calls);
    if (c.line != nullptr) {
      EXPECT_TRUE(log_.contains(c.line));
    }
  }
  // Begins at the accepting value, so the 3 expected below proves that even a call refused for a
  // null argument overwrites it.
  uint32_t status = 0;
  EXPECT_EQ(tarvex_jwt_verify_signature(context(), nullptr, "x", three, &status),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(status, 3u);
  EXPECT_TRUE(logged(TARVEX_LOG_ERROR, "Could not validate bearer token signature."));
  // This context was given no verify callback, unlike the fixture's. That is reported as an error
  // of its own and not as a signature that no key matches.
  tarvex::Ptr<tarvex_context> unverified = make_context();
  EXPECT_EQ(
      tarvex_jwt_verify_signature(unverified.get(), by_k3.signature.c_str(), "x", three, &status),
      TARVEX_ERR_NO_VERIFY_CALLBACK);
  tarvex_free_keyset(three);
}

TEST_F(JwtTest, SignatureChecksTakeTheSameDecisionsInBothForms) {
  const std::string three = trust_set({"k1", "k2", "k3"});
  const std::string old_set = trust_set({"keyOld"});
  const std::string new_set = trust_set({"keyNew"});
  // A key whose signature needs padding, so that it can be respelled.
  std::string respelled_key = "k1";
  while (signed_token(respelled_key).signature.size() % 4 == 0) respelled_key += "x";
  // The loop stops at "k1x". With "k1" the signed bytes are 2 + 1 + 36 + 1 + 32 = 72, which encode
  // to 96 characters without padding or unused bits. One more byte makes 73, hence 98 characters,
  // which leaves room for "==" and for four unused bits.
  const Token respelled = signed_token(respelled_key);
  Token padded_token = respelled;
  padded_token.signature = padded(respelled.signature);
  Token bits_token = respelled;
  bits_token.signature = with_unused_bits(respelled.signature);
  Token not_base64 = signed_token("k1");
  // The spelling check does not object to a character of neither alphabet, so this token gets as
  // far as fetching the keys and fails when the signature is decoded, before any key is tried.
  not_base64.signature[1] = '*';
  Token other_alg = signed_token("k1", R"({"alg":"HS256"})");
  Token lower_alg = signed_token("k1", R"({"alg":"rs256"})");
  Token bad_header = signed_token("k1");
  // The header is damaged after signing. It is decoded first, so the row expects a failure without
  // a request.
  bad_header.header = "eyJhbGciO";

  // One row sets the cache, the host and the settings, and then states the whole outcome. The urls
  // are the requests expected in order, and calls is the total over the cached and the refetched
  // set together.
  struct Scenario {
    const char *why;
    const char *cached;  // the Trust set in the cache, fresh, or nullptr
    std::vector<std::pair<std::string, Reply>> replies;
    int32_t lifetime;
    int refetch;
    Token token;
    const char *customer;
    tarvex_result rc;
    uint32_t status;
    std::vector<std::string> urls;
    int calls;
  };
  const std::vector<std::string> fetched{kAcmeKeysUrl};
  const std::vector<std::string> none;
  // The reply has status 200 and a body with usable keys, yet its row expects no key to be tried:
  // an answer that was cut off counts as a failure whatever had arrived.
  const Reply aborted{200, three, true, TARVEX_READ_ABORTED};
  // A refetch needs the setting, a set that came from the cache and no match in it. With "keyOld"
  // cached and "keyNew" fetched, one call fails and one succeeds, so calls is 2 with one URL. If
  // the new set does not match either, the check ends there with status 3. A key that cannot be
  // checked ends the search as well: after "broken" the matching "k1" is not reached.
  const Scenario scenarios[] = {
      {"fetched keys verify",
       nullptr,
       {{"/publickeys/trust", {200, three}}},
       1800,
       0,
       signed_token("k3"),
       "acme",
       TARVEX_OK,
       0,
       fetched,
       3},
      {"without customer the keys of root",
       nullptr,
       {{"/root/publickeys/trust", {200, three}}},
       1800,
       0,
       signed_token("k1"),
       nullptr,
       TARVEX_OK,
       0,
       {kRootKeysUrl},
       1},
      {"an empty customer is root too",
       nullptr,
       {{"/root/publickeys/trust", {200, three}}},
       1800,
       0,
       signed_token("k1"),
       "",
       TARVEX_OK,
       0,
       {kRootKeysUrl},
       1},
      {"cached keys verify without a request",
       three.c_str(),
       {},
       1800,
       0,
       signed_token("k2"),
       "acme",
       TARVEX_OK,
       0,
       none,
       2},
      {"a key missing from the cached set: one refetch",
       old_set.c_str(),
       {{"/publickeys/trust", {200, new_set}}},
       1800,
       1,
       signed_token("keyNew"),
       "acme",
       TARVEX_OK,
       0,
       fetched,
       2},
      {"refetched keys that do not verify either",
       old_set.c_str(),
       {{"/publickeys/trust", {200, old_set}}},
       1800,
       1,
       signed_token("other"),
       "acme",
       TARVEX_OK,
       3,
       fetched,
       2},
      {"no refetch without the setting",
       old_set.c_str(),
       {{"/publickeys/trust", {200, new_set}}},
       1800,
       0,
       signed_token("keyNew"),
       "acme",
       TARVEX_OK,
       3,
       none,
       1},
      {"no refetch without cached keys",
       nullptr,
       {{"/publickeys/trust", {200, old_set}}},
       -1,
       1,
       signed_token("keyNew"),
       "acme",
       TARVEX_OK,
       3,
       fetched,
       1},
      {"an error status: no key to try and no refetch",
       nullptr,
       {{"/publickeys/trust", status_reply(503)}},
       1800,
       1,
       signed_token("k1"),
       "acme",
       TARVEX_OK,
       3,
       fetched,
       0},
      {"an aborted answer is a failure",
       nullptr,
       {{"/publickeys/trust", aborted}},
       1800,
       0,
       signed_token("k1"),
       "acme",
       TARVEX_ERR_ABORTED,
       3,
       fetched,
       0},
      {"a key that cannot be checked is a failure",
       nullptr,
       {{"/publickeys/trust", {200, trust_set({"broken", "k1"})}}},
       1800,
       0,
       signed_token("k1"),
       "acme",
       TARVEX_ERR_FAILED,
       3,
       fetched,
       1},
      {"another algorithm: no request",
       nullptr,
       {{"/publickeys/trust", {200, three}}},
       1800,
       0,
       other_alg,
       "acme",
       TARVEX_OK,
       3,
       none,
       0},
      {"the algorithm in another case",
       nullptr,
       {{"/publickeys/trust", {200, three}}},
       1800,
       0,
       lower_alg,
       "acme",
       TARVEX_OK,
       0,
       fetched,
       1},
      {"a header that does not decode",
       nullptr,
       {{"/publickeys/trust", {200, three}}},
       1800,
       0,
       bad_header,
       "acme",
       TARVEX_ERR_FAILED,
       3,
       none,
       0},
      {"a padded signature: no request",
       nullptr,
       {{"/publickeys/trust", {200, trust_set({respelled_key.c_str()})}}},
       1800,
       1,
       padded_token,
       "acme",
       TARVEX_OK,
       3,
       none,
       0},
      {"a signature with unused bits set: no request",
       nullptr,
       {{"/publickeys/trust", {200, trust_set({respelled_key.c_str()})}}},
       1800,
       1,
       bits_token,
       "acme",
       TARVEX_OK,
       3,
       none,
       0},
      {"the canonical spelling of the same signature verifies",
       nullptr,
       {{"/publickeys/trust", {200, trust_set({respelled_key.c_str()})}}},
       1800,
       1,
       respelled,
       "acme",
       TARVEX_OK,
       0,
       fetched,
       1},
      {"a signature that is not base64url",
       nullptr,
       {{"/publickeys/trust", {200, three}}},
       1800,
       0,
       not_base64,
       "acme",
       TARVEX_ERR_BAD_ARGUMENT,
       3,
       fetched,
       0},
  };
  for (Form form : kBothForms) {
    for (const Scenario &s : scenarios) {
      SCOPED_TRACE(std::string(form_name(form)) + ": " + s.why);
      // Keys fetched by the scenario before would otherwise answer this one from the cache, and
      // the expected URLs and call counts would no longer hold. Rules and recorded requests are
      // dropped for the same reason.
      tarvex_global_cache_clear();
      host_.clear_rules();
      host_.clear_requests();
      ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_PUBLICKEY_LIFETIME, s.lifetime),
                TARVEX_OK);
      ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_PUBLICKEY_REFETCH, s.refetch),
                TARVEX_OK);
      // Has to follow the clearing above, which would remove the entry again.
      if (s.cached != nullptr) put_aged(tarvex_publickey_cache, trust_key(), s.cached, 1800, 10);
      for (const auto &[fragment, reply] : s.replies) host_.on(fragment, reply);
      g_verify_calls = 0;
      Outcome outcome = check(form, s.token, s.customer);
      EXPECT_EQ(outcome.rc, s.rc);
      EXPECT_EQ(outcome.status, s.status);
      EXPECT_EQ(host_.urls(), s.urls);
      // Each form must keep to its own kind of request. Rows that expect no request pass this loop
      // without a check, so the URL comparison before it is what covers them.
      for (const SeenRequest &seen : host_.requests()) EXPECT_EQ(seen.async, form == Form::kAsync);
      EXPECT_EQ(g_verify_calls, s.calls);
    }
  }
}

TEST_F(JwtTest, FailuresAreLoggedInEachFormsWords) {
  host_.on("/publickeys/trust", {200, trust_set({"broken"})});
  EXPECT_EQ(check(Form::kSync, signed_token("k1"), "acme").rc, TARVEX_ERR_FAILED);
  EXPECT_TRUE(logged(TARVEX_LOG_ERROR, "Could not validate the bearer token signature."));
  // Log and cache are emptied so that the second form starts like the first: it fetches the keys
  // itself and cannot pass on lines the first one left.
  log_.clear();
  tarvex_global_cache_clear();
  EXPECT_EQ(check(Form::kAsync, signed_token("k1"), "acme").rc, TARVEX_ERR_FAILED);
  EXPECT_TRUE(logged(TARVEX_LOG_ERROR, "Could not validate the JWT token signature."));
  EXPECT_TRUE(log_.contains("Continuing async validate JWT token signature [async result "));

  // A rejected header is told in the asynchronous form's words too.
  log_.clear();
  EXPECT_EQ(check(Form::kAsync, signed_token("k1", R"({"alg":"none"})"), "acme").status, 3u);
  EXPECT_TRUE(log_.contains("Could not asynchronously validate JWT token signature [result "));
  // The rejection is a verdict and not a failure, so the line reports error 0 although the status
  // is 3.
  EXPECT_TRUE(log_.contains(", error 0]."));
}

TEST_F(JwtTest, TheAsyncRefetchIsAnsweredLater) {
  ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_PUBLICKEY_REFETCH, 1), TARVEX_OK);
  // The cached set cannot verify the token, so the one request that is pending below must be the
  // refetch.
  put_aged(tarvex_publickey_cache, trust_key(), trust_set({"keyOld"}), 1800, 10);
  host_.on("/publickeys/trust", {200, trust_set({"keyNew"})});
  host_.set_deferred(true);
  uint32_t status = 99;
  const Token token = signed_token("keyNew");
  tarvex_result rc = run_async([&](tarvex_async_result *result, tarvex_async_step next) {
    tarvex_async_validate_jwt_signature(result, token.header.c_str(), token.payload.c_str(),
                                        token.signature.c_str(), "acme", &status, next);
    ASSERT_EQ(host_.pending(), 1u) << "the refetch waits for its answer";
    // The rejecting status is already in place while the answer is outstanding, so a run that
    // stops here reads as a rejection. It turns to 0 once a key has verified.
    EXPECT_EQ(status, 3u);
  });
  EXPECT_EQ(rc, TARVEX_OK);
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(log_.contains("Completing JWT token signature validation [async result "));
}

TEST_F(JwtTest, ACancelledRunVerifiesNothing) {
  // The set would verify the token if its answer were processed, so the zero calls below come from
  // the cancellation and not from a wrong key.
  host_.on("/publickeys/trust", {200, trust_set({"k1"})});
  host_.set_deferred(true);
  uint32_t status = 99;
  const Token token = signed_token("k1");
  tarvex_result rc = run_async([&](tarvex_async_result *result, tarvex_async_step next) {
    tarvex_async_validate_jwt_signature(result, token.header.c_str(), token.payload.c_str(),
                                        token.signature.c_str(), "acme", &status, next);
    // Cancelled after the request was started and before its answer is delivered, so the remaining
    // steps are the ones that have to be skipped.
    ASSERT_EQ(tarvex_async_result_cancel(result), TARVEX_OK);
  });
  EXPECT_EQ(rc, TARVEX_ERR_CANCELLED);
  EXPECT_EQ(status, 3u);
  EXPECT_EQ(g_verify_calls, 0);
}

TEST_F(JwtTest, SignatureChecksSurviveAllocationFailures) {
  host_.on("/publickeys/trust", {200, trust_set({"keyOld", "keyNew"})});
  ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_PUBLICKEY_REFETCH, 1), TARVEX_OK);
  const Token token = signed_token("keyNew");
  // Worked out before the sweep because trust_key itself expects success, which a forced
  // allocation failure would spoil.
  const std::string key = trust_key();
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    // Lives outside both lambdas: the first one creates it for the asynchronous form, the second
    // one uses it up.
    tarvex_async_result *result = nullptr;
    alloc_sweep(
        [&] {
          tarvex_global_cache_clear();
          // The cached set lacks the key: the check refetches.
          put_aged(tarvex_publickey_cache, key, trust_set({"keyOld"}), 1800, 10);
          if (form == Form::kAsync) result = caller_result();
        },
        [&]() -> tarvex_result {
          // The asynchronous check writes its verdict here, so finish_caller has to run before
          // this lambda returns and the variable goes away.
          uint32_t status = 99;
          tarvex_result rc = TARVEX_OK;
          if (form == Form::kSync) {
            rc = tarvex_validate_jwt_signature(context(), token.header.c_str(),
                                               token.payload.c_str(), token.signature.c_str(),
                                               "acme", &status);
          } else {
            tarvex_async_validate_jwt_signature(result, token.header.c_str(), token.payload.c_str(),
                                                token.signature.c_str(), "acme", &status,
                                                caller_next);
            rc = finish_caller(result);
          }
          // A key set that could not be read from the cache is fetched, one
          // that could not be cached is used anyway: neither changes the verdict.
          if (rc == TARVEX_OK) {
            // The verdict is tested just for runs that report success. "keyNew" comes second in
            // the refetched set, so both the refetch and the second key must have worked.
            EXPECT_EQ(status, 0u);
          }
          return rc;
        },
        // A version header that cannot be built is a plain failure.
        {TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED, TARVEX_OK});
  }
}

TEST_F(JwtTest, ExpiryWithTheClockSkew) {
  struct Case {
    const char *why;
    std::string exp;  // the member's value text, or "" for none
    uint32_t check_expiry;
    uint32_t clock_skew;
    tarvex_result rc;
    uint32_t status;
  };
  // kNow is 1700000000, as the log text at the end shows, so this is 1699999800.
  const std::string past200 = std::to_string(kNow - 200);
  // A token is expired when now is later than exp plus the skew. With a skew of 300, an exp of now
  // - 300 is still accepted and now - 301 is not. Zero and negative values mean no expiry, so a
  // value that is not a finite number must be an error: comparisons with NaN are false, and it
  // would pass for unexpired.
  const Case cases[] = {
      {"200 s past with a skew of 300", past200, 1, 300, TARVEX_OK, 0},
      {"200 s past with a skew of 100", past200, 1, 100, TARVEX_OK, 3},
      {"at the skew's edge", std::to_string(kNow - 300), 1, 300, TARVEX_OK, 0},
      {"one second beyond it", std::to_string(kNow - 301), 1, 300, TARVEX_OK, 3},
      {"in the future", std::to_string(kNow + 3600), 1, 0, TARVEX_OK, 0},
      {"not checked", "1", 0, 0, TARVEX_OK, 0},
      {"not checked, even without exp", "", 0, 0, TARVEX_OK, 0},
      {"0 never expires", "0", 1, 0, TARVEX_OK, 0},
      {"a negative exp never expires", "-5", 1, 0, TARVEX_OK, 0},
      {"a quoted number", "\"" + past200 + "\"", 1, 100, TARVEX_OK, 3},
      {"no exp", "", 1, 300, TARVEX_ERR_FAILED, 3},
      {"a null exp", "null", 1, 300, TARVEX_ERR_FAILED, 3},
      {"trailing characters", "123abc", 1, 300, TARVEX_ERR_FAILED, 3},
      {"NaN would never expire", "NaN", 1, 300, TARVEX_ERR_FAILED, 3},
      {"an infinity", "inf", 1, 300, TARVEX_ERR_FAILED, 3},
      {"a negative infinity", "-infinity", 1, 300, TARVEX_ERR_FAILED, 3},
      {"out of range", "1e999", 1, 300, TARVEX_ERR_FAILED, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    set_bearer(nullptr, c.check_expiry, c.clock_skew);
    // The value is pasted in as raw text, so a row can hold what is not valid JSON, such as 123abc
    // or NaN. An empty exp leaves the member out altogether.
    const std::string payload =
        c.exp.empty() ? R"({"user_id":"u1"})" : R"({"user_id":"u1","exp":)" + c.exp + "}";
    // The flag may change the wording of the log but not the decision, so both values must give
    // the same rc and status.
    for (bool detailed : {true, false}) {
      log_.clear();
      uint32_t status = 99;
      EXPECT_EQ(tarvex_check_token_expiry(context(), payload.c_str(), detailed, &status), c.rc);
      EXPECT_EQ(status, c.status);
      // Compared in both directions: the line must appear for a failure and must be absent for a
      // token that was merely accepted or rejected.
      EXPECT_EQ(logged(TARVEX_LOG_ERROR, "Could not read the token expiration timestamp."),
                c.rc != TARVEX_OK);
      // A failure also leaves a status of 3, so rc has to be looked at as well to single out the
      // tokens that really expired.
      const bool expired = c.rc == TARVEX_OK && c.status != 0;
      EXPECT_EQ(log_.contains("Rejecting expired bearer token."), expired);
    }
  }
  set_bearer(nullptr, 1, 100);
  uint32_t status = 0;
  const std::string payload = R"({"exp":)" + past200 + "}";
  ASSERT_EQ(tarvex_check_token_expiry(context(), payload.c_str(), true, &status), TARVEX_OK);
  EXPECT_TRUE(logged(TARVEX_LOG_WARNING,
                     "Rejecting expired bearer token. now=1700000000.000000, "
                     "expiration=1699999800.000000, clock_skew=100.000000"));
  // The detailed line begins with the same words as the short one, so it is removed before the
  // short form is looked for.
  log_.clear();
  ASSERT_EQ(tarvex_check_token_expiry(context(), payload.c_str(), false, &status), TARVEX_OK);
  EXPECT_TRUE(logged(TARVEX_LOG_WARNING, "Rejecting expired bearer token."));
}

}  // namespace
}  // namespace tarvex::test
