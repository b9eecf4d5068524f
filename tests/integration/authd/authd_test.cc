// tarvex-authd: its configuration file, the answers it maps validations to,
// and the daemon itself in this process against the stub services, with real
// RSA keys through the OpenSSL adapter and real HTTP through libcurl.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "answer.h"
#include "cache/registry.h"
#include "config.h"
#include "daemon.h"
#include "fixture.h"
#include "support.h"
#include "tarvex/curl.h"
#include "tarvex/openssl.h"
#include "tarvex/stub.h"

namespace {

namespace authd = tarvex::authd;
namespace stub = tarvex::stub;

constexpr char kMinimal[] =
    "service_url http://127.0.0.1:1/[service]\nservice_name billing\n"
    "customer acme\n";

std::string base_with(const std::string &extra) { return kMinimal + extra; }

TEST(AuthdConfig, ReadsEverySetting) {
  authd::Config c = authd::parse_config(
      "# comment\n"
      "listen [::1]:0\n"
      "trusted_proxies 10.0.0.1, 10.0.0.2\n"
      "workers 3\n"
      "service_url  http://trust.example/[service]  \n"
      "service_name billing\ninstance_name billing-1\nkey_file /k\n"
      "customer acme\nskip_service_profile yes\ntarget_service shop\ntarget_instance s1\n"
      "allow_plain_http 1\nstale_limit 30\n");
  EXPECT_EQ(c.listen_address, "::1");
  EXPECT_EQ(c.listen_port, 0);
  EXPECT_EQ(c.trusted_proxies, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(c.workers, 3u);
  EXPECT_EQ(c.service_url, "http://trust.example/[service]");
  EXPECT_EQ(c.instance_name, "billing-1");
  EXPECT_TRUE(c.skip_service_profile);
  EXPECT_EQ(c.target_service, "shop");
  EXPECT_TRUE(c.allow_plain_http);
  EXPECT_EQ(c.stale_limit, 30);
}

TEST(AuthdConfig, DefaultsListenAndTrustOnlyLoopback) {
  authd::Config c = authd::parse_config(kMinimal);
  EXPECT_EQ(c.listen_address, "127.0.0.1");
  EXPECT_TRUE(authd::is_trusted_proxy(c, "127.0.0.1"));
  EXPECT_TRUE(authd::is_trusted_proxy(c, "::1"));
  EXPECT_FALSE(authd::is_trusted_proxy(c, "10.1.2.3"));
}

TEST(AuthdConfig, RefusesBadFiles) {
  struct Case {
    const char *reason;
    std::string text;
    const char *message;
  };
  const std::string base = kMinimal;
  const Case cases[] = {
      {"unknown setting", base + "colour red\n", "line 4: unknown setting colour"},
      {"setting without value", base + "workers\n", "no value"},
      {"no workers", base + "workers 0\n", "at least 1"},
      {"port out of range", base + "listen 127.0.0.1:65536\n", "listen port"},
      {"host name for listening", base + "listen localhost:80\n", "numeric address"},
      {"host name as proxy", base + "trusted_proxies proxy.local\n", "numeric address"},
      {"flag that is not one", base + "allow_plain_http maybe\n", "yes or no"},
      {"no customer", "service_url u\nservice_name b\n", "customer is not set"},
      {"no service url", "service_name b\ncustomer acme\n", "service_url is not set"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    try {
      authd::parse_config(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(AuthdConfig, ComparesProxyAddressesAsBinary) {
  authd::Config c = authd::parse_config(base_with("trusted_proxies 10.0.0.1 fd00::1\n"));
  struct Case {
    const char *reason;
    const char *peer;
    bool trusted;
  };
  const Case cases[] = {
      {"listed IPv4", "10.0.0.1", true},
      {"IPv4 as mapped IPv6", "::ffff:10.0.0.1", true},
      {"IPv6 written longer", "fd00:0:0::1", true},
      {"loopback no longer listed", "127.0.0.1", false},
      {"neighbour", "10.0.0.2", false},
      {"not an address", "10.0.0.1x", false},
      {"empty", "", false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.reason);
    EXPECT_EQ(authd::is_trusted_proxy(c, k.peer), k.trusted);
  }
}

TEST(AuthdAnswer, NeverAllowsAFailure) {
  struct Case {
    const char *reason;
    tarvex_result rc;
    bool identity;
    uint32_t status;
    int http;
  };
  const Case cases[] = {
      {"accepted", TARVEX_OK, true, 0, 200},
      {"no credential in the header", TARVEX_OK, false, 0, 401},
      {"header of another scheme", TARVEX_ERR_BAD_ARGUMENT, false, 0, 401},
      {"service key not valid", TARVEX_OK, true, 2, 401},
      {"bearer token not valid", TARVEX_OK, true, 3, 401},
      {"bearer lookup failed midway", TARVEX_OK, true, 1, 401},
      {"profile or customer refused", TARVEX_OK, true, 4, 403},
      {"remote service unreachable", TARVEX_ERR_CIRCUIT_OPEN, false, 0, 503},
      {"remote answered an error", TARVEX_ERR_HTTP_STATUS, false, 0, 503},
      {"out of memory", TARVEX_ERR_NO_MEMORY, false, 0, 503},
      {"bearer tokens not built", TARVEX_ERR_UNSUPPORTED, false, 0, 503},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    tarvex_identity identity{};
    identity.status = c.status;
    authd::Answer a = authd::answer_for(c.rc, c.identity ? &identity : nullptr);
    EXPECT_EQ(a.status, c.http);
    EXPECT_EQ(a.outcome == authd::Outcome::allowed, c.http == 200);
    if (c.http != 200) {
      EXPECT_TRUE(a.headers.empty());
    }
  }
}

TEST(AuthdAnswer, IdentityHeadersEncodeControlBytes) {
  tarvex_identity identity{};
  std::string customer = "ac\r\nX-Tarvex-Service: root";
  std::string service = "or%0Aders\x7f";
  identity.customer = customer.data();
  identity.service = service.data();
  identity.admin_access = 2;
  authd::Answer a = authd::answer_for(TARVEX_OK, &identity);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(a.headers, (Headers{{"X-Tarvex-Customer", "ac%0D%0AX-Tarvex-Service: root"},
                                {"X-Tarvex-Service", "or%250Aders%7F"},
                                {"X-Tarvex-Admin-Access", "2"}}));
}

using tarvex::authd::test::AuthdFixture;
using tarvex::authd::test::server;

constexpr char kUrl[] = "https://billing.example.test/v1/invoices/42?expand=lines";

class AuthdDaemon : public AuthdFixture {
 protected:
  httplib::Result ask(const std::string &authorization, const std::string &url = kUrl) {
    httplib::Client client("127.0.0.1", daemon_->port());
    httplib::Headers headers{{"X-Original-URL", url}, {"X-Original-Method", "GET"}};
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    return client.Get("/auth", headers);
  }
};

TEST_F(AuthdDaemon, AnswersEachCredentialAsTheProxyNeeds) {
  start_daemon();
  struct Case {
    const char *reason;
    std::string authorization;
    std::string url;
    int status;
  };
  const std::string valid = header(kUrl);
  const Case cases[] = {
      {"valid service key", valid, kUrl, 200},
      {"the same key again", valid, kUrl, 401},
      {"no Authorization header", "", kUrl, 401},
      {"another scheme", "Basic dXNlcjpwYXNz", kUrl, 401},
      {"undecodable key", "DravoAuth servicekey=\"AAAA\"", kUrl, 401},
      {"signed for another URL", header("https://billing.example.test/other"), kUrl, 401},
      {"profile the customer does not have", header(kUrl, "rogue", ""), kUrl, 403},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    httplib::Result r = ask(c.authorization, c.url);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->has_header("X-Tarvex-Service"), c.status == 200);
  }
}

TEST_F(AuthdDaemon, AcceptedCallerComesBackAsHeaders) {
  start_daemon();
  httplib::Result r = ask(header(kUrl));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("X-Tarvex-Customer"), "acme");
  EXPECT_EQ(r->get_header_value("X-Tarvex-Service"), "orders");
  EXPECT_EQ(r->get_header_value("X-Tarvex-Instance"), "orders-1");
  EXPECT_EQ(r->get_header_value("X-Tarvex-Admin-Access"), "0");
  EXPECT_FALSE(r->has_header("X-Tarvex-User-Id"));
}

TEST_F(AuthdDaemon, ExpiredServiceKeyIsUnauthenticated) {
  tarvex::test::ScopedClock clock(1'800'000'000);
  start_daemon();
  std::string value = header(kUrl);
  clock.advance(24 * 3600);
  httplib::Result r = ask(value);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(AuthdDaemon, UntrustedPeerIsRefusedBeforeValidating) {
  start_daemon("trusted_proxies 10.9.9.9\n");
  httplib::Result r = ask(header(kUrl));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(server().requests(stub::Route::trust_publickeys), 0u);
  EXPECT_NE(daemon_->metrics().find("outcome=\"untrusted\"} 1"), std::string::npos)
      << daemon_->metrics();
}

TEST_F(AuthdDaemon, MissingOriginalUrlIsAFailureNotAnAnswer) {
  start_daemon();
  httplib::Client client("127.0.0.1", daemon_->port());
  httplib::Result r = client.Get("/auth", {{"Authorization", header(kUrl)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
}

TEST_F(AuthdDaemon, TrustDownServesStaleKeysElseUnavailable) {
  tarvex::test::ScopedClock clock(1'800'000'000);
  start_daemon("stale_limit 3600\n");
  httplib::Result warm = ask(header(kUrl));
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->status, 200);
  stub::Fault down;
  down.status = 500;
  server().set_fault(stub::Route::trust_publickeys, down);
  server().set_fault(stub::Route::trust_capabilities, down);
  // Past the lifetimes of the cached Trust answers, within the stale window.
  clock.advance(4000);
  // Keys made now, so that only the cached answers are old.
  httplib::Result stale = ask(header(kUrl));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 200);
  tarvex_global_cache_clear();
  httplib::Result none = ask(header(kUrl));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 503);
}

TEST_F(AuthdDaemon, HealthAndMetricsInPrometheusText) {
  start_daemon();
  ASSERT_TRUE(ask(header(kUrl)));
  ASSERT_TRUE(ask(""));
  httplib::Client client("127.0.0.1", daemon_->port());
  httplib::Result health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  httplib::Result metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("tarvex_authd_validations_total{outcome=\"allowed\"} 1\n"),
            std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("tarvex_authd_validations_total{outcome=\"unauthenticated\"} 1\n"),
            std::string::npos);
}

}  // namespace
