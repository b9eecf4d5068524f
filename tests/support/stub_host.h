// A real host for whole validations and access checks: the stub remote
// services on loopback, the libcurl adapter for HTTP (its event loop for the
// asynchronous forms) and the OpenSSL adapter for real RSA keys, with every
// request the library hands to the host recorded.
#ifndef TARVEX_TESTS_STUB_HOST_H
#define TARVEX_TESTS_STUB_HOST_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/ptr.h"
#include "tarvex.h"
#include "tarvex/stub.h"

namespace tarvex::test {

enum class Form { kSync, kAsync };
inline constexpr Form kBothForms[] = {Form::kSync, Form::kAsync};
const char *form_name(Form form);

// What a validation hands out, comparable across the forms.
struct Verdict {
  tarvex_result rc = TARVEX_OK;
  bool identity = false;
  uint32_t status = 0;
  uint32_t admin_access = 0;
  std::string customer, service, instance, service_profile, user_id, groups, bearer_token;
  bool operator==(const Verdict &other) const;
};
std::ostream &operator<<(std::ostream &out, const Verdict &verdict);

// The outcome of an access check.
struct Access {
  tarvex_result rc = TARVEX_OK;
  uint32_t status = 0;
  bool operator==(const Access &other) const { return rc == other.rc && status == other.status; }
};

// The curl adapter's process-wide state for a test program: construct it in
// SetUpTestSuite (or keep one for the process).
class CurlProcess {
 public:
  CurlProcess();
  ~CurlProcess();
  CurlProcess(const CurlProcess &) = delete;
  CurlProcess &operator=(const CurlProcess &) = delete;
};

// One validating (or access-checking) service, named `service`, talking to
// `server` through the adapters. The requests that contexts of this kind make
// (background refreshes on their clones included) are recorded process-wide as
// "GET /path?query" or "POST /path body", without the server's base URL, in
// the order the host received them, from every thread.
class StubHost {
 public:
  StubHost(stub::Server &server, const std::string &service);
  ~StubHost();
  StubHost(const StubHost &) = delete;
  StubHost &operator=(const StubHost &) = delete;

  tarvex_context *context() const { return context_.get(); }

  Verdict validate(Form form, const std::string &authorization, const tarvex_request *request,
                   const tarvex_validation_requirement &requirement,
                   const char *proof = nullptr) const;
  Access check_access(Form form, const tarvex_policy *required, uint64_t count,
                      const tarvex_access_query &query) const;

  // The requests recorded since the last call.
  static std::vector<std::string> take_requests();

  // A calling service's context with its published private key.
  static tarvex::Ptr<tarvex_context> caller(const stub::Server &server, const std::string &service,
                                            const std::string &instance);
  // The same with another private key (an impostor's).
  static tarvex::Ptr<tarvex_context> caller(const std::string &service, const std::string &instance,
                                            const std::string &private_key);
  // The Authorization value with a service key that caller made for request
  // and, when not empty, a bearer token.
  static std::string header(tarvex_context *caller, const tarvex_request &request,
                            const std::string &bearer = {});

 private:
  tarvex::Ptr<tarvex_context> context_;
};

}  // namespace tarvex::test

#endif
