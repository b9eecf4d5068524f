// The tarvex program's request command against the stub services, in a
// scenario that turns requests without a valid service key away.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// The stub server and both key files are made once and shared by the tests of the suite. Each test
// clears the server's counters before it runs the tool, so the counts it checks do not depend on
// the order of the tests.
class CliRequest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stub::Scenario scenario;
    scenario.key_bits = 1024;  // the size does not matter here, and generation is slow
    scenario.require_service_keys = true;
    stub::Service orders;
    orders.name = "orders";
    orders.profile = "retail";
    scenario.services.push_back(orders);
    scenario.customers = {{"acme", "retail"}};
    server_ = new stub::Server(scenario);
    server_->start();
    key_ = scratch() + "/orders.key";
    // The key comes from the running server's own scenario, so a request signed with it matches a
    // key that the stub accepts for orders.
    write_file(key_, stub::service_keys(server_->scenario(), "orders").at(0).private_key);
    // A file newly created through a stream gets a mode that depends on the umask, so it is
    // narrowed to owner read and write here.
    ASSERT_EQ(::chmod(key_.c_str(), 0600), 0);
    // A well-formed key that is not part of the scenario: a request signed with it carries an
    // Authorization header and still gets 401.
    other_key_ = scratch() + "/other.key";
    Outcome made = tarvex({"keygen", "--bits", "1024", "--out", other_key_});
    ASSERT_EQ(made.code, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static std::string url(const std::string &path) { return server_->base_url() + path; }

  static stub::Server *server_;
  static std::string key_, other_key_;
};

stub::Server *CliRequest::server_ = nullptr;
std::string CliRequest::key_;
std::string CliRequest::other_key_;

TEST_F(CliRequest, StubAnswersSignedRequestsOnly) {
  const std::string customer = url("/customers/acme/customers/acme");
  struct Case {
    const char *reason;
    const std::string *key;  // nullptr: unsigned
    int code;
    std::vector<std::string> options;
    std::string url;
    stub::Route route;
    const char *out;  // beginning of standard output
  } cases[] = {
      {"signed",
       &key_,
       0,
       {},
       customer,
       stub::Route::customers,
       "HTTP 200\n{\"id\":\"acme\",\"serviceProfile\":\"retail\"}"},
      {"signed, legacy form",
       &key_,
       0,
       {"--legacy"},
       customer,
       stub::Route::customers,
       "HTTP 200\n"},
      {"signed POST with a body and a header",
       &key_,
       0,
       {"--method", "post", "--data", "{\"bearerToken\":\"a.b.c\"}", "--header",
        "Content-Type: application/json"},
       url("/trust/acme/tokens/blacklist/query"),
       stub::Route::trust_blacklist,
       "HTTP 200\nfalse"},
      {"signed with a key the service does not publish",
       &other_key_,
       1,
       {},
       customer,
       stub::Route::customers,
       "HTTP 401\n"},
      {"unsigned", nullptr, 1, {}, customer, stub::Route::customers, "HTTP 401\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // The stub is reached over plain HTTP, which the tool refuses without this option, as
    // PlainHttpNeedsAllowHttp checks.
    std::vector<std::string> args = {"request", "--allow-http"};
    if (c.key != nullptr) args.insert(args.end(), {"--key", *c.key, "--service", "orders"});
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.url);
    // Four of the five cases use the customers route, so without the reset the exact count of 1
    // below would already fail in the second case.
    server_->reset_stats();
    Outcome run = tarvex(args);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
    // Fatal on failure, because the next statement dereferences the last request on this route.
    ASSERT_EQ(server_->requests(c.route), 1u);
    std::optional<std::string> authorization =
        server_->last_request(c.route)->header("Authorization");
    // The header must be there exactly when a key was given, also for the key that the stub turns
    // down.
    EXPECT_EQ(authorization.has_value(), c.key != nullptr);
    // A 401 still prints its status line to standard output; the error name goes to standard
    // error, next to exit code 1.
    if (c.code != 0) {
      EXPECT_NE(run.err.find("TARVEX_ERR_HTTP_STATUS"), std::string::npos);
    }
  }
}

// The refusal comes before anything is sent: standard output stays empty, the message names the
// option to add, and the count on the route that the URL points at stays 0.
TEST_F(CliRequest, PlainHttpNeedsAllowHttp) {
  server_->reset_stats();
  Outcome run = tarvex({"request", url("/customers/acme/customers/acme")});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("TARVEX_ERR_BAD_RESPONSE"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("--allow-http"), std::string::npos) << run.err;
  EXPECT_EQ(server_->requests(stub::Route::customers), 0u);
}

}  // namespace
