// Token claims: every claim shape under each include flag, the parse
// failures with their lines, compressed group claims, and allocation failures.
#include "bearer/claims.h"

#include <string.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support.h"

namespace tarvex::test {
namespace {

// Raw DEFLATE data (no zlib header) of text.
std::string deflate_raw(const std::string &text, int level = Z_BEST_COMPRESSION) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef *>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The JSON text of a group claim whose inflated text is exactly length bytes.
std::string groups_text_of_length(size_t length) {
  std::string text = R"({"value":["g1","g2"],"pad":")";
  const std::string close = "\"}";
  EXPECT_LE(text.size() + close.size(), length);
  text.append(length - text.size() - close.size(), 'x');
  return text + close;
}

// A "ctx_user_groups" claim of type compressed holding base64 text.
std::string compressed_claim(const std::string &base64_text, const char *alg = "deflate") {
  return std::string(R"("ctx_user_groups":"{\"type\":\"compressed\",\"alg\":\")") + alg +
         R"(\",\"value\":\")" + base64_text + R"(\"}")";
}

struct ClaimsHolder {
  tarvex_token_claims claims{};
  ~ClaimsHolder() { tarvex_reset_token_claims(&claims); }
};

std::string list(const tarvex_array *array) {
  if (array == nullptr) return "-";
  std::string text = "[";
  for (uint64_t i = 0; i < array->count; ++i) {
    if (i > 0) text += ",";
    text += str(array->items[i]);
  }
  return text + "]";
}

std::string opt(const char *text) { return text != nullptr ? text : "-"; }

// Every member of a claims record, in one comparable line.
std::string describe(const tarvex_token_claims &c) {
  std::string text = "user_id=" + opt(c.user_id) + " principal=" + opt(c.principal) +
                     " name=" + opt(c.name) + " sub=" + opt(c.sub) + " amr=" + list(c.amr);
  text += " customers=";
  if (c.customers == nullptr) text += "-";
  for (uint64_t i = 0; i < c.customer_count; ++i) {
    const tarvex_customer_entry &e = c.customers[i];
    text +=
        "{" + opt(e.customer_id) + "|" + opt(e.service_profile) + "|" + opt(e.access_type) + "}";
  }
  text += " truncated=" + std::to_string(c.customers_truncated);
  text += " user=";
  if (c.user_claims == nullptr) {
    text += "-";
  } else {
    const tarvex_user_claims &u = *c.user_claims;
    text += "{" + opt(u.oid) + "|" + opt(u.sid) + "|" + opt(u.upn) + "|" + opt(u.email) + "|" +
            list(u.customers) + "}";
  }
  if (c.user_claims_unreadable) text += " user_unreadable";
  text += " groups=" + list(c.groups);
  text += " directory=";
  if (c.directory_claims == nullptr) {
    text += "-";
  } else {
    const tarvex_directory_claims &d = *c.directory_claims;
    text += "{" + opt(d.forest) + "|" + opt(d.domain) + "|" + opt(d.identity_provider) + "|" +
            opt(d.tenant) + "}";
  }
  text += " admin=" + (c.admin_claims == nullptr ? std::string("-") : list(c.admin_claims->groups));
  return text;
}

// The description of a record with only the given members set.
struct Expect {
  std::string user_id = "u1", principal = "-", name = "-", sub = "-", amr = "-", customers = "-";
  int truncated = 0;
  std::string user = "-";
  bool unreadable = false;
  std::string groups = "-", directory = "-", admin = "-";
  std::string text() const {
    return "user_id=" + user_id + " principal=" + principal + " name=" + name + " sub=" + sub +
           " amr=" + amr + " customers=" + customers + " truncated=" + std::to_string(truncated) +
           " user=" + user + (unreadable ? " user_unreadable" : "") + " groups=" + groups +
           " directory=" + directory + " admin=" + admin;
  }
};

// The description of an empty record but for user_id.
std::string with_user_id(const std::string &id) {
  Expect e;
  e.user_id = id;
  return e.text();
}

tarvex_validation_requirement flags(bool user, bool groups, bool directory, bool admin) {
  tarvex_validation_requirement r{};
  r.allow_custom_admin = -1;
  r.include_user = user;
  r.include_groups = groups;
  r.include_directory = directory;
  r.include_admin_groups = admin;
  return r;
}
const tarvex_validation_requirement kAll = flags(true, true, true, true);
const tarvex_validation_requirement kNone = flags(false, false, false, false);

class ClaimsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = make_context();
    log_.attach(context_.get());
  }

  tarvex_result parse(const std::string &payload, const tarvex_validation_requirement &r,
                      std::string *description) {
    ClaimsHolder held;
    tarvex_result rc = tarvex_parse_token_claims(context_.get(), &r, payload.c_str(), &held.claims);
    *description = describe(held.claims);
    return rc;
  }

  bool logged(uint32_t level, const std::string &text) const {
    for (const LogLine &line : log_.lines()) {
      if (line.level == level && line.text == text) return true;
    }
    return false;
  }

  tarvex::Ptr<tarvex_context> context_;
  LogRecorder log_;
};

// The user claims of the tables below: strings holding "}" and "," read
// whole, and only the first own customer is kept, prefix included.
constexpr char kUser[] =
    R"("ctx_user":"{\"oid\":\"o1\",\"sid\":\"s}1\",\"upn\":\"u,1\",\"email\":\"e@x\",)"
    R"(\"customers\":[\"x,y]\",\"CUST:/vmq/acme\",\"cust:/vmq/globex\"]}")";
constexpr char kUserSeen[] = "{o1|s}1|u,1|e@x|[CUST:/vmq/acme]}";
constexpr char kDirectory[] = R"("ctx_directory_context":"{\"forest\":\"f1\",\"domain\":\"d}1\",)"
                              R"(\"identityProvider\":\"idp\",\"tenant\":\"t1\"}")";
constexpr char kDirectorySeen[] = "{f1|d}1|idp|t1}";
constexpr char kPlainGroups[] =
    R"("ctx_user_groups":"{\"type\":\"plaintext\",\"value\":[\"g1\",\"g}2\"]}")";
constexpr char kCtxGroups[] = R"("ctx_groups":["c1","c2"])";
constexpr char kAdminGroups[] = R"("ctx_admin_groups":["a1","a2"])";

std::string payload(std::initializer_list<std::string> members) {
  std::string text = R"({"user_id":"u1")";
  for (const std::string &m : members) text += "," + m;
  return text + "}";
}

TEST_F(ClaimsTest, EveryClaimShapeUnderEachIncludeFlag) {
  const std::string compressed = compressed_claim(base64(deflate_raw(R"({"value":["z1","z2"]})")));
  const std::string everything =
      payload({kUser, kDirectory, kPlainGroups, kCtxGroups, kAdminGroups});
  struct Case {
    const char *why;
    std::string payload;
    tarvex_validation_requirement requirement;
    Expect expect;
  };
  auto with = [](auto change) {
    Expect e;
    change(e);
    return e;
  };
  const Case cases[] = {
      {"plain claims",
       R"({"user_id":"u1","principal":"p@x","email":"e@x","name":"N, Name","sub":"s1",)"
       R"("amr":["pwd","mfa"]})",
       kNone, with([](Expect &e) {
         e.principal = "p@x";
         e.name = "N, Name";
         e.sub = "s1";
         e.amr = "[pwd,mfa]";
       })},
      {"email stands in for a missing principal", payload({R"("email":"e@x")"}), kNone,
       with([](Expect &e) { e.principal = "e@x"; })},
      {"email stands in for an empty principal", payload({R"("principal":"")", R"("email":"e@x")"}),
       kNone, with([](Expect &e) { e.principal = "e@x"; })},
      {"names match without case", R"({"USER_ID":"u1","Sub":"s1"})", kNone,
       with([](Expect &e) { e.sub = "s1"; })},
      {"an empty amr is none", payload({R"("amr":[])"}), kNone, Expect{}},
      {"an amr that is a string is none", payload({R"("amr":"pwd")"}), kNone, Expect{}},
      {"customers_truncated as the literal true", payload({R"("customers_truncated":true)"}), kNone,
       with([](Expect &e) { e.truncated = 1; })},
      {"customers_truncated as a string in any case", payload({R"("customers_truncated":"TRUE")"}),
       kNone, with([](Expect &e) { e.truncated = 1; })},
      {"customers_truncated as another text", payload({R"("customers_truncated":"yes")"}), kNone,
       Expect{}},
      {"customers entries are escaped objects read whole",
       payload({R"("customers":["{\"CustomerId\":\"acme\",\"ServiceProfile\":\"re,tail\",)"
                R"(\"AccessType\":\"custom\"}","{\"CustomerId\":\"globex\"}"])"}),
       kNone, with([](Expect &e) { e.customers = "{acme|re,tail|custom}{globex|-|-}"; })},
      {"no include flag: no larger claim is read", everything, kNone, Expect{}},
      {"include_user reads ctx_user", payload({kUser}), flags(true, false, false, false),
       with([](Expect &e) { e.user = kUserSeen; })},
      {"include_groups reads ctx_user too", payload({kUser}), flags(false, true, false, false),
       with([](Expect &e) { e.user = kUserSeen; })},
      {"a ctx_user without own customer",
       payload({R"("ctx_user":"{\"oid\":\"o1\",\"customers\":[\"cust:/other/acme\"]}")"}),
       flags(true, false, false, false), with([](Expect &e) { e.user = "{o1|-|-|-|-}"; })},
      {"a ctx_user with customers only",
       payload({R"("ctx_user":"{\"customers\":[\"cust:/vmq/acme\"]}")"}),
       flags(true, false, false, false),
       with([](Expect &e) { e.user = "{-|-|-|-|[cust:/vmq/acme]}"; })},
      {"an empty ctx_user makes no record", payload({R"("ctx_user":"{\"customers\":[]}")"}),
       flags(true, false, false, false), Expect{}},
      {"a ctx_user that is no object", payload({R"("ctx_user":"none")"}),
       flags(true, false, false, false), Expect{}},
      {"include_directory reads the directory context", payload({kDirectory}),
       flags(false, false, true, false), with([](Expect &e) { e.directory = kDirectorySeen; })},
      {"a directory context without members makes no record",
       payload({R"("ctx_directory_context":"{\"other\":\"x\"}")"}),
       flags(false, false, true, false), Expect{}},
      {"plaintext groups", payload({kPlainGroups, kCtxGroups}), flags(false, true, false, false),
       with([](Expect &e) { e.groups = "[g1,g}2]"; })},
      {"empty plaintext groups: ctx_groups",
       payload({R"("ctx_user_groups":"{\"type\":\"plaintext\",\"value\":[]}")", kCtxGroups}),
       flags(false, true, false, false), with([](Expect &e) { e.groups = "[c1,c2]"; })},
      {"compressed groups", payload({compressed, kCtxGroups}), flags(false, true, false, false),
       with([](Expect &e) { e.groups = "[z1,z2]"; })},
      {"another compression: ctx_groups",
       payload({compressed_claim(base64(deflate_raw(R"({"value":["z1"]})")), "gzip"), kCtxGroups}),
       flags(false, true, false, false), with([](Expect &e) { e.groups = "[c1,c2]"; })},
      {"another type: ctx_groups",
       payload({R"("ctx_user_groups":"{\"type\":\"other\",\"value\":[\"g1\"]}")", kCtxGroups}),
       flags(false, true, false, false), with([](Expect &e) { e.groups = "[c1,c2]"; })},
      {"groups are not read without include_groups", payload({kPlainGroups, kCtxGroups}),
       flags(true, false, true, true), Expect{}},
      {"include_admin_groups reads the administrator groups", payload({kAdminGroups}),
       flags(false, false, false, true), with([](Expect &e) { e.admin = "[a1,a2]"; })},
      {"empty administrator groups make no record", payload({R"("ctx_admin_groups":[])"}),
       flags(false, false, false, true), Expect{}},
      {"every flag", everything, kAll, with([](Expect &e) {
         e.user = kUserSeen;
         e.directory = kDirectorySeen;
         e.groups = "[g1,g}2]";
         e.admin = "[a1,a2]";
       })},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    std::string seen;
    EXPECT_EQ(parse(c.payload, c.requirement, &seen), TARVEX_OK);
    EXPECT_EQ(seen, c.expect.text());
  }
}

TEST_F(ClaimsTest, MissingNamesAreWarnings) {
  std::string seen;
  ASSERT_EQ(parse("{}", kAll, &seen), TARVEX_OK);
  EXPECT_EQ(seen, with_user_id("-"));
  for (const char *claim : {"user_id", "principal", "name", "sub"}) {
    EXPECT_TRUE(logged(TARVEX_LOG_WARNING,
                       std::string("Could not read '") + claim + "' from token claims."))
        << claim;
  }
  log_.clear();
  ASSERT_EQ(parse(payload({R"("email":"e@x")", R"("name":"n")", R"("sub":"s")"}), kAll, &seen),
            TARVEX_OK);
  EXPECT_TRUE(log_.lines().empty()) << "an e-mail address is a principal";
}

TEST_F(ClaimsTest, MalformedClaimsFailTheParseWithTheirLine) {
  struct Case {
    const char *why;
    std::string payload;
    tarvex_result rc;
    const char *claim;
  };
  const Case cases[] = {
      {"an unterminated user_id", R"({"user_id":"u1)", TARVEX_ERR_FAILED, "user_id"},
      {"a principal with mismatched quotes", R"({"principal":p@x"})", TARVEX_ERR_FAILED,
       "principal"},
      {"an unterminated email", R"({"email":"e@x)", TARVEX_ERR_FAILED, "email"},
      {"an unterminated name", R"({"name":"n)", TARVEX_ERR_FAILED, "name"},
      {"an unterminated sub", R"({"sub":"s)", TARVEX_ERR_FAILED, "sub"},
      {"an amr element of one character", payload({R"("amr":[1])"}), TARVEX_ERR_FAILED, "amr"},
      {"an unterminated customers_truncated", R"({"user_id":"u1","customers_truncated":"x)",
       TARVEX_ERR_FAILED, "customers_truncated"},
      {"an unterminated customers array", R"({"user_id":"u1","customers":["{\"CustomerId\"})",
       TARVEX_ERR_FAILED, "customers"},
      {"a null customers entry", payload({R"("customers":[null])"}), TARVEX_ERR_BAD_ARGUMENT,
       "customers"},
      {"a ctx_user with no closing brace",
       R"({"user_id":"u1","ctx_user":"{\"oid\":\"o1\",\"sid\":\"s1\")", TARVEX_ERR_FAILED,
       "ctx_user"},
      {"an oid that cannot be read", payload({R"("ctx_user":"{\"oid\":\"\"}")"}), TARVEX_ERR_FAILED,
       "ctx_user"},
      {"a directory context with no closing brace",
       R"({"user_id":"u1","ctx_directory_context":"{\"forest\":\"f1\")", TARVEX_ERR_FAILED,
       "ctx_directory_context"},
      {"a directory member that cannot be read",
       payload({R"("ctx_directory_context":"{\"tenant\":\"\"}")"}), TARVEX_ERR_FAILED,
       "ctx_directory_context"},
      {"user groups with no closing brace",
       R"({"user_id":"u1","ctx_user_groups":"{\"type\":\"plaintext\")", TARVEX_ERR_FAILED,
       "ctx_user_groups"},
      {"plaintext groups that cannot be read",
       payload({R"("ctx_user_groups":"{\"type\":\"plaintext\",\"value\":[\"g1\"}")"}),
       TARVEX_ERR_FAILED, "ctx_user_groups"},
      {"compressed groups that are not base64", payload({compressed_claim("no base64!")}),
       TARVEX_ERR_BAD_ARGUMENT, "ctx_user_groups"},
      {"compressed groups that inflate to a malformed array",
       payload({compressed_claim(base64(deflate_raw(R"({"value":["z1",2]})")))}), TARVEX_ERR_FAILED,
       "ctx_user_groups"},
      {"a malformed ctx_groups", payload({R"("ctx_groups":["c1")"}), TARVEX_ERR_FAILED,
       "ctx_groups"},
      {"a malformed ctx_admin_groups", payload({R"("ctx_admin_groups":[7])"}), TARVEX_ERR_FAILED,
       "ctx_admin_groups"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    log_.clear();
    std::string seen;
    EXPECT_EQ(parse(c.payload, kAll, &seen), c.rc);
    EXPECT_EQ(seen, with_user_id("-")) << "the record is left empty";
    EXPECT_TRUE(logged(TARVEX_LOG_ERROR,
                       std::string("Could not parse '") + c.claim + "' from token claims."));
  }
}

// When a read of "ctx_user" failed, the user claims were dropped without a
// trace, and the token read like one without user claims.
TEST_F(ClaimsTest, UnreadableUserClaimsAreNotTakenForNone) {
  const char *unreadable[] = {
      R"("ctx_user":"{\"oid\":\"o1\",\"sid\":\"\"}")",
      R"("ctx_user":"{\"oid\":\"o1\",\"upn\":\"\"}")",
      R"("ctx_user":"{\"oid\":\"o1\",\"email\":\"\"}")",
      R"("ctx_user":"{\"oid\":\"o1\",\"customers\":[1]}")",
  };
  for (const char *user : unreadable) {
    SCOPED_TRACE(user);
    std::string seen;
    EXPECT_EQ(parse(payload({user, kCtxGroups}), kAll, &seen), TARVEX_OK);
    EXPECT_EQ(seen, [] {
      Expect e;
      e.unreadable = true;
      e.groups = "[c1,c2]";
      return e.text();
    }());
  }
}

TEST_F(ClaimsTest, ResetReleasesEverythingAndKeepsTheFlags) {
  tarvex_token_claims claims{};
  ASSERT_EQ(tarvex_parse_token_claims(context_.get(), &kAll,
                                      payload({R"("customers_truncated":true)",
                                               R"("customers":["{\"CustomerId\":\"a\"}"])", kUser,
                                               kDirectory, kPlainGroups, kAdminGroups})
                                          .c_str(),
                                      &claims),
            TARVEX_OK);
  claims.user_claims_unreadable = 1;
  tarvex_reset_token_claims(&claims);
  EXPECT_EQ(describe(claims), [] {
    Expect e;
    e.user_id = "-";
    e.truncated = 1;
    e.unreadable = true;
    return e.text();
  }());
  tarvex_reset_token_claims(&claims);  // harmless twice
  tarvex_reset_token_claims(nullptr);

  tarvex_validation_requirement r = kAll;
  EXPECT_EQ(tarvex_parse_token_claims(nullptr, &r, "{}", &claims), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(claims.customers_truncated, 0u) << "the record is reset first";
  EXPECT_EQ(tarvex_parse_token_claims(context_.get(), nullptr, "{}", &claims),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_parse_token_claims(context_.get(), &r, nullptr, &claims),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_parse_token_claims(context_.get(), &r, "{}", nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST(InflateClaim, InflatesRawDeflateUpToTheLimit) {
  struct Case {
    const char *why;
    std::string text;
    size_t inflated;  // 0: no text
  };
  const std::string limit_text = groups_text_of_length(TARVEX_MAX_INFLATED_CLAIM);
  const std::string beyond_text = groups_text_of_length(TARVEX_MAX_INFLATED_CLAIM + 1);
  const std::string small = deflate_raw(groups_text_of_length(300));
  const Case cases[] = {
      {"128 bytes", base64(deflate_raw(groups_text_of_length(128))), 128},
      {"256 bytes", base64(deflate_raw(groups_text_of_length(256))), 256},
      {"1024 bytes", base64(deflate_raw(groups_text_of_length(1024))), 1024},
      {"65536 bytes", base64(deflate_raw(groups_text_of_length(65536))), 65536},
      {"stored, not compressed", base64(deflate_raw(groups_text_of_length(512), 0)), 512},
      {"exactly the limit", base64(deflate_raw(limit_text)), TARVEX_MAX_INFLATED_CLAIM},
      {"one byte beyond the limit", base64(deflate_raw(beyond_text)), 0},
      {"a truncated stream", base64(small.substr(0, small.size() / 2)), 0},
      {"a stream without its last byte", base64(small.substr(0, small.size() - 1)), 0},
      {"corrupt data", base64(std::string("\xff\xff\xff\xff\xff\xff", 6)), 0},
      {"zlib-wrapped data is not raw",
       base64(std::string("\x78\x9c\x4b\x04\x00\x00\x62\x00\x62", 9)), 0},
      {"empty text", "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    char *out = reinterpret_cast<char *>(1);
    size_t length = 99;
    ASSERT_EQ(tarvex_inflate_claim(c.text.c_str(), TARVEX_NUL_TERMINATED, &out, &length),
              TARVEX_OK);
    if (c.inflated == 0) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(length, 0u);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(length, c.inflated);
    EXPECT_EQ(out[length], '\0');
    EXPECT_EQ(strlen(out), c.inflated);
    tarvex_free(out);
  }
  char *out = nullptr;
  EXPECT_EQ(tarvex_inflate_claim("abc", 3, &out, nullptr), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_inflate_claim(nullptr, 0, &out, nullptr), TARVEX_OK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(tarvex_inflate_claim("QQ==", 4, nullptr, nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(ClaimsTest, CompressedGroupsBeyondTheLimitAreUnset) {
  std::string seen;
  const std::string big = base64(deflate_raw(groups_text_of_length(TARVEX_MAX_INFLATED_CLAIM + 1)));
  ASSERT_EQ(parse(payload({compressed_claim(big), kCtxGroups}), kAll, &seen), TARVEX_OK);
  Expect e;
  e.groups = "[c1,c2]";
  EXPECT_EQ(seen, e.text());
}

TEST_F(ClaimsTest, ParsingSurvivesAllocationFailures) {
  const std::string text = payload(
      {R"("principal":"p@x")", R"("name":"n")", R"("sub":"s")", R"("amr":["pwd"])",
       R"("customers_truncated":true)",
       R"("customers":["{\"CustomerId\":\"acme\",\"ServiceProfile\":\"p\",\"AccessType\":\"full\"}"])",
       kUser, kDirectory, compressed_claim(base64(deflate_raw(R"({"value":["z1","z2"]})"))),
       kAdminGroups});
  long allocations = alloc_sweep([&]() -> tarvex_result {
    ClaimsHolder held;
    tarvex_result rc = tarvex_parse_token_claims(context_.get(), &kAll, text.c_str(), &held.claims);
    if (rc != TARVEX_OK) {
      EXPECT_EQ(describe(held.claims), with_user_id("-"));
    }
    return rc;
  });
  EXPECT_GT(allocations, 30);
  // The compressed groups were read on the way.
  std::string seen;
  ASSERT_EQ(parse(text, kAll, &seen), TARVEX_OK);
  EXPECT_NE(seen.find("groups=[z1,z2]"), std::string::npos) << seen;
}

}  // namespace
}  // namespace tarvex::test
