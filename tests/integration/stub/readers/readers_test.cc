// Every answer of the stub services, read with the library's own JSON reader
// and decoders, as the validation flows read them.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "codec/base64.h"
#include "codec/json.h"
#include "codec/strings.h"
#include "fixture.h"
#include "support.h"

namespace {

using stubtest::client;
using stubtest::json;
using stubtest::server;
using tarvex::test::take;
namespace stub = stubtest::stub;

// Without an answer the failure is recorded and an empty text returned, since `res` must not be
// dereferenced then. A status other than 200 is recorded too, but the body is still handed back.
std::string get(const std::string &path) {
  auto http = client(server());
  auto res = http.Get(path);
  EXPECT_TRUE(res) << path;
  if (!res) return {};
  EXPECT_EQ(res->status, 200) << path;
  return res->body;
}

std::string string_member(const std::string &text, const char *key) {
  char *out = nullptr;
  EXPECT_EQ(tarvex_json_get_string(text.c_str(), key, &out), TARVEX_OK) << key << " in " << text;
  return take(out);
}

// Starts at -1 so that a result the reader never wrote equals neither 0 nor 1.
int bool_member(const std::string &text, const char *key) {
  int out = -1;
  EXPECT_EQ(tarvex_json_get_bool(text.c_str(), key, &out), TARVEX_OK) << key;
  return out;
}

TEST(StubAnswersThroughTheLibraryReaders, KeySetsHoldKeyTexts) {
  std::string body = get("/trust/acme/publickeys/orders/orders-2");
  EXPECT_EQ(bool_member(body, "isMultiTenantService"), 0);
  EXPECT_EQ(string_member(body, "serviceProfile"), "retail");
  tarvex::ArrayParts items;
  ASSERT_EQ(tarvex_json_get_array(body.c_str(), "items", items.get()), TARVEX_OK);
  // Without this bound an empty set would pass, as the loop below would check nothing.
  ASSERT_GE(items.count(), 1u);
  for (uint64_t i = 0; i < items.count(); ++i) {
    tarvex::Ptr<tarvex_rsaparams> key;
    EXPECT_EQ(tarvex_decode_rsakey(items[i], tarvex::out(key)), TARVEX_OK) << items[i];
    // Stops the test here because the next lines dereference the key.
    ASSERT_NE(key, nullptr);
    EXPECT_GT(key->modulus_length, 0u);
    EXPECT_EQ(key->d_length, 0u) << "only public halves are served";
  }
}

TEST(StubAnswersThroughTheLibraryReaders, CapabilitiesCustomersAndAdministrators) {
  std::string caps = get("/trust/acme/capabilities/servicekeys");
  EXPECT_EQ(string_member(caps, "minSigningAlgorithm"), "QX-RSA-SHA256");
  EXPECT_EQ(string_member(caps, "maxSigningAlgorithm"), "QX-RSA-SHA256-2");
  EXPECT_FALSE(string_member(caps, "signature").empty());

  std::string customer = get("/customers/acme/customers/acme");
  EXPECT_EQ(string_member(customer, "id"), "acme");
  EXPECT_EQ(string_member(customer, "serviceProfile"), "retail");

  // The customer in the path does not narrow the list: asked through acme, u-admin still gets
  // globex. The entries come in the scenario's order, which the indexes below rely on.
  std::string admin = get("/delegatedadministration/acme/administrators/customers/?id=u-admin");
  tarvex::ArrayParts customers;
  ASSERT_EQ(tarvex_json_get_array(admin.c_str(), "customers", customers.get()), TARVEX_OK);
  ASSERT_EQ(customers.count(), 2u);
  EXPECT_EQ(string_member(customers[0], "customerId"), "acme");
  EXPECT_EQ(bool_member(customers[0], "fullAccess"), 1);
  EXPECT_EQ(string_member(customers[1], "customerId"), "globex");
  EXPECT_EQ(bool_member(customers[1], "fullAccess"), 0);
}

TEST(StubAnswersThroughTheLibraryReaders, PoliciesAndBlacklist) {
  auto http = client(server());
  // The service identity matches only the acme policy; the other one wants the admin u-admin or
  // the group g-ops. That makes the count exactly 1.
  std::string query =
      json{{"identities", {{{"type", "service"}, {"id", "orders"}}}}, {"bearerToken", ""}}.dump();
  auto res = http.Post("/policysets/acme/policysets/query", query, "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  tarvex::ArrayParts policies;
  ASSERT_EQ(tarvex_json_get_array(res->body.c_str(), "policies", policies.get()), TARVEX_OK);
  ASSERT_EQ(policies.count(), 1u);
  tarvex::ArrayParts permissions;
  // Each part of the array is itself JSON text, so the same reader can be run on it again.
  ASSERT_EQ(tarvex_json_get_array(policies[0], "permissions", permissions.get()), TARVEX_OK);
  ASSERT_EQ(permissions.count(), 1u);
  EXPECT_STREQ(permissions[0], "QX:acme:orders:read");

  std::string token = server().named_token("revoked");
  res = http.Post("/trust/acme/tokens/blacklist/query", json{{"bearerToken", token}}.dump(),
                  "application/json");
  ASSERT_TRUE(res);
  // The answer is a bare JSON literal and not an object with a member.
  EXPECT_EQ(res->body, "true");
}

// Decodes the middle segment of a token, which must hold two dots. In "aa.bbb.c" they stand at 2
// and 6, so the segment starts at 3 and is 6 - 2 - 1 = 3 characters long.
std::string claims_of(const std::string &token) {
  size_t first = token.find('.'), second = token.find('.', first + 1);
  EXPECT_NE(second, std::string::npos);
  char *claims = nullptr;
  EXPECT_EQ(
      tarvex_jwt_decode_segment(token.c_str() + first + 1, second - first - 1, &claims, nullptr),
      TARVEX_OK);
  return take(claims);
}

// For text cut out of a JSON string without being unescaped, where the quotes around keys and
// values still carry their backslashes.
std::string escaped_member(const char *text, const char *key) {
  char *out = nullptr;
  EXPECT_EQ(tarvex_json_get_escaped_string(text, key, &out), TARVEX_OK) << key << " in " << text;
  return take(out);
}

// The "customers" entries the stub mints (escaped objects with several
// members) could not be read: the array reader ended each entry at its first
// ",". Nor could a claim object whose strings hold "}" be cut out whole.
TEST(StubAnswersThroughTheLibraryReaders, MintedCustomerEntriesAndUserClaimsReadWhole) {
  stub::Token t;
  t.user_id = "u1";
  // The empty profile of globex is left out when the token is minted, so no ServiceProfile is read
  // from the second entry below.
  t.customers = {{"acme", "retail", "custom"}, {"globex", "", "full"}};
  // "s}1" and "x,y]" put a closing brace, a comma and a bracket inside strings, where a reader
  // that only scans for these characters would stop too early.
  t.user = stub::UserContext{"o1", "s}1", "u1@example.test", "", {"x,y]", "cust:/vmq/acme"}};
  const std::string text = claims_of(server().mint_token(t));

  tarvex::ArrayParts customers;
  ASSERT_EQ(tarvex_json_get_array(text.c_str(), "customers", customers.get()), TARVEX_OK);
  ASSERT_EQ(customers.count(), 2u);
  EXPECT_EQ(escaped_member(customers[0], "CustomerId"), "acme");
  EXPECT_EQ(escaped_member(customers[0], "ServiceProfile"), "retail");
  EXPECT_EQ(escaped_member(customers[0], "AccessType"), "custom");
  EXPECT_EQ(escaped_member(customers[1], "CustomerId"), "globex");
  EXPECT_EQ(escaped_member(customers[1], "AccessType"), "full");

  // The claim object, cut at its own closing brace, keeps the members after "s}1".
  const char *at = nullptr;
  // The flag is false here because the key stands in the plain outer text. The search for
  // "customers" further down passes true, since it runs inside the escaped object.
  ASSERT_EQ(tarvex_json_find_key(text.c_str(), "ctx_user", false, &at), TARVEX_OK);
  ASSERT_NE(at, nullptr);
  const char *open = strchr(at, '{');
  ASSERT_NE(open, nullptr);
  const char *close = tarvex_json_object_end(open, true);
  ASSERT_NE(close, nullptr);
  // `close` points at the brace itself, hence the + 1. The copy also ends the text there, so the
  // readers below cannot run on into later claims.
  const std::string user(open, size_t(close - open) + 1);
  EXPECT_EQ(escaped_member(user.c_str(), "sid"), "s}1");
  EXPECT_EQ(escaped_member(user.c_str(), "upn"), "u1@example.test");
  const char *list = nullptr;
  ASSERT_EQ(tarvex_json_find_key(user.c_str(), "customers", true, &list), TARVEX_OK);
  ASSERT_NE(list, nullptr);
  tarvex::ArrayParts user_customers;
  ASSERT_EQ(tarvex_json_parse_array(strchr(list, '['), user_customers.get()), TARVEX_OK);
  // A count of 2 shows that the comma and bracket in "x,y]" did not split or end the list.
  ASSERT_EQ(user_customers.count(), 2u);
  EXPECT_STREQ(user_customers[0], "x,y]");
  EXPECT_STREQ(user_customers[1], "cust:/vmq/acme");
}

TEST(StubAnswersThroughTheLibraryReaders, MintedTokenClaimsDecode) {
  std::string token = server().named_token("revoked");
  size_t first = token.find('.'), second = token.find('.', first + 1);
  ASSERT_NE(second, std::string::npos);
  ASSERT_EQ(token.find('.', second + 1), std::string::npos) << "three segments";
  char *claims = nullptr;
  ASSERT_EQ(
      tarvex_jwt_decode_segment(token.c_str() + first + 1, second - first - 1, &claims, nullptr),
      TARVEX_OK);
  std::string text = take(claims);
  EXPECT_EQ(string_member(text, "user_id"), "u-gone");
  double exp = 0;
  EXPECT_EQ(tarvex_json_get_number(text.c_str(), "exp", &exp), TARVEX_OK);
  // A lifetime such as 3600 written in place of a point in time would fail this bound, which is in
  // seconds since the epoch.
  EXPECT_GT(exp, 1.7e9);
}

}  // namespace
