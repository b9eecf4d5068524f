// The stub services, a calling service that signs its requests, and an
// in-process tarvex-authd in front of them, shared by the daemon's tests.
#ifndef TARVEX_AUTHD_TEST_FIXTURE_H
#define TARVEX_AUTHD_TEST_FIXTURE_H

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "cache/registry.h"
#include "config.h"
#include "daemon.h"
#include "stub_host.h"
#include "support.h"
#include "tarvex/codec.h"
#include "tarvex/curl.h"
#include "tarvex/openssl.h"
#include "tarvex/stub.h"

namespace tarvex::authd::test {

inline stub::Scenario make_scenario() {
  stub::Scenario s;
  s.require_service_keys = true;
  stub::Service orders;
  orders.name = "orders";
  orders.profile = "retail";
  orders.instances = {stub::Instance{"orders-1", {}, 1}};
  stub::Service billing;  // the service tarvex-authd validates for
  billing.name = "billing";
  billing.profile = "wholesale";
  stub::Service rogue;  // known to Trust, but of a profile the customer does not have
  rogue.name = "rogue";
  rogue.profile = "other";
  s.services = {orders, billing, rogue};
  s.customers = {{"acme", "retail"}};
  // "orders" may read billing's records of acme; the administrator u-admin
  // may also write them.
  s.policies = {
      {"acme", {{"service", "orders"}}, {"QX:acme:billing:read"}, {"QX:acme:*"}},
      {"acme",
       {{"admin", "u-admin"}},
       {"QX:acme:billing:read", "QX:acme:billing:write"},
       {"QX:acme:*"}},
  };
  return s;
}

inline stub::Server &server() {
  static stub::Server *instance = [] {
    auto *s = new stub::Server(make_scenario());
    s->start(0);
    return s;
  }();
  return *instance;
}

inline std::string private_key(std::string_view service, std::string_view instance = {}) {
  return stub::service_keys(server().scenario(), service, instance).front().private_key;
}

class AuthdFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_ = new tarvex::test::CurlProcess; }
  static void TearDownTestSuite() {
    delete curl_;
    curl_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
    server().reset_stats();
    server().clear_faults();
    char dir[] = "/tmp/tarvex-authd-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::ofstream(dir_ + "/billing.key") << private_key("billing") << "\n";
  }
  void TearDown() override {
    daemon_.reset();
    server().clear_faults();
    tarvex_global_deinit();
    tarvex_trustkeys_loaded.store(false);
    std::remove((dir_ + "/billing.key").c_str());
    rmdir(dir_.c_str());
  }

  // The configuration a team would write, pointing at the stub: members and
  // administrators of acme may present bearer tokens; "/auth/reports" needs
  // the read permission, "/auth/admin" the write permission.
  std::string config_text(const std::string &extra = {}) const {
    return "listen 127.0.0.1:0\nservice_url " + server().url_template() +
           "\nservice_name billing\nkey_file " + dir_ + "/billing.key\ncustomer acme\n" +
           "allow_plain_http yes\ncustomer_checks admin member\n"
           "policy reports QX:[customer]:[service]:read QX:[customer]:*\n"
           "policy admin QX:[customer]:[service]:write QX:[customer]:*\n" +
           extra;
  }
  void start_daemon(const std::string &extra = {}) {
    daemon_ = std::make_unique<Daemon>(parse_config(config_text(extra)));
    daemon_->start();
  }

  // The Authorization value of a service key that `service` signs for url.
  static std::string header(const std::string &url, const std::string &service = "orders",
                            const std::string &instance = "orders-1") {
    tarvex::Ptr<tarvex_context> caller =
        tarvex::test::StubHost::caller(server(), service, instance);
    tarvex_request request{};
    request.method = TARVEX_METHOD_GET;
    request.url = const_cast<char *>(url.c_str());
    return tarvex::test::StubHost::header(caller.get(), request);
  }

  // A bearer token of the Trust service, valid for an hour from the library's
  // clock (a test clock too), in the "Bearer" form.
  static std::string bearer(stub::Token token) {
    if (!token.exp) token.exp = static_cast<int64_t>(tarvex_now()) + 3600;
    return "Bearer " + server().mint_token(token);
  }
  // A user whose own customer is `customer`.
  static stub::Token member(const std::string &user, const std::string &customer = "acme") {
    stub::Token t;
    t.user_id = user;
    t.user =
        stub::UserContext{"oid-" + user, "", user + "@example.test", "", {"cust:/vmq/" + customer}};
    return t;
  }
  // A user who administers acme, as the token says.
  static stub::Token administrator(const std::string &user) {
    stub::Token t;
    t.user_id = user;
    t.customers = {{"acme", "retail", "full"}};
    return t;
  }

  std::string dir_;
  std::unique_ptr<Daemon> daemon_;
  static inline tarvex::test::CurlProcess *curl_ = nullptr;
};

}  // namespace tarvex::authd::test

#endif
