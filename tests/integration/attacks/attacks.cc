/*
 * Builds the world the attack tests run in and puts it back between tests. The stub server is made
 * on first use from one fixed scenario and outlives the tests, while SetUp makes the host, the
 * caller and the default request anew. What could leak from one run to the next sits in the server
 * and in process-wide library state, so fresh empties the caches and records before a measured run
 * and TearDown resets the rest.
 */
#include "attacks.h"

#include "cache/cache.h"
#include "cache/registry.h"
#include "policy/internal.h"

namespace tarvex::test {

namespace {

stub::Scenario make_scenario() {
  stub::Scenario s;
  s.require_service_keys = true;  // the library's own requests must be signed
  stub::Service orders;
  orders.name = "orders";
  orders.profile = "retail";
  orders.instances = {stub::Instance{"orders-1", {}, 1}};
  stub::Service billing;  // the validating service
  billing.name = "billing";
  billing.profile = "wholesale";
  stub::Service shop;
  shop.name = "shop";
  shop.profile = "retail";
  s.services = {orders, billing, shop};
  s.customers = {{"acme", "retail"}, {"globex", "other"}};
  // The flag separates full from custom administrators: u-custom has false and is judged a custom
  // one when looked up at the DA.
  s.administrators = {{"u-admin", {{"acme", true}}},
                      {"u-custom", {{"acme", false}}},
                      {"u-globex", {{"globex", true}}}};
  s.policies = {{"acme",
                 {{"admin", "u-admin"}, {"admin", "u-custom"}, {"service", "orders"}},
                 {"QX:acme:orders:read"},
                 {"QX:acme:*"}}};
  return s;
}

}  // namespace

stub::Server &attack_server() {
  // Never deleted, so references to the server stay valid until the process ends.
  static stub::Server *instance = [] {
    stub::ServerOptions options;
    options.max_payload = size_t{16} << 20;  // room for the blacklist query of a large token
    auto *s = new stub::Server(make_scenario(), options);
    s->start(0);
    return s;
  }();
  return *instance;
}

std::string encoded(const std::string &name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Left plain, these two names would be path steps that URL handling may remove; ".." becomes
  // "%2E%2E" while "v1.2" stays as it is.
  const bool dots = name == "." || name == "..";
  std::string out;
  // Unsigned, so that a byte such as 0xC3 shifts to 12 and gives "%C3" instead of a negative
  // index.
  for (unsigned char c : name) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '~' || (c == '.' && !dots);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

stub::Token admin_token(const std::string &user, const std::string &customer,
                        const std::string &access_type) {
  stub::Token t;
  t.user_id = user;
  t.principal = user + "@partner.example";
  t.customers = {{customer, "retail", access_type}};
  t.exp = kNow + 3600;
  return t;
}

std::unique_ptr<CurlProcess> Attacks::curl_;

void Attacks::SetUpTestSuite() { curl_ = std::make_unique<CurlProcess>(); }

void Attacks::TearDownTestSuite() { curl_.reset(); }

void Attacks::SetUp() {
  // The clock is fixed first, since token expiry is counted from kNow.
  tarvex::testing::set_clock(kNow);
  ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
  host_ = std::make_unique<StubHost>(attack_server(), "billing");
  log_.attach(host_->context());
  caller_ = StubHost::caller(attack_server(), "orders", "orders-1");
  request_.method = TARVEX_METHOD_GET;
  request_.url = const_cast<char *>(kUrl);
  requirement_.customer = "acme";
  requirement_.allow_custom_admin = -1;
  fresh();
}

void Attacks::TearDown() {
  attack_server().clear_faults();
  // The host goes before the library is shut down beneath it.
  host_.reset();
  tarvex_global_deinit();
  tarvex_parsed_policies_clear();
  tarvex_trustkeys_loaded.store(false);
  tarvex::testing::clear_clock();
}

// Tokens put on the server's blacklist stay there, which the revoked-token rows rely on.
void Attacks::fresh() {
  tarvex_global_cache_clear();
  tarvex_cache_clear(tarvex_policy_cache);
  tarvex_parsed_policies_clear();
  attack_server().reset_stats();
  StubHost::take_requests();
}

}  // namespace tarvex::test
