// Each route of the stub answers in the format the library reads.
#include <algorithm>
#include <cctype>

#include <zlib.h>

#include "fixture.h"

namespace stubtest {
namespace {

// The server is shared by the whole program, so counters and faults are cleared before each test;
// the request counts asserted below rely on it. Changes to the scenario are not undone here: a
// test that makes one has to put it back itself.
class StubRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    server().reset_stats();
    server().clear_faults();
  }
  // A copy taken when the test object is built. Tests read the expected keys from it and may
  // derive altered scenarios without touching what is served.
  stub::Scenario scenario = server().scenario();
  httplib::Client http = client(server());
};

// Keeps the order of the keys, because the result is compared element by element with the served
// "items".
std::vector<std::string> public_keys(const std::vector<stub::KeyPair> &keys) {
  std::vector<std::string> out;
  for (const stub::KeyPair &k : keys) out.push_back(k.public_key);
  return out;
}

TEST_F(StubRoutes, PublicKeySetsPerCustomerServiceAndInstance) {
  struct Case {
    const char *path;
    int status;
    bool multi_tenant;
    // Held as JSON so that a row can expect either a string or null, which is what a service
    // without a profile answers.
    json profile;
    std::vector<stub::KeyPair> keys;
  };
  const auto &orders = stub::service_keys(scenario, "orders");
  // The rows cover a service name in another letter case, an instance that falls back to the keys
  // of its service (orders-1), one with its own (orders-2) and an unknown one. Billing is found
  // for acme but not for globex, while the multi-tenant reports is found for globex without naming
  // it as a customer.
  const std::vector<Case> cases = {
      {"/trust/acme/publickeys/orders", 200, false, "retail", orders},
      {"/trust/acme/publickeys/ORDERS/orders-1", 200, false, "retail", orders},
      {"/trust/acme/publickeys/orders/orders-2", 200, false, "retail",
       stub::service_keys(scenario, "orders", "orders-2")},
      {"/trust/acme/publickeys/orders/orders-9", 404, false, nullptr, {}},
      {"/trust/acme/publickeys/billing", 200, false, nullptr,
       stub::service_keys(scenario, "billing")},
      {"/trust/globex/publickeys/billing", 404, false, nullptr, {}},
      {"/trust/globex/publickeys/reports", 200, true, "analytics",
       stub::service_keys(scenario, "reports")},
      {"/trust/root/publickeys/trust", 200, true, nullptr, scenario.trust_keys},
      {"/trust/acme/publickeys/unknown", 404, false, nullptr, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    auto res = http.Get(c.path);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, c.status);
    // The refused rows have no key set to parse.
    if (c.status != 200) continue;
    json set = json::parse(res->body);
    EXPECT_EQ(set["isMultiTenantService"], c.multi_tenant);
    EXPECT_EQ(set["serviceProfile"], c.profile);
    EXPECT_EQ(set["items"].get<std::vector<std::string>>(), public_keys(c.keys));
    for (const std::string key : set["items"]) {
      tarvex::Ptr<tarvex_rsaparams> params;
      ASSERT_EQ(tarvex_decode_rsakey(key.c_str(), tarvex::out(params)), TARVEX_OK);
      EXPECT_EQ(params->d_length, 0u);  // nothing private is published
      // 256 bytes are a modulus of 2048 bits.
      EXPECT_EQ(params->modulus_length, 256u);
    }
  }
  // The instance with keys of its own publishes other keys than its service.
  EXPECT_NE(public_keys(stub::service_keys(scenario, "orders", "orders-2")), public_keys(orders));
  // Every row sends one request, and those answered with 404 are counted as well.
  EXPECT_EQ(server().requests(stub::Route::trust_publickeys), cases.size());
}

TEST_F(StubRoutes, CapabilitiesAreSignedWithTheTrustKey) {
  auto res = http.Get("/trust/acme/capabilities/servicekeys");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  json caps = json::parse(res->body);
  EXPECT_EQ(caps["minSigningAlgorithm"], "QX-RSA-SHA256");
  EXPECT_EQ(caps["maxSigningAlgorithm"], "QX-RSA-SHA256-2");
  Verifier verify;
  // The signed text is the minimum and the maximum joined by a line feed, without one at the end.
  const std::string text = "QX-RSA-SHA256\nQX-RSA-SHA256-2";
  EXPECT_TRUE(verify.base64(caps["signature"], text, scenario.trust_keys[0].public_key));
  // The second trust key must fail, which shows that the first one signed and that the verifier
  // does tell them apart.
  EXPECT_FALSE(verify.base64(caps["signature"], text, scenario.trust_keys[1].public_key));

  // Names in another letter case are signed in the exact spelling the library rebuilds.
  stub::Scenario lower = scenario;
  // Only the local copy changes, and the text is built by a direct call, so the shared server
  // keeps its capabilities. The maximum stays as it was, which is why the same name appears twice
  // in the text verified below.
  lower.capabilities.min_algorithm = "qx-rsa-sha256-2";
  json answer = json::parse(stub::capabilities_text(lower));
  EXPECT_EQ(answer["minSigningAlgorithm"], "qx-rsa-sha256-2");
  EXPECT_TRUE(verify.base64(answer["signature"], "QX-RSA-SHA256-2\nQX-RSA-SHA256-2",
                            scenario.trust_keys[0].public_key));

  // An unknown maximum is not part of the text the library rebuilds, so the
  // signature still verifies and the algorithm check decides.
  stub::Scenario unknown_max = scenario;
  unknown_max.capabilities.max_algorithm = "QX-RSA-SHA512";
  answer = json::parse(stub::capabilities_text(unknown_max));
  EXPECT_EQ(answer["maxSigningAlgorithm"], "QX-RSA-SHA512");
  // The line feed stays even though nothing follows it; without it the signature would not match.
  EXPECT_TRUE(
      verify.base64(answer["signature"], "QX-RSA-SHA256\n", scenario.trust_keys[0].public_key));
}

TEST_F(StubRoutes, ProofsCarryTheKeySetSignedByTheTrustKey) {
  Verifier verify;
  // Signs with each trust key in turn. `1 - trust_key` below picks the other one, which works only
  // while the scenario has exactly two.
  for (size_t trust_key : {0u, 1u}) {
    SCOPED_TRACE(trust_key);
    stub::ProofOptions options;
    options.trust_key = trust_key;
    // A proof travels as base64 around a JSON object.
    json proof = json::parse(unbase64(server().mint_proof("orders", "orders-2", options)));
    EXPECT_EQ(proof["service"], "orders");
    EXPECT_EQ(proof["instanceId"], "orders-2");
    EXPECT_EQ(proof["serviceProfile"], "retail");
    int64_t expiration = proof["expiration"];
    // The default lifetime is 3600 seconds; the margin of 60 allows for the time between minting
    // and this check.
    EXPECT_NEAR(static_cast<double>(expiration), tarvex_now() + 3600, 60);
    json keys = proof["publicKeys"];
    // Compared as parsed JSON, so the order of members does not matter, but the order of the keys
    // in "items" does.
    EXPECT_EQ(keys, json::parse(stub::keyset_text(scenario, "", "orders", "orders-2")));

    std::string thumbprint = proof["thumbprint"];
    // The thumbprint is looked for inside the text of the public key, with both sides in lower
    // case so that their spelling may differ.
    auto contains = [&](const std::string &key) {
      auto lower = [](std::string t) {
        // Goes through unsigned char because std::tolower is undefined for negative values other
        // than EOF.
        std::transform(t.begin(), t.end(), t.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        return t;
      };
      return lower(key).find(lower(thumbprint)) != std::string::npos;
    };
    EXPECT_TRUE(contains(scenario.trust_keys[trust_key].public_key));
    EXPECT_FALSE(contains(scenario.trust_keys[1 - trust_key].public_key));

    // Rebuilds the signed text: service, instance, profile, expiration, thumbprint, "0", the
    // profile again and then every key. With keys K1 and K2 it ends in ";0;retail;K1;K2". A
    // changed order or separator makes the verification fail.
    std::string signed_text =
        "orders;orders-2;retail;" + std::to_string(expiration) + ";" + thumbprint + ";0;retail";
    for (const json &k : keys["items"]) signed_text += ";" + k.get<std::string>();
    EXPECT_TRUE(
        verify.base64(proof["signature"], signed_text, scenario.trust_keys[trust_key].public_key));
  }
  // An instance-less proof of a multi-tenant service leaves the optional members out.
  json proof = json::parse(unbase64(server().mint_proof("reports")));
  EXPECT_FALSE(proof.contains("instanceId"));
  EXPECT_TRUE(proof["publicKeys"]["isMultiTenantService"].get<bool>());
  // Billing is offered to acme only, so minting its proof for globex throws instead of giving a
  // proof. The options are filled by position and depend on the order of the struct's fields.
  EXPECT_THROW(server().mint_proof("billing", {}, stub::ProofOptions{3600, 0, {}, {}, "globex"}),
               std::out_of_range);
}

// Expands a raw deflate stream: the negative window size tells zlib to expect no header or
// checksum. Everything is done in one call, so the result has to fit the 65536 bytes of `out`; a
// longer one would not reach Z_STREAM_END.
std::string inflate_raw(const std::string &bytes) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to what was written: with 65486 bytes still free, 50 remain.
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

TEST_F(StubRoutes, TokensAreRs256WithTheClaimShapesTheLibraryReads) {
  stub::Token t;
  t.user_id = "u1";
  t.email = "u1@example.test";
  t.amr = {"pwd", "mfa"};
  t.customers = {{"acme", "retail", "custom"}, {"globex", "", ""}};
  t.customers_truncated = true;
  t.user = stub::UserContext{"o1", "s1", "u1@example.test", "", {"cust:/vmq/acme"}};
  t.directory = stub::DirectoryContext{"f1", "d1", "idp", "t1"};
  t.groups = {"g1", "g2"};
  t.groups_form = stub::GroupsForm::compressed;
  t.admin_groups = {"a1"};
  // The value is JSON text and not a plain string: the quotes inside it make the claim the string
  // "True", next to the boolean of customers_truncated.
  t.raw_claims = {{"customers_truncated_text", "\"True\""}};
  // Signing with the second key shows that the choice is honoured, since 0 would be
  // indistinguishable from a default.
  t.trust_key = 1;
  std::string token = server().mint_token(t);

  size_t first = token.find('.'), second = token.find('.', first + 1);
  ASSERT_NE(second, std::string::npos);
  ASSERT_EQ(token.find('.', second + 1), std::string::npos);
  json header = json::parse(unbase64url(token.substr(0, first)));
  EXPECT_EQ(header["alg"], "RS256");
  Verifier verify;
  std::string signature = unbase64url(token.substr(second + 1));
  // The signature covers the first two segments as they are sent, still encoded and with the dot
  // between them, so `second` is the length of the signed text.
  EXPECT_TRUE(verify.raw(signature, token.substr(0, second), scenario.trust_keys[1].public_key));
  EXPECT_FALSE(verify.raw(signature, token.substr(0, second), scenario.trust_keys[0].public_key));

  json claims = json::parse(unbase64url(token.substr(first + 1, second - first - 1)));
  EXPECT_EQ(claims["user_id"], "u1");
  EXPECT_EQ(claims["email"], "u1@example.test");
  // A field the token leaves unset yields no claim, rather than an empty one.
  EXPECT_FALSE(claims.contains("principal"));
  EXPECT_EQ(claims["amr"], json({"pwd", "mfa"}));
  EXPECT_EQ(claims["customers_truncated"], true);
  EXPECT_EQ(claims["customers_truncated_text"], "True");
  EXPECT_NEAR(claims["exp"].get<double>(), tarvex_now() + 3600, 60);
  // Objects travel as escaped JSON inside strings.
  ASSERT_TRUE(claims["customers"][0].is_string());
  EXPECT_EQ(json::parse(claims["customers"][0].get<std::string>()),
            json({{"CustomerId", "acme"}, {"ServiceProfile", "retail"}, {"AccessType", "custom"}}));
  // Empty profile and access type are left out of the entry altogether.
  EXPECT_EQ(json::parse(claims["customers"][1].get<std::string>()),
            json({{"CustomerId", "globex"}}));
  json user = json::parse(claims["ctx_user"].get<std::string>());
  EXPECT_EQ(user["oid"], "o1");
  EXPECT_EQ(user["customers"], json({"cust:/vmq/acme"}));
  EXPECT_FALSE(user.contains("email"));
  EXPECT_EQ(json::parse(claims["ctx_directory_context"].get<std::string>())["identityProvider"],
            "idp");
  json groups = json::parse(claims["ctx_user_groups"].get<std::string>());
  EXPECT_EQ(groups["type"], "compressed");
  EXPECT_EQ(groups["alg"], "deflate");
  // Four layers come off here: the claim is a string holding JSON, whose "value" is standard
  // base64 of a raw deflate stream, which in turn holds JSON with the list of groups.
  EXPECT_EQ(json::parse(inflate_raw(unbase64(groups["value"])))["value"], json({"g1", "g2"}));
  EXPECT_EQ(claims["ctx_admin_groups"], json({"a1"}));
  // An escaped object must not close before its end: the library cuts at the first "}".
  EXPECT_EQ(claims["ctx_user"].get<std::string>().find('}'),
            claims["ctx_user"].get<std::string>().size() - 1);

  // The other group forms, and a token without expiry.
  t = stub::Token{};
  // The token was reset above, so none of the earlier claims or the second trust key carry over.
  t.groups = {"g1"};
  t.omit_exp = true;
  for (auto form : {stub::GroupsForm::plaintext, stub::GroupsForm::ctx_groups}) {
    t.groups_form = form;
    std::string text = server().mint_token(t);
    // The last dot is also the second one, as a token has three segments.
    size_t a = text.find('.'), b = text.rfind('.');
    json c = json::parse(unbase64url(text.substr(a + 1, b - a - 1)));
    EXPECT_FALSE(c.contains("exp"));
    if (form == stub::GroupsForm::plaintext) {
      EXPECT_EQ(json::parse(c["ctx_user_groups"].get<std::string>()),
                json({{"type", "plaintext"}, {"value", {"g1"}}}));
    } else {
      // This form is an ordinary array claim, without the escaped object the other forms use.
      EXPECT_EQ(c["ctx_groups"], json({"g1"}));
    }
  }
}

TEST_F(StubRoutes, BlacklistAnswersByTheTokensSignature) {
  std::string revoked = server().named_token("revoked");
  stub::Token fresh;
  fresh.user_id = "u-fresh";
  std::string other = server().mint_token(fresh);
  // Joins status and body into one text so that a single comparison checks both, as in "200 true".
  // A missing answer gives a text that matches no expectation.
  auto query = [&](const std::string &body) {
    auto res = http.Post("/trust/acme/tokens/blacklist/query", body, "application/json");
    EXPECT_TRUE(res);
    return res ? std::to_string(res->status) + " " + res->body : std::string("no answer");
  };
  EXPECT_EQ(query(json({{"bearerToken", revoked}}).dump()), "200 true");
  EXPECT_EQ(query(json({{"bearerToken", other}}).dump()), "200 false");
  // Only the status is compared: a query without "bearerToken" is refused, whatever the body says.
  EXPECT_EQ(query("{\"bearer\":1}").substr(0, 3), "400");
  // A refused request is recorded like any other, with its body.
  EXPECT_EQ(server().last_request(stub::Route::trust_blacklist)->body, "{\"bearer\":1}");

  server().add_to_blacklist(other);
  EXPECT_EQ(query(json({{"bearerToken", other}}).dump()), "200 true");
  // Puts the blacklist back, because the shared server would otherwise keep the extra token for
  // the tests that follow.
  server().update_scenario([](stub::Scenario &s) { s.blacklist = {"revoked"}; });
  // Four queries were posted; the two changes made directly on the server are not requests.
  EXPECT_EQ(server().requests(stub::Route::trust_blacklist), 4u);
}

TEST_F(StubRoutes, CustomersAndAdministrators) {
  // Returns status and body together, with status 0 when no answer came, so that callers never
  // dereference an empty result.
  auto get = [&](const std::string &path) {
    auto res = http.Get(path);
    EXPECT_TRUE(res) << path;
    return res ? std::make_pair(res->status, res->body) : std::make_pair(0, std::string());
  };
  EXPECT_EQ(json::parse(get("/customers/acme/customers/acme").second)["serviceProfile"], "retail");
  EXPECT_TRUE(
      json::parse(get("/customers/globex/customers/globex").second)["serviceProfile"].is_null());
  EXPECT_EQ(get("/customers/nobody/customers/nobody").first, 404);
  // The library asks with an empty customer id too; the request must be counted.
  EXPECT_EQ(get("/customers//customers/").first, 404);

  auto [status, body] = get("/delegatedadministration/acme/administrators/customers/?id=u-admin");
  EXPECT_EQ(status, 200);
  json expected = {
      {"customers",
       {{{"customerId", "acme"}, {"serviceProfile", "retail"}, {"fullAccess", true}},
        {{"customerId", "globex"}, {"serviceProfile", nullptr}, {"fullAccess", false}}}}};
  EXPECT_EQ(json::parse(body), expected);
  // An unknown administrator gets an empty list and not an error.
  EXPECT_EQ(
      json::parse(get("/delegatedadministration/acme/administrators/customers/?id=u-x").second),
      json({{"customers", json::array()}}));
  // The recorded target keeps the query string as well as the path.
  EXPECT_EQ(server().last_request(stub::Route::delegated_administration)->target,
            "/delegatedadministration/acme/administrators/customers/?id=u-x");
  // The library writes the user id unencoded: a "+" in it is no space.
  for (bool encoded : {false, true}) {
    SCOPED_TRACE(encoded);
    // Switched off, the client sends the "+" as written; switched on, it may send it
    // percent-encoded. Both have to reach the same administrator.
    http.set_url_encode(encoded);
    json answer = json::parse(
        get("/delegatedadministration/globex/administrators/customers/?id=u+plus").second);
    ASSERT_EQ(answer["customers"].size(), 1u);
    EXPECT_EQ(answer["customers"][0]["customerId"], "globex");
  }
  // The four are acme, globex, nobody and the empty id; the administrator queries count under a
  // route of their own.
  EXPECT_EQ(server().requests(stub::Route::customers), 4u);
}

TEST_F(StubRoutes, PoliciesAreChosenByTheIdentitiesOfTheQuery) {
  struct Case {
    const char *customer;
    json identities;
    std::vector<std::string> permissions;  // of the policies answered, in order
  };
  auto id = [](const char *type, const char *value) { return json{{"type", type}, {"id", value}}; };
  // "orders/orders-1" matches the policy of "orders", but "ordersx" does not, so a shared prefix
  // alone is not enough. In the row with three identities the group comes before the service, yet
  // the acme policy is answered first: the order is that of the scenario, not of the query. The
  // empty list is spelled json::array() because empty braces would give null.
  const std::vector<Case> cases = {
      {"acme", {id("service", "orders/orders-1")}, {"QX:acme:orders:read"}},
      {"ACME", {id("service", "orders")}, {"QX:acme:orders:read"}},
      {"globex", {id("service", "orders")}, {}},
      {"acme", {id("service", "ordersx")}, {}},
      {"globex", {id("admin", "u-admin")}, {"QX:*:admin"}},
      {"acme",
       {id("admin", "u-x"), id("group", "g-ops"), id("service", "orders")},
       {"QX:acme:orders:read", "QX:*:admin"}},
      {"acme", json::array(), {}},
  };
  for (const Case &c : cases) {
    std::string body = json{{"identities", c.identities}, {"bearerToken", ""}}.dump();
    SCOPED_TRACE(std::string(c.customer) + " " + body);
    auto res = http.Post(std::string("/policysets/") + c.customer + "/policysets/query", body,
                         "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    json answer = json::parse(res->body);
    std::vector<std::string> permissions;
    for (const json &p : answer["policies"]) {
      ASSERT_TRUE(p["scopes"].is_array());
      // One permission per policy is enough to tell the policies apart, as each in the scenario
      // has exactly one.
      permissions.push_back(p["permissions"][0]);
    }
    EXPECT_EQ(permissions, c.permissions);
  }
  // Unreadable text is an error, unlike the queries above that match nothing and still get 200
  // with an empty list.
  auto res = http.Post("/policysets/acme/policysets/query", "not json", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

}  // namespace
}  // namespace stubtest
