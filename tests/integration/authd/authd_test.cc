// tarvex-authd: its configuration file, the answers it maps validations to,
// and the daemon itself in this process against the stub services, with real
// RSA keys through the OpenSSL adapter and real HTTP through libcurl.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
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

// The text varies its spacing as well as its settings: two blanks before the service_url value and
// two after it, and a comma with a blank between the proxies. In a policy line a blank ends the
// permission list and starts the scope list, while commas join items within one list.
TEST(AuthdConfig, ReadsEverySetting) {
  authd::Config c = authd::parse_config(
      "# comment\n"
      "listen [::1]:0\n"
      "trusted_proxies 10.0.0.1, 10.0.0.2\n"
      "workers 3\n"
      "service_url  http://trust.example/[service]  \n"
      "service_name billing\ninstance_name billing-1\nkey_file /k\n"
      "customer acme\nskip_service_profile yes\ntarget_service shop\ntarget_instance s1\n"
      "allow_plain_http 1\nstale_limit 30\ncustomer_checks member admin\n"
      "allow_custom_admin yes\ncircuit_breaker 5 2 30\n"
      "policy admin QX:[customer]:billing:write,QX:[customer]:billing:read QX:[customer]:*\n"
      "policy admin QX:[customer]:billing:own QX:a:*,QX:b:*\n");
  // The brackets separate an IPv6 address from its port and are not part of the stored address.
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
  // The file says "member admin", so the checks combine as flags and their order does not matter.
  EXPECT_EQ(c.customer_checks, authd::check_admin | authd::check_member);
  EXPECT_TRUE(c.allow_custom_admin);
  EXPECT_EQ(c.circuit_failures, 5u);
  EXPECT_EQ(c.circuit_open_seconds, 30u);
  // Two policy lines with the same name make one location with two alternatives, in file order.
  // The first has two permissions and one scope, the second one permission and two scopes.
  ASSERT_EQ(c.locations.size(), 1u);
  const auto &admin = c.locations.at("admin");
  ASSERT_EQ(admin.size(), 2u) << "two alternatives";
  using Strings = std::vector<std::string>;
  EXPECT_EQ(admin[0].permissions,
            (Strings{"QX:[customer]:billing:write", "QX:[customer]:billing:read"}));
  EXPECT_EQ(admin[1].scopes, (Strings{"QX:a:*", "QX:b:*"}));
}

// A # starts a comment at the start of a line or after a blank or tab. Inside a value it is an
// ordinary character, so "[service]#frag" survives whole. The policy line matters most here: with
// its comment left in, "# one" would count as extra fields and the line would be refused.
TEST(AuthdConfig, CommentsFollowingAValueAreDropped) {
  authd::Config c = authd::parse_config(
      "service_url http://h/[service]#frag   # the template\nservice_name billing\t# tab\n"
      "customer acme # who\ncustomer_checks admin member     # both\n"
      "policy admin QX:[customer]:x QX:[customer]:*  # one\n");
  EXPECT_EQ(c.service_url, "http://h/[service]#frag") << "a # inside a value stays";
  EXPECT_EQ(c.service_name, "billing");
  EXPECT_EQ(c.customer, "acme");
  EXPECT_EQ(c.customer_checks, authd::check_admin | authd::check_member);
  ASSERT_EQ(c.locations.at("admin").size(), 1u);
  EXPECT_EQ(c.locations.at("admin")[0].scopes, std::vector<std::string>{"QX:[customer]:*"});
}

// Cuts the example out of the README and parses it, so a change to the settings that leaves the
// README behind fails here. TARVEX_README is the file's path, which the build has to define.
TEST(AuthdConfig, TheReadmeExampleIsAValidFile) {
  std::ifstream in(TARVEX_README);
  ASSERT_TRUE(in);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string intro = "Its configuration file holds";
  size_t at = text.find(intro);
  ASSERT_NE(at, std::string::npos);
  // Looks for a bare fence directly followed by a newline. If the opening fence gained a language
  // tag, this search would pass over it and stop at the closing fence, and the wrong text would be
  // parsed.
  size_t begin = text.find("```\n", at);
  ASSERT_NE(begin, std::string::npos);
  // Skips the three backquotes and the newline, so that the text begins with the first setting.
  begin += 4;
  size_t end = text.find("```", begin);
  ASSERT_NE(end, std::string::npos);
  authd::Config c = authd::parse_config(text.substr(begin, end - begin));
  EXPECT_EQ(c.listen_port, 9180);
  EXPECT_EQ(c.customer, "acme");
  EXPECT_EQ(c.locations.at("admin").size(), 2u);
}

// Checks the defaults that decide who is let in. Accepting members or custom administrators takes
// an explicit setting, and with no locations a request is validated without an access check.
TEST(AuthdConfig, BearerTokensOfAdministratorsOnlyByDefault) {
  authd::Config c = authd::parse_config(kMinimal);
  EXPECT_EQ(c.customer_checks, authd::check_admin);
  EXPECT_FALSE(c.allow_custom_admin);
  EXPECT_EQ(c.circuit_failures, 0u) << "no circuit breaker";
  EXPECT_TRUE(c.locations.empty());
}

// Both loopback addresses are trusted when trusted_proxies is absent. A trusted_proxies line
// replaces this list and does not extend it, as the loopback case in
// ComparesProxyAddressesAsBinary shows.
TEST(AuthdConfig, DefaultsListenAndTrustOnlyLoopback) {
  authd::Config c = authd::parse_config(kMinimal);
  EXPECT_EQ(c.listen_address, "127.0.0.1");
  EXPECT_TRUE(authd::is_trusted_proxy(c, "127.0.0.1"));
  EXPECT_TRUE(authd::is_trusted_proxy(c, "::1"));
  EXPECT_FALSE(authd::is_trusted_proxy(c, "10.1.2.3"));
}

// The settings are refused while parsing, by a std::runtime_error whose text names the problem. An
// exception of another type is not caught here and fails the test.
TEST(AuthdConfig, RefusesBadFiles) {
  struct Case {
    const char *reason;
    std::string text;
    const char *message;
  };
  const std::string base = kMinimal;
  // Most cases add one bad line to a valid file, so that line alone can be the cause; the two
  // about a missing setting write their own text instead. Limits are tested close to the edge
  // where they have one: port 65536 is one more than 16 bits can hold, and 0 workers is one below
  // the minimum.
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
      {"unknown check", base + "customer_checks admin owner\n", "admin, member or both"},
      {"policy without scopes", base + "policy admin QX:a:b\n", "policy wants"},
      {"policy with a fourth field", base + "policy admin QX:a:b QX:a:* QX:b:*\n", "policy wants"},
      {"policy with an empty list item", base + "policy admin QX:a:b,,QX:c QX:a:*\n",
       "empty permission"},
      {"location name with a slash", base + "policy a/b QX:a:b QX:a:*\n", "location name"},
      {"breaker with two numbers", base + "circuit_breaker 5 2\n", "FAILURES SUCCESSES"},
      {"breaker pause too short", base + "circuit_breaker 5 2 1\n", "10 seconds"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    try {
      authd::parse_config(c.text);
      // Reached only if parse_config returned, that is, if it accepted the bad file. The loop then
      // goes on with the next case.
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

// Covers how a library result and an identity become an HTTP status. TARVEX_OK alone does not mean
// accepted: without an identity there was no credential (401), and with one its status decides, 0
// giving 200, 1 to 3 giving 401 and 4 giving 403. A malformed header is the caller's problem and
// gives 401, while the other errors listed say nothing about the caller and give 503.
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
    // A null identity stands for "the library returned none", which differs from an identity whose
    // status is 0.
    authd::Answer a = authd::answer_for(c.rc, c.identity ? &identity : nullptr);
    EXPECT_EQ(a.status, c.http);
    EXPECT_EQ(a.outcome == authd::Outcome::allowed, c.http == 200);
    // A refusal must carry no identity headers, since a proxy could copy them into a request.
    if (c.http != 200) {
      EXPECT_TRUE(a.headers.empty());
    }
  }
}

// Covers the second step, which takes the answer of the validation and the result of the policy
// query. It can lower a 200 to 403 or 503 but cannot raise a 401. The result code is looked at
// before the access value, so a failed query that still says granted gives 503.
TEST(AuthdAnswer, AccessCheckOnlyKeepsAGrantedAnswer) {
  struct Case {
    const char *reason;
    int validated;
    tarvex_result rc;
    uint32_t access;
    int http;
  };
  const Case cases[] = {
      {"granted", 200, TARVEX_OK, TARVEX_ACCESS_GRANTED, 200},
      {"denied", 200, TARVEX_OK, TARVEX_ACCESS_DENIED, 403},
      {"policy service down", 200, TARVEX_ERR_HTTP_STATUS, TARVEX_ACCESS_DENIED, 503},
      {"failure that says granted", 200, TARVEX_ERR_CIRCUIT_OPEN, TARVEX_ACCESS_GRANTED, 503},
      {"bad policy", 200, TARVEX_ERR_MISSING_DATA, TARVEX_ACCESS_DENIED, 503},
      {"not validated stays so", 401, TARVEX_OK, TARVEX_ACCESS_GRANTED, 401},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    tarvex_identity identity{};
    // Status 2 is one that answer_for maps to 401, so the last case enters the access step with a
    // refusal.
    identity.status = c.validated == 200 ? 0 : 2;
    // Gives the validated answer a service header, which the access step then has to keep or drop.
    // The cast is needed because the field is a plain char pointer; the literal behind it must not
    // be written to or freed.
    identity.service = const_cast<char *>("orders");
    authd::Answer a =
        authd::answer_for_access(authd::answer_for(TARVEX_OK, &identity), c.rc, c.access);
    EXPECT_EQ(a.status, c.http);
    EXPECT_EQ(a.outcome == authd::Outcome::allowed, c.http == 200);
    EXPECT_EQ(a.headers.empty(), c.http != 200);
  }
}

// Control bytes in an identity are percent-encoded before they become a header value. Without
// that, the CR LF in this customer would end its header and start a second one naming the service
// root. The percent sign is encoded too, so a literal "%0A" becomes "%250A" and cannot be mistaken
// for an encoded newline.
TEST(AuthdAnswer, IdentityHeadersEncodeControlBytes) {
  tarvex_identity identity{};
  std::string customer = "ac\r\nX-Tarvex-Service: root";
  std::string service = "or%0Aders\x7f";
  // The identity borrows these buffers, so both strings must outlive the call below.
  identity.customer = customer.data();
  identity.service = service.data();
  identity.admin_access = 2;
  authd::Answer a = authd::answer_for(TARVEX_OK, &identity);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The vectors are compared whole, order included. The instance and user id were left null and so
  // have no header, not an empty one.
  EXPECT_EQ(a.headers, (Headers{{"X-Tarvex-Customer", "ac%0D%0AX-Tarvex-Service: root"},
                                {"X-Tarvex-Service", "or%250Aders%7F"},
                                {"X-Tarvex-Admin-Access", "2"}}));
}

using tarvex::authd::test::AuthdFixture;
using tarvex::authd::test::server;

// The URL that callers sign by default. No request goes to it: the daemon sees it only as the
// value of X-Original-URL and checks the service key against it.
constexpr char kUrl[] = "https://billing.example.test/v1/invoices/42?expand=lines";

// Plays the part of the proxy. A test starts the daemon with start_daemon(), makes a credential
// with header() or bearer(), and passes it to ask(), which describes the original request in
// headers and returns the daemon's answer. The daemon must be running before ask() or metrics() is
// called, because both need its port.
class AuthdDaemon : public AuthdFixture {
 protected:
  // The path selects the location: "/auth" validates only, "/auth/NAME" also requires the policies
  // of NAME. Each call opens its own connection, so no state of an earlier connection carries
  // over.
  httplib::Result ask(const std::string &authorization, const std::string &url = kUrl,
                      const std::string &path = "/auth") {
    httplib::Client client("127.0.0.1", daemon_->port());
    httplib::Headers headers{{"X-Original-URL", url}, {"X-Original-Method", "GET"}};
    // An empty string means no Authorization header at all, which is a different request from one
    // with an empty value.
    if (!authorization.empty()) headers.emplace("Authorization", authorization);
    return client.Get(path, headers);
  }
  // Fetches the text over HTTP, as a scraper would. ASSERT macros cannot be used in a function
  // that returns a value, so a failed request is recorded with EXPECT and gives an empty string.
  std::string metrics() {
    httplib::Client client("127.0.0.1", daemon_->port());
    httplib::Result r = client.Get("/metrics");
    EXPECT_TRUE(r);
    return r ? r->body : std::string();
  }
};

// One daemon answers all the cases in turn, so their order matters for the first two.
TEST_F(AuthdDaemon, AnswersEachCredentialAsTheProxyNeeds) {
  start_daemon();
  struct Case {
    const char *reason;
    std::string authorization;
    std::string url;
    int status;
  };
  // Signed once and presented twice. The first use gives 200 and the second 401, because a service
  // key is good for one request. The other cases that need a real key sign their own, so that they
  // are refused for their own reason and not as a replay.
  const std::string valid = header(kUrl);
  // The last case names the service "rogue" with no instance, since the scenario gives it none.
  // Its key is genuine, but its profile is "other" where acme has "retail": the caller is known
  // and not permitted, hence 403 and not 401.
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

// The values come from the scenario: service orders, instance orders-1, customer acme. A service
// key names no user, so the user id header is absent, whereas the admin access header is sent even
// when it is 0.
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
  // Installed before the key is signed, so that signing and validating read the same clock.
  tarvex::test::ScopedClock clock(1'800'000'000);
  start_daemon();
  std::string value = header(kUrl);
  // The key was signed before this step and is a day old when the daemon first sees it. Signing it
  // afterwards would make it valid.
  clock.advance(24 * 3600);
  httplib::Result r = ask(value);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

// The test connects from loopback, which this trusted_proxies line no longer covers. The key
// itself is valid, so the peer address is what causes the 403.
TEST_F(AuthdDaemon, UntrustedPeerIsRefusedBeforeValidating) {
  start_daemon("trusted_proxies 10.9.9.9\n");
  httplib::Result r = ask(header(kUrl));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // No public key was fetched, which shows that the refusal came before the key was examined.
  EXPECT_EQ(server().requests(stub::Route::trust_publickeys), 0u);
  EXPECT_NE(daemon_->metrics().find("outcome=\"untrusted\"} 1"), std::string::npos)
      << daemon_->metrics();
}

TEST_F(AuthdDaemon, MissingOriginalUrlIsAFailureNotAnAnswer) {
  start_daemon();
  // Does not use ask(), which would add the X-Original headers. Without the URL the signature
  // cannot be checked, so the fault lies with the proxy's setup: 503 reports that, where 401 would
  // blame the caller.
  httplib::Client client("127.0.0.1", daemon_->port());
  httplib::Result r = client.Get("/auth", {{"Authorization", header(kUrl)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
}

TEST_F(AuthdDaemon, TrustDownServesStaleKeysElseUnavailable) {
  tarvex::test::ScopedClock clock(1'800'000'000);
  start_daemon("stale_limit 3600\n");
  // Fills the caches while Trust still works. The second half of the test depends on this request.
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
  // The daemon runs in this process, so this empties its caches as well. With nothing stale to
  // fall back on and Trust failing, the caller cannot be judged: 503, not 401.
  tarvex_global_cache_clear();
  httplib::Result none = ask(header(kUrl));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 503);
}

// One accepted and one anonymous request give two outcomes with a count of 1 each. The newline in
// the searched text makes the number exact, since "1" alone would also match 10.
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

TEST_F(AuthdDaemon, BearerTokensAsTheProxyNeeds) {
  start_daemon();
  const std::string revoked = bearer(member("u-revoked"));
  // The blacklist takes the bare token, so the seven characters of "Bearer " are cut off. The same
  // string is presented below, because a newly minted token would not be the one listed.
  server().add_to_blacklist(revoked.substr(7));
  stub::Token expired = member("u-late");
  // bearer() fills in an expiry only where it is zero, so this one is kept. The tolerance is 300
  // seconds, which makes 301 the first refused value.
  expired.exp = static_cast<int64_t>(tarvex_now()) - 301;  // a second past the clock skew
  stub::Token forged = member("u-forged");
  // The token is well formed and signed with a real key, but that of the service orders, so only
  // the check against Trust's own keys can reject it.
  forged.signing_key = tarvex::authd::test::private_key("orders");
  struct Case {
    const char *reason;
    std::string authorization;
    int status;
    std::string user_id;
    std::string admin_access;
  };
  // A valid token gives 401 or 403 by different rules: 401 if the token itself fails, 403 if its
  // user has no claim on acme. The token of u-idle says that it administers acme, but the scenario
  // holds no policy for that user, so the policy service does not confirm it.
  const Case cases[] = {
      {"member of the customer", bearer(member("u-member")), 200, "u-member", "0"},
      {"administrator active at the policy service", bearer(administrator("u-admin")), 200,
       "u-admin", "1"},
      {"member of another customer", bearer(member("u-other", "globex")), 403, "", ""},
      {"administrator without policies", bearer(administrator("u-idle")), 403, "", ""},
      {"blacklisted", revoked, 401, "", ""},
      {"expired", bearer(expired), 401, "", ""},
      {"not signed by the Trust service", bearer(forged), 401, "", ""},
      {"two segments", "Bearer abc.def", 401, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    httplib::Result r = ask(c.authorization);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // get_header_value returns an empty string for an absent header, so the empty expectations of
    // the refused cases also check that no identity is sent.
    EXPECT_EQ(r->get_header_value("X-Tarvex-User-Id"), c.user_id);
    EXPECT_EQ(r->get_header_value("X-Tarvex-Admin-Access"), c.admin_access);
    if (c.status == 200) {
      EXPECT_EQ(r->get_header_value("X-Tarvex-Customer"), "acme");
      EXPECT_FALSE(r->has_header("X-Tarvex-Service"));
    }
  }
}

// Without "customer_checks member" the library checks administrators only, so
// a member's valid token was answered 403.
TEST_F(AuthdDaemon, MemberTokenRefusedWhenOnlyAdministratorsAreChecked) {
  // The added line comes after the fixture's own "customer_checks admin member" and must replace
  // it. If the two added up, the member would still be accepted with 200.
  daemon_ = std::make_unique<authd::Daemon>(
      authd::parse_config(config_text() + "customer_checks admin\n"));
  daemon_->start();
  httplib::Result r = ask(bearer(member("u-member")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
}

// Stub tokens expire an hour after the wall clock; under a test clock far
// from it they were answered 401 as expired.
TEST_F(AuthdDaemon, TokenMintedForTheTestClockIsNotExpired) {
  // bearer() takes the expiry from the library's clock, so the token here expires at
  // 2'000'003'600, an hour after the test's time.
  tarvex::test::ScopedClock clock(2'000'000'000);
  start_daemon();
  httplib::Result r = ask(bearer(member("u-member")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// The daemon fills the placeholders before it asks: "QX:[customer]:[service]:read" becomes
// QX:acme:billing:read, which the scenario grants to the service orders. Write is granted to
// u-admin alone.
TEST_F(AuthdDaemon, LocationsRequireTheirPolicies) {
  start_daemon();
  struct Case {
    const char *reason;
    std::string path;
    std::string authorization;
    int status;
  };
  // Bearer tokens can be presented repeatedly, so each is made once and shared. Service keys
  // cannot, so each case signs its own.
  const std::string admin = bearer(administrator("u-admin"));
  const std::string user = bearer(member("u-member"));
  // An unknown location gives 503 even without a credential: a mistake in the proxy's
  // configuration must not look like a refusal of the caller, and must not pass as "no policy
  // needed". The member's case has to stay the last one that reaches the policy service, because
  // the checks after the loop read the last query recorded there.
  const Case cases[] = {
      {"service granted read", "/auth/reports", header(kUrl), 200},
      {"service lacks write", "/auth/admin", header(kUrl), 403},
      {"administrator granted write", "/auth/admin", admin, 200},
      {"member holds no policy", "/auth/reports", user, 403},
      {"no location: validation only", "/auth/", header(kUrl), 200},
      {"unknown location", "/auth/nowhere", header(kUrl), 503},
      {"unknown location without credential", "/auth/nowhere", "", 503},
      {"no credential", "/auth/reports", "", 401},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    httplib::Result r = ask(c.authorization, kUrl, c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->has_header("X-Tarvex-Customer"), c.status == 200);
  }
  // The member's query: the user and the token it presented.
  stub::RecordedRequest query = *server().last_request(stub::Route::policies);
  // A user is sent as a subject of type "admin" even when the token is a plain member's.
  EXPECT_NE(query.body.find("{\"type\":\"admin\",\"id\":\"u-member\"}"), std::string::npos)
      << query.body;
  EXPECT_NE(query.body.find("\"bearerToken\": \"" + user.substr(7) + "\""), std::string::npos)
      << query.body;
}

// The key is valid, so validation alone would give 200. The failed policy query has to turn that
// into 503 without identity headers.
TEST_F(AuthdDaemon, PolicyServiceDownIsUnavailableNeverAllowed) {
  start_daemon();
  stub::Fault down;
  down.status = 500;
  server().set_fault(stub::Route::policies, down);
  for (const char *path : {"/auth/reports", "/auth/admin"}) {
    SCOPED_TRACE(path);
    httplib::Result r = ask(header(kUrl), kUrl, path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_FALSE(r->has_header("X-Tarvex-Service"));
  }
  // With the fault gone the next request must ask the policy service again. A cached failure would
  // show up here as another refusal.
  server().clear_faults();
  httplib::Result r = ask(header(kUrl), kUrl, "/auth/reports");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << "nothing was cached from the failures";
}

// The added newline pins the end of the line, so a sample with the value 1 is not found in one
// with the value 10.
bool has_line(const std::string &text, const std::string &line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST_F(AuthdDaemon, MetricsCountRemoteRequestsCachesAndCircuits) {
  // One failure opens a circuit, one success closes it, and it stays open for 10 seconds, the
  // shortest pause the parser accepts. That leaves time to read the open state.
  start_daemon("circuit_breaker 1 1 10\n");
  // The counts below are exact and belong to this single request. A further request before
  // metrics() would change them.
  ASSERT_EQ(ask(header(kUrl), kUrl, "/auth/reports")->status, 200);
  std::string text = metrics();
  SCOPED_TRACE(text);
  // At Trust the capabilities, its own keys that signed them and the caller's
  // keys; the customer's profile; the policies.
  EXPECT_TRUE(has_line(text, "tarvex_authd_remote_requests_total{service=\"trust\"} 3"));
  EXPECT_TRUE(has_line(text, "tarvex_authd_remote_requests_total{service=\"customers\"} 1"));
  EXPECT_TRUE(has_line(text, "tarvex_authd_remote_requests_total{service=\"policysets\"} 1"));
  EXPECT_TRUE(
      has_line(text, "tarvex_authd_remote_requests_total{service=\"delegatedadministration\"} 0"));
  EXPECT_TRUE(has_line(text, "tarvex_authd_remote_requests_total{service=\"other\"} 0"));
  // These follow from the same request: two public key entries, Trust's own and the caller's, one
  // nonce for the accepted service key and one policy answer. The customer and blacklist caches
  // stay at 0 because no bearer token was presented.
  const std::pair<const char *, int> caches[] = {
      {"capabilities", 1}, {"publickey", 2}, {"serviceprofile", 1}, {"nonce", 1},
      {"customer", 0},     {"blacklist", 0}, {"policy", 1}};
  for (const auto &[cache, entries] : caches) {
    EXPECT_TRUE(has_line(text, std::string("tarvex_authd_cache_entries{cache=\"") + cache + "\"} " +
                                   std::to_string(entries)))
        << cache;
  }
  EXPECT_TRUE(has_line(text, "tarvex_authd_circuit_hosts{state=\"closed\"} 1"));
  EXPECT_TRUE(has_line(text, "tarvex_authd_circuit_hosts{state=\"open\"} 0"));

  // The stub's one host stops answering: its circuit opens.
  tarvex_global_cache_clear();
  stub::Fault unavailable;
  unavailable.status = 503;
  server().set_fault(stub::Route::trust_capabilities, unavailable);
  // The emptied cache forces a request for the capabilities, and its single failure is enough to
  // open the circuit. The stub serves all its services from one host, so the closed count drops to
  // 0 as the open count rises to 1.
  EXPECT_EQ(ask(header(kUrl))->status, 503);
  text = metrics();
  // The trace set above still holds the first text, so these checks print the new one themselves.
  EXPECT_TRUE(has_line(text, "tarvex_authd_circuit_hosts{state=\"open\"} 1")) << text;
  EXPECT_TRUE(has_line(text, "tarvex_authd_circuit_hosts{state=\"closed\"} 0")) << text;
  EXPECT_TRUE(has_line(text, "tarvex_authd_validations_total{outcome=\"unavailable\"} 1")) << text;
}

TEST_F(AuthdDaemon, MetricsAreWellFormedPrometheusText) {
  start_daemon();
  ASSERT_TRUE(ask(""));
  std::string text = metrics();
  // Every family has HELP and TYPE before its samples; every sample is
  // "name{labels} integer".
  std::map<std::string, std::string> types;
  size_t samples = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Must stop the test: with no newline, end + 1 would wrap to 0 and the loop would start over
    // without end.
    ASSERT_NE(end, std::string::npos) << "the text ends with a newline";
    std::string line = text.substr(start, end - start);
    start = end + 1;
    SCOPED_TRACE(line);
    if (line.rfind("# TYPE ", 0) == 0) {
      // Seven is the length of "# TYPE ". What follows is the family name, a blank and the type.
      std::string rest = line.substr(7);
      std::string name = rest.substr(0, rest.find(' '));
      std::string type = rest.substr(rest.find(' ') + 1);
      EXPECT_TRUE(type == "counter" || type == "gauge");
      types[name] = type;
      continue;
    }
    if (line.rfind("# HELP ", 0) == 0) continue;
    size_t brace = line.find('{');
    ASSERT_NE(brace, std::string::npos);
    std::string name = line.substr(0, brace);
    // Has to come before the lookup below, because operator[] adds a missing name and would hide
    // the error.
    EXPECT_EQ(types.count(name), 1u) << "sample before its TYPE";
    if (types[name] == "counter") {
      EXPECT_TRUE(name.ends_with("_total"));
    }
    size_t close = line.find("} ");
    ASSERT_NE(close, std::string::npos);
    std::string value = line.substr(close + 2);
    EXPECT_FALSE(value.empty());
    // Digits only, so a sign, a decimal point or an exponent fails.
    EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos);
    samples++;
  }
  EXPECT_EQ(types.size(), 4u);
  // Five outcomes, five remote services, three circuit states and seven caches make 20 samples. A
  // single anonymous request was sent, so samples are printed even while they are zero. A new
  // label value in any family changes this sum.
  EXPECT_EQ(samples, 5u + 5u + 3u + 7u);
}

}  // namespace
