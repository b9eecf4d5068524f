// The example protected service against the stub services: requests signed
// by callers with and without the route's policy, and without credentials.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <tarvex.h>
#include <tarvex/openssl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tarvex/stub.h"

namespace {

namespace stub = tarvex::stub;

// The suite shares one stub server in this process and one child process running the example
// service as "shop". Tests sign as a caller with servicekey(), then send the result to the child
// at base(). Server, child, folder and port are static because the suite-level setup and teardown
// are static.
class ProtectedService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stub::Scenario scenario;
    scenario.key_bits = 1024;  // the size does not matter here, and generation is slow
    scenario.require_service_keys = true;
    // "shop" is the protected service; the other three sign as callers. "billing" gets no policy
    // below, so its validly signed request ends in 403, not 401.
    for (const char *name : {"shop", "orders", "inventory", "billing"}) {
      stub::Service service;
      service.name = name;
      service.profile = "retail";
      scenario.services.push_back(service);
    }
    scenario.customers = {{"acme", "retail"}};
    // Read only: this caller passes the GET route but gets 403 on the POST.
    scenario.policies.push_back(
        {"acme", {{"service", "orders"}}, {"QX:acme:orders:read"}, {"QX:acme:orders"}});
    scenario.policies.push_back({"acme",
                                 {{"service", "inventory"}},
                                 {"QX:acme:orders:read", "QX:acme:orders:write"},
                                 {"QX:acme:*"}});
    server_ = new stub::Server(scenario);
    server_->start();

    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char folder[] = "/tmp/tarvex-protected-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    const std::string key = folder_ + "/shop.key";
    // The temporary stream closes at the end of this statement, so the key is complete on disk
    // before the child starts.
    std::ofstream(key) << stub::service_keys(server_->scenario(), "shop").at(0).private_key;

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      const std::string url = server_->url_template();
      ::execl(TARVEX_PROTECTED_SERVICE, TARVEX_PROTECTED_SERVICE, "--service-url", url.c_str(),
              "--service", "shop", "--key", key.c_str(), "--allow-http", nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    // The service prints its port once it accepts connections.
    FILE *lines = ::fdopen(out[0], "r");
    ASSERT_NE(lines, nullptr);
    // Blocks until the child reports its port. If exec fails, the child's exit closes the last
    // write end, so this meets end of file and fails instead of hanging.
    ASSERT_EQ(std::fscanf(lines, "listening on %d", &port_), 1);
    std::fclose(lines);
  }

  static void TearDownTestSuite() {
    // child_ stays -1 if setup stopped before the fork, and kill(-1) would signal every process
    // this user may signal.
    if (child_ > 0) {
      ::kill(child_, SIGTERM);
      ::waitpid(child_, nullptr, 0);
    }
    std::filesystem::remove_all(folder_);
    delete server_;
  }

  // The Authorization value of a key from `service` for `url`.
  static std::string servicekey(const std::string &service, const std::string &url) {
    tarvex_context *ctx = nullptr;
    // EXPECT, not ASSERT: the ASSERT macros return without a value, which a function returning a
    // string can't do.
    EXPECT_EQ(tarvex_init(&ctx), TARVEX_OK);
    const std::string key = stub::service_keys(server_->scenario(), service).at(0).private_key;
    EXPECT_EQ(tarvex_config(ctx, TARVEX_CONFIG_SERVICE_NAME, service.c_str()), TARVEX_OK);
    EXPECT_EQ(tarvex_config(ctx, TARVEX_CONFIG_RSAKEY, key.c_str()), TARVEX_OK);
    EXPECT_EQ(tarvex_openssl_install(ctx), TARVEX_OK);
    // request.url is a non-const pointer, so it gets a local copy that outlives the calls using
    // it.
    std::string address = url;
    tarvex_request request{};
    request.method = TARVEX_METHOD_GET;
    request.url = address.data();
    char *raw = nullptr;
    char *value = nullptr;
    EXPECT_EQ(tarvex_create_servicekey(ctx, 0, &request, &raw), TARVEX_OK);
    EXPECT_EQ(tarvex_create_autheader(nullptr, raw, 1, &value), TARVEX_OK);
    // Copied before the frees below; a null value becomes an empty string, since building a
    // std::string from null is undefined.
    std::string text = value != nullptr ? value : "";
    tarvex_free(raw);
    tarvex_free(value);
    tarvex_deinit(ctx);
    return text;
  }

  static std::string base() { return "http://127.0.0.1:" + std::to_string(port_); }

  static stub::Server *server_;
  static std::string folder_;
  static pid_t child_;
  static int port_;
};

stub::Server *ProtectedService::server_ = nullptr;
std::string ProtectedService::folder_;
pid_t ProtectedService::child_ = -1;
int ProtectedService::port_ = 0;

TEST_F(ProtectedService, RoutesAcceptRejectAndForbid) {
  struct Case {
    const char *reason;
    bool post;  // POST /v1/orders validates asynchronously; GET synchronously
    const char *caller;
    // The GET always goes to /v1/orders/7, so a key signed for /v1/orders/8 is genuine but must
    // give 401.
    const char *signed_path;  // nullptr: no Authorization value
    int status;
  } cases[] = {
      {"a caller with the read policy", false, "orders", "/v1/orders/7", 200},
      {"no credentials", false, nullptr, nullptr, 401},
      {"a key signed for another URL", false, "orders", "/v1/orders/8", 401},
      {"a caller without any policy", false, "billing", "/v1/orders/7", 403},
      {"a caller with read but not write", true, "orders", "/v1/orders", 403},
      {"a caller with both, asynchronously", true, "inventory", "/v1/orders", 200},
  };
  httplib::Client client(base());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    httplib::Headers headers = {{"X-Customer", "acme"}};
    // The row without credentials also has a null caller, which must not reach servicekey().
    if (c.signed_path != nullptr) {
      headers.emplace("Authorization", servicekey(c.caller, base() + c.signed_path));
    }
    httplib::Result res = c.post ? client.Post("/v1/orders", headers, "{}", "application/json")
                                 : client.Get("/v1/orders/7", headers);
    // Stops here on a transport error, because res then holds no response to dereference.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 200) {
      EXPECT_EQ(res->body, std::string("{\"customer\":\"acme\",\"caller\":\"") + c.caller + "\"}");
    }
  }
}

}  // namespace
