// tarvex demonstration host: configures a context with the OpenSSL adapter and
// a log callback, then walks through what a service does with the library,
// printing each step. Only the public C interface is used.
#include <stdio.h>
#include <string.h>

#include <tarvex.h>
#include <tarvex/openssl.h>

#if defined(TARVEX_DEMO_WITH_STUB) && defined(TARVEX_DEMO_WITH_CURL)
#include <tarvex/curl.h>
#include <tarvex/stub.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
// Set only when both the stub and the curl adapter are built in; without it the demo ends after
// step 6.
#define TARVEX_DEMO_REMOTE 1
#endif

namespace {

int print_log(tarvex_context *, uint32_t level, const char *message, size_t length, void *) {
  static const char *const names[] = {"debug", "info", "warning", "error"};
  // The length bounds the output, so the message needs no terminating NUL. The level is compared
  // with 4 before it indexes the four names; anything higher prints "?".
  printf("    [log %s] %.*s\n", level < 4 ? names[level] : "?", static_cast<int>(length), message);
  return 0;
}

// Returns false rather than exiting, so that callers can return and let their destructors release
// what they hold.
bool check(const char *what, tarvex_result rc) {
  if (rc != TARVEX_OK) {
    fprintf(stderr, "FAILED: %s (%s, %u)\n", what, tarvex_result_name(rc), rc);
    return false;
  }
  return true;
}

// Holds a string handed out by the library.
struct Text {
  // Library calls write straight into this pointer through its address. Fill each Text once: a
  // second call would overwrite the pointer and leak the first string.
  char *p = nullptr;
  ~Text() { tarvex_free(p); }
  // Passing a null pointer to printf's %s is undefined, hence the substitute text.
  const char *c_str() const { return p != nullptr ? p : "(none)"; }
};

#ifdef TARVEX_DEMO_REMOTE
// Reads a whole body from the host's reader (the adapter's, here).
std::string read_all(const tarvex_response &response) {
  std::string body;
  if (response.read == nullptr) return body;
  char buffer[4096];
  for (;;) {
    size_t n = response.read(buffer, sizeof buffer, response.read_userdata);
    // The two special values are not byte counts, so they have to be caught before append. They
    // end the loop just as the end of the data does, and the caller gets whatever arrived until
    // then.
    if (n == 0 || n == TARVEX_READ_ABORTED || n == TARVEX_READ_ERROR) break;
    body.append(buffer, n);
  }
  return body;
}

// Sends one GET through the libcurl adapter's request callback, signed with a
// fresh service key when `sign` is set; prints the status and the body.
bool send_get(tarvex_context *ctx, const std::string &url, bool sign) {
  // The request takes a mutable char pointer, so it points into this copy, which must live until
  // the exchange is over.
  std::string address = url;
  tarvex_request request{};
  request.method = TARVEX_METHOD_GET;
  request.url = address.data();
  Text servicekey, value;
  char name[] = "Authorization";
  tarvex_kvpair header{name, nullptr};
  if (sign) {
    // The service key is made from the request, so the method and URL are set before this call.
    // The Authorization header can only be attached afterwards, because its value contains the
    // key.
    if (!check("service key", tarvex_create_servicekey(ctx, 0, &request, &servicekey.p)) ||
        !check("header", tarvex_create_autheader(nullptr, servicekey.p, 1, &value.p))) {
      return false;
    }
    header.value = value.p;
    request.headers = &header;
    request.header_count = 1;
  }
  int32_t timeout = 5;
  request.timeout = &timeout;
  tarvex_response response{};
  tarvex_curl_request_callback(ctx, &request, &response);
  std::string body = read_all(response);
  // Long bodies are cut for display: one of 250 characters prints its first 100 and then "...".
  printf("   GET %s %s\n   -> status %u, body %.100s%s\n", url.c_str(),
         sign ? "with a service key" : "without credentials", response.status, body.c_str(),
         body.size() > 100 ? "..." : "");
  // Any HTTP status counts as success here, since the refusal of an unsigned request is worth
  // showing too. Only a failure to build the key or the header returns false.
  return true;
}

const char *status_name(uint32_t status) {
  switch (status) {
    case TARVEX_STATUS_ACCEPTED:
      return "accepted";
    case TARVEX_STATUS_INCOMPLETE:
      return "incomplete";
    case TARVEX_STATUS_BAD_SERVICEKEY:
      return "service key not valid";
    case TARVEX_STATUS_BAD_BEARER_TOKEN:
      return "bearer token not valid";
    case TARVEX_STATUS_NOT_AUTHORIZED:
      return "not authorized";
  }
  // Reached for a status with no case above, so the result can always be printed.
  return "?";
}

// Validates an Authorization value for the incoming request and prints the
// identity; true when its status is the one expected.
bool print_validation(tarvex_context *ctx, const char *value, const tarvex_request *incoming,
                      const tarvex_validation_requirement *requirement, uint32_t expected) {
  // The call's result tells whether validation could be carried out; the verdict is in the
  // identity. A rejected key therefore passes check() and is judged by its status.
  tarvex_identity *identity = nullptr;
  if (!check("validate identity",
             tarvex_validate_identity(ctx, value, incoming, requirement, &identity))) {
    return false;
  }
  // Worked out before the identity is freed, because the return value still needs it.
  const bool as_expected = identity->status == expected;
  printf("   -> %s: service %s, instance %s, customer %s, service profile %s\n",
         status_name(identity->status), identity->service, identity->instance, identity->customer,
         identity->service_profile != nullptr ? identity->service_profile : "(none)");
  tarvex_free_identity(identity);
  if (!as_expected) fprintf(stderr, "FAILED: expected the status %s\n", status_name(expected));
  return as_expected;
}

// The asynchronous form: the adapter's event-loop thread runs the exchanges
// and calls the completion callback; this thread waits for it.
struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  // Records completion that happens before the other thread starts waiting; a notification alone
  // would be lost then. It is read and written under the mutex.
  bool finished = false;
  static void on_done(tarvex_async_result *, void *userdata) {
    auto *self = static_cast<Waiter *>(userdata);
    // The lock is held across notify_all. The waiting thread cannot leave wait() and destroy this
    // stack object until the lock is released.
    std::lock_guard<std::mutex> lock(self->mutex);
    self->finished = true;
    self->done.notify_all();
  }
};

// A service key that this service creates for a request to itself is
// validated against the stub's Trust and Customers services, then presented
// once more.
int validate_remote(tarvex_context *ctx) {
  printf("8. Validate a service key: the receiving side of a signed request\n");
  char url[] = "https://demo.example.test/v1/orders/42";
  tarvex_request incoming{};
  incoming.method = TARVEX_METHOD_GET;
  incoming.url = url;
  Text servicekey, value;
  // The context signs with the key configured in run(), and the stub publishes the matching public
  // key under the same service name. That is what lets this service act as both sender and
  // receiver.
  if (!check("service key", tarvex_create_servicekey(ctx, 0, &incoming, &servicekey.p)) ||
      !check("header", tarvex_create_autheader(nullptr, servicekey.p, 1, &value.p))) {
    return 1;
  }
  tarvex_validation_requirement requirement{};
  requirement.customer = "acme";
  printf(
      "   first presentation (Trust keys, capabilities and the customer's profile are fetched):\n");
  if (!print_validation(ctx, value.p, &incoming, &requirement, TARVEX_STATUS_ACCEPTED)) return 1;
  printf("   the same key again, a replay:\n");
  // Header value, request and requirement are all unchanged, so the earlier acceptance is the only
  // difference. Swapping these two calls would make the first expectation fail.
  if (!print_validation(ctx, value.p, &incoming, &requirement, TARVEX_STATUS_BAD_SERVICEKEY)) {
    return 1;
  }

  printf("   a new key, validated asynchronously on the adapter's event loop:\n");
  // The first key has been used up by the replay step, so the asynchronous run needs a new one to
  // be accepted.
  Text fresh, fresh_value;
  if (!check("service key", tarvex_create_servicekey(ctx, 0, &incoming, &fresh.p)) ||
      !check("header", tarvex_create_autheader(nullptr, fresh.p, 1, &fresh_value.p))) {
    return 1;
  }
  tarvex_async_result *result = nullptr;
  if (!check("async result", tarvex_async_result_init(ctx, &result))) return 1;
  Waiter waiter;
  // The callback gets a pointer to waiter, a local variable, so this function must not return
  // while the operation is running.
  tarvex_result rc = tarvex_async_validate_identity_begin(result, fresh_value.p, &incoming,
                                                          &requirement, Waiter::on_done, &waiter);
  tarvex_identity *identity = nullptr;
  // Waiting makes sense only if the operation started. Afterwards rc holds either the error from
  // begin or the outcome from end, and one check below covers both.
  if (rc == TARVEX_OK) {
    std::unique_lock<std::mutex> lock(waiter.mutex);
    // The predicate handles wakeups without a cause as well as a callback that has already run, in
    // which case the wait returns at once.
    waiter.done.wait(lock, [&] { return waiter.finished; });
    lock.unlock();
    rc = tarvex_async_validate_identity_end(result, &identity);
  }
  // Released before rc is checked, so the early return does not leak it. The identity is separate
  // and is freed on its own further down.
  tarvex_async_result_deinit(result);
  if (!check("asynchronous validation", rc)) return 1;
  printf("   -> %s: service %s, instance %s\n\n", status_name(identity->status), identity->service,
         identity->instance);
  // Copied out because the identity is gone by the time the status is compared.
  const uint32_t status = identity->status;
  tarvex_free_identity(identity);
  if (status != TARVEX_STATUS_ACCEPTED) {
    fprintf(stderr, "FAILED: the asynchronous validation did not accept the key\n");
    return 1;
  }
  return 0;
}

// Validates a bearer token for the customer "acme" and prints the identity;
// true when its status is the one expected.
bool print_bearer(tarvex_context *ctx, const std::string &token, uint32_t expected) {
  // Unlike a service key, the token is validated without a request: null is passed in its place
  // below.
  const std::string value = "Bearer " + token;
  tarvex_validation_requirement requirement{};
  requirement.customer = "acme";
  requirement.customer_checks = 2;  // a member of the customer
  requirement.include_user = 1;     // which the user claims tell
  requirement.include_groups = 1;
  tarvex_identity *identity = nullptr;
  if (!check("validate identity",
             tarvex_validate_identity(ctx, value.c_str(), nullptr, &requirement, &identity))) {
    return false;
  }
  const bool as_expected = identity->status == expected;
  printf(
      "   -> %s: user %s (%s), customer %s, %llu group(s)\n", status_name(identity->status),
      identity->user_id != nullptr ? identity->user_id : "(none)",
      identity->principal != nullptr ? identity->principal : "(none)", identity->customer,
      static_cast<unsigned long long>(identity->groups != nullptr ? identity->groups->count : 0));
  tarvex_free_identity(identity);
  if (!as_expected) fprintf(stderr, "FAILED: expected the status %s\n", status_name(expected));
  return as_expected;
}

// A member's token is accepted (its signature checked with the Trust keys,
// its expiry, the blacklist at the Trust service, its own customer); a
// revoked one and an expired one are rejected.
int validate_bearer(tarvex_context *ctx, const tarvex::stub::Server &stub) {
  printf("   a member of acme:\n");
  // The names select tokens registered in run_remote's scenario, so the two places must agree. The
  // first unexpected status ends the sequence.
  if (!print_bearer(ctx, stub.named_token("member"), TARVEX_STATUS_ACCEPTED)) return 1;
  printf("   a token the Trust service lists as revoked:\n");
  if (!print_bearer(ctx, stub.named_token("revoked"), TARVEX_STATUS_BAD_BEARER_TOKEN)) return 1;
  printf("   a token that expired an hour ago:\n");
  if (!print_bearer(ctx, stub.named_token("expired"), TARVEX_STATUS_BAD_BEARER_TOKEN)) return 1;
  return 0;
}

// Starts the stub remote services on a loopback port, with this demo service
// publishing the generated key, and talks to them over the libcurl adapter.
int run_remote(tarvex_context *ctx, const char *private_key, const char *public_key) try {
  printf("\n7. Start the stub remote services on loopback and talk to them over libcurl\n");
  tarvex::stub::Scenario scenario;
  scenario.require_service_keys = true;
  tarvex::stub::Service self;
  // Must equal the service name configured in run(), and the key pair below must be the context's
  // signing pair; otherwise the service keys made here would not validate against what the stub
  // publishes.
  self.name = "demo-service";
  self.profile = "retail";
  self.keys.push_back({private_key, public_key});
  scenario.services.push_back(self);
  scenario.customers.push_back({"acme", "retail"});
  tarvex::stub::NamedToken member;
  member.name = "member";
  member.token.user_id = "u-member";
  member.token.principal = "member@acme.example";
  member.token.name = "A. Member";
  member.token.sub = "sub-member";
  member.token.groups = {"g-readers"};
  member.token.groups_form = tarvex::stub::GroupsForm::compressed;
  member.token.user =
      tarvex::stub::UserContext{"o-member", "", "member@acme.example", "", {"cust:/vmq/acme"}};
  scenario.tokens.push_back(member);
  // Starts as a copy of the member's token, so the name, the user id and the blacklist entry are
  // all that set it apart. The name has to change because tokens are looked up by it.
  tarvex::stub::NamedToken revoked = member;
  revoked.name = "revoked";
  revoked.token.user_id = "u-revoked";
  scenario.tokens.push_back(revoked);
  // Refers to the token by its scenario name, not by its text.
  scenario.blacklist.push_back("revoked");
  tarvex::stub::NamedToken expired = member;
  expired.name = "expired";
  expired.token.user_id = "u-expired";
  // Converted to a signed integer before the subtraction: at 1767003600 the expiry becomes
  // 1767000000, one hour in the past.
  expired.token.exp = static_cast<int64_t>(tarvex_now()) - 3600;
  scenario.tokens.push_back(expired);
  // Declared before the Shutdown guard and so destroyed after it: the curl adapter is shut down
  // while the server still exists.
  tarvex::stub::Server stub(scenario);
  stub.start();
  printf("   stub services at %s\n", stub.url_template().c_str());

  tarvex_curl_options options{};
  options.allow_plain_http = 1;  // loopback only
  if (!check("curl adapter", tarvex_curl_global_init(&options))) return 1;
  // Declared only after the adapter has been initialised, so a failed initialisation is not
  // followed by a shutdown. From here on, every return and exception passes through it.
  struct Shutdown {
    ~Shutdown() { tarvex_curl_global_deinit(); }
  } shutdown;
  // The URL is known only once the stub has started, so the service URL is configured here and not
  // with the other options in run().
  if (!check("curl callbacks", tarvex_curl_install(ctx)) ||
      !check("service URL",
             tarvex_config(ctx, TARVEX_CONFIG_SERVICE_URL, stub.url_template().c_str()))) {
    return 1;
  }

  const std::string customer = stub.base_url() + "/customers/acme/customers/acme";
  // The same URL is requested twice, first signed and then without credentials, so the two printed
  // results differ only by the service key.
  if (!send_get(ctx, customer, true) || !send_get(ctx, customer, false)) return 1;
  printf("   the Customers service saw %llu requests\n\n",
         static_cast<unsigned long long>(stub.requests(tarvex::stub::Route::customers)));

  if (validate_remote(ctx) != 0) return 1;

  printf("9. Bearer tokens minted and signed by the stub's Trust service\n");
  std::string value = "Bearer " + stub.named_token("member");
  Text token;
  if (!check("parse bearer", tarvex_parse_autheader(value.c_str(), &token.p, nullptr))) return 1;
  std::string text = token.p;
  // The token has the form header.claims.signature, and each dot is left out of the counts. For
  // "abc.e30.c2ln" the dots are at 3 and 7, giving 3, 7 - 3 - 1 = 3 and 12 - 7 - 1 = 4 characters.
  size_t first = text.find('.'), second = text.find('.', first + 1);
  printf("   header %zu, claims %zu and signature %zu characters\n", first, second - first - 1,
         text.size() - second - 1);
  return validate_bearer(ctx, stub);
} catch (const std::exception &e) {
  // The try block is the whole function body, so the stub and the guard have already been
  // destroyed when this runs. The exception becomes an ordinary failure result for run().
  fprintf(stderr, "FAILED: stub services: %s\n", e.what());
  return 1;
}
#endif

int run() {
  printf("tarvex demonstration host (%s)\n\n", TARVEX_VERSION);
  if (!check("global initialisation", tarvex_global_init())) return 1;

  tarvex_context *ctx = nullptr;
  if (!check("context", tarvex_init(&ctx))) return 1;
  struct Release {
    tarvex_context *c;
    // Runs on every return below, with the context released before the library's global state.
    // Text objects declared later are destroyed earlier, so their strings are freed while the
    // library is still initialised.
    ~Release() {
      tarvex_deinit(c);
      tarvex_global_deinit();
    }
  } release{ctx};

  printf("1. Configure a context: service name, instance, callbacks, logging\n");
  Text private_key, public_key;
  if (!check("key generation", tarvex_openssl_generate_rsakey(2048, &private_key.p))) return 1;
  if (!check("public key", tarvex_openssl_public_rsakey(private_key.p, &public_key.p))) return 1;
  // The arguments after the option depend on it: the log callback takes a function, a minimum
  // level and user data, while the names and the key take one string each.
  if (!check("service name", tarvex_config(ctx, TARVEX_CONFIG_SERVICE_NAME, "demo-service")) ||
      !check("instance", tarvex_config(ctx, TARVEX_CONFIG_INSTANCE_NAME, "demo-1")) ||
      !check("log callback",
             tarvex_config(ctx, TARVEX_CONFIG_LOG_CALLBACK, print_log, TARVEX_LOG_INFO, nullptr)) ||
      !check("signing key", tarvex_config(ctx, TARVEX_CONFIG_RSAKEY, private_key.p)) ||
      !check("OpenSSL callbacks", tarvex_openssl_install(ctx))) {
    return 1;
  }
  printf("   generated a 2048-bit RSA key; its key text has %zu characters\n\n",
         strlen(private_key.p));

  printf("2. Convert the public key text to its numbers and back\n");
  tarvex_rsaparams *params = nullptr;
  if (!check("decode key", tarvex_decode_rsakey(public_key.p, &params))) return 1;
  printf("   modulus %llu bytes, exponent %llu bytes\n",
         static_cast<unsigned long long>(params->modulus_length),
         static_cast<unsigned long long>(params->exponent_length));
  Text again;
  // The result is kept aside so that the numbers are freed before a failed check can return.
  tarvex_result rc = tarvex_encode_rsakey(params, &again.p);
  tarvex_free_rsaparams(params);
  if (!check("encode key", rc)) return 1;
  // Compares the texts character by character, so it also shows that encoding reproduces the same
  // spelling and not merely an equivalent key.
  printf("   encoded again: %s\n\n",
         strcmp(again.p, public_key.p) == 0 ? "identical" : "DIFFERENT");

  printf("3. Sign and verify through the host callbacks\n");
  const char *message = "GET https://example.test/resource";
  Text signature;
  if (!check("sign", tarvex_base64_sign(ctx, message, TARVEX_NUL_TERMINATED, &signature.p))) {
    return 1;
  }
  int32_t valid = 0;
  // Two separate answers come back: the result says whether the check could be made, and valid
  // says whether the signature matched.
  if (!check("verify", tarvex_base64_verify(ctx, signature.p, TARVEX_NUL_TERMINATED, message,
                                            TARVEX_NUL_TERMINATED, public_key.p, &valid))) {
    return 1;
  }
  printf("   signature %.24s... verifies: %s\n", signature.p, valid == 1 ? "yes" : "NO");
  // The signature and key stay the same and only the path differs, so a working check has to
  // answer "does not verify" here. The call still returns TARVEX_OK, and valid carries the
  // mismatch.
  if (!check("verify changed", tarvex_base64_verify(ctx, signature.p, TARVEX_NUL_TERMINATED,
                                                    "GET https://example.test/other",
                                                    TARVEX_NUL_TERMINATED, public_key.p, &valid))) {
    return 1;
  }
  printf("   over a changed message: %s\n\n", valid == 1 ? "VERIFIES" : "does not verify");

  printf("4. Create a service key for an outgoing request and its Authorization value\n");
  tarvex_request request{};
  request.method = TARVEX_METHOD_GET;
  // An array rather than a literal, because the request's URL pointer is not const. The same text
  // is needed again in step 5 to rebuild what was signed.
  char url[] = "https://orders.example.test/v1/orders?limit=10";
  request.url = url;
  Text servicekey, header;
  if (!check("service key", tarvex_create_servicekey(ctx, 0, &request, &servicekey.p)) ||
      !check("header", tarvex_create_autheader(nullptr, servicekey.p, 1, &header.p))) {
    return 1;
  }
  printf("   Authorization: %.60s...\n", header.p);

  printf("5. Receive it: split the header and decode the service key\n");
  Text bearer, received;
  // The header was built without a bearer token, so the part of interest here is the service key
  // in received.
  if (!check("parse header", tarvex_parse_autheader(header.p, &bearer.p, &received.p))) return 1;
  tarvex_servicekey *decoded = nullptr;
  if (!check("decode service key", tarvex_decode_servicekey(received.p, &decoded))) return 1;
  printf("   algorithm %u, service %s, instance %s, nonce %s\n", decoded->algorithm,
         decoded->service, decoded->instance != nullptr ? decoded->instance : "(none)",
         decoded->nonce != nullptr ? decoded->nonce : "(none)");
  char stamp[25];
  // The time stamp is signed as text, so this formatted string also goes into the rebuilt message
  // below; a different spelling of the same moment would not verify.
  tarvex_format_seconds(stamp, sizeof stamp, decoded->timestamp);
  printf("   signed at %s (now %.0f)\n", stamp, tarvex_now());
  // The current layout signs the URL, the time stamp and the nonce.
  char signed_text[512];
  // Holds at most 511 characters, and a cut text would fail to verify. The URL takes 46, the stamp
  // at most 24 and the newlines 2, which leaves 439 for the nonce. A longer URL would need a
  // larger buffer.
  snprintf(signed_text, sizeof signed_text, "%s\n%s\n%s", url, stamp,
           decoded->nonce != nullptr ? decoded->nonce : "");
  // The signature belongs to decoded, so the check comes before the free; rc is examined only
  // after that, so a failure does not leak the key.
  rc = tarvex_base64_verify(ctx, decoded->signature, TARVEX_NUL_TERMINATED, signed_text,
                            TARVEX_NUL_TERMINATED, public_key.p, &valid);
  tarvex_free_servicekey(decoded);
  if (!check("verify service key", rc)) return 1;
  printf("   its signature verifies with the service's public key: %s\n\n",
         valid == 1 ? "yes" : "NO");

  printf("6. A bearer header value\n");
  Text token;
  if (!check("parse bearer",
             tarvex_parse_autheader("Bearer eyJhbGciOiJSUzI1NiJ9.e30.c2ln  ", &token.p, nullptr))) {
    return 1;
  }
  printf("   bearer token: %s\n", token.c_str());
#ifdef TARVEX_DEMO_REMOTE
  // Runs last because it points the context at the stub's URL. It receives the pair from step 1,
  // so that the stub publishes the key the context signs with.
  if (run_remote(ctx, private_key.p, public_key.p) != 0) return 1;
#endif
  printf("\nDone.\n");
  return 0;
}

}  // namespace

// The exit status is 0 only if every step succeeded; the first failure ends the run with 1.
int main() { return run(); }
