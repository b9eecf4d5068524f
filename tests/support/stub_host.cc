/*
 * Runs validations and access checks against a stub server through the real adapters and turns the
 * outcome into plain values that compare across the synchronous and asynchronous forms. The
 * request callbacks set on a host's context note each request in a process-wide recorder, then
 * hand it to the libcurl adapter. An asynchronous run begins the operation, blocks the test's
 * thread until the completion arrives, and only then fetches the result. Constructing a host
 * replaces the recorder's base URL, so the host built last decides which prefix is cut from
 * recorded URLs.
 */
#include "stub_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>

#include "support.h"
#include "tarvex/curl.h"
#include "tarvex/openssl.h"

namespace tarvex::test {

namespace {

// Long enough for a loaded machine, short enough to end a hanging test.
constexpr auto kPatience = std::chrono::seconds(30);

// Process-wide, so that a background refresh that ends after its host is gone
// still finds it.
struct Recorder {
  std::mutex mutex;  // guards base and requests
  std::string base;
  std::vector<std::string> requests;
};
// Allocated once and kept until the process ends, so no static destructor can take it from an
// adapter thread that is still recording. The language makes the first call safe from several
// threads at once.
Recorder &recorder() {
  static Recorder *instance = new Recorder;
  return *instance;
}

// Formats a request as one line. With base B, a POST to B/trust with body x=1 is stored as "POST
// /trust x=1". The lock is needed because adapter threads record while the test's thread reads.
void record(const tarvex_request *request) {
  Recorder &r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::string url = request->url != nullptr ? request->url : "";
  // Cuts the base only at the very start; a URL that belongs to another server is kept whole.
  if (!r.base.empty() && url.compare(0, r.base.size(), r.base) == 0) url.erase(0, r.base.size());
  std::string line = (request->method == TARVEX_METHOD_POST ? "POST " : "GET ") + url;
  // The body is taken by length, so it need not end in a zero byte.
  if (request->body != nullptr) line += " " + std::string(request->body, request->body_length);
  r.requests.push_back(std::move(line));
}

// Records before sending, so a request is listed even when its exchange fails.
int record_request(tarvex_context *context, const tarvex_request *request,
                   tarvex_response *response) {
  record(request);
  return tarvex_curl_request_callback(context, request, response);
}

// The line is written when the request is handed over, so the list shows the order of starting and
// not the order of the answers.
int record_async_request(tarvex_async_result *result, const tarvex_request *request,
                         int32_t *timeout, int32_t timeout_seconds) {
  record(request);
  return tarvex_curl_async_request_callback(result, request, timeout, timeout_seconds);
}

// Waits on the test's thread for the completion that the adapter's thread calls.
class Completion {
 public:
  // Notifies with the mutex held, so the waiter cannot return, and its owner destroy this object,
  // before notify_all is done.
  static void done(tarvex_async_result *, void *userdata) {
    auto *self = static_cast<Completion *>(userdata);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->calls_++;
    self->changed_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also covers a completion that came before the wait began; it then returns at
    // once.
    const bool arrived = changed_.wait_for(lock, kPatience, [&] { return calls_ > 0; });
    EXPECT_TRUE(arrived) << "the completion never came";
    // The count is compared, not just tested for nonzero, so that a second call made by this time
    // fails the test.
    EXPECT_EQ(calls_, arrived ? 1 : 0);
    return arrived;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

// Items a and b give "[a,b]", an empty array gives "[]" and null gives "<null>", so a missing list
// never compares equal to an empty one.
std::string array_text(const tarvex_array *array) {
  if (array == nullptr) return "<null>";
  std::string text = "[";
  for (uint64_t i = 0; i < array->count; ++i) text += (i ? "," : "") + str(array->items[i]);
  return text + "]";
}

// Copies the fields into a Verdict and then frees the identity, which the caller must not touch
// afterwards. Without an identity the fields keep their defaults and only rc tells the outcome.
Verdict describe(tarvex_result rc, tarvex_identity *identity) {
  Verdict v;
  v.rc = rc;
  if (identity != nullptr) {
    v.identity = true;
    v.status = identity->status;
    v.admin_access = identity->admin_access;
    v.customer = str(identity->customer);
    v.service = str(identity->service);
    v.instance = str(identity->instance);
    v.service_profile = str(identity->service_profile);
    v.user_id = str(identity->user_id);
    v.groups = array_text(identity->groups);
    v.bearer_token = str(identity->bearer_token);
  }
  tarvex_free_identity(identity);
  return v;
}

}  // namespace

const char *form_name(Form form) { return form == Form::kSync ? "sync" : "async"; }

// Also compares bearer_token, which the printed form leaves out, so two verdicts can print alike
// and still differ.
bool Verdict::operator==(const Verdict &o) const {
  return rc == o.rc && identity == o.identity && status == o.status &&
         admin_access == o.admin_access && customer == o.customer && service == o.service &&
         instance == o.instance && service_profile == o.service_profile && user_id == o.user_id &&
         groups == o.groups && bearer_token == o.bearer_token;
}

std::ostream &operator<<(std::ostream &out, const Verdict &v) {
  out << "{" << tarvex_result_name(v.rc);
  if (v.identity) {
    out << ", status " << v.status << ", admin " << v.admin_access << ", customer " << v.customer
        << ", service " << v.service << ", instance " << v.instance << ", profile "
        << v.service_profile << ", user " << v.user_id << ", groups " << v.groups;
  }
  return out << "}";
}

CurlProcess::CurlProcess() {
  tarvex_curl_options options{};
  options.allow_plain_http = 1;
  EXPECT_EQ(tarvex_curl_global_init(&options), TARVEX_OK);
}

CurlProcess::~CurlProcess() { tarvex_curl_global_deinit(); }

StubHost::StubHost(stub::Server &server, const std::string &service) {
  {
    // The inner block drops the lock before the context is set up. The base is shared by all
    // hosts: once a host for a second server exists, URLs of the first are recorded in full.
    Recorder &r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.base = server.base_url();
  }
  context_ = make_context();
  tarvex_context *c = context_.get();
  EXPECT_EQ(tarvex_config_string(c, TARVEX_CONFIG_SERVICE_URL, server.url_template().c_str()),
            TARVEX_OK);
  EXPECT_EQ(tarvex_config_string(c, TARVEX_CONFIG_SERVICE_NAME, service.c_str()), TARVEX_OK);
  // Uses the first key the scenario lists for the service; there must be at least one, because
  // front() on an empty vector is undefined.
  EXPECT_EQ(tarvex_config_string(
                c, TARVEX_CONFIG_RSAKEY,
                stub::service_keys(server.scenario(), service).front().private_key.c_str()),
            TARVEX_OK);
  EXPECT_EQ(tarvex_openssl_install(c), TARVEX_OK);
  EXPECT_EQ(tarvex_config_request_callback(c, record_request), TARVEX_OK);
  EXPECT_EQ(tarvex_config_async_request_callback(c, record_async_request), TARVEX_OK);
}

StubHost::~StubHost() = default;

Verdict StubHost::validate(Form form, const std::string &authorization,
                           const tarvex_request *request,
                           const tarvex_validation_requirement &requirement,
                           const char *proof) const {
  if (form == Form::kSync) {
    tarvex_identity *identity = nullptr;
    tarvex_result rc = tarvex_validate_identity_with_proof(context_.get(), authorization.c_str(),
                                                           proof, request, &requirement, &identity);
    return describe(rc, identity);
  }
  // A proof given with the asynchronous form fails the test, but the run goes on without it.
  EXPECT_EQ(proof, nullptr) << "the asynchronous form takes no proof";
  tarvex::Ptr<tarvex_async_result> result;
  EXPECT_EQ(tarvex_async_result_init(context_.get(), tarvex::out(result)), TARVEX_OK);
  auto completion = std::make_unique<Completion>();
  tarvex_result rc =
      tarvex_async_validate_identity_begin(result.get(), authorization.c_str(), request,
                                           &requirement, Completion::done, completion.get());
  tarvex_identity *identity = nullptr;
  // When begin fails, no completion is awaited and end is not called; the code from begin becomes
  // the verdict's.
  if (rc == TARVEX_OK) {
    if (!completion->wait()) {
      // A run that never completed may still call back: both stay alive.
      (void)completion.release();
      (void)result.release();
      return describe(TARVEX_ERR_FAILED, nullptr);
    }
    // Called only once the completion has arrived. The identity it yields is freed by describe.
    rc = tarvex_async_validate_identity_end(result.get(), &identity);
  }
  return describe(rc, identity);
}

Access StubHost::check_access(Form form, const tarvex_policy *required, uint64_t count,
                              const tarvex_access_query &query) const {
  // When the asynchronous begin fails, nothing writes status and it stays 77.
  Access access{TARVEX_ERR_FAILED, 77};
  if (form == Form::kSync) {
    access.rc = tarvex_check_access(context_.get(), required, count, &query, &access.status);
    return access;
  }
  tarvex::Ptr<tarvex_async_result> result;
  EXPECT_EQ(tarvex_async_result_init(context_.get(), tarvex::out(result)), TARVEX_OK);
  auto completion = std::make_unique<Completion>();
  access.rc = tarvex_async_check_access_begin(result.get(), required, count, &query,
                                              Completion::done, completion.get());
  if (access.rc == TARVEX_OK) {
    // As in validate, a timeout gives up ownership of both objects, so a late callback does not
    // reach freed memory.
    if (!completion->wait()) {
      (void)completion.release();
      (void)result.release();
      return Access{TARVEX_ERR_FAILED, 77};
    }
    access.rc = tarvex_async_check_access_end(result.get(), &access.status);
  }
  return access;
}

// Swapping under the lock empties the list in one step, so a line recorded at the same moment
// lands in this result or in the next one and is not lost.
std::vector<std::string> StubHost::take_requests() {
  Recorder &r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::string> out;
  out.swap(r.requests);
  return out;
}

tarvex::Ptr<tarvex_context> StubHost::caller(const stub::Server &server, const std::string &service,
                                             const std::string &instance) {
  return caller(service, instance,
                stub::service_keys(server.scenario(), service, instance).front().private_key);
}

// Sets up a context for signing only: it gets a name, a key and the OpenSSL adapter, but no
// request callbacks. An empty instance leaves that setting untouched.
tarvex::Ptr<tarvex_context> StubHost::caller(const std::string &service,
                                             const std::string &instance,
                                             const std::string &private_key) {
  tarvex::Ptr<tarvex_context> caller = make_context();
  EXPECT_EQ(tarvex_config_string(caller.get(), TARVEX_CONFIG_SERVICE_NAME, service.c_str()),
            TARVEX_OK);
  if (!instance.empty()) {
    EXPECT_EQ(tarvex_config_string(caller.get(), TARVEX_CONFIG_INSTANCE_NAME, instance.c_str()),
              TARVEX_OK);
  }
  EXPECT_EQ(tarvex_config_string(caller.get(), TARVEX_CONFIG_RSAKEY, private_key.c_str()),
            TARVEX_OK);
  EXPECT_EQ(tarvex_openssl_install(caller.get()), TARVEX_OK);
  return caller;
}

std::string StubHost::header(tarvex_context *caller, const tarvex_request &request,
                             const std::string &bearer) {
  tarvex::Ptr<char> key;
  EXPECT_EQ(tarvex_create_servicekey(caller, TARVEX_ALGORITHM_DEFAULT, &request, tarvex::out(key)),
            TARVEX_OK);
  tarvex::Ptr<char> value;
  EXPECT_EQ(tarvex_create_autheader(bearer.empty() ? nullptr : bearer.c_str(), key.get(), 1,
                                    tarvex::out(value)),
            TARVEX_OK);
  // Copies the text before value releases it on return.
  return str(value.get());
}

}  // namespace tarvex::test
