// A small HTTP service whose routes tarvex protects: each request's
// Authorization value is validated over the libcurl and OpenSSL adapters
// (synchronously on one route, asynchronously on the other), then the caller's
// access to the route is checked against the policy service.
//
//   protected-service --service-url TEMPLATE --service NAME --key FILE
//                     [--port N] [--public-url URL] [--allow-http]
//
// It prints "listening on PORT" once it accepts connections.
#include <httplib.h>
#include <tarvex.h>
#include <tarvex/curl.h>
#include <tarvex/openssl.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

namespace {

// What one route requires; "[customer]" becomes the caller's customer.
struct Route {
  const char *permission;
  const char *scope;
};
// For a caller whose customer is "acme", the permission becomes "QX:acme:orders:read" and the
// scope "QX:acme:orders". check_access has the library fill these in for each request.
constexpr Route kReadOrders{"QX:[customer]:orders:read", "QX:[customer]:orders"};
constexpr Route kWriteOrders{"QX:[customer]:orders:write", "QX:[customer]:orders"};

// Owns the record that validation hands out, so every early return in handle frees it. Don't copy
// it: both copies would free the same pointer.
struct Identity {
  tarvex_identity *p = nullptr;
  ~Identity() { tarvex_free_identity(p); }
};

// The completion of an asynchronous call runs on the adapter's event-loop thread.
struct Waiter {
  std::mutex mutex;  // guards finished
  std::condition_variable done;
  bool finished = false;
  // Static because the library takes a plain function pointer; the Waiter travels as userdata. The
  // result argument is ignored, since the thread that waits collects the outcome with the matching
  // "end" call.
  static void on_done(tarvex_async_result *, void *userdata) {
    auto *self = static_cast<Waiter *>(userdata);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->finished = true;
    // Notifying under the lock matters: the Waiter sits on the waiting thread's stack, and that
    // thread cannot leave wait() and destroy the condition variable until the lock is released.
    self->done.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a completion that ran before this point, whose notification would
    // otherwise be missed, and also spurious wakeups.
    done.wait(lock, [&] { return finished; });
  }
};

class Service {
 public:
  Service(tarvex_context *context, std::string public_url)
      : context_(context), public_url_(std::move(public_url)) {}

  // Validates the request, checks its access to the route and answers.
  void handle(const httplib::Request &req, httplib::Response &res, const Route &route, bool async) {
    // A missing header reads as an empty string, so absent and empty values both end in the 401
    // below.
    const std::string authorization = req.get_header_value("Authorization");
    const std::string customer = req.get_header_value("X-Customer");
    if (authorization.empty() || customer.empty()) {
      answer(res, 401, "an Authorization value and the X-Customer header are needed");
      return;
    }
    // The id goes into the answer's JSON as it stands.
    if (customer.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
        std::string::npos) {
      answer(res, 400, "X-Customer holds a character that no customer id has");
      return;
    }
    // A service key is signed over the URL the caller sent the request to.
    std::string url = public_url_ + req.target;
    tarvex_request incoming{};
    incoming.method = req.method == "POST" ? TARVEX_METHOD_POST : TARVEX_METHOD_GET;
    // The record only points into url, so that string has to outlive the validation. This holds on
    // the asynchronous route too, because validate_async blocks until the call has completed.
    incoming.url = url.data();
    tarvex_validation_requirement requirement{};
    requirement.customer = customer.c_str();
    requirement.allow_custom_admin = -1;
    requirement.customer_checks = 3;  // members of the customer and its administrators
    requirement.include_user = 1;     // the member check reads the user's own customer

    Identity identity;
    tarvex_result rc = async ? validate_async(authorization, incoming, requirement, &identity.p)
                             : tarvex_validate_identity(context_, authorization.c_str(), &incoming,
                                                        &requirement, &identity.p);
    // An error code means that no verdict was reached, hence 503. A refusal arrives as TARVEX_OK
    // with another status in the record and is answered with 401 below.
    if (rc != TARVEX_OK) {
      answer(res, 503, std::string("validation failed: ") + tarvex_result_name(rc));
      return;
    }
    if (identity.p == nullptr || identity.p->status != TARVEX_STATUS_ACCEPTED) {
      answer(res, 401, "credentials not accepted");
      return;
    }
    // Starts as denied, so the route opens only if the check itself writes the granted value.
    uint32_t access = TARVEX_ACCESS_DENIED;
    rc = check_access(*identity.p, route, async, &access);
    if (rc != TARVEX_OK) {
      answer(res, 503, std::string("access check failed: ") + tarvex_result_name(rc));
      return;
    }
    if (access != TARVEX_ACCESS_GRANTED) {
      answer(res, 403, "no policy grants this route");
      return;
    }
    std::ostringstream body;
    // A service caller is named by its service, any other by its user id, for example
    // {"customer":"acme","caller":"billing"}.
    body << "{\"customer\":\"" << identity.p->customer << "\",\"caller\":\""
         << (identity.p->service != nullptr ? identity.p->service : identity.p->user_id) << "\"}";
    res.set_content(body.str(), "application/json");
  }

 private:
  static void answer(httplib::Response &res, int status, const std::string &why) {
    res.status = status;
    res.set_content(why + "\n", "text/plain");
  }

  // Turns the asynchronous call into a blocking one: begin, wait for the completion, then let
  // "end" give the verdict and fill *out. The request thread is held throughout, so the caller's
  // strings and records stay valid.
  tarvex_result validate_async(const std::string &authorization, const tarvex_request &incoming,
                               const tarvex_validation_requirement &requirement,
                               tarvex_identity **out) {
    tarvex_async_result *result = nullptr;
    tarvex_result rc = tarvex_async_result_init(context_, &result);
    if (rc != TARVEX_OK) return rc;
    Waiter waiter;
    rc = tarvex_async_validate_identity_begin(result, authorization.c_str(), &incoming,
                                              &requirement, Waiter::on_done, &waiter);
    // Wait only after a successful begin; after a failed one there may be no completion to wake
    // this thread. Either way the result object is released below.
    if (rc == TARVEX_OK) {
      waiter.wait();
      rc = tarvex_async_validate_identity_end(result, out);
    }
    tarvex_async_result_deinit(result);
    return rc;
  }

  // The policies of the calling service, or of the administrator, for the customer.
  tarvex_result check_access(const tarvex_identity &identity, const Route &route, bool async,
                             uint32_t *status) {
    // The policy arrays take pointers to mutable characters while Route holds constants, hence
    // these local copies. Each array has exactly one entry.
    std::string permission = route.permission;
    std::string scope = route.scope;
    char *permissions[] = {permission.data()};
    char *scopes[] = {scope.data()};
    tarvex_array permission_array{permissions, 1};
    tarvex_array scope_array{scopes, 1};
    tarvex_policy templ{&permission_array, &scope_array};
    tarvex_policy *required = nullptr;
    // Fills the customer into the template and allocates the policy to check against. It belongs
    // to this function, which frees it at the end.
    tarvex_result rc =
        tarvex_required_policy(&templ, identity.customer, nullptr, nullptr, &required);
    if (rc != TARVEX_OK) return rc;
    tarvex_access_query query{};
    query.customer = identity.customer;
    query.service = identity.service;
    query.instance = identity.instance;
    // The query borrows its strings from the identity. With a service set, user and admin_claims
    // stay null, so the query describes either a service or a user, not both.
    if (identity.service == nullptr) {
      query.user = identity.user_id;
      query.admin_claims = identity.admin_claims;
    }
    if (!async) {
      rc = tarvex_check_access(context_, required, 1, &query, status);
    } else {
      tarvex_async_result *result = nullptr;
      rc = tarvex_async_result_init(context_, &result);
      if (rc == TARVEX_OK) {
        // Declared before begin so that it outlives the completion, which writes to it from
        // another thread.
        Waiter waiter;
        rc = tarvex_async_check_access_begin(result, required, 1, &query, Waiter::on_done, &waiter);
        if (rc == TARVEX_OK) {
          waiter.wait();
          rc = tarvex_async_check_access_end(result, status);
        }
        tarvex_async_result_deinit(result);
      }
    }
    // Reached by both routes and also after a failed asynchronous init or begin, so failures above
    // must fall through rather than return. The wait ensures that the policy isn't freed during a
    // check.
    tarvex_free_policy(required);
    return rc;
  }

  // Borrowed: main creates it and releases it only after the server has stopped.
  tarvex_context *context_;
  std::string public_url_;
};

// Line ends at the end of the file are dropped, so "abc\r\n" gives "abc". A file that cannot be
// opened gives an empty string, as an empty one does.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  return value;
}

int usage() {
  std::fprintf(stderr,
               "usage: protected-service --service-url TEMPLATE --service NAME --key FILE\n"
               "                         [--port N] [--public-url URL] [--allow-http]\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::map<std::string, std::string> options;
  bool allow_http = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--allow-http") {
      allow_http = true;
    } else if (name.starts_with("--") && i + 1 < argc) {
      // Takes the next argument as the value whatever it looks like and skips it in the loop:
      // "--port 8080" stores "8080" under "port". A repeated option keeps its last value, and a
      // name without a value ends in usage().
      options[name.substr(2)] = argv[++i];
    } else {
      return usage();
    }
  }
  if (!options.count("service-url") || !options.count("service") || !options.count("key")) {
    return usage();
  }
  const std::string key = read_file(options["key"]);
  const int port = options.count("port") ? std::stoi(options["port"]) : 0;

  tarvex_curl_options curl_options{};
  curl_options.allow_plain_http = allow_http ? 1 : 0;
  // The library starts before the adapter; if it fails, the adapter isn't started at all.
  if (tarvex_global_init() != TARVEX_OK || tarvex_curl_global_init(&curl_options) != TARVEX_OK) {
    std::fprintf(stderr, "protected-service: could not start the library or the adapter\n");
    return 1;
  }
  tarvex_context *ctx = nullptr;
  const std::string instance = options["service"] + "-1";
  // The chain stops at the first failure, and tarvex_init has to come first because every later
  // call needs the context.
  if (tarvex_init(&ctx) != TARVEX_OK ||
      tarvex_config(ctx, TARVEX_CONFIG_SERVICE_URL, options["service-url"].c_str()) != TARVEX_OK ||
      tarvex_config(ctx, TARVEX_CONFIG_SERVICE_NAME, options["service"].c_str()) != TARVEX_OK ||
      tarvex_config(ctx, TARVEX_CONFIG_INSTANCE_NAME, instance.c_str()) != TARVEX_OK ||
      tarvex_config(ctx, TARVEX_CONFIG_RSAKEY, key.c_str()) != TARVEX_OK ||
      tarvex_openssl_install(ctx) != TARVEX_OK || tarvex_curl_install(ctx) != TARVEX_OK) {
    std::fprintf(stderr, "protected-service: could not configure the context\n");
    return 1;
  }

  httplib::Server server;
  // Port 0 lets the system choose a free port, and bound then holds the real number. A failure on
  // either path leaves bound at -1.
  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : port;
  if (port != 0 && !server.bind_to_port("127.0.0.1", port)) bound = -1;
  if (bound <= 0) {
    std::fprintf(stderr, "protected-service: cannot listen on 127.0.0.1\n");
    return 1;
  }
  // Built after binding because the default public URL contains the port, which is unknown until
  // then when the system chooses it.
  Service service(ctx, options.count("public-url") ? options["public-url"]
                                                   : "http://127.0.0.1:" + std::to_string(bound));
  // Reading is validated synchronously, writing asynchronously on the adapter's loop.
  server.Get(R"(/v1/orders/(\d+))", [&](const httplib::Request &req, httplib::Response &res) {
    service.handle(req, res, kReadOrders, false);
  });
  server.Post("/v1/orders", [&](const httplib::Request &req, httplib::Response &res) {
    service.handle(req, res, kWriteOrders, true);
  });
  std::printf("listening on %d\n", bound);
  // Needed when stdout is a pipe: the line would otherwise stay in the buffer while the next call
  // blocks.
  std::fflush(stdout);
  server.listen_after_bind();

  // Teardown mirrors the start: the context first, then the adapter, then the library.
  tarvex_deinit(ctx);
  tarvex_curl_global_deinit();
  tarvex_global_deinit();
  return 0;
}
