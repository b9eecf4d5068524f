/*
 * Checks both directions of an authorization header: splitting a value into a bearer token and a
 * service key, and building such a value from them. The parsing tests run tables of accepted and
 * refused values, then single odd bytes in a long token, then calls that want one credential. The
 * creating tests compare exact text, and a round trip feeds created values back into the parser.
 * Strings handed out by the library are released by the tests, mainly through take, which copies
 * them first.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support.h"

namespace {

using Text = std::optional<std::string>;
constexpr std::nullopt_t kNone = std::nullopt;

// Owning s from the first line releases it on both paths; the text is copied into the result
// before owned goes out of scope. NULL becomes kNone while an empty string stays a value, so the
// two do not compare equal.
Text take(char *s) {
  tarvex::Ptr<char> owned(s);
  if (!owned) return kNone;
  return owned.get();
}

TEST(AuthHeaderParse, AcceptedValues) {
  struct Case {
    const char *why;
    const char *value;
    Text bearer;
    Text service;
  } cases[] = {
      {"bearer scheme", "Bearer abc.def-ghi_jkl~m+n/o=", "abc.def-ghi_jkl~m+n/o=", kNone},
      {"bearer scheme in any case, spaces dropped", "BEARER   tok  ", "tok", kNone},
      {"one-character bearer token", "Bearer x", "x", kNone},
      {"bearer parameter only", "DravoAuth bearer=abc", "abc", kNone},
      {"scheme word in any case", "dravoauth bearer=abc", "abc", kNone},
      {"SERVICE in double quotes", "DravoAuth SERVICE=\"xyz\"", kNone, "xyz"},
      {"both parameters", "DravoAuth bearer=tok, service=key", "tok", "key"},
      {"both in the other order", "DravoAuth service=key,bearer=tok", "tok", "key"},
      {"both quoted, as created", "DravoAuth bearer=\"tok\", service=\"key\"", "tok", "key"},
      {"spaces around names and values", "DravoAuth   bearer  =  tok  , se = key ", "tok", "key"},
      {"a name that begins the word", "DravoAuth be=tok, serv=key", "tok", "key"},
      {"single quotes", "DravoAuth bearer='tok'", "tok", kNone},
      {"a quoted value may hold spaces", "DravoAuth bearer=\"a b\"", "a b", kNone},
      {"quotes inside a quoted value stay", "DravoAuth bearer=\"a\"b\"", "a\"b", kNone},
      {"a tab is an ordinary character", "DravoAuth bearer=a\tb", "a\tb", kNone},
      {"an unquoted value may hold =", "DravoAuth service=a2V5==", kNone, "a2V5=="},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.why) + ": " + c.value);
    // Address 1 is neither NULL nor a real string. The parser has to write both outputs, NULL for
    // a credential that is absent; one it left alone would reach take and be released as if it had
    // been allocated.
    char *bearer = reinterpret_cast<char *>(1);
    char *service = reinterpret_cast<char *>(1);
    ASSERT_EQ(tarvex_parse_autheader(c.value, &bearer, &service), TARVEX_OK);
    EXPECT_EQ(take(bearer), c.bearer);
    EXPECT_EQ(take(service), c.service);
  }
}

TEST(AuthHeaderParse, RefusedValuesHandOutNothing) {
  struct Case {
    const char *why;
    const char *value;
  } cases[] = {
      {"empty value", ""},
      {"unknown scheme", "Basic dXNlcjpwYXNz"},
      {"scheme without its space", "Bearerabc"},
      {"scheme followed by a tab", "Bearer\tabc"},
      {"library scheme without its space", "DravoAuthbearer=abc"},
      {"bearer form with a space inside the token", "Bearer ab cd"},
      {"bearer form with only spaces", "Bearer    "},
      {"bearer form with a character outside the alphabet", "Bearer abc,def"},
      {"bearer form with a byte above 127", "Bearer ab\xc3\xa9"},
      {"no parameters", "DravoAuth "},
      {"parameter without =", "DravoAuth bearer"},
      {"= only in a later parameter", "DravoAuth bearer, service=key"},
      {"one-character name", "DravoAuth b=tok"},
      {"empty name", "DravoAuth =tok"},
      {"a longer name than the word", "DravoAuth bearers=tok"},
      {"another name", "DravoAuth token=tok"},
      {"bearer twice", "DravoAuth bearer=tok, be=tok2"},
      {"service twice", "DravoAuth service=a1, service=a2"},
      {"one-character value", "DravoAuth bearer=t"},
      {"one-character quoted value", "DravoAuth bearer=\"t\""},
      {"empty value", "DravoAuth bearer="},
      {"value of spaces only", "DravoAuth bearer=   , service=key"},
      {"empty quoted value", "DravoAuth bearer=\"\""},
      {"mismatched quotes", "DravoAuth bearer=\"tok'"},
      {"unclosed quote", "DravoAuth bearer=\"tok"},
      {"a lone quote", "DravoAuth bearer=\""},
      {"unquoted value with a space", "DravoAuth bearer=a b"},
      {"a quoted value cannot hold a comma", "DravoAuth bearer=\"a,b\""},
      {"trailing comma", "DravoAuth bearer=tok,"},
      {"two commas in a row", "DravoAuth bearer=tok,, service=key"},
      {"a bad credential that is not wanted is still checked", "DravoAuth bearer=t, service=key"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.why) + ": " + c.value);
    char *bearer = reinterpret_cast<char *>(1);
    char *service = reinterpret_cast<char *>(1);
    EXPECT_EQ(tarvex_parse_autheader(c.value, &bearer, &service), TARVEX_ERR_BAD_ARGUMENT);
    // Outputs must be reset to NULL on refusal too, so a caller may release them without looking
    // at the result.
    EXPECT_EQ(bearer, nullptr);
    EXPECT_EQ(service, nullptr);
    service = reinterpret_cast<char *>(1);
    // Asks again with the token unwanted. In bearer=t, service=key the key alone would be fine,
    // but the one-character token still has to spoil the whole value.
    EXPECT_EQ(tarvex_parse_autheader(c.value, nullptr, &service), TARVEX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(service, nullptr);
  }
}

// Long tokens are checked many characters at a time: every byte, at a place
// inside such a stretch and at one after it, is judged as in a short token.
TEST(AuthHeaderParse, EveryByteOfALongTokenIsJudgedAlike) {
  const std::string punctuation = "+-./=_~";
  // Starts at 1 because a zero byte would end the C string and shorten the token.
  for (int byte = 1; byte < 256; ++byte) {
    // Whether or not char is signed, bytes from 128 up fall outside the three ranges below and are
    // not in punctuation, so allowed is false for them.
    const char c = static_cast<char>(byte);
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || punctuation.find(c) != std::string::npos;
    // The token is 38 characters long, so 37 is its last place. A space is refused at 5 and 20,
    // where it splits the token, but at 37 it is trailing and leaves 37 good characters.
    for (size_t at : {size_t{5}, size_t{20}, size_t{37}}) {
      SCOPED_TRACE(testing::Message() << "byte " << byte << " at " << at);
      std::string token(38, 'a');
      token[at] = c;
      char *bearer = nullptr;
      const tarvex_result rc =
          tarvex_parse_autheader(("Bearer " + token).c_str(), &bearer, nullptr);
      // A trailing blank is trimmed off.
      const bool accepted = allowed || (c == ' ' && at == token.size() - 1);
      EXPECT_EQ(rc, accepted ? TARVEX_OK : TARVEX_ERR_BAD_ARGUMENT);
      tarvex_free(bearer);
    }
  }
}

TEST(AuthHeaderParse, OnlyTheWantedCredentialIsHandedOut) {
  char *service = reinterpret_cast<char *>(1);
  // Passing NULL for one output is no error as long as the other is wanted.
  ASSERT_EQ(tarvex_parse_autheader("DravoAuth bearer=tok, service=key", nullptr, &service),
            TARVEX_OK);
  EXPECT_EQ(take(service), "key");
  char *bearer = reinterpret_cast<char *>(1);
  ASSERT_EQ(tarvex_parse_autheader("DravoAuth bearer=tok, service=key", &bearer, nullptr),
            TARVEX_OK);
  EXPECT_EQ(take(bearer), "tok");
  // The bearer form carries no service key.
  service = reinterpret_cast<char *>(1);
  ASSERT_EQ(tarvex_parse_autheader("Bearer tok", nullptr, &service), TARVEX_OK);
  EXPECT_EQ(service, nullptr);

  // With neither output wanted the call is refused, even though the value itself is good.
  EXPECT_EQ(tarvex_parse_autheader("Bearer tok", nullptr, nullptr), TARVEX_ERR_BAD_ARGUMENT);
  bearer = reinterpret_cast<char *>(1);
  service = reinterpret_cast<char *>(1);
  EXPECT_EQ(tarvex_parse_autheader(nullptr, &bearer, &service), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(bearer, nullptr);
  EXPECT_EQ(service, nullptr);
}

TEST(AuthHeaderCreate, Forms) {
  struct Case {
    const char *why;
    const char *bearer;
    const char *service;
    // Tested for non-zero, not for 1: the row with -7 expects quotes just as 1 does.
    int32_t quoted;
    tarvex_result rc;
    Text value;
  } cases[] = {
      {"both unquoted", "tok", "key", 0, TARVEX_OK, "DravoAuth bearer=tok, service=key"},
      {"both quoted", "tok", "key", 1, TARVEX_OK, "DravoAuth bearer=\"tok\", service=\"key\""},
      {"token only, quoted", "abc", nullptr, 1, TARVEX_OK, "DravoAuth bearer=\"abc\""},
      {"token only, empty key", "abc", "", 0, TARVEX_OK, "DravoAuth bearer=abc"},
      {"key only, empty token", "", "xyz", 0, TARVEX_OK, "DravoAuth service=xyz"},
      {"key only, any non-zero flag quotes", nullptr, "xyz", -7, TARVEX_OK,
       "DravoAuth service=\"xyz\""},
      {"credentials inserted unchanged", "a b,c", nullptr, 0, TARVEX_OK, "DravoAuth bearer=a b,c"},
      {"empty token, no key", "", nullptr, 0, TARVEX_ERR_BAD_ARGUMENT, kNone},
      {"both empty", "", "", 1, TARVEX_ERR_BAD_ARGUMENT, kNone},
      {"both NULL", nullptr, nullptr, 0, TARVEX_ERR_BAD_ARGUMENT, kNone},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.why);
    char *out = reinterpret_cast<char *>(1);
    // NULL and an empty string both count as a credential that is not given, and having neither is
    // refused. Nothing is escaped: the token a b,c goes in as it stands, so a caller has to choose
    // credentials that the parser can read back.
    EXPECT_EQ(tarvex_create_autheader(c.bearer, c.service, c.quoted, &out), c.rc);
    EXPECT_EQ(take(out), c.value);
  }
  EXPECT_EQ(tarvex_create_autheader("tok", "key", 0, nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

// Quotes inside a credential survive because just the outer pair is removed: the token t"q,
// written between double quotes, comes back as t"q.
TEST(AuthHeader, CreatedValuesParseBackToTheirCredentials) {
  struct Case {
    const char *bearer;
    const char *service;
  } cases[] = {
      {"eyJhbGciOiJSUzI1NiJ9.e30.c2ln", "UVgtUlNBLVNIQTI1Ni0yOzE3MDA=="},
      {"tok", nullptr},
      {nullptr, "key"},
      {"t\"q", "'k"},  // quotes inside credentials
  };
  for (const auto &c : cases) {
    for (int32_t quoted : {0, 1}) {
      SCOPED_TRACE(std::string(c.bearer ? c.bearer : "-") + " " + (c.service ? c.service : "-") +
                   (quoted ? " quoted" : " unquoted"));
      // Unquoted, the key 'k gives service='k, whose first character opens a quote that has no
      // end. The whole row is skipped, so its token t"q is tried in the quoted style alone.
      if (!quoted && c.service != nullptr && c.service[0] == '\'') continue;  // reads as quoted
      tarvex::Ptr<char> value;
      ASSERT_EQ(tarvex_create_autheader(c.bearer, c.service, quoted, tarvex::out(value)),
                TARVEX_OK);
      char *bearer = nullptr;
      char *service = nullptr;
      EXPECT_EQ(tarvex_parse_autheader(value.get(), &bearer, &service), TARVEX_OK) << value.get();
      EXPECT_EQ(take(bearer), c.bearer ? Text(c.bearer) : kNone);
      EXPECT_EQ(take(service), c.service ? Text(c.service) : kNone);
    }
  }
}

TEST(AuthHeader, AllocationFailures) {
  // The first value hands out one string and the second two, where a failure at the second must
  // not leave the first one handed out.
  for (const char *value : {"Bearer tok", "DravoAuth bearer=\"tok\", service=key"}) {
    SCOPED_TRACE(value);
    tarvex::test::alloc_sweep([&] {
      char *bearer = reinterpret_cast<char *>(1);
      char *service = reinterpret_cast<char *>(1);
      tarvex_result rc = tarvex_parse_autheader(value, &bearer, &service);
      if (rc != TARVEX_OK) {
        EXPECT_EQ(bearer, nullptr);
        EXPECT_EQ(service, nullptr);
      }
      take(bearer);
      take(service);
      return rc;
    });
  }
  long allocations = tarvex::test::alloc_sweep([] {
    char *out = reinterpret_cast<char *>(1);
    tarvex_result rc = tarvex_create_autheader("tok", "key", 1, &out);
    EXPECT_EQ(rc == TARVEX_OK, out != nullptr);
    take(out);
    return rc;
  });
  // Pins the cost: a quoted value with both credentials is built in a single allocation.
  EXPECT_EQ(allocations, 1);
}

}  // namespace
