// Shared pieces of the tests of the remote-data flows (Trust keys,
// capabilities, service key and identity validation): a context on the
// scripted host with the process-wide caches, a runner that drives an
// asynchronous step as its caller would, so that one table of scenarios runs
// through both forms, and the service keys that calling services send.
#ifndef TARVEX_TESTS_SUPPORT_FLOW_H
#define TARVEX_TESTS_SUPPORT_FLOW_H

#include <functional>
#include <string>

#include "async/internal.h"
#include "cache/cache.h"
#include "script_host.h"
#include "support.h"

namespace tarvex::test {

enum class Form { kSync, kAsync };
inline const char *form_name(Form form) { return form == Form::kSync ? "sync" : "async"; }
inline constexpr Form kBothForms[] = {Form::kSync, Form::kAsync};

inline constexpr time_t kNow = 1'700'000'000;
inline constexpr char kTemplate[] = "https://[service].example.test/";
inline constexpr char kTrustUrl[] = "https://trust.example.test/";

// A service key as a calling service sends it, its signature the fake one
// of key `signer` over the text the library rebuilds.
struct CallerKey {
  uint32_t algorithm = TARVEX_ALGORITHM_QX_RSA_SHA256_2;
  bool legacy_layout = false;  // algorithm 1 in two or three fields
  std::string url;
  double timestamp = kNow - 10;
  std::string nonce = "0123456789abcdef0123456789abcdef";
  std::string signer = "caller-key";
  std::string service = "orders";
  std::string instance = "orders-1";  // empty: no instance field
};
std::string caller_servicekey(const CallerKey &key);

// The key text that install_fake_signer signs with: its fake signatures
// verify with this "public key".
inline constexpr char kOwnKey[] = "billing-key";
// A sign callback making the fake signature of kOwnKey.
void install_fake_signer(tarvex_context *context);

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  tarvex_context *context() { return context_.get(); }

  // Starts a step on a new running result whose base operation stands for
  // the step's caller (type 12), answers every deferred exchange, and returns
  // the code recorded on the caller's operation. The step must call the
  // continuation it is given exactly once.
  tarvex_result run_async(
      const std::function<void(tarvex_async_result *, tarvex_async_step)> &step);
  // run_async in two halves, for allocation sweeps: a new running result
  // whose caller's continuation is caller_next, and the end of its run.
  tarvex_async_result *caller_result();
  static void caller_next(tarvex_async_result *result);
  tarvex_result finish_caller(tarvex_async_result *result);

  // Puts value under key into cache as stored age seconds ago.
  void put_aged(tarvex_cache *cache, const std::string &key, const std::string &value,
                int32_t lifetime, time_t age);
  // The value under key, live or expired, or "" when there is none.
  static std::string cached(tarvex_cache *cache, const std::string &key);

  // Whether a line of that level and text was logged.
  bool logged(uint32_t level, const std::string &text) const;

  ScopedClock clock_{kNow};
  ScriptHost host_;
  LogRecorder log_;
  tarvex::Ptr<tarvex_context> context_;
};

}  // namespace tarvex::test

#endif
