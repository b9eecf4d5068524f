// Shared pieces of the stub tests: one scenario served for the whole program,
// an HTTP client for it and the library's own readers for what it answers.
#ifndef TARVEX_TESTS_INTEGRATION_STUB_FIXTURE_H
#define TARVEX_TESTS_INTEGRATION_STUB_FIXTURE_H

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/ptr.h"
#include "tarvex.h"
#include "tarvex/openssl.h"
#include "tarvex/stub.h"

namespace stubtest {

using nlohmann::json;
namespace stub = tarvex::stub;

// Expected values in the tests are written out against these entries, so a changed name, profile
// or key count here has to be followed there.
inline stub::Scenario make_scenario() {
  stub::Scenario s;
  // Two keys let a test show that a signature verifies with one and fails with the other.
  s.trust_key_count = 2;
  stub::Service orders;
  orders.name = "orders";
  orders.profile = "retail";
  // orders-1 publishes the keys of its service, while orders-2 has a set of its own.
  orders.instances = {stub::Instance{"orders-1", {}, 0}, stub::Instance{"orders-2", {}, 1}};
  stub::Service billing;
  billing.name = "billing";
  // Billing exists for acme alone: asking for its keys as globex is answered with 404.
  billing.customers = {"acme"};
  stub::Service reports;
  reports.name = "reports";
  reports.profile = "analytics";
  reports.multi_tenant = true;
  s.services = {orders, billing, reports};
  // The empty profile of globex is answered as a JSON null.
  s.customers = {{"acme", "retail"}, {"globex", ""}};
  s.administrators = {{"u-admin", {{"acme", true}, {"globex", false}}},
                      {"u+plus", {{"globex", true}}}};
  // The policy with an empty customer applies to acme and globex alike; one matching identity is
  // enough.
  s.policies = {
      {"acme", {{"service", "orders"}}, {"QX:acme:orders:read"}, {"QX:acme:*"}},
      {"", {{"admin", "u-admin"}, {"group", "g-ops"}}, {"QX:*:admin"}, {"QX:*"}},
  };
  stub::Token revoked;
  revoked.user_id = "u-gone";
  s.tokens = {{"revoked", revoked}};
  s.blacklist = {"revoked"};
  return s;
}

// The scenario's server, started on first use and shared by the program's tests.
inline stub::Server &server() {
  // Held by a pointer that is never deleted, so no destructor stops the server while the program
  // exits.
  static stub::Server *instance = [] {
    auto *s = new stub::Server(make_scenario());
    s->start(0);
    return s;
  }();
  return *instance;
}

// Reads the port at the call, so the server has to be started first.
inline httplib::Client client(const stub::Server &s) {
  httplib::Client c("127.0.0.1", s.port());
  c.set_connection_timeout(5);
  c.set_read_timeout(5);
  c.set_tcp_nodelay(true);
  return c;
}

// A context that verifies through the OpenSSL adapter.
struct Verifier {
  tarvex::Ptr<tarvex_context> context;
  Verifier() {
    EXPECT_EQ(tarvex_init(tarvex::out(context)), TARVEX_OK);
    EXPECT_EQ(tarvex_openssl_install(context.get()), TARVEX_OK);
  }
  // A wrong signature must still return TARVEX_OK with `valid` at 0, so a false result means a
  // mismatch and not a failed call.
  bool base64(const std::string &signature, const std::string &data, const std::string &key) {
    int32_t valid = 0;
    tarvex_result rc = tarvex_base64_verify(context.get(), signature.c_str(), signature.size(),
                                            data.c_str(), data.size(), key.c_str(), &valid);
    EXPECT_EQ(rc, TARVEX_OK);
    return valid == 1;
  }
  bool raw(const std::string &signature, const std::string &data, const std::string &key) {
    int32_t valid = 0;
    tarvex_result rc =
        tarvex_verify(context.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                      signature.size(), data.c_str(), data.size(), key.c_str(), &valid);
    EXPECT_EQ(rc, TARVEX_OK);
    return valid == 1;
  }
};

// Takes the length from the decoder, so zero bytes inside the data survive.
inline std::string unbase64(const std::string &text) {
  tarvex::Ptr<char> out;
  size_t count = 0;
  EXPECT_EQ(tarvex_base64_decode(text.c_str(), text.size(), tarvex::out(out), &count), TARVEX_OK)
      << text;
  return std::string(out != nullptr ? out.get() : "", count);
}

// Maps the URL alphabet to the standard one and restores the padding: 6 characters get "==" to
// reach 8.
inline std::string unbase64url(std::string text) {
  for (char &c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  return unbase64(text);
}

}  // namespace stubtest

#endif
