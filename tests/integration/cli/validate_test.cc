// The tarvex program's inspect and validate commands against the stub
// services: exit codes, and --json output parsed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tarvex/stub.h"
#include "tool.h"

namespace {

namespace stub = tarvex::stub;
using clitest::Outcome;
using clitest::scratch;
using clitest::tarvex;
using clitest::write_file;
using nlohmann::json;

// The URL of the request that shop is taken to have received. Keys are signed for it, and validate
// gets it through --url to compare with.
constexpr char kIncoming[] = "https://shop.example.test/v1/carts/7";

// One stub server serves the whole suite. The service orders plays the caller, whose key signs,
// and shop plays the receiver, which validates and asks for access under its own key.
class CliValidate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stub::Scenario scenario;
    scenario.key_bits = 1024;  // the size does not matter here, and generation is slow
    scenario.require_service_keys = true;
    // Keys made without --legacy carry this algorithm, as the inspect test checks; a legacy key is
    // expected to be rejected in this scenario.
    scenario.capabilities.min_algorithm = "QX-RSA-SHA256-2";
    for (const char *name : {"orders", "shop"}) {
      stub::Service service;
      service.name = name;
      service.profile = "retail";
      scenario.services.push_back(service);
    }
    scenario.customers = {{"acme", "retail"}};
    stub::NamedToken member;
    member.name = "member";
    // The inspect test looks for this user and for the expiry below in the token's claims.
    member.token.user_id = "u-1";
    member.token.principal = "ann@acme.example";
    member.token.exp = 2000000000;  // 2033-05-18T03:33:20Z
    scenario.tokens.push_back(member);
    stub::Policy policy;
    policy.customer = "acme";
    // The access cases rest on this one policy: it names the service orders and the administrator
    // u-admin, grants reading carts but not writing them, and covers the carts of acme. The
    // service billing appears in none of it and so is denied.
    policy.identities = {{"service", "orders"}, {"admin", "u-admin"}};
    policy.permissions = {"QX:carts:read"};
    policy.scopes = {"QX:acme:carts:*"};
    scenario.policies.push_back(policy);
    server_ = new stub::Server(scenario);
    server_->start();
    // The keys are read from the server's scenario, so the server must exist before these calls.
    orders_key_ = write_key("orders");
    shop_key_ = write_key("shop");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::string write_key(const std::string &service) {
    std::string path = scratch() + "/" + service + ".key";
    write_file(path, stub::service_keys(server_->scenario(), service).at(0).private_key);
    // A non-fatal check, because a fatal one returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return path;
  }

  // The Authorization value of a fresh key from orders, made by the tool.
  static std::string servicekey(const std::string &url, bool legacy = false) {
    std::vector<std::string> args = {"servicekey", "--key", orders_key_, "--service", "orders"};
    if (legacy) args.push_back("--legacy");
    args.push_back(url);
    Outcome made = tarvex(args);
    EXPECT_EQ(made.code, 0) << made.err;
    // Keeps the first line without its line break; output without a line break is kept whole,
    // since substr then gets npos as its length.
    return made.out.substr(0, made.out.find('\n'));
  }

  // validate as the shop service, with --json and the given extra arguments.
  static Outcome validate(const std::string &value, std::vector<std::string> extra) {
    // The command runs with the key and name of shop, while the value under test was signed by
    // orders.
    std::vector<std::string> args = {"validate",  "--service-url", server_->url_template(),
                                     "--service", "shop",          "--key",
                                     shop_key_,   "--allow-http",  "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The dash makes the tool take the value from standard input, where the call below puts it, so
    // the value does not appear among the arguments. It has to follow the extra options as the
    // positional argument.
    args.push_back("-");
    return tarvex(args, value);
  }

  static stub::Server *server_;
  static std::string orders_key_, shop_key_;
};

stub::Server *CliValidate::server_ = nullptr;
std::string CliValidate::orders_key_;
std::string CliValidate::shop_key_;

// Covers acceptance and two reasons for rejection, in the synchronous and the asynchronous form.
// Both forms must give the same exit code and the same outcome text.
TEST_F(CliValidate, ServiceKeysInBothForms) {
  struct Case {
    const char *reason;
    std::string value;
    std::string url;
    int code;
    const char *outcome;
  };
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    // Every run is a new process with a new nonce cache, so keys are made per form.
    const Case cases[] = {
        {"a fresh key for the request", servicekey(kIncoming), kIncoming, 0, "accepted"},
        {"a key signed for another URL", servicekey("https://shop.example.test/v1/carts/8"),
         kIncoming, 1, "service key not valid"},
        {"a legacy key that Trust no longer allows", servicekey(kIncoming, true), kIncoming, 1,
         "service key not valid"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.reason);
      std::vector<std::string> extra = {"--customer", "acme", "--url", c.url};
      if (async) extra.push_back("--async");
      Outcome run = validate(c.value, extra);
      EXPECT_EQ(run.code, c.code) << run.err;
      // A rejected key exits with 1 but still prints a complete JSON document. Output that is not
      // JSON makes parse throw, which fails the test.
      json out = json::parse(run.out);
      EXPECT_EQ(out["outcome"], c.outcome);
      EXPECT_EQ(out["accepted"], c.code == 0);
      EXPECT_EQ(out["async"], async);
      // The identity is checked for accepted keys alone: the service name belongs to the signing
      // key, the customer was given with --customer, and the profile is the one set up in the
      // scenario.
      if (c.code == 0) {
        EXPECT_EQ(out["identity"]["service"], "orders");
        EXPECT_EQ(out["identity"]["customer"], "acme");
        EXPECT_EQ(out["identity"]["serviceProfile"], "retail");
      }
    }
  }
}

TEST_F(CliValidate, LogLinesTellWhyAndOnlyWhenAsked) {
  // Signed for a different URL than the one passed with --url, so both of the first two runs end
  // in a rejection that has something to log.
  const std::string value = servicekey("https://shop.example.test/other");
  Outcome quiet = validate(value, {"--customer", "acme", "--url", kIncoming});
  EXPECT_EQ(quiet.code, 1);
  // This holds for an empty array and also when the member is absent, as reading a missing member
  // of a non-const document yields null, which counts as empty.
  EXPECT_TRUE(json::parse(quiet.out)["log"].empty());

  Outcome logged = validate(servicekey("https://shop.example.test/other"),
                            {"--customer", "acme", "--url", kIncoming, "--log-level", "warning"});
  EXPECT_EQ(logged.code, 1);
  // The wanted line may stand anywhere in the log, so the loop remembers whether it came up;
  // meanwhile no line may be of level debug, which lies below the warning level asked for.
  bool told = false;
  const json parsed = json::parse(logged.out);
  for (const json &line : parsed["log"]) {
    EXPECT_NE(line["level"], "debug");
    if (line["text"].get<std::string>().find("Rejecting service key") != std::string::npos) {
      told = true;
    }
  }
  EXPECT_TRUE(told) << logged.out;

  // Without --json the lines go to standard error, the identity to standard output.
  Outcome text = tarvex({"validate", "--service-url", server_->url_template(), "--service", "shop",
                         "--key", shop_key_, "--allow-http", "--customer", "acme", "--url",
                         kIncoming, "--log-level", "debug", servicekey(kIncoming)});
  // Here the key is an argument instead of standard input and signs the URL it is checked against,
  // so the run succeeds and logs at debug level all the same.
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("status: accepted\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("service: orders\n"), std::string::npos) << text.out;
  EXPECT_NE(text.err.find("log debug: "), std::string::npos) << text.err;
}

// Exit code 2 marks a wrong command line, as opposed to 1 for a value that was rejected. No case
// names the stub server's address, so the failure has to come from the arguments, and the message
// must contain the option or the words that help the user on.
TEST_F(CliValidate, UsageErrorsSayWhatToDo) {
  const std::string value = servicekey(kIncoming);
  struct Case {
    const char *reason;
    std::vector<std::string> args;
    // Text that standard error must contain; the rest of the message is free to change.
    const char *hint;
  } cases[] = {
      {"no service URL", {"validate", "--service", "shop", value}, "--service-url"},
      {"a service key without the URL it signs",
       {"validate", "--service-url", "http://127.0.0.1:1/[service]", "--service", "shop", value},
       "--url"},
      {"a proof in the asynchronous form",
       {"validate", "--service-url", "http://x/[service]", "--service", "s", "--async", "--proof",
        "p", "--url", kIncoming, value},
       "--proof"},
      {"an unknown log level",
       {"validate", "--service-url", "http://x/[service]", "--service", "s", "--log-level", "loud",
        "--url", kIncoming, value},
       "debug, info, warning or error"},
      {"inspect without a value", {"inspect"}, "inspect --help"},
      {"check-access without whose policies",
       {"check-access", "--service-url", "http://x/[service]", "--service", "shop", "--customer",
        "acme", "--permission", "QX:a", "--scope", "QX:b"},
       "--user"},
      {"check-access without a scope",
       {"check-access", "--service-url", "http://x/[service]", "--service", "shop", "--customer",
        "acme", "--user", "u", "--permission", "QX:a"},
       "--scope"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    Outcome run = tarvex(c.args);
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find(c.hint), std::string::npos) << run.err;
  }
}

// Asks whether a caller may use a permission on a scope, for callers named as a service, as a
// service with an instance, and as a user. The answer depends on the single policy in the
// scenario.
TEST_F(CliValidate, CheckAccessInBothForms) {
  struct Case {
    const char *reason;
    // The options that say whose policies are asked for.
    std::vector<std::string> who;
    const char *permission;
    const char *scope;
    int code;
    const char *scope_sent;  // the required scope after the templates are filled
  } cases[] = {
      {"a wildcard scope grants the cart",
       {"--caller-service", "orders"},
       "QX:carts:read",
       "QX:[customer]:carts:7",
       0,
       "QX:acme:carts:7"},
      {"ANY matches the customer segment",
       {"--caller-service", "orders", "--caller-instance", "i1"},
       "QX:carts:read",
       "QX:ANY:carts:7",
       0,
       "QX:ANY:carts:7"},
      {"an administrator's policy",
       {"--user", "u-admin"},
       "QX:carts:read",
       "QX:[customer]:carts:7",
       0,
       "QX:acme:carts:7"},
      {"a permission not held",
       {"--caller-service", "orders"},
       "QX:carts:write",
       "QX:[customer]:carts:7",
       1,
       "QX:acme:carts:7"},
      {"another customer's scope",
       {"--caller-service", "orders"},
       "QX:carts:read",
       "QX:globex:carts:7",
       1,
       "QX:globex:carts:7"},
      {"a service without policies",
       {"--caller-service", "billing"},
       "QX:carts:read",
       "QX:[customer]:carts:7",
       1,
       "QX:acme:carts:7"},
  };
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    for (const Case &c : cases) {
      SCOPED_TRACE(c.reason);
      std::vector<std::string> args = {"check-access", "--service-url", server_->url_template(),
                                       "--service",    "shop",          "--key",
                                       shop_key_,      "--allow-http",  "--json",
                                       "--customer",   "acme",          "--permission",
                                       c.permission,   "--scope",       c.scope};
      // The caller options differ in number from case to case, one pair or two, so they are
      // appended to the common arguments.
      args.insert(args.end(), c.who.begin(), c.who.end());
      if (async) args.push_back("--async");
      Outcome run = tarvex(args);
      EXPECT_EQ(run.code, c.code) << run.err;
      json out = json::parse(run.out);
      EXPECT_EQ(out["granted"], c.code == 0);
      // A denial is a proper answer and not an error: the result stays TARVEX_OK, granted is false
      // and the exit code is 1.
      EXPECT_EQ(out["result"], "TARVEX_OK");
      // With --customer acme, the scope QX:[customer]:carts:7 goes out as QX:acme:carts:7, while
      // QX:ANY:carts:7 and QX:globex:carts:7 contain no template and stay as they are.
      EXPECT_EQ(out["required"]["scopes"][0], c.scope_sent);
    }
  }
}

// Feeds the same key and token in several wrappings and checks which kind the tool recognises.
// Nothing is verified, so a token with a spoiled signature is taken apart like a good one.
TEST_F(CliValidate, InspectTakesValuesApartWithoutVerifying) {
  const std::string token = server_->named_token("member");
  const std::string key_value = servicekey(kIncoming);
  // Cuts out what stands between the first and the last quote. In k="abc" the quotes are at 2 and
  // 6, so the cut starts at 3 and is 6 - 2 - 1 = 3 characters long.
  const std::string bare_key =
      key_value.substr(key_value.find('"') + 1, key_value.rfind('"') - key_value.find('"') - 1);
  struct Case {
    const char *reason;
    std::string value;
    const char *kind;
    // These two flags tell which section the output must have; the other one must be absent, not
    // merely empty.
    bool servicekey;
    bool bearer;
  } cases[] = {
      {"a service key's Authorization value", key_value, "authorization", true, false},
      {"a bare service key", bare_key, "servicekey", true, false},
      {"a bearer Authorization value", "Bearer " + token, "authorization", false, true},
      {"a bare token", token, "bearer", false, true},
      {"a token with a changed signature, as inspect does not verify", token + "AA", "bearer",
       false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    Outcome run = tarvex({"inspect", "--json", "-"}, c.value);
    // Fatal, since the output is parsed next and a failed run may have printed no JSON.
    ASSERT_EQ(run.code, 0) << run.err;
    json out = json::parse(run.out);
    EXPECT_EQ(out["kind"], c.kind);
    // Expected for every kind, so that a reader of the output cannot take the contents as proven.
    EXPECT_EQ(out["verified"], false);
    EXPECT_EQ(out.contains("servicekey"), c.servicekey);
    EXPECT_EQ(out.contains("bearer"), c.bearer);
    if (c.servicekey) {
      EXPECT_EQ(out["servicekey"]["service"], "orders");
      EXPECT_EQ(out["servicekey"]["algorithm"], "QX-RSA-SHA256-2");
      // The signing time changes with each run, so just the UTC suffix is compared.
      EXPECT_TRUE(out["servicekey"]["signedAt"].get<std::string>().ends_with("Z"));
    }
    if (c.bearer) {
      EXPECT_EQ(out["bearer"]["header"]["alg"], "RS256");
      EXPECT_EQ(out["bearer"]["claims"]["user_id"], "u-1");
      // The exp claim of 2000000000 seconds, set up in the scenario, written as a UTC time.
      EXPECT_EQ(out["bearer"]["times"]["exp"], "2033-05-18T03:33:20Z");
    }
  }

  // The plain text form shows the number and the time side by side, and takes the token as an
  // argument.
  Outcome text = tarvex({"inspect", token});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_NE(text.out.find("claim.exp: 2000000000 (2033-05-18T03:33:20Z)\n"), std::string::npos)
      << text.out;

  // Malformed values exit with 1, not with the usage code 2. The first has two parts where a
  // signed token has three, the second starts with characters outside the base64url alphabet, and
  // the last has a scheme with nothing after it.
  for (const char *bad : {"a.b", "!!!.e30.c2ln", "e30.bm90IGpzb24.c2ln", "Bearer "}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(tarvex({"inspect", bad}).code, 1);
  }
}

}  // namespace
