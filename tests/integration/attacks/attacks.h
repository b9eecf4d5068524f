// The shared setting of the attack tables: one stub scenario served on
// loopback for the whole program, the validating service "billing" as a real
// host (libcurl and OpenSSL adapters), and the calling service "orders".
#ifndef TARVEX_TESTS_ATTACKS_H
#define TARVEX_TESTS_ATTACKS_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "stub_host.h"
#include "support.h"

namespace tarvex::test {

inline constexpr time_t kNow = 1'700'000'000;
inline constexpr char kUrl[] = "https://billing.example.test/v1/invoices/42?expand=lines";

stub::Server &attack_server();

// Percent-encoding of one path segment or query value, as a request target
// must carry an outside name: every byte but A-Z a-z 0-9 - . _ ~ as %XX, and
// the dots of "." and "..".
std::string encoded(const std::string &name);

// A token of an administrator of customer, valid for an hour.
stub::Token admin_token(const std::string &user, const std::string &customer,
                        const std::string &access_type = "full");

class Attacks : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Empties every cache and the recorded requests and counters.
  static void fresh();

  Verdict validate(Form form, const std::string &value, const char *proof = nullptr) const {
    return host_->validate(form, value, &request_, requirement_, proof);
  }
  // A service key of "orders"/"orders-1" for kUrl, with bearer when given.
  std::string servicekey_header(const std::string &bearer = {}) const {
    return StubHost::header(caller_.get(), request_, bearer);
  }

  static std::unique_ptr<CurlProcess> curl_;
  std::unique_ptr<StubHost> host_;
  tarvex::Ptr<tarvex_context> caller_;
  LogRecorder log_;
  tarvex_request request_{};
  tarvex_validation_requirement requirement_{};
};

}  // namespace tarvex::test

#endif
