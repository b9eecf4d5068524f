// Identity validation through the scripted host: arguments and header
// splits, one table of service key scenarios run through the synchronous form
// and the asynchronous one (answered inside the callback and later),
// comparing every identity field and the requests the host saw, cancellation
// at each exchange, and allocation failures.
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "cache/registry.h"
#include "flow.h"
#include "replay_store.h"

namespace tarvex::test {
namespace {

// Used on both sides of a validation: key() puts it into the service key and url_ starts as a copy
// that the signed request points to. A scenario that changes one has to change the other, or it
// tests a URL mismatch instead of what it names.
constexpr char kSignedUrl[] = "https://billing.example.test/v1/invoices?customer=acme";
// This URL and the four below are compared whole and in order with what the host saw. A full
// validation asks for them in this order: capabilities, Trust keys, the caller's keys, the
// customer, the target's keys.
constexpr char kCapsUrl[] = "https://trust.example.test/acme/capabilities/servicekeys";
constexpr char kTrustKeysUrl[] = "https://trust.example.test/acme/publickeys/trust";
constexpr char kCallerUrl[] = "https://trust.example.test/acme/publickeys/orders/orders-1";
constexpr char kCustomerUrl[] = "https://customers.example.test/acme/customers/acme";
constexpr char kTargetUrl[] = "https://trust.example.test/acme/publickeys/billing/billing-1";

// The single item has to stay the key name that capabilities() and the proofs hand to
// fake_signature; a different name on either side would make the Trust signatures fail to verify
// in each scenario.
constexpr char kTrustKeys[] =
    R"({"isMultiTenantService":true,"serviceProfile":null,"items":["trust-T1-key"]})";

Reply ok(const std::string &body) { return Reply{200, body, true, 0}; }

// The signature covers the two algorithms joined by a line feed, minimum first. For the standard
// rule that is QX-RSA-SHA256, a line feed, then QX-RSA-SHA256-2, so the signed text has to change
// together with the JSON fields.
std::string capabilities(const std::string &min, const std::string &max) {
  return "{\"minSigningAlgorithm\":\"" + min + "\",\"maxSigningAlgorithm\":\"" + max +
         "\",\"signature\":\"" + fake_signature("trust-T1-key", min + "\n" + max) + "\"}";
}

// An empty profile is written as JSON null rather than as an empty string, which is how a scenario
// describes a service without profile. keyset("", "caller-key", true) gives isMultiTenantService
// true, serviceProfile null and one item. The arguments go in unescaped, so they must not contain
// quotes.
std::string keyset(const std::string &profile, const std::string &key, bool multi = false) {
  return std::string("{\"isMultiTenantService\":") + (multi ? "true" : "false") +
         ",\"serviceProfile\":" + (profile.empty() ? "null" : "\"" + profile + "\"") +
         ",\"items\":[\"" + key + "\"]}";
}

std::string customer(const std::string &profile) {
  return "{\"id\":\"acme\",\"serviceProfile\":\"" + profile + "\"}";
}

// An empty argument is passed to the library as NULL, so that credential is left out of the header
// instead of being present with no value. At least one of the two has to be given for a header
// that names a credential.
std::string header_of(const std::string &servicekey, const std::string &bearer = "") {
  char *value = nullptr;
  EXPECT_EQ(tarvex_create_autheader(bearer.empty() ? nullptr : bearer.c_str(),
                                    servicekey.empty() ? nullptr : servicekey.c_str(), 1, &value),
            TARVEX_OK);
  return take(value);
}

// Everything a validation hands out, comparable across the forms.
struct Outcome {
  tarvex_result rc = TARVEX_OK;
  bool identity = false;
  uint32_t status = 0;
  std::string customer, service, instance, service_profile, servicekey, bearer_token;
  uint32_t multi_tenant = 0;
  uint32_t admin_access = 0;
  bool bearer_claims = false;  // any of the bearer path's fields set

  // Equality goes through this tuple alone. A field added to the struct is ignored by the
  // comparisons until it is listed here, and it also has to be filled in describe().
  auto tie() const {
    return std::tie(rc, identity, status, customer, service, instance, service_profile, servicekey,
                    bearer_token, multi_tenant, admin_access, bearer_claims);
  }
  bool operator==(const Outcome &other) const { return tie() == other.tie(); }
};

// googletest prints both sides of a failed comparison through this operator. Without an identity
// the other fields are just defaults, so only the result code is shown.
std::ostream &operator<<(std::ostream &out, const Outcome &o) {
  out << "{rc " << o.rc;
  if (!o.identity) return out << ", no identity}";
  return out << ", status " << o.status << ", customer " << o.customer << ", service " << o.service
             << ", instance " << o.instance << ", profile " << o.service_profile
             << ", multi_tenant " << o.multi_tenant << ", servicekey " << o.servicekey
             << ", bearer " << o.bearer_token << (o.bearer_claims ? ", bearer claims" : "") << "}";
}

// An identity handed out with result 0; "<null>" stands for a NULL string.
Outcome identity_of(uint32_t status, std::string customer, std::string service,
                    std::string instance, std::string profile, std::string servicekey,
                    std::string bearer_token = "<null>") {
  // rc, multi_tenant, admin_access and bearer_claims keep their defaults. An expectation built
  // here thus also claims that the service is not multi-tenant and that none of the bearer path's
  // fields is set; scenarios that differ change the field afterwards.
  Outcome o;
  o.identity = true;
  o.status = status;
  o.customer = std::move(customer);
  o.service = std::move(service);
  o.instance = std::move(instance);
  o.service_profile = std::move(profile);
  o.servicekey = std::move(servicekey);
  o.bearer_token = std::move(bearer_token);
  return o;
}

// The strings stay empty instead of becoming "<null>", just as describe() leaves them when it gets
// no identity. That is what lets an expected failure compare equal to a real one.
Outcome failure(tarvex_result rc) {
  Outcome o;
  o.rc = rc;
  return o;
}

// Takes over the identity: the strings are copied into the Outcome and the identity is freed
// before returning, so a caller must not touch the pointer afterwards. A failing result that still
// came with an identity shows up as a difference, since failure() has identity false.
Outcome describe(tarvex_result rc, tarvex_identity *identity) {
  Outcome o;
  o.rc = rc;
  if (identity == nullptr) return o;
  o.identity = true;
  o.status = identity->status;
  o.customer = str(identity->customer);
  o.service = str(identity->service);
  o.instance = str(identity->instance);
  o.service_profile = str(identity->service_profile);
  o.servicekey = str(identity->servicekey);
  o.bearer_token = str(identity->bearer_token);
  o.multi_tenant = identity->multi_tenant;
  o.admin_access = identity->admin_access;
  // Only presence counts, not content. The nine pointers fold into one flag, so an expectation
  // that leaves it false checks that a validation set none of them.
  o.bearer_claims = identity->user_id != nullptr || identity->principal != nullptr ||
                    identity->name != nullptr || identity->sub != nullptr ||
                    identity->amr != nullptr || identity->user_claims != nullptr ||
                    identity->directory_claims != nullptr || identity->groups != nullptr ||
                    identity->admin_claims != nullptr;
  // Has to come last, because the lines above read through the pointer and the fields belong to
  // the identity.
  tarvex_free_identity(identity);
  return o;
}

// The forms a validation runs in; the asynchronous one answered inside the
// host's callback or afterwards, from the test's thread.
enum class Mode { kSync, kAsyncAtOnce, kAsyncLater };
// Tests that need a first and a second use loop over this array twice, giving nine pairs, so that
// state left by one form is also met by the other two.
constexpr Mode kRuns[] = {Mode::kSync, Mode::kAsyncAtOnce, Mode::kAsyncLater};
const char *run_name(Mode run) {
  switch (run) {
    case Mode::kSync:
      return "sync";
    case Mode::kAsyncAtOnce:
      return "async, answered inside the callback";
    case Mode::kAsyncLater:
      return "async, answered later";
  }
  // Reached only with a value outside the enumerators; it gives the function a return on that path
  // too.
  return "?";
}

// Counts completions instead of recording a flag, so that a callback run twice is noticed. Its
// address goes to begin as userdata, so it has to outlive the run.
struct Done {
  int calls = 0;
  static void callback(tarvex_async_result *, void *userdata) {
    static_cast<Done *>(userdata)->calls++;
  }
};

class ValidateTest : public FlowTest {
 protected:
  // The base class goes first because context() is used right after it. The names billing and
  // billing-1 end up in kTargetUrl, the service whose profile is asked for when the requirement
  // names no target. signed_.url points into url_'s own buffer and has to be set again whenever
  // url_ is assigned.
  void SetUp() override {
    FlowTest::SetUp();
    ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_SERVICE_NAME, "billing"), TARVEX_OK);
    ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_INSTANCE_NAME, "billing-1"), TARVEX_OK);
    install_fake_signer(context());
    signed_.method = TARVEX_METHOD_GET;
    signed_.url = url_.data();
    requirement_.customer = "acme";
  }

  // The rules every scenario starts from; a scenario's own rules come first.
  void standard_rules() {
    host_.on("/capabilities/servicekeys", ok(capabilities("QX-RSA-SHA256", "QX-RSA-SHA256-2")));
    host_.on("/publickeys/trust", ok(kTrustKeys));
    host_.on("/publickeys/orders", ok(keyset("retail", "caller-key")));
    host_.on("/publickeys/billing", ok(keyset("wholesale", kOwnKey)));
    host_.on("customers.example.test/acme/customers/acme", ok(customer("retail")));
  }

  // The standard caller's key, changed by change.
  template <typename Change>
  std::string key(Change change) {
    // The URL is filled in before change runs, so a change may replace it as well as any other
    // field. Only the differences from the standard caller have to be spelled out in a test.
    CallerKey caller;
    caller.url = kSignedUrl;
    change(caller);
    return caller_servicekey(caller);
  }
  std::string key() {
    return key([](CallerKey &) {});
  }

  // Runs one validation in the given form and reduces it to an Outcome, so that tests can compare
  // the forms directly. The proof reaches only the synchronous call, as begin is given none; pass
  // one with kSync alone. The request and requirement are read from the fixture's members, which
  // tests change beforehand.
  Outcome validate(Mode run, const std::string &header, const char *proof = nullptr) {
    const tarvex_request *request = no_request_ ? nullptr : &signed_;
    if (run == Mode::kSync) {
      tarvex_identity *identity = nullptr;
      tarvex_result rc = tarvex_validate_identity_with_proof(context(), header.c_str(), proof,
                                                             request, &requirement_, &identity);
      return describe(rc, identity);
    }
    // The host and the replay store switch together. If only one of them held back its answers,
    // the run would be partly answered inside the callbacks and no longer show the later form.
    host_.set_deferred(run == Mode::kAsyncLater);
    store_.set_deferred(run == Mode::kAsyncLater);
    tarvex_async_result *result = nullptr;
    EXPECT_EQ(tarvex_async_result_init(context(), &result), TARVEX_OK);
    Done done;
    tarvex_result rc = tarvex_async_validate_identity_begin(result, header.c_str(), request,
                                                            &requirement_, Done::callback, &done);
    tarvex_identity *identity = nullptr;
    if (rc == TARVEX_OK) {
      // With kAsyncLater this drives the run from exchange to exchange. With kAsyncAtOnce the
      // answers were already given inside begin, so the loop finds nothing pending.
      answer_everything();
      EXPECT_EQ(done.calls, 1) << "the completion callback runs exactly once";
      rc = tarvex_async_validate_identity_end(result, &identity);
    } else {
      // A begin that fails reports through its return value alone. The callback must not run as
      // well, or a caller would handle the same failure twice; end is not called either.
      EXPECT_EQ(done.calls, 0);
    }
    // Immediate answers are put back before returning, since the fixture is shared by the runs of
    // a test and the next one may be in another form.
    host_.set_deferred(false);
    store_.set_deferred(false);
    // The identity is described only after the result it came from is gone, so this order also
    // requires that end really hands the identity over to the caller.
    tarvex_async_result_deinit(result);
    return describe(rc, identity);
  }

  // Answers the host's exchanges and the replay store's questions, and those
  // they lead to, until none is left.
  void answer_everything() {
    // Each answer can start another exchange, so both sources are drained in turn. With the store
    // attached: the host answers capabilities, Trust keys and caller's keys, the store answers its
    // question, the next round answers the customer request, and then answer_one finds nothing and
    // the loop ends.
    do {
      host_.answer_all();
    } while (store_.answer_one());
  }

  // The URLs of the requests made since the last call, each checked to be
  // made in the run's own form.
  std::vector<std::string> requests_of(Mode run) {
    // Reading also clears the host's list, so call it once per run and keep the value; a second
    // call returns an empty vector. Without the clearing, the URLs of one run would be counted in
    // the next.
    std::vector<std::string> urls;
    for (const SeenRequest &seen : host_.requests()) {
      EXPECT_EQ(seen.async, run != Mode::kSync) << seen.url;
      EXPECT_EQ(seen.method, TARVEX_METHOD_GET) << seen.url;
      urls.push_back(seen.url);
    }
    host_.clear_requests();
    return urls;
  }

  // The global cache outlives a context and keeps capabilities, keys, profiles and used nonces.
  // Left in place, the second form of a scenario would send no requests and see its key refused as
  // a replay. Host rules, the replay store's memory and the clock are not touched; tests reset
  // those themselves.
  void fresh_state() {
    tarvex_global_cache_clear();
    host_.clear_requests();
    log_.clear();
  }

  FakeReplayStore store_;  // asked only once attached
  // Owns the characters signed_.url points to. Assigning a new value may move the buffer, so the
  // pointer has to be taken again.
  std::string url_ = kSignedUrl;
  tarvex_request signed_{};
  tarvex_validation_requirement requirement_{};
  // Makes validate() pass NULL for the signed request instead of the address of signed_.
  bool no_request_ = false;
};

TEST_F(ValidateTest, ArgumentsAndRequirementsAreCheckedFirst) {
  // Starts as a non-null value that is no real identity, so that finding nullptr later proves the
  // library cleared the output itself, even for a call it refuses because of a NULL context. It
  // must never be dereferenced or freed.
  tarvex_identity *identity = reinterpret_cast<tarvex_identity *>(1);
  const std::string header = header_of(key());
  EXPECT_EQ(tarvex_validate_identity(context(), header.c_str(), &signed_, &requirement_, nullptr),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_validate_identity(nullptr, header.c_str(), &signed_, &requirement_, &identity),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(identity, nullptr);
  EXPECT_EQ(tarvex_validate_identity(context(), nullptr, &signed_, &requirement_, &identity),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_validate_identity(context(), header.c_str(), &signed_, nullptr, &identity),
            TARVEX_ERR_BAD_ARGUMENT);

  struct Case {
    const char *reason;
    void (*change)(tarvex_validation_requirement &);
  };
  // Each entry breaks one field and leaves the others valid, so a refusal can only come from that
  // field. allow_custom_admin is tried on either side, with 2 and with -2.
  const Case cases[] = {
      {"customer_checks 4", [](tarvex_validation_requirement &r) { r.customer_checks = 4; }},
      {"include_user 2", [](tarvex_validation_requirement &r) { r.include_user = 2; }},
      {"include_groups 2", [](tarvex_validation_requirement &r) { r.include_groups = 2; }},
      {"include_directory 2", [](tarvex_validation_requirement &r) { r.include_directory = 2; }},
      {"include_admin_groups 2",
       [](tarvex_validation_requirement &r) { r.include_admin_groups = 2; }},
      {"allow_custom_admin 2", [](tarvex_validation_requirement &r) { r.allow_custom_admin = 2; }},
      {"allow_custom_admin -2",
       [](tarvex_validation_requirement &r) { r.allow_custom_admin = -2; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // A fresh copy for each case; changing requirement_ itself would carry one bad field into the
    // following cases and hide a check that does not work.
    tarvex_validation_requirement requirement = requirement_;
    c.change(requirement);
    EXPECT_EQ(
        tarvex_validate_identity(context(), header.c_str(), &signed_, &requirement, &identity),
        TARVEX_ERR_BAD_ARGUMENT);
    tarvex_async_result *result = nullptr;
    ASSERT_EQ(tarvex_async_result_init(context(), &result), TARVEX_OK);
    Done done;
    EXPECT_EQ(tarvex_async_validate_identity_begin(result, header.c_str(), &signed_, &requirement,
                                                   Done::callback, &done),
              TARVEX_ERR_BAD_ARGUMENT);
    EXPECT_EQ(tarvex_async_result_status_expect(result, TARVEX_ASYNC_IDLE), TARVEX_OK)
        << "refused before the run starts";
    tarvex_async_result_deinit(result);
  }
  // Covers the whole loop and the calls before it: a refused argument must not cost an exchange.
  EXPECT_EQ(host_.request_count(), 0u);

  // This context has no host attached, so there is no request callback. The arguments are the
  // valid ones from above, which leaves that as the sole reason to refuse.
  tarvex::Ptr<tarvex_context> bare = make_context();
  EXPECT_EQ(
      tarvex_validate_identity(bare.get(), header.c_str(), &signed_, &requirement_, &identity),
      TARVEX_ERR_NO_REQUEST_CALLBACK);
  tarvex_async_result *result = nullptr;
  ASSERT_EQ(tarvex_async_result_init(bare.get(), &result), TARVEX_OK);
  Done done;
  EXPECT_EQ(tarvex_async_validate_identity_begin(result, header.c_str(), &signed_, &requirement_,
                                                 Done::callback, &done),
            TARVEX_ERR_NO_REQUEST_CALLBACK);
  // Both the completion callback and the request callback are absent here. TARVEX_ERR_BAD_ARGUMENT
  // shows that the arguments are examined before the context's setup.
  EXPECT_EQ(tarvex_async_validate_identity_begin(result, header.c_str(), &signed_, &requirement_,
                                                 nullptr, &done),
            TARVEX_ERR_BAD_ARGUMENT);
  tarvex_async_result_deinit(result);
  EXPECT_EQ(done.calls, 0);
}

TEST_F(ValidateTest, HeadersWithoutACredentialOrOutsideTheGrammar) {
  struct Case {
    const char *reason;
    const char *header;
    tarvex_result rc;
  };
  // The library's scheme with no credential cannot reach the validation: the
  // header parser refuses it, as it refuses an empty value.
  const Case cases[] = {
      {"the library's scheme and nothing else", "DravoAuth ", TARVEX_ERR_BAD_ARGUMENT},
      {"the library's scheme with an empty parameter list", "DravoAuth  ", TARVEX_ERR_BAD_ARGUMENT},
      {"an empty value", "", TARVEX_ERR_BAD_ARGUMENT},
      {"another scheme", "Basic dXNlcjpwYXNz", TARVEX_ERR_BAD_ARGUMENT},
      {"an unknown parameter", "DravoAuth token=abc", TARVEX_ERR_BAD_ARGUMENT},
  };
  // Five headers in three forms make fifteen runs. In the asynchronous forms the error comes from
  // begin, and validate() checks on the way that no completion was called.
  for (const Case &c : cases) {
    for (Mode run : kRuns) {
      SCOPED_TRACE(std::string(c.reason) + ", " + run_name(run));
      Outcome outcome = validate(run, c.header);
      EXPECT_EQ(outcome.rc, c.rc);
      EXPECT_FALSE(outcome.identity);
    }
  }
  EXPECT_EQ(host_.request_count(), 0u);
}

TEST_F(ValidateTest, AServiceKeyNeedsACustomerAndTheSignedUrl) {
  standard_rules();
  const std::string header = header_of(key());
  struct Case {
    const char *reason;
    const char *customer;
    bool request;
    const char *url;
  };
  const Case cases[] = {
      {"no customer", nullptr, true, kSignedUrl},
      {"an empty customer", "", true, kSignedUrl},
      {"no signed request", "acme", false, kSignedUrl},
      {"a signed request without URL", "acme", true, nullptr},
      {"an empty URL", "acme", true, ""},
  };
  for (const Case &c : cases) {
    for (Mode run : kRuns) {
      SCOPED_TRACE(std::string(c.reason) + ", " + run_name(run));
      // Each case sets all three inputs, also those it leaves valid, because they live in the
      // fixture and would otherwise keep the value of the case before.
      requirement_.customer = c.customer;
      no_request_ = !c.request;
      // The request's field is a plain char pointer, hence the cast. It points at string literals
      // here, so nothing may write through it.
      signed_.url = const_cast<char *>(c.url);
      Outcome outcome = validate(run, header);
      EXPECT_EQ(outcome.rc, TARVEX_ERR_MISSING_DATA);
      EXPECT_FALSE(outcome.identity);
    }
  }
  EXPECT_EQ(host_.request_count(), 0u) << "refused before any exchange";
}

// One scenario of the table: how it differs from the standard setting and
// what both forms must make of it.
struct Scenario {
  const char *reason;
  std::string header;
  std::vector<std::pair<std::string, Reply>> rules;  // tried before the standard ones
  // May change the context, the fixture's requirement and the signed request's URL, in that order.
  // It runs after the loop has restored the defaults and before the validation.
  std::function<void(tarvex_context *, tarvex_validation_requirement &, std::string &)> setup;
  Outcome expected;
  // The exact requests in order, not just a set. They show how far the validation got: a rejected
  // key must stop early, and an extra exchange fails the test just like an absent one.
  std::vector<std::string> urls;
  const char *line = nullptr;  // a line that must have been logged
};

TEST_F(ValidateTest, ServiceKeyScenariosAreTheSameInEveryForm) {
  const std::string standard = key();
  // Older layout and older algorithm go together. The standard capabilities start at
  // QX-RSA-SHA256, so this key passes; the scenario that raises the minimum to QX-RSA-SHA256-2 has
  // the same key refused.
  const std::string legacy = key([](CallerKey &k) {
    k.algorithm = TARVEX_ALGORITHM_QX_RSA_SHA256;
    k.legacy_layout = true;
  });
  const std::string foreign = key([](CallerKey &k) { k.signer = "someone-else"; });
  // 2201 seconds old, beyond the 2100 seconds of age and clock skew that the replay test reckons
  // with, so only the age is wrong with this key.
  const std::string expired = key([](CallerKey &k) { k.timestamp = kNow - 2201; });
  // A key 200 seconds ahead of the clock is accepted in the replay store test; 301 seconds is too
  // far ahead and is logged as an expired signature, like a key that is too old.
  const std::string future = key([](CallerKey &k) { k.timestamp = kNow + 301; });
  const std::string no_instance = key([](CallerKey &k) { k.instance = ""; });
  // Valid base64 around a text with just five parts. The service name orders is in it, yet the
  // expected identity has no service, because nothing is taken from a layout that does not decode.
  const std::string bad_layout = base64("QX-RSA-SHA256-2;0;n;s;orders");
  // The scenario using this key sets the same URL on the signed request. Key and request therefore
  // agree, and the refusal can only come from the line feed.
  const std::string control =
      key([](CallerKey &k) { k.url = "https://billing.example.test/a\nb"; });

  // What an accepted key leaves in the identity.
  const Outcome accepted =
      identity_of(TARVEX_STATUS_ACCEPTED, "acme", "orders", "orders-1", "retail", standard);
  // Takes the Outcome by value and returns the changed copy, so accepted itself stays as it is for
  // the entries that follow.
  auto with = [](Outcome o, auto change) {
    change(o);
    return o;
  };
  // Keeps the profile retail even for a rejected key: once the caller's keys were fetched, the
  // profile is known and stays in the identity. Entries rejected before that, or whose keys could
  // not be had, use identity_of with "<null>" as profile instead. An empty servicekey argument
  // means the standard key.
  auto status = [&](uint32_t value, const std::string &servicekey = "") {
    return with(accepted, [&](Outcome &o) {
      o.status = value;
      if (!servicekey.empty()) o.servicekey = servicekey;
    });
  };
  // An exchange that fails is not a verdict on the key: the call returns an error and no identity.
  // A rejected key, by contrast, returns 0 with the reason in the identity's status.
  const Outcome failed = failure(TARVEX_ERR_HTTP_STATUS);
  // The requests up to the decision on the key itself. A scenario ending here was rejected, or
  // needed no profile check; with_customer adds the request that begins that check.
  const std::vector<std::string> checked{kCapsUrl, kTrustKeysUrl, kCallerUrl};
  const std::vector<std::string> with_customer{kCapsUrl, kTrustKeysUrl, kCallerUrl, kCustomerUrl};
  auto plus = [](std::vector<std::string> urls, std::initializer_list<std::string> more) {
    urls.insert(urls.end(), more);
    return urls;
  };
  // Nothing has to undo this setting, because the loop sets it back to 0 before each setup. The
  // ASSERT leaves only the lambda when it fails, not the test.
  auto refetch = [](tarvex_context *c, tarvex_validation_requirement &, std::string &) {
    ASSERT_EQ(tarvex_config_int(c, TARVEX_CONFIG_PUBLICKEY_REFETCH, 1), TARVEX_OK);
  };
  auto root = [](tarvex_context *, tarvex_validation_requirement &r, std::string &) {
    r.customer = "root";
  };
  // No request goes to the Customers service for root; after the caller's keys the own service's
  // keys are asked at once, and their profile alone decides.
  const std::vector<std::string> root_urls{
      "https://trust.example.test/root/capabilities/servicekeys",
      "https://trust.example.test/root/publickeys/trust",
      "https://trust.example.test/root/publickeys/orders/orders-1",
      "https://trust.example.test/root/publickeys/billing/billing-1"};

  // Entries give reason, header, extra rules, setup, expected outcome, requests and optionally a
  // log line. Some details carry a rule: the target profile Retail matches the caller's retail, so
  // case does not count, and a 404 or 403 from the Customers service means no profile and leads on
  // to the target, while a 500 fails the validation.
  const Scenario scenarios[] = {
      {"the caller shares the customer's profile",
       header_of(standard),
       {},
       nullptr,
       accepted,
       with_customer},
      {"a legacy key is accepted, with its note",
       header_of(legacy),
       {},
       nullptr,
       with(accepted, [&](Outcome &o) { o.servicekey = legacy; }),
       with_customer,
       "Validating legacy signature: algorithm=QX-RSA-SHA256, service=orders, instance=orders-1"},
      {"a key without instance asks for the service's keys",
       header_of(no_instance),
       {},
       nullptr,
       with(accepted,
            [&](Outcome &o) {
              // With no instance in the key the request path ends at the service,
              // /publickeys/orders, and the identity reports a NULL instance rather than an empty
              // one.
              o.instance = "<null>";
              o.servicekey = no_instance;
            }),
       {kCapsUrl, kTrustKeysUrl, "https://trust.example.test/acme/publickeys/orders",
        kCustomerUrl}},
      {"a key signed by another key",
       header_of(foreign),
       {},
       nullptr,
       status(TARVEX_STATUS_BAD_SERVICEKEY, foreign),
       checked,
       "Rejecting service key with invalid signature."},
      {"another key, with one refetch that is final",
       header_of(foreign),
       {},
       refetch,
       status(TARVEX_STATUS_BAD_SERVICEKEY, foreign),
       plus(checked, {kCallerUrl}),
       "Could not find matching public key for service key: 1 public key(s) tried."},
      {"the caller rotated its key: the refetch finds it",
       header_of(standard),
       {{"/publickeys/orders", ok(keyset("old", "old-caller-key"))}},
       [](tarvex_context *c, tarvex_validation_requirement &, std::string &) {
         // The scenario's rule answers only once. The first fetch brings old-caller-key, which
         // does not verify; the refetch falls through to the standard rule and brings caller-key.
         // The accepted identity shows retail and not old, so the profile has to come from the
         // second answer too.
         ASSERT_EQ(tarvex_config_int(c, TARVEX_CONFIG_PUBLICKEY_REFETCH, 1), TARVEX_OK);
       },
       accepted,
       plus(checked, {kCallerUrl, kCustomerUrl})},
      {"expired",
       header_of(expired),
       {},
       nullptr,
       status(TARVEX_STATUS_BAD_SERVICEKEY, expired),
       checked,
       "Rejecting service key with expired signature."},
      {"from the future",
       header_of(future),
       {},
       nullptr,
       status(TARVEX_STATUS_BAD_SERVICEKEY, future),
       checked,
       "Rejecting service key with expired signature."},
      {"a layout that does not decode: no request, the raw key kept",
       header_of(bad_layout),
       {},
       nullptr,
       identity_of(TARVEX_STATUS_BAD_SERVICEKEY, "acme", "<null>", "<null>", "<null>", bad_layout),
       {}},
      {"an algorithm the capabilities do not allow",
       header_of(legacy),
       {{"/capabilities/", ok(capabilities("QX-RSA-SHA256-2", "QX-RSA-SHA256-2"))}},
       nullptr,
       identity_of(TARVEX_STATUS_BAD_SERVICEKEY, "acme", "orders", "orders-1", "<null>", legacy),
       {kCapsUrl, kTrustKeysUrl},
       "Rejecting service key with invalid signing algorithm."},
      {"a URL with a line feed is refused before any request",
       header_of(control),
       {},
       [](tarvex_context *, tarvex_validation_requirement &, std::string &url) {
         // The same text the control key was made with, so that both sides carry the line feed and
         // no mismatch of URLs is involved.
         url = "https://billing.example.test/a\nb";
       },
       identity_of(TARVEX_STATUS_BAD_SERVICEKEY, "acme", "orders", "orders-1", "<null>", control),
       {},
       "Rejecting service key with invalid signature."},
      {"the caller's keys cannot be had: no key tried, no refetch",
       header_of(standard),
       {{"/publickeys/orders", status_reply(503)}},
       refetch,
       identity_of(TARVEX_STATUS_BAD_SERVICEKEY, "acme", "orders", "orders-1", "<null>", standard),
       checked,
       "Could not find matching public key for service key: 0 public key(s) tried."},
      {"the capabilities cannot be had",
       header_of(standard),
       {{"/capabilities/", status_reply(500)}},
       nullptr,
       failed,
       {kCapsUrl},
       "Could not retrieve the service keys capabilities from Trust."},
      {"the customer's profile differs, the target's is the caller's",
       header_of(standard),
       {{"/publickeys/billing", ok(keyset("Retail", kOwnKey))},
        {"/customers/acme", ok(customer("wholesale"))}},
       nullptr,
       accepted,
       plus(with_customer, {kTargetUrl})},
      {"the customer has no profile and the target another one",
       header_of(standard),
       {{"/customers/acme", status_reply(404)}},
       nullptr,
       status(TARVEX_STATUS_NOT_AUTHORIZED),
       plus(with_customer, {kTargetUrl}),
       "Failing authorization due to invalid or unknown service profile."},
      {"the Customers service refuses: no profile",
       header_of(standard),
       {{"/customers/acme", status_reply(403)}, {"/publickeys/billing", ok(keyset("retail", "x"))}},
       nullptr,
       accepted,
       plus(with_customer, {kTargetUrl})},
      {"the Customers service fails",
       header_of(standard),
       {{"/customers/acme", status_reply(500)}},
       nullptr,
       failed,
       with_customer,
       "Could not validate service profile: customer='acme', service='orders', "
       "instance='orders-1'"},
      {"an explicit target service",
       header_of(standard),
       {{"/customers/acme", ok(customer("wholesale"))},
        {"/publickeys/shop/shop-2", ok(keyset("retail", "x"))}},
       [](tarvex_context *, tarvex_validation_requirement &r, std::string &) {
         // A target in the requirement replaces the own service: the last request goes to
         // shop/shop-2, not to billing/billing-1. The customer is wholesale here, because a
         // matching customer would end the check before the target is asked.
         r.target_service = "shop";
         r.target_instance = "shop-2";
       },
       accepted,
       plus(with_customer, {"https://trust.example.test/acme/publickeys/shop/shop-2"})},
      {"customer root: no Customers request, the own service decides",
       header_of(standard),
       {{"/publickeys/billing", ok(keyset("retail", kOwnKey))}},
       root,
       with(accepted, [](Outcome &o) { o.customer = "root"; }),
       root_urls},
      {"customer root and another own profile",
       header_of(standard),
       {},
       root,
       with(status(TARVEX_STATUS_NOT_AUTHORIZED), [](Outcome &o) { o.customer = "root"; }),
       root_urls},
      {"the profile check skipped",
       header_of(standard),
       {{"/customers/acme", ok(customer("wholesale"))}},
       [](tarvex_context *, tarvex_validation_requirement &r, std::string &) {
         // The customer's wholesale and the own service's wholesale would both turn down a retail
         // caller, so acceptance proves that the check was left out. No Customers request appears
         // either.
         r.skip_service_profile = 1;
       },
       accepted,
       checked},
      {"a caller without profile is accepted without the check",
       header_of(standard),
       {{"/publickeys/orders", ok(keyset("", "caller-key", true))}},
       nullptr,
       with(accepted,
            [](Outcome &o) {
              // The key set was built with an empty profile, hence JSON null, and with the
              // multi-tenant flag on. With no profile to compare, the run ends after the caller's
              // keys.
              o.service_profile = "<null>";
              o.multi_tenant = 1;
            }),
       checked},
      {"an accepted key and a malformed bearer token: the token is examined",
       header_of(standard, "abc.def.ghi"),
       {},
       nullptr,
       with(accepted,
            [](Outcome &o) {
              // The bearer token decides the final status, but the fields taken from the accepted
              // key stay. The profile check is finished before the token is looked at, as the
              // customer request shows.
              o.status = TARVEX_STATUS_BAD_BEARER_TOKEN;
              o.bearer_token = "abc.def.ghi";
            }),
       with_customer,
       "Could not validate the bearer token signing algorithm: ."},
      {"a rejected key stops before the bearer token",
       header_of(foreign, "abc.def.ghi"),
       {},
       nullptr,
       with(status(TARVEX_STATUS_BAD_SERVICEKEY, foreign),
            [](Outcome &o) { o.bearer_token = "abc.def.ghi"; }),
       checked},
      {"a malformed bearer token alone is rejected",
       "Bearer abc.def.ghi",
       {},
       nullptr,
       identity_of(TARVEX_STATUS_BAD_BEARER_TOKEN, "acme", "<null>", "<null>", "<null>", "<null>",
                   "abc.def.ghi"),
       {}},
  };
  for (const Scenario &s : scenarios) {
    std::vector<std::string> sync_urls;
    for (Mode run : kRuns) {
      SCOPED_TRACE(std::string(s.reason) + ", " + run_name(run));
      // Needed for each form, not only for each scenario: the three runs send the same key, and
      // its nonce is accepted once per cache.
      fresh_state();
      host_.clear_rules();
      // Added before the standard rules so that they win for the same path, and limited to one use
      // so that a second request falls through to the standard answer. That limit is what makes
      // the key rotation scenario possible.
      for (const auto &[fragment, reply] : s.rules) host_.on(fragment, reply, 1);
      standard_rules();
      // Keeps the standard requirement while setup changes the member that validate() reads. It is
      // put back right after the run, before the checks, so no scenario sees the customer or
      // target of the one before.
      tarvex_validation_requirement requirement = requirement_;
      std::string url = kSignedUrl;
      // Undoes the refetch setting of an earlier scenario; the context is the same for the whole
      // table.
      ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_PUBLICKEY_REFETCH, 0), TARVEX_OK);
      ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_SERVICE_NAME, "billing"), TARVEX_OK);
      if (s.setup) s.setup(context(), requirement_, url);
      // The assignment may give url_ a new buffer, so the request's pointer is taken again on the
      // next line and must not be used in between.
      url_ = url;
      signed_.url = url_.data();
      Outcome outcome = validate(run, s.header);
      requirement_ = requirement;
      EXPECT_EQ(outcome, s.expected);
      std::vector<std::string> urls = requests_of(run);
      EXPECT_EQ(urls, s.urls);
      if (s.line != nullptr) {
        EXPECT_TRUE(log_.contains(s.line)) << s.line;
      }
    }
  }
}

TEST_F(ValidateTest, NoTargetWithoutAnOwnServiceName) {
  // Without a service name of its own the library signs no Customers request,
  // so only the customer root gets this far.
  tarvex::Ptr<tarvex_context> nameless = make_context();
  ASSERT_EQ(tarvex_config_string(nameless.get(), TARVEX_CONFIG_SERVICE_URL, kTemplate), TARVEX_OK);
  // The host and the log are attached to this context as well, so its requests and messages land
  // where the fixture's helpers look for them.
  host_.attach(nameless.get());
  log_.attach(nameless.get());
  standard_rules();
  requirement_.customer = "root";
  // Made once, before any swap, so the same key is used with the nameless context in each form.
  const std::string header = header_of(key());
  for (Mode run : kRuns) {
    SCOPED_TRACE(run_name(run));
    fresh_state();
    // validate() works on the fixture's context, so the two are exchanged around the call. Nothing
    // between the swaps may leave the test early, or the fixture would be left with the nameless
    // context.
    std::swap(context_, nameless);
    Outcome outcome = validate(run, header);
    std::swap(context_, nameless);
    // Here there is no target to compare with, so the caller's profile matches nothing and the key
    // is not authorized. The requests end after the caller's keys, one short of root_urls in the
    // scenario table.
    EXPECT_EQ(outcome.status, TARVEX_STATUS_NOT_AUTHORIZED);
    EXPECT_EQ(requests_of(run), (std::vector<std::string>{
                                    "https://trust.example.test/root/capabilities/servicekeys",
                                    "https://trust.example.test/root/publickeys/trust",
                                    "https://trust.example.test/root/publickeys/orders/orders-1"}));
  }
  requirement_.customer = "acme";
  fresh_state();
  std::swap(context_, nameless);
  // For an ordinary customer the same lack is an error and not a status: the Customers request
  // cannot be signed, so the validation cannot come to a verdict.
  EXPECT_EQ(validate(Mode::kSync, header).rc, TARVEX_ERR_NO_SERVICE_NAME);
  std::swap(context_, nameless);
}

TEST_F(ValidateTest, AReplayedKeyIsRejectedInEitherForm) {
  standard_rules();
  // Made now: its nonce record lives max_age + clock_skew + 1 = 2101 seconds.
  const std::string header = header_of(key([](CallerKey &k) { k.timestamp = kNow; }));
  for (Mode first : kRuns) {
    for (Mode second : kRuns) {
      SCOPED_TRACE(std::string(run_name(first)) + " then " + run_name(second));
      fresh_state();
      EXPECT_EQ(validate(first, header).status, TARVEX_STATUS_ACCEPTED);
      // One second short of the record's 2101, so the nonce is still remembered, and the key's age
      // is just within the 2100 seconds allowed. The rejection is therefore due to the nonce and
      // not to the age, which the log lines below confirm.
      clock_.advance(2100);
      // Drops the first run's messages, so the warnings checked below must come from the second.
      log_.clear();
      EXPECT_EQ(validate(second, header).status, TARVEX_STATUS_BAD_SERVICEKEY);
      EXPECT_TRUE(logged(TARVEX_LOG_WARNING, "Rejecting service key with invalid nonce."));
      EXPECT_TRUE(logged(TARVEX_LOG_WARNING,
                         "Could not cache nonce value 0123456789abcdef0123456789abcdef. (error "
                         "code 20)"));
      // Without this the clock would move on with each pair, and in the next one a key made at
      // kNow would already be 2100 seconds old at its first use.
      tarvex::testing::set_clock(kNow);
    }
  }
}

// The shared replay store is asked after the process's own nonce cache
// accepted a nonce, with the same lifetime, and its answer decides as a local
// record would; a store that cannot answer fails the validation closed.
TEST_F(ValidateTest, TheSharedReplayStoreDecidesAfterTheLocalNonceCache) {
  store_.attach(context());
  const std::string standard = key();
  constexpr char kNonce[] = "0123456789abcdef0123456789abcdef";
  const std::vector<std::string> checked{kCapsUrl, kTrustKeysUrl, kCallerUrl};
  const std::vector<std::string> with_customer{kCapsUrl, kTrustKeysUrl, kCallerUrl, kCustomerUrl};
  const Outcome accepted =
      identity_of(TARVEX_STATUS_ACCEPTED, "acme", "orders", "orders-1", "retail", standard);
  // The profile stays retail, since the caller's keys were fetched and the signature checked
  // before the store was asked; only the status differs from an accepted key.
  Outcome replayed = accepted;
  replayed.status = TARVEX_STATUS_BAD_SERVICEKEY;
  // Returns a setup function that sets the two limits later, when the case runs. They are captured
  // by value because the parameters are gone by then.
  auto requirement = [](uint32_t max_age, uint32_t skew) {
    return [=](tarvex_context *c) {
      tarvex_servicekey_requirement r{max_age, skew};
      ASSERT_EQ(tarvex_config_servicekey_requirement(c, &r), TARVEX_OK);
    };
  };
  struct Case {
    const char *reason;
    std::optional<int32_t> answer;  // nullopt: the store remembers
    std::string servicekey;
    std::function<void(tarvex_context *)> setup;
    Outcome expected;
    std::vector<std::string> urls;
    uint32_t lifetime;  // 0: the store is not asked
    const char *line;
  };
  const std::string ahead = key([](CallerKey &k) { k.timestamp = kNow + 200; });
  const std::string now = key([](CallerKey &k) { k.timestamp = kNow; });
  const std::string legacy = key([](CallerKey &k) {
    k.algorithm = TARVEX_ALGORITHM_QX_RSA_SHA256;
    k.legacy_layout = true;
  });
  const std::string foreign = key([](CallerKey &k) { k.signer = "someone-else"; });
  const std::string expired = key([](CallerKey &k) { k.timestamp = kNow - 2201; });
  auto with_key = [](Outcome o, const std::string &servicekey, uint32_t status) {
    o.servicekey = servicekey;
    o.status = status;
    return o;
  };
  // Together the cases pin down the order: signature and age first, then the store, then the
  // profile. The answers for keys that never get to the store are chosen to tell: a legacy key
  // would be rejected if TARVEX_REPLAY_SEEN were heard. Lifetimes follow the sum from the replay
  // test: 2101 for a current key, 2101 + 200 = 2301 for one ahead, and 0 + 0 + 1 = 1 without age
  // and skew.
  const Case cases[] = {
      {"recorded now: accepted after the profile check", std::nullopt, standard, nullptr, accepted,
       with_customer, 2101, nullptr},
      {"any positive answer is recorded now", 7, standard, nullptr, accepted, with_customer, 2101,
       nullptr},
      {"recorded before, by another instance: a replay, with no profile request",
       TARVEX_REPLAY_SEEN, standard, nullptr, replayed, checked, 2101,
       "Rejecting service key with invalid nonce."},
      {"the store cannot answer: the validation fails closed", -7, standard, nullptr,
       failure(TARVEX_ERR_FAILED), checked, 2101,
       "Could not record nonce in the shared replay store. (error code -7)"},
      {"a key from ahead of the clock: as long as the local record lives", std::nullopt, ahead,
       nullptr, with_key(accepted, ahead, TARVEX_STATUS_ACCEPTED), with_customer, 2301, nullptr},
      {"no age and no skew: at least one second", std::nullopt, now, requirement(0, 0),
       with_key(accepted, now, TARVEX_STATUS_ACCEPTED), with_customer, 1, nullptr},
      {"a legacy key has no nonce: the store is not asked", TARVEX_REPLAY_SEEN, legacy, nullptr,
       with_key(accepted, legacy, TARVEX_STATUS_ACCEPTED), with_customer, 0, nullptr},
      {"a bad signature is rejected before the store", TARVEX_REPLAY_RECORDED, foreign, nullptr,
       with_key(accepted, foreign, TARVEX_STATUS_BAD_SERVICEKEY), checked, 0, nullptr},
      {"an expired key is rejected before the store", TARVEX_REPLAY_RECORDED, expired, nullptr,
       with_key(accepted, expired, TARVEX_STATUS_BAD_SERVICEKEY), checked, 0, nullptr},
  };
  for (const Case &c : cases) {
    for (Mode run : kRuns) {
      SCOPED_TRACE(std::string(c.reason) + ", " + run_name(run));
      fresh_state();
      // The store's memory is separate from the global cache, so fresh_state() does not reach it.
      // In the cases where it remembers, the nonce of the previous form would otherwise count as
      // seen.
      store_.clear();
      store_.set_answer(c.answer);
      host_.clear_rules();
      standard_rules();
      // Puts the built-in limits back, undoing the case that sets both to 0, so that the lifetimes
      // expected for the other cases hold.
      tarvex_servicekey_requirement defaults{0xFFFFFFFFu, 0xFFFFFFFFu};
      ASSERT_EQ(tarvex_config_servicekey_requirement(context(), &defaults), TARVEX_OK);
      if (c.setup) c.setup(context());
      Outcome outcome = validate(run, header_of(c.servicekey));
      EXPECT_EQ(outcome, c.expected);
      EXPECT_EQ(requests_of(run), c.urls);
      std::vector<FakeReplayStore::Question> asked;
      // At most one question per validation, asked in the run's own form. An empty list is
      // compared as strictly as a filled one, so a needless question to the store fails the case.
      if (c.lifetime != 0) asked.push_back({run != Mode::kSync, kNonce, c.lifetime});
      EXPECT_EQ(store_.questions(), asked);
      if (c.line != nullptr) {
        EXPECT_TRUE(logged(TARVEX_LOG_WARNING, c.line)) << c.line;
      }
    }
  }
}

TEST_F(ValidateTest, AReplayTheLocalCacheCatchesNeverReachesTheStore) {
  store_.attach(context());
  standard_rules();
  const std::string header = header_of(key());
  for (Mode first : kRuns) {
    for (Mode second : kRuns) {
      SCOPED_TRACE(std::string(run_name(first)) + " then " + run_name(second));
      fresh_state();
      // The store would still know the nonce from the previous pair and turn down the first use,
      // which has to be accepted here.
      store_.clear();
      EXPECT_EQ(validate(first, header).status, TARVEX_STATUS_ACCEPTED);
      EXPECT_EQ(validate(second, header).status, TARVEX_STATUS_BAD_SERVICEKEY);
      EXPECT_EQ(store_.questions().size(), 1u) << "only the first use is recorded";
      EXPECT_TRUE(logged(TARVEX_LOG_WARNING,
                         "Could not cache nonce value 0123456789abcdef0123456789abcdef. (error "
                         "code 20)"));
    }
  }
}

TEST_F(ValidateTest, AnAsynchronousStoreThatSetsNoAnswerFailsClosed) {
  store_.attach(context());
  // The store is set to a favourable answer but told not to deliver it. If that value got through
  // anyway, the key would be accepted and the comparison below would fail. The -1 in the log is
  // the answer the run is left with when none was set.
  store_.set_answer(TARVEX_REPLAY_RECORDED);
  store_.set_silent(true);
  standard_rules();
  const std::string header = header_of(key());
  for (Mode run : {Mode::kAsyncAtOnce, Mode::kAsyncLater}) {
    SCOPED_TRACE(run_name(run));
    fresh_state();
    EXPECT_EQ(validate(run, header), failure(TARVEX_ERR_FAILED));
    EXPECT_TRUE(logged(TARVEX_LOG_WARNING,
                       "Could not record nonce in the shared replay store. (error code -1)"));
  }
}

TEST_F(ValidateTest, CancellingWhileTheStoreIsAskedUnwindsTheRun) {
  store_.attach(context());
  standard_rules();
  const std::string header = header_of(key());
  // Only the store holds back; the host still answers inside its callback. So begin goes through
  // the three exchanges by itself and returns with the run waiting at the store's question.
  store_.set_deferred(true);
  tarvex_async_result *result = nullptr;
  ASSERT_EQ(tarvex_async_result_init(context(), &result), TARVEX_OK);
  Done done;
  ASSERT_EQ(tarvex_async_validate_identity_begin(result, header.c_str(), &signed_, &requirement_,
                                                 Done::callback, &done),
            TARVEX_OK);
  ASSERT_EQ(store_.questions().size(), 1u);
  EXPECT_EQ(done.calls, 0) << "the run waits for the store";
  // The question already put to the store still has to be answered. The run completes through that
  // answer, once, and reports the cancellation even though the nonce was accepted.
  EXPECT_EQ(tarvex_async_result_cancel(result), TARVEX_OK);
  EXPECT_TRUE(store_.answer_one());
  EXPECT_EQ(done.calls, 1);
  // Non-null at the start, so that the nullptr checked below must have been written by end.
  tarvex_identity *identity = reinterpret_cast<tarvex_identity *>(1);
  EXPECT_EQ(tarvex_async_validate_identity_end(result, &identity), TARVEX_ERR_CANCELLED);
  EXPECT_EQ(identity, nullptr);
  EXPECT_EQ(host_.urls(), (std::vector<std::string>{kCapsUrl, kTrustKeysUrl, kCallerUrl}))
      << "no profile request after the cancellation";
  tarvex_async_result_deinit(result);
  EXPECT_EQ(tarvex_async_set_replay_answer(nullptr, TARVEX_REPLAY_RECORDED),
            TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(ValidateTest, ProofsCarryTheCallersKeys) {
  standard_rules();
  const std::string header = header_of(key());
  auto proof_of = [&](const std::string &service, time_t expiration) {
    // The signed text repeats the values of the JSON below, joined by semicolons in a fixed order.
    // For orders it reads orders;orders-1;retail;, the expiration, then ;t1;0;retail;caller-key.
    // Changing a value in only one of the two places makes the proof's signature wrong and tests
    // something else.
    std::string signed_text =
        service + ";orders-1;retail;" + std::to_string(expiration) + ";t1;0;retail;caller-key";
    return base64("{\"service\":\"" + service +
                  "\",\"instanceId\":\"orders-1\",\"serviceProfile\":\"retail\",\"expiration\":" +
                  std::to_string(expiration) + ",\"signature\":\"" +
                  fake_signature("trust-T1-key", signed_text) +
                  "\",\"thumbprint\":\"t1\",\"publicKeys\":" + keyset("retail", "caller-key") +
                  "}");
  };
  struct Case {
    const char *reason;
    std::string proof;
    tarvex_result rc;
    std::vector<std::string> urls;
  };
  // A proof that belongs to another service ends the validation with an error, while one that
  // expired a second ago is merely put aside and the keys are fetched as if there were none. An
  // accepted proof saves exactly that one request, kCallerUrl.
  const Case cases[] = {
      {"accepted: the caller's keys are not fetched",
       proof_of("orders", kNow + 600),
       TARVEX_OK,
       {kCapsUrl, kTrustKeysUrl, kCustomerUrl}},
      {"another service's proof",
       proof_of("shop", kNow + 600),
       TARVEX_ERR_PROOF_MISMATCH,
       {kCapsUrl, kTrustKeysUrl}},
      {"expired: the Trust service is asked",
       proof_of("orders", kNow - 1),
       TARVEX_OK,
       {kCapsUrl, kTrustKeysUrl, kCallerUrl, kCustomerUrl}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    fresh_state();
    Outcome outcome = validate(Mode::kSync, header, c.proof.c_str());
    EXPECT_EQ(outcome.rc, c.rc);
    // After a failure there is no identity, and status would only be the Outcome's default.
    if (c.rc == TARVEX_OK) {
      EXPECT_EQ(outcome.status, TARVEX_STATUS_ACCEPTED);
    }
    EXPECT_EQ(requests_of(Mode::kSync), c.urls);
  }
}

TEST_F(ValidateTest, CachedAnswersAreUsedWithoutExchanges) {
  standard_rules();
  for (Mode run : kRuns) {
    SCOPED_TRACE(run_name(run));
    fresh_state();
    EXPECT_EQ(validate(run, header_of(key())).status, TARVEX_STATUS_ACCEPTED);
    EXPECT_EQ(requests_of(run).size(), 4u);
    // A new nonce is needed for the second key; the same key again would be refused as a replay
    // and say nothing about the cached answers.
    EXPECT_EQ(validate(run, header_of(key([](CallerKey &k) { k.nonce = "another-nonce"; }))).status,
              TARVEX_STATUS_ACCEPTED);
    EXPECT_EQ(requests_of(run), std::vector<std::string>{})
        << "capabilities, keys and profile cached";
  }
}

TEST_F(ValidateTest, EndBeforeTheRunEndedAndAfterIt) {
  standard_rules();
  // Keeps the run pending after begin returns, which is the state the next calls need. The host
  // stays deferred for the second run as well.
  host_.set_deferred(true);
  tarvex_async_result *result = nullptr;
  ASSERT_EQ(tarvex_async_result_init(context(), &result), TARVEX_OK);
  Done done;
  const std::string header = header_of(key());
  ASSERT_EQ(tarvex_async_validate_identity_begin(result, header.c_str(), &signed_, &requirement_,
                                                 Done::callback, &done),
            TARVEX_OK);
  tarvex_identity *identity = nullptr;
  EXPECT_EQ(tarvex_async_validate_identity_end(result, &identity), TARVEX_ERR_BAD_ARGUMENT)
      << "operations are pending";
  // The refused second begin must not disturb the first run: it is answered afterwards, completes
  // once and hands out an accepted identity.
  EXPECT_EQ(tarvex_async_validate_identity_begin(result, header.c_str(), &signed_, &requirement_,
                                                 Done::callback, &done),
            TARVEX_ERR_FAILED)
      << "one run per result";
  host_.answer_all();
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(tarvex_async_validate_identity_end(nullptr, &identity), TARVEX_ERR_BAD_ARGUMENT);
  ASSERT_EQ(tarvex_async_validate_identity_end(result, &identity), TARVEX_OK);
  // describe() also frees the identity, so the pointer is stale after this line.
  EXPECT_EQ(describe(TARVEX_OK, identity).status, TARVEX_STATUS_ACCEPTED);

  // The result serves another run after a reset; a NULL out releases its identity.
  ASSERT_EQ(tarvex_async_result_reset(result), TARVEX_OK);
  // The second run sends the same header, so the nonce has to be forgotten first. Clearing the
  // cache also makes it go through all its exchanges again.
  fresh_state();
  ASSERT_EQ(tarvex_async_validate_identity_begin(result, header.c_str(), &signed_, &requirement_,
                                                 Done::callback, &done),
            TARVEX_OK);
  host_.answer_all();
  // Two, because both runs report to the same Done: one completion each.
  EXPECT_EQ(done.calls, 2);
  EXPECT_EQ(tarvex_async_validate_identity_end(result, nullptr), TARVEX_ERR_BAD_ARGUMENT);
  tarvex_async_result_deinit(result);
}

TEST_F(ValidateTest, NoCredentialCompletesBeforeBeginReturns) {
  // Only reachable through the asynchronous form with a parser that lets
  // such a value through; here a result whose begin ends at the split shows
  // that a failed split calls no completion and leaves the run to be reset.
  tarvex_async_result *result = nullptr;
  ASSERT_EQ(tarvex_async_result_init(context(), &result), TARVEX_OK);
  Done done;
  EXPECT_EQ(tarvex_async_validate_identity_begin(result, "DravoAuth ", &signed_, &requirement_,
                                                 Done::callback, &done),
            TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(done.calls, 0);
  // Unlike a bad requirement, which is refused while the result is still idle, a header that fails
  // at the split leaves the result running. It needs the reset below before it could be used
  // again.
  EXPECT_EQ(tarvex_async_result_status_expect(result, TARVEX_ASYNC_RUNNING), TARVEX_OK);
  EXPECT_EQ(tarvex_async_result_reset(result), TARVEX_OK);
  tarvex_async_result_deinit(result);
}

TEST_F(ValidateTest, CancellingAtEachExchangeUnwindsToTheCompletionOnce) {
  standard_rules();
  const std::string header = header_of(key());
  // The five exchanges of a full validation: capabilities, Trust keys,
  // caller's keys, customer, target.
  host_.clear_rules();
  // A customer with another profile forces the fifth exchange, the target's keys. The rule has to
  // come before the standard ones, where the customer matches the caller, and that is why the
  // rules were cleared first.
  host_.on("/customers/acme", ok(customer("wholesale")));
  standard_rules();
  for (size_t at = 0; at < 5; ++at) {
    for (bool failed_answer : {true, false}) {
      SCOPED_TRACE("cancelled at exchange " + std::to_string(at) +
                   (failed_answer ? ", answered as failed" : ", answered"));
      fresh_state();
      host_.set_deferred(true);
      tarvex_async_result *result = nullptr;
      ASSERT_EQ(tarvex_async_result_init(context(), &result), TARVEX_OK);
      Done done;
      ASSERT_EQ(tarvex_async_validate_identity_begin(result, header.c_str(), &signed_,
                                                     &requirement_, Done::callback, &done),
                TARVEX_OK);
      // Exchanges come one after the other, so after at answers exactly one is pending, the one
      // being cancelled. With at 0 that is the capabilities request, with at 4 the target's keys.
      for (size_t i = 0; i < at; ++i) ASSERT_TRUE(host_.answer());
      ASSERT_EQ(host_.pending(), 1u);
      EXPECT_EQ(tarvex_async_result_cancel(result), TARVEX_OK);
      // The host's answer no longer matters after the cancellation: a good reply and a failed one
      // both have to end in TARVEX_ERR_CANCELLED, with no further exchange.
      if (failed_answer) {
        ASSERT_TRUE(host_.answer_failed());
      } else {
        ASSERT_TRUE(host_.answer());
      }
      EXPECT_EQ(host_.pending(), 0u) << "no exchange after the cancellation";
      EXPECT_EQ(done.calls, 1);
      tarvex_identity *identity = nullptr;
      EXPECT_EQ(tarvex_async_validate_identity_end(result, &identity), TARVEX_ERR_CANCELLED);
      EXPECT_EQ(identity, nullptr);
      // The result's own base operation is on top again, so each operation the run had pushed was
      // popped on the way out.
      EXPECT_EQ(tarvex_async_top(result), &result->base_operation);
      tarvex_async_result_deinit(result);
      host_.set_deferred(false);
    }
  }
}

TEST_F(ValidateTest, RunningOutOfMemoryLeavesNothingBehind) {
  // The longest chain of exchanges, with the target's keys included, gives the sweep more
  // allocations to fail.
  host_.on("/customers/acme", ok(customer("wholesale")));
  standard_rules();
  const std::string servicekey = key();
  const std::string header = header_of(servicekey, "abc.def.ghi");
  // Cache puts that fail are only logged; a version header that cannot be
  // made is a plain failure.
  const auto allowed = {TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED, TARVEX_OK};
  // A run that reports success despite a failed allocation must still hand out a complete key. A
  // lost or cut copy of the service key is caught here instead of passing as an allowed result.
  auto check = [&](const Outcome &outcome) {
    if (outcome.rc == TARVEX_OK) {
      EXPECT_TRUE(outcome.identity);
      EXPECT_EQ(outcome.servicekey, servicekey);
    }
    return outcome.rc;
  };
  // The first function prepares each round, the second is the run under test. Starting from an
  // empty cache gives each round the same exchanges, and the key is not taken for a replay of the
  // round before.
  alloc_sweep([&] { fresh_state(); },
              [&]() -> tarvex_result { return check(validate(Mode::kSync, header)); }, allowed);

  host_.set_deferred(true);
  tarvex_async_result *result = nullptr;
  Done done;
  alloc_sweep(
      [&] {
        fresh_state();
        // One Done serves all rounds, so its count has to start again for the check on exactly one
        // completion to hold.
        done.calls = 0;
        ASSERT_EQ(tarvex_async_result_init(context(), &result), TARVEX_OK);
      },
      [&]() -> tarvex_result {
        tarvex_result rc = tarvex_async_validate_identity_begin(
            result, header.c_str(), &signed_, &requirement_, Done::callback, &done);
        tarvex_identity *identity = nullptr;
        // Where memory runs out decides how the failure is reported: inside begin through its
        // result with no completion, later through end after exactly one completion.
        if (rc == TARVEX_OK) {
          host_.answer_all();
          EXPECT_EQ(done.calls, 1);
          rc = tarvex_async_validate_identity_end(result, &identity);
        } else {
          EXPECT_EQ(done.calls, 0);
        }
        // Released on both paths and before the identity is read, so each round starts with a new
        // result and the identity has to stand on its own.
        tarvex_async_result_deinit(result);
        return check(describe(rc, identity));
      },
      allowed);
  host_.set_deferred(false);
}

}  // namespace
}  // namespace tarvex::test
