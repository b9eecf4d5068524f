// The bearer token flow through the identity entry points on the scripted
// host: one table of tokens, requirements and remote answers run through
// tarvex_validate_identity and the asynchronous begin/end pair (answered
// inside the callback, later, and later on another thread), comparing every
// identity field and the requests the host saw; cancellation at each
// exchange; allocation failures.
#include <atomic>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cache/registry.h"
#include "flow.h"
#include "policy/internal.h"
#include "transport/circuit.h"

namespace tarvex::test {
namespace {

// This key has to stay the item listed in kTrustKeys. Tokens are signed with it by default through
// TokenShape::signer, and capabilities() signs with it too, so changing one place alone turns the
// accepted scenarios into signature refusals.
constexpr char kTrustKey[] = "trust-T1-key";
constexpr char kTrustKeys[] =
    R"({"isMultiTenantService":true,"serviceProfile":null,"items":["trust-T1-key"]})";
constexpr char kSignedUrl[] = "https://billing.example.test/v1/invoices?customer=acme";

// Expected requests are written as method, space and URL, the form requests_of() builds, and are
// compared as whole strings. The acme key set is expected when the requirement names a customer;
// the root one when it names none and the customer is not known before the token is read.
constexpr char kAcmeKeys[] = "GET https://trust.example.test/acme/publickeys/trust";
constexpr char kRootKeys[] = "GET https://trust.example.test/root/publickeys/trust";
constexpr char kBlacklist[] = "POST https://trust.example.test/acme/tokens/blacklist/query";
constexpr char kDa[] =
    "GET https://delegatedadministration.example.test/acme/administrators/customers/?id=u1";
constexpr char kPolicies[] = "POST https://policysets.example.test/acme/policysets/query";
// The service key checks of the caller "orders".
constexpr char kCaps[] = "GET https://trust.example.test/acme/capabilities/servicekeys";
constexpr char kCallerKeys[] = "GET https://trust.example.test/acme/publickeys/orders/orders-1";
constexpr char kCustomerProfile[] = "GET https://customers.example.test/acme/customers/acme";

Reply ok(const std::string &body) { return Reply{200, body, true, 0}; }

std::string base64url(const std::string &bytes) {
  std::string text = base64(bytes);
  // Drops the trailing padding, so "YQ==" becomes "YQ". For empty text find_last_not_of gives
  // npos, and npos + 1 wraps to 0, which keeps the erase in range.
  text.erase(text.find_last_not_of('=') + 1);
  for (char &c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// A JSON string value holding text (quotes and backslashes escaped).
std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    // Control characters pass through as they are, so callers must not hand in text that holds
    // any. As an example, {"a":"b"} comes out as "{\"a\":\"b\"}".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Entry {
  std::string id, profile, access;
};

// The claims of a token as the Trust service writes them.
struct TokenShape {
  std::string alg = "RS256";
  std::string user_id = "u1";
  std::vector<Entry> customers;
  std::string truncated;  // raw JSON value of "customers_truncated"; empty: absent
  bool user = true;       // a "ctx_user" claim
  std::string own;        // its "cust:/vmq/" customer; empty: none
  std::vector<std::string> groups;
  std::optional<double> exp = kNow + 3600;  // nullopt: no "exp"
  // The key text that goes into the signature. Changing it leaves header and body as they are and
  // alters nothing but the signature, which is how a token signed by another key is made.
  std::string signer = kTrustKey;
  // The value 2 leaves the signature off; any other value gives the usual three segments.
  int segments = 3;
};

// Builds the payload by joining text, then encodes header and payload and signs the encoded form.
// user_id, the group names and alg are inserted without escaping, so a shape must not put quotes
// or backslashes in them.
std::string token_of(const TokenShape &t) {
  std::string payload = "{\"user_id\":\"" + t.user_id +
                        "\",\"principal\":\"alice@acme.example\",\"name\":\"Alice\",\"sub\":\"s-"
                        "1\",\"amr\":[\"pwd\",\"mfa\"]";
  if (!t.customers.empty()) {
    payload += ",\"customers\":[";
    for (size_t i = 0; i < t.customers.size(); ++i) {
      const Entry &e = t.customers[i];
      // Each element of "customers" is a JSON string that itself holds a JSON object, not a nested
      // object, hence the second level of quoting. The flow has to parse the payload first and
      // then each element.
      payload += (i ? "," : "") + quoted("{\"CustomerId\":\"" + e.id + "\",\"ServiceProfile\":\"" +
                                         e.profile + "\",\"AccessType\":\"" + e.access + "\"}");
    }
    payload += "]";
  }
  if (!t.truncated.empty()) payload += ",\"customers_truncated\":" + t.truncated;
  // "ctx_user" is also JSON inside a JSON string. With an empty own the claim is still written,
  // with an empty customers list, which is a different case from user == false, where the claim is
  // absent.
  if (t.user) {
    std::string user = "{\"oid\":\"o-1\",\"upn\":\"alice@acme\",\"customers\":[";
    if (!t.own.empty()) user += "\"cust:/vmq/" + t.own + "\"";
    payload += ",\"ctx_user\":" + quoted(user + "]}");
  }
  if (!t.groups.empty()) {
    payload += ",\"ctx_groups\":[";
    for (size_t i = 0; i < t.groups.size(); ++i) payload += (i ? ",\"" : "\"") + t.groups[i] + "\"";
    payload += "]";
  }
  payload += ",\"ctx_admin_groups\":[\"admins\"]";
  if (t.exp) {
    std::ostringstream exp;
    // Without std::fixed a large double is printed with six significant digits: 1234567890 would
    // become 1.23457e+09 and lose its seconds. With it the claim reads 1234567890.000000.
    exp << std::fixed << *t.exp;
    payload += ",\"exp\":" + exp.str();
  }
  payload += "}";
  const std::string header = base64url("{\"alg\":\"" + t.alg + "\",\"typ\":\"JWT\"}");
  const std::string body = base64url(payload);
  // The signature is readable text, the signer, a colon and the encoded "header.body", not the
  // result of a real RSA operation. It covers the encoded segments, so it has to be made after
  // both are final.
  const std::string signature = base64url(t.signer + ":" + header + "." + body);
  if (t.segments == 2) return header + "." + body;
  return header + "." + body + "." + signature;
}

// The other customer, globex, comes first and always has full access, so code that took the first
// entry instead of the matching one would give a wrong result. The profile "da-retail" differs
// from the "retail" used in tokens, which lets a test tell which source an identity's profile came
// from.
std::string da_answer(const std::string &customer, bool full) {
  return "{\"customers\":[{\"customerId\":\"globex\",\"serviceProfile\":\"other\",\"fullAccess\":"
         "true},{\"customerId\":\"" +
         customer +
         "\",\"serviceProfile\":\"da-retail\",\"fullAccess\":" + (full ? "true" : "false") + "}]}";
}

constexpr char kGranted[] =
    R"({"policies":[{"permissions":["QX:acme:orders:read"],"scopes":["QX:acme:*"]}]})";

std::string capabilities() {
  return "{\"minSigningAlgorithm\":\"QX-RSA-SHA256\",\"maxSigningAlgorithm\":\"QX-RSA-SHA256-"
         "2\",\"signature\":\"" +
         fake_signature(kTrustKey, "QX-RSA-SHA256\nQX-RSA-SHA256-2") + "\"}";
}

std::string keyset(const std::string &profile, const std::string &key) {
  return "{\"isMultiTenantService\":false,\"serviceProfile\":\"" + profile + "\",\"items\":[\"" +
         key + "\"]}";
}

std::string array_text(const tarvex_array *array) {
  // A missing array gives "<null>" and an empty one gives "[]", so a form that returned one in
  // place of the other would fail the comparison.
  if (array == nullptr) return "<null>";
  std::string text = "[";
  for (uint64_t i = 0; i < array->count; ++i) text += (i ? "," : "") + str(array->items[i]);
  return text + "]";
}

// Every field of an identity, in order, as one comparable text.
std::string fields_of(const tarvex_identity *i) {
  std::ostringstream o;
  o << "status " << i->status << " customer " << str(i->customer) << " user_id " << str(i->user_id)
    << " principal " << str(i->principal) << " name " << str(i->name) << " sub " << str(i->sub)
    << " amr " << array_text(i->amr) << " admin_access " << i->admin_access;
  // The claims blocks are written only when present. A test can therefore prove that user claims
  // were left out by searching the text for "user_claims".
  if (i->user_claims != nullptr) {
    o << " user_claims {" << str(i->user_claims->oid) << " " << str(i->user_claims->sid) << " "
      << str(i->user_claims->upn) << " " << str(i->user_claims->email) << " "
      << array_text(i->user_claims->customers) << "}";
  }
  if (i->directory_claims != nullptr) o << " directory_claims";
  o << " groups " << array_text(i->groups) << " admin_groups "
    << (i->admin_claims != nullptr ? array_text(i->admin_claims->groups) : "<null>") << " service "
    << str(i->service) << " instance " << str(i->instance) << " service_profile "
    << str(i->service_profile) << " multi_tenant " << i->multi_tenant << " bearer_token "
    << str(i->bearer_token) << " servicekey " << str(i->servicekey);
  return o.str();
}

// Holds copies of what the tests look at, so it stays valid after the identity is freed. The field
// identity tells a refused validation, which still yields an identity, from a failed one, which
// yields none.
struct Outcome {
  tarvex_result rc = TARVEX_OK;
  bool identity = false;
  uint32_t status = 0;
  std::string customer, service_profile;
  uint32_t admin_access = 0;
  std::string fields;  // everything, for the comparison of the forms
};

// Takes over the identity: it copies the fields into strings and then frees it, so a caller must
// not touch the pointer afterwards. On failure it is called with null, and the outcome keeps its
// defaults apart from rc.
Outcome describe(tarvex_result rc, tarvex_identity *identity) {
  Outcome o;
  o.rc = rc;
  if (identity != nullptr) {
    o.identity = true;
    o.status = identity->status;
    o.customer = str(identity->customer);
    o.service_profile = str(identity->service_profile);
    o.admin_access = identity->admin_access;
    o.fields = fields_of(identity);
  }
  tarvex_free_identity(identity);
  return o;
}

// A request as the forms must agree on it: method, URL, body and header names.
std::string request_text(const SeenRequest &seen) {
  std::string text = (seen.method == TARVEX_METHOD_POST ? "POST " : "GET ") + seen.url;
  if (!seen.body.empty()) text += " body " + seen.body;
  // Header values are left out on purpose of the comparison: two forms may send different values,
  // but must send the same header names in the same order.
  for (const auto &[name, value] : seen.headers) text += " " + name;
  return text;
}

enum class Mode { kSync, kAsyncAtOnce, kAsyncLater, kAsyncOtherThread };
// kSync has to stay first. The table test takes the outcome of the first mode as the reference for
// the later ones, and its failure messages call that the sync form.
constexpr Mode kModes[] = {Mode::kSync, Mode::kAsyncAtOnce, Mode::kAsyncLater,
                           Mode::kAsyncOtherThread};
const char *mode_name(Mode mode) {
  switch (mode) {
    case Mode::kSync:
      return "sync";
    case Mode::kAsyncAtOnce:
      return "async, answered inside the callback";
    case Mode::kAsyncLater:
      return "async, answered later";
    case Mode::kAsyncOtherThread:
      return "async, answered later on another thread";
  }
  return "?";
}

// Counts completions instead of setting a flag, so a second call shows up as 2. Its address is the
// callback's userdata, so the object must outlive the operation; in the other-thread mode the
// count is raised away from the test's own thread.
struct Done {
  std::atomic<int> calls{0};
  static void callback(tarvex_async_result *, void *userdata) {
    static_cast<Done *>(userdata)->calls++;
  }
};

class BearerFlowTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_SERVICE_NAME, "billing"), TARVEX_OK);
    ASSERT_EQ(tarvex_config_string(context(), TARVEX_CONFIG_INSTANCE_NAME, "billing-1"), TARVEX_OK);
    install_fake_signer(context());
    signed_.method = TARVEX_METHOD_GET;
    // The request struct takes a non-const pointer while the array is const, so nothing may write
    // through signed_.url. It is the same URL that servicekey() signs for.
    signed_.url = const_cast<char *>(kSignedUrl);
  }

  // customer_checks stays 0 here, which the flow reads as the administrator check. The value -1
  // for allow_custom_admin leaves that decision to the context's setting, while 0 and 1 override
  // it.
  static tarvex_validation_requirement standard_requirement() {
    tarvex_validation_requirement r{};
    r.customer = "acme";
    r.allow_custom_admin = -1;
    r.include_user = 1;
    return r;
  }

  // The answers every scenario starts from; a scenario's own rules come first.
  void standard_rules() {
    // Rules match a fragment of the URL, so this one answers both the acme and the root key set.
    host_.on("/publickeys/trust", ok(kTrustKeys));
    host_.on("/tokens/blacklist/query", ok("false"));
    host_.on("delegatedadministration.example.test/acme/", ok(da_answer("acme", true)));
    host_.on("/policysets/query", ok(kGranted));
    host_.on("/capabilities/servicekeys", ok(capabilities()));
    host_.on("/publickeys/orders", ok(keyset("retail", "caller-key")));
    host_.on("customers.example.test/acme/customers/acme",
             ok("{\"id\":\"acme\",\"serviceProfile\":\"retail\"}"));
  }

  // Every cache, the parsed policies and the circuit table start empty.
  void fresh_state() {
    // The caches, the policies and the circuits outlive a single validation, so without this a
    // second mode would find the answers of the first and send fewer requests. Context settings,
    // host rules and the clock are not reset here; a test that changes them has to restore them
    // itself.
    tarvex_global_cache_clear();
    tarvex_cache_clear(tarvex_policy_cache);
    tarvex_parsed_policies_clear();
    tarvex_circuit_release_all();
    host_.clear_requests();
    log_.clear();
  }

  // Runs one validation in the given mode and reduces it to an Outcome, so the tests can treat the
  // four forms alike. The asynchronous modes go through init, begin, the host's answers, end and
  // deinit, in that order.
  Outcome validate(Mode mode, const std::string &header,
                   const tarvex_validation_requirement &requirement) {
    if (mode == Mode::kSync) {
      tarvex_identity *identity = nullptr;
      tarvex_result rc =
          tarvex_validate_identity(context(), header.c_str(), &signed_, &requirement, &identity);
      return describe(rc, identity);
    }
    tarvex_async_result *result = nullptr;
    tarvex_result rc = tarvex_async_result_init(context(), &result);
    if (rc != TARVEX_OK) return describe(rc, nullptr);
    // When not deferred, the host answers while the request is being made, so the whole flow may
    // complete before begin returns. When deferred, requests wait until answer() or answer_all()
    // is called.
    host_.set_deferred(mode == Mode::kAsyncLater || mode == Mode::kAsyncOtherThread);
    Done done;
    rc = tarvex_async_validate_identity_begin(result, header.c_str(), &signed_, &requirement,
                                              Done::callback, &done);
    tarvex_identity *identity = nullptr;
    // The end call belongs to a begin that succeeded. If begin fails, the callback must not have
    // run at all, which the else branch checks.
    if (rc == TARVEX_OK) {
      if (mode == Mode::kAsyncOtherThread) {
        // Each answer, and the completion, runs on the answering thread.
        std::thread answering([&] {
          while (done.calls.load() == 0) {
            // A false result means nothing was waiting at that moment, so the thread yields and
            // tries again until the completion has been counted.
            if (!host_.answer()) std::this_thread::yield();
          }
        });
        // Joining first means that the checks below see everything the answering thread did, and
        // that no callback is still using done or result.
        answering.join();
      }
      // In the kAsyncLater mode this is what drives the flow: each answer can start the next
      // exchange, which is answered in turn until none is waiting.
      host_.answer_all();
      EXPECT_EQ(done.calls, 1) << "the completion callback runs exactly once";
      // Each step of the flow is an operation on a stack inside the result. Being back at
      // base_operation shows that none was left behind, and it has to be checked before the result
      // is torn down.
      EXPECT_EQ(tarvex_async_top(result), &result->base_operation) << "every operation popped";
      rc = tarvex_async_validate_identity_end(result, &identity);
    } else {
      EXPECT_EQ(done.calls, 0);
    }
    // The host is shared by the runs of a test, so the flag is put back; otherwise a later run in
    // the kAsyncAtOnce mode would start from a changed host if it did not set the flag itself.
    host_.set_deferred(false);
    // The result goes away before describe() reads the identity, so this order also requires that
    // the identity does not borrow memory from the result.
    tarvex_async_result_deinit(result);
    return describe(rc, identity);
  }

  // The requests made since the last call, each in the form of the run.
  std::vector<std::string> requests_of(Mode mode, std::vector<std::string> *full = nullptr) {
    // Reading also empties the host's list, so a second call without a validation in between
    // returns nothing. Callers that need both forms of the text must ask for them in one call;
    // full is appended to, not replaced.
    std::vector<std::string> seen;
    for (const SeenRequest &request : host_.requests()) {
      // A synchronous validation must use the host's synchronous transport throughout, and an
      // asynchronous one the asynchronous transport; a single exchange of the other kind fails
      // here.
      EXPECT_EQ(request.async, mode != Mode::kSync) << request.url;
      seen.push_back((request.method == TARVEX_METHOD_POST ? "POST " : "GET ") + request.url);
      if (full != nullptr) full->push_back(request_text(request));
    }
    host_.clear_requests();
    return seen;
  }

  // Opens the circuit of the policy service's host, as a failed exchange would.
  void open_policy_circuit() {
    // With these settings one recorded 503 is enough to open the circuit, as the row using this
    // expects no policy request at all. The setting stays in the context until the table test
    // switches it off again for the next run.
    tarvex_circuitbreaker_requirement breaker{1, 1, 300, nullptr};
    ASSERT_EQ(tarvex_config_circuitbreaker_requirement(context(), &breaker), TARVEX_OK);
    tarvex_request request{};
    request.method = TARVEX_METHOD_POST;
    request.url = const_cast<char *>("https://policysets.example.test/acme/policysets/query");
    tarvex_response failed{};
    failed.status = 503;
    ASSERT_EQ(tarvex_circuit_record(context(), &request, &failed), TARVEX_OK);
  }

  // The default signer is the key that standard_rules() serves for the caller, so the service key
  // is accepted. Any other name produces a well-formed key whose signature does not match, which
  // the flow reports as a bad service key.
  std::string servicekey(const std::string &signer = "caller-key") {
    CallerKey key;
    key.url = kSignedUrl;
    key.signer = signer;
    return caller_servicekey(key);
  }

  tarvex_request signed_{};
};

std::string bearer(const TokenShape &shape) { return "Bearer " + token_of(shape); }

std::string both(const std::string &servicekey, const TokenShape &shape) {
  char *value = nullptr;
  // The library joins the two credentials itself, so the header's layout is not written down a
  // second time here.
  EXPECT_EQ(tarvex_create_autheader(token_of(shape).c_str(), servicekey.c_str(), 1, &value),
            TARVEX_OK);
  return take(value);
}

// Runs each row in the four modes. The first run is checked against the row's expectations and
// becomes the reference; the later ones are checked against the row and also, field by field and
// request by request, against that reference.
TEST_F(BearerFlowTest, TokensAndRequirementsGiveTheSameIdentityInEveryForm) {
  using Requirement = tarvex_validation_requirement;
  // The defaults describe an accepted member: customer acme, no administrator access and no
  // service profile. When rc is a failure the remaining values are not compared, so rows fill them
  // with zeros and empty text.
  struct Expected {
    tarvex_result rc = TARVEX_OK;
    uint32_t status = TARVEX_STATUS_ACCEPTED;
    std::string customer = "acme";
    uint32_t admin_access = 0;
    std::string service_profile = "<null>";
  };
  using Rules = std::vector<std::pair<std::string, Reply>>;
  using Urls = std::vector<std::string>;
  struct Row {
    Row(const char *why_, std::function<void(TokenShape &)> token_,
        std::function<void(Requirement &)> requirement_, Rules rules_, Expected expected_,
        Urls requests_, std::function<void()> setup_ = nullptr, const char *line_ = nullptr,
        std::string header_servicekey_ = {})
        : why(why_),
          token(std::move(token_)),
          requirement(std::move(requirement_)),
          rules(std::move(rules_)),
          expected(std::move(expected_)),
          requests(std::move(requests_)),
          setup(std::move(setup_)),
          line(line_),
          header_servicekey(std::move(header_servicekey_)) {}
    const char *why;
    // Changes a default TokenShape. It runs anew for each mode, on a fresh shape.
    std::function<void(TokenShape &)> token;
    // Changes the standard requirement, and in some rows the context's settings too. That works
    // because it is called after the loop has restored the default settings.
    std::function<void(Requirement &)> requirement;
    // Registered ahead of the standard rules, so for a URL that both match the row's answer is
    // used.
    Rules rules;
    Expected expected;
    // The exact requests in order. Where the list stops shows how far the validation got, so an
    // extra request fails as surely as a missing one.
    Urls requests;
    std::function<void()> setup;    // after the rules, before the run
    const char *line;               // logged in every form
    std::string header_servicekey;  // the header also carries this service key
  };
  auto admin = [](const std::string &access) {
    return [access](TokenShape &t) { t.customers = {{"acme", "retail", access}}; };
  };
  auto checks = [](uint32_t value) {
    return [value](Requirement &r) { r.customer_checks = value; };
  };
  auto own = [](const std::string &customer) {
    return [customer](TokenShape &t) { t.own = customer; };
  };
  // The list names only globex and says it is incomplete, so the token cannot settle whether acme
  // is administered and the question goes to the DA.
  auto truncated = [](TokenShape &t) {
    t.customers = {{"globex", "other", "full"}};
    t.truncated = "true";
  };
  // The first value goes into the requirement, where -1 defers to the context, and the second into
  // the context. So (1, 0) allows and (0, 1) refuses, while (-1, 1) allows through the context.
  auto allow = [this](int32_t in_requirement, uint32_t in_context) {
    return [this, in_requirement, in_context](Requirement &r) {
      r.allow_custom_admin = in_requirement;
      ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_ALLOW_CUSTOM_ADMIN, in_context),
                TARVEX_OK);
    };
  };
  // Takes whether expiry is checked, then the tolerance in seconds, which is inclusive. With 300 a
  // token that expired 300 seconds ago passes and one that expired 301 seconds ago does not; with
  // 100, one from 200 seconds ago is refused.
  auto skew = [this](uint32_t check, uint32_t seconds) {
    return [this, check, seconds](Requirement &) {
      tarvex_bearertoken_requirement b{"RS256", check, seconds};
      ASSERT_EQ(tarvex_config_bearertoken_requirement(context(), &b), TARVEX_OK);
    };
  };
  auto expires = [](std::optional<double> exp) { return [exp](TokenShape &t) { t.exp = exp; }; };
  const Expected admin_full{TARVEX_OK, TARVEX_STATUS_ACCEPTED, "acme", 1, "retail"};
  const Expected admin_custom{TARVEX_OK, TARVEX_STATUS_ACCEPTED, "acme", 2, "retail"};
  // An administrator who was found but then turned down, as custom or inactive, keeps the profile
  // "retail". In not_authorized below no administrator entry was accepted for the customer, so the
  // profile stays null.
  const Expected refused{TARVEX_OK, TARVEX_STATUS_NOT_AUTHORIZED, "acme", 0, "retail"};
  const Expected not_authorized{TARVEX_OK, TARVEX_STATUS_NOT_AUTHORIZED, "acme", 0, "<null>"};
  const Expected bad_token{TARVEX_OK, TARVEX_STATUS_BAD_BEARER_TOKEN, "acme", 0, "<null>"};
  const Expected member{};
  // These lists follow the order of the flow: trust keys, blacklist, then the DA if it is needed,
  // then the policies that decide whether an administrator is active. A refusal cuts the list
  // short at the step that caused it.
  const std::vector<std::string> to_blacklist{kAcmeKeys, kBlacklist};
  const std::vector<std::string> to_policies{kAcmeKeys, kBlacklist, kPolicies};
  const std::vector<std::string> to_da{kAcmeKeys, kBlacklist, kDa};
  const std::vector<std::string> da_and_policies{kAcmeKeys, kBlacklist, kDa, kPolicies};

  // An empty request list, as for the HS256 and the two-segment token, means the token was refused
  // before its keys were fetched. In the row with an accepted service key the trust keys appear
  // once, since the key check and the token check share them.
  const Row rows[] = {
      // The administrator check (bit 1; 0 reads as 1).
      {"checks 0: an administrator named in the token, active",
       admin("full"),
       checks(0),
       {},
       admin_full,
       to_policies},
      {"checks 0 makes no member check: another own customer does not matter",
       [&](TokenShape &t) {
         admin("full")(t);
         t.own = "globex";
       },
       checks(0),
       {},
       admin_full,
       to_policies},
      {"checks 1: an administrator named in the token, active",
       admin("full"),
       checks(1),
       {},
       admin_full,
       to_policies},
      {"checks 1: the id differs only in letter case",
       [](TokenShape &t) {
         // The identity is still expected to carry "acme", the requirement's spelling. The member
         // check differs: its row with "ACME" expects the token's spelling, in the identity and in
         // the blacklist URL.
         t.customers = {{"ACME", "retail", "full"}};
       },
       checks(1),
       {},
       admin_full,
       to_policies},
      {"checks 1: an id with further characters is another customer",
       [](TokenShape &t) {
         // The required "acme" is a prefix of this id, so a comparison limited to the shorter
         // length would wrongly match.
         t.customers = {{"acme2", "retail", "full"}};
       },
       checks(1),
       {},
       not_authorized,
       to_blacklist},
      {"checks 1: not in a complete list, no DA request",
       [](TokenShape &t) {
         // There is no truncation mark, so the list counts as complete and the absence of acme is
         // final.
         t.customers = {{"globex", "other", "full"}};
       },
       checks(1),
       {},
       not_authorized,
       to_blacklist},
      {"checks 1: the own customer alone admits no administrator",
       own("acme"),
       checks(1),
       {},
       not_authorized,
       to_blacklist},
      {"custom administrator: refused by the context's default",
       admin("Custom"),
       checks(1),
       {},
       refused,
       to_blacklist},
      {"custom administrator: allowed by the requirement",
       admin("custom"),
       allow(1, 0),
       {},
       admin_custom,
       to_policies},
      {"custom administrator: allowed by the context",
       admin("custom"),
       allow(-1, 1),
       {},
       admin_custom,
       to_policies},
      {"custom administrator: refused by the requirement over the context",
       admin("custom"),
       allow(0, 1),
       {},
       refused,
       to_blacklist},
      // The activity query.
      {"no policy granted: an inactive administrator",
       admin("full"),
       checks(1),
       {{"/policysets/query", ok("{\"policies\":[]}")}},
       refused,
       to_policies},
      {"policy service answers 404: inactive",
       admin("full"),
       checks(1),
       {{"/policysets/query", status_reply(404)}},
       refused,
       to_policies},
      {"policy service answers 503: inactive, no failure",
       admin("full"),
       checks(1),
       {{"/policysets/query", status_reply(503)}},
       refused,
       to_policies},
      {"policy service's circuit is open: inactive, no failure, no request",
       admin("full"),
       checks(1),
       {},
       refused,
       to_blacklist,
       [this] { open_policy_circuit(); }},
      {"policy service answers garbage: the validation fails",
       admin("full"),
       checks(1),
       {{"/policysets/query", ok("{\"policies\":[{\"permissions\":[\"QX]}")}},
       {TARVEX_ERR_BAD_RESPONSE, 0, "", 0, ""},
       to_policies},
      // Truncated customer lists and the DA.
      {"truncated: the DA names the customer with full access",
       truncated,
       checks(1),
       {},
       {TARVEX_OK, TARVEX_STATUS_ACCEPTED, "acme", 1, "da-retail"},
       da_and_policies},
      {"truncated: the DA's custom access, allowed",
       truncated,
       allow(1, 0),
       {{"delegatedadministration", ok(da_answer("acme", false))}},
       {TARVEX_OK, TARVEX_STATUS_ACCEPTED, "acme", 2, "da-retail"},
       da_and_policies},
      {"truncated: the DA's custom access, refused",
       truncated,
       allow(0, 0),
       {{"delegatedadministration", ok(da_answer("acme", false))}},
       {TARVEX_OK, TARVEX_STATUS_NOT_AUTHORIZED, "acme", 0, "da-retail"},
       to_da},
      {"truncated: the DA does not list the customer",
       truncated,
       checks(1),
       {{"delegatedadministration", ok(da_answer("initech", true))}},
       not_authorized,
       to_da},
      {"truncated: the DA fails",
       truncated,
       checks(1),
       {{"delegatedadministration", status_reply(500)}},
       {TARVEX_ERR_HTTP_STATUS, 0, "", 0, ""},
       to_da},
      {"truncated as a string in capitals",
       [&](TokenShape &t) {
         truncated(t);
         // Replaces the JSON literal true with a JSON string, so the flow has to accept the text
         // form of the flag, whatever its case.
         t.truncated = "\"TRUE\"";
       },
       checks(1),
       {},
       {TARVEX_OK, TARVEX_STATUS_ACCEPTED, "acme", 1, "da-retail"},
       da_and_policies},
      {"truncated but the token names the customer: no DA request",
       [&](TokenShape &t) {
         admin("full")(t);
         t.truncated = "true";
       },
       checks(1),
       {},
       admin_full,
       to_policies},
      {"truncated with only the member check: the DA is not asked",
       [&](TokenShape &t) {
         truncated(t);
         t.own = "acme";
       },
       checks(2),
       {},
       member,
       to_blacklist},
      // The member check (bit 2).
      {"checks 2: the own customer is the required one",
       own("acme"),
       checks(2),
       {},
       member,
       to_blacklist},
      {"checks 2: the own customer differs only in letter case",
       own("ACME"),
       checks(2),
       {},
       {TARVEX_OK, TARVEX_STATUS_ACCEPTED, "ACME", 0, "<null>"},
       {kAcmeKeys, "POST https://trust.example.test/ACME/tokens/blacklist/query"}},
      {"checks 2: another own customer ends before the blacklist",
       own("globex"),
       checks(2),
       {},
       not_authorized,
       {kAcmeKeys}},
      {"checks 2: user claims without an own customer",
       own(""),
       checks(2),
       {},
       member,
       to_blacklist},
      {"checks 2: groups alone admit a token without user claims",
       [](TokenShape &t) {
         // Without "ctx_user" there is no own customer to compare, and the groups that the
         // requirement asks for are enough to admit the token.
         t.user = false;
         t.groups = {"g1"};
       },
       [](Requirement &r) {
         r.customer_checks = 2;
         r.include_groups = 1;
       },
       {},
       member,
       to_blacklist},
      {"checks 2 without include_user, include_groups or include_directory admits no token",
       own("acme"),
       [](Requirement &r) {
         r.customer_checks = 2;
         // The own customer matches, yet the token is refused, because the requirement asks for
         // none of the claims that could admit a member.
         r.include_user = 0;
       },
       {},
       not_authorized,
       to_blacklist},
      {"checks 2 without a required customer: the own customer",
       own("globex"),
       [](Requirement &r) {
         r.customer_checks = 2;
         // The keys have to be fetched before the token is trusted, hence from root; the blacklist
         // is then asked under globex, the customer the token itself names.
         r.customer = nullptr;
       },
       {},
       {TARVEX_OK, TARVEX_STATUS_ACCEPTED, "globex", 0, "<null>"},
       {kRootKeys, "POST https://trust.example.test/globex/tokens/blacklist/query"}},
      {"checks 1 without a required customer: no customer at all",
       admin("full"),
       [](Requirement &r) {
         r.customer_checks = 1;
         // The administrator check has nothing to compare the token's list with, so it ends as an
         // error without an identity, even though the token names an administrator.
         r.customer = nullptr;
       },
       {},
       {TARVEX_ERR_MISSING_DATA, 0, "", 0, ""},
       {kRootKeys}},
      {"checks 3: named in the token, the activity query decides",
       [&](TokenShape &t) {
         admin("full")(t);
         // The member check alone would refuse this own customer. The row passes because an
         // administrator named in the token is decided by the activity query.
         t.own = "globex";
       },
       checks(3),
       {},
       admin_full,
       to_policies},
      {"checks 3: not named, the member check admits",
       own("acme"),
       checks(3),
       {},
       member,
       to_blacklist},
      // Expiry.
      {"expired 300 seconds ago: inside the default clock skew",
       expires(kNow - 300),
       checks(2),
       {},
       member,
       to_blacklist},
      {"expired 301 seconds ago", expires(kNow - 301), checks(2), {}, bad_token, {kAcmeKeys}},
      {"expired 200 seconds ago with a clock skew of 100",
       expires(kNow - 200),
       skew(1, 100),
       {},
       bad_token,
       {kAcmeKeys}},
      {"expired, but expiry is not checked",
       expires(kNow - 86400),
       [&](Requirement &r) {
         skew(0, 300)(r);
         r.customer_checks = 2;
       },
       {},
       member,
       to_blacklist},
      {"exp 0 never expires", expires(0), checks(2), {}, member, to_blacklist},
      {"no exp",
       expires(std::nullopt),
       checks(2),
       {},
       {TARVEX_ERR_FAILED, 0, "", 0, ""},
       {kAcmeKeys},
       nullptr,
       "Could not read the token expiration timestamp."},
      // Tokens that are not valid.
      {"blacklisted",
       admin("full"),
       checks(1),
       {{"/tokens/blacklist/query", ok("TRUE")}},
       bad_token,
       to_blacklist,
       nullptr,
       "Rejecting blacklisted bearer token."},
      {"the blacklist cannot answer",
       admin("full"),
       checks(1),
       {{"/tokens/blacklist/query", status_reply(503)}},
       {TARVEX_ERR_HTTP_STATUS, 0, "", 0, ""},
       to_blacklist,
       nullptr,
       "Could not check whether the token was blacklisted."},
      {"signed by another key",
       [](TokenShape &t) { t.signer = "other-key"; },
       checks(1),
       {},
       bad_token,
       {kAcmeKeys},
       nullptr,
       "Rejecting bearer token with invalid signature."},
      {"signed by another key, the keys fetched once more",
       [](TokenShape &t) { t.signer = "other-key"; },
       [this](Requirement &) {
         // With one refetch allowed, a signature that does not verify makes the flow fetch the
         // trust keys again, in case they have changed. They are the same here, so the token is
         // refused after two identical requests.
         ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_PUBLICKEY_REFETCH, 1), TARVEX_OK);
       },
       {},
       bad_token,
       {kAcmeKeys, kAcmeKeys}},
      {"another algorithm",
       [](TokenShape &t) { t.alg = "HS256"; },
       checks(1),
       {},
       bad_token,
       {},
       nullptr,
       "Could not validate the bearer token signing algorithm: HS256."},
      {"two segments", [](TokenShape &t) { t.segments = 2; }, checks(1), {}, bad_token, {}},
      // With a service key.
      {"an accepted service key and an administrator's token",
       admin("full"),
       checks(1),
       {},
       {TARVEX_OK, TARVEX_STATUS_ACCEPTED, "acme", 1, "retail"},
       {kCaps, kAcmeKeys, kCallerKeys, kCustomerProfile, kBlacklist, kPolicies},
       nullptr,
       nullptr,
       servicekey()},
      {"a rejected service key leaves the token unexamined",
       admin("full"),
       checks(1),
       {},
       {TARVEX_OK, TARVEX_STATUS_BAD_SERVICEKEY, "acme", 0, "retail"},
       {kCaps, kAcmeKeys, kCallerKeys},
       nullptr,
       nullptr,
       servicekey("someone-else")},
  };

  for (const Row &row : rows) {
    // Empty until the first mode of the row has run, and created per row, so rows are never
    // compared with each other.
    std::optional<Outcome> reference;
    std::vector<std::string> reference_requests;
    for (Mode mode : kModes) {
      SCOPED_TRACE(std::string(row.why) + ", " + mode_name(mode));
      fresh_state();
      host_.clear_rules();
      // These must be registered before standard_rules(), or the standard answer would win and the
      // row would test the ordinary case.
      for (const auto &[fragment, reply] : row.rules) host_.on(fragment, reply);
      standard_rules();
      // The context lives through the whole test and earlier rows may have changed it, so the
      // settings the rows touch are restored for each run, before row.requirement() applies its
      // own.
      tarvex_bearertoken_requirement defaults{"RS256", 1, 300};
      ASSERT_EQ(tarvex_config_bearertoken_requirement(context(), &defaults), TARVEX_OK);
      ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_ALLOW_CUSTOM_ADMIN, 0), TARVEX_OK);
      ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_PUBLICKEY_REFETCH, 0), TARVEX_OK);
      tarvex_circuitbreaker_requirement off{0, 1, 300, nullptr};
      ASSERT_EQ(tarvex_config_circuitbreaker_requirement(context(), &off), TARVEX_OK);
      TokenShape shape;
      row.token(shape);
      Requirement requirement = standard_requirement();
      row.requirement(requirement);
      // Has to come last: an open circuit would be undone by fresh_state(), and the breaker it
      // needs would be switched off again by the settings above.
      if (row.setup) row.setup();
      const std::string header =
          row.header_servicekey.empty() ? bearer(shape) : both(row.header_servicekey, shape);

      Outcome outcome = validate(mode, header, requirement);
      std::vector<std::string> full;
      // Called once per run, since it empties the host's list; the fuller text for the comparison
      // between modes is collected by the same call.
      EXPECT_EQ(requests_of(mode, &full), row.requests);
      const Expected &e = row.expected;
      EXPECT_EQ(outcome.rc, e.rc);
      // An identity comes back exactly when the call succeeds. A refused token counts as success,
      // with the reason in status.
      EXPECT_EQ(outcome.identity, e.rc == TARVEX_OK);
      if (e.rc == TARVEX_OK) {
        EXPECT_EQ(outcome.status, e.status);
        EXPECT_EQ(outcome.customer, e.customer);
        EXPECT_EQ(outcome.admin_access, e.admin_access);
        EXPECT_EQ(outcome.service_profile, e.service_profile);
      }
      if (row.line != nullptr) {
        EXPECT_TRUE(log_.contains(row.line)) << row.line;
      }
      if (!reference) {
        reference = outcome;
        reference_requests = full;
      } else {
        EXPECT_EQ(outcome.fields, reference->fields) << "the same identity as the sync form";
        EXPECT_EQ(full, reference_requests) << "the same requests as the sync form";
      }
    }
  }
}

TEST_F(BearerFlowTest, TheIdentityCarriesTheTokensClaims) {
  standard_rules();
  TokenShape shape;
  shape.customers = {{"acme", "retail", "full"}};
  shape.own = "acme";
  shape.groups = {"g1", "g2"};
  // Kept as text because the expected identity repeats the bearer token character for character.
  const std::string token = token_of(shape);
  tarvex_validation_requirement requirement = standard_requirement();
  requirement.customer_checks = 1;
  requirement.include_groups = 1;
  requirement.include_admin_groups = 1;
  // The nulls matter as much as the values: sid and email are claims that token_of() does not
  // write, and servicekey is null because the header carries a bearer token alone.
  const std::string expected =
      "status 0 customer acme user_id u1 principal alice@acme.example name Alice sub s-1 amr "
      "[pwd,mfa] admin_access 1 user_claims {o-1 <null> alice@acme <null> [cust:/vmq/acme]} "
      "groups [g1,g2] admin_groups [admins] service <null> instance <null> service_profile retail "
      "multi_tenant 0 bearer_token " +
      token + " servicekey <null>";
  for (Mode mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    fresh_state();
    EXPECT_EQ(validate(mode, "Bearer " + token, requirement).fields, expected);
  }
  // Without include_user the user claims still decide the customer, but stay out.
  requirement.include_user = 0;
  // include_groups is still 1 from above and the token has groups, so the member check can admit
  // it. With no such flag set, the table expects a refusal.
  requirement.customer_checks = 2;
  fresh_state();
  Outcome outcome = validate(Mode::kSync, "Bearer " + token, requirement);
  EXPECT_EQ(outcome.status, TARVEX_STATUS_ACCEPTED);
  EXPECT_EQ(outcome.fields.find("user_claims"), std::string::npos);
}

// Tries each pairing of a first and a second mode, so an answer cached by one form must be found
// by the others.
TEST_F(BearerFlowTest, AnswersAreCachedAcrossValidations) {
  standard_rules();
  TokenShape shape;
  shape.customers = {{"globex", "other", "full"}};
  shape.truncated = "true";
  tarvex_validation_requirement requirement = standard_requirement();
  requirement.customer_checks = 1;
  const std::string header = bearer(shape);
  for (Mode first : kModes) {
    for (Mode second : kModes) {
      SCOPED_TRACE(std::string(mode_name(first)) + " then " + mode_name(second));
      fresh_state();
      EXPECT_EQ(validate(first, header, requirement).status, TARVEX_STATUS_ACCEPTED);
      EXPECT_EQ(requests_of(first),
                (std::vector<std::string>{kAcmeKeys, kBlacklist, kDa, kPolicies}));
      // Times from the first validation: at 300 everything is still cached; at 601 the policies
      // are past 600 and fetched again; at 901 the blacklist and DA answers are past 900, while
      // the policies renewed at 601 still hold.
      clock_.advance(300);
      EXPECT_EQ(validate(second, header, requirement).status, TARVEX_STATUS_ACCEPTED);
      EXPECT_EQ(requests_of(second), std::vector<std::string>{})
          << "keys, blacklist, DA answer and policies cached";
      // Policies live 600 seconds, the blacklist and DA answers 900.
      clock_.advance(301);
      EXPECT_EQ(validate(second, header, requirement).status, TARVEX_STATUS_ACCEPTED);
      EXPECT_EQ(requests_of(second), std::vector<std::string>{kPolicies});
      clock_.advance(300);
      EXPECT_EQ(validate(second, header, requirement).status, TARVEX_STATUS_ACCEPTED);
      EXPECT_EQ(requests_of(second), (std::vector<std::string>{kBlacklist, kDa}));
      // Each pairing moves the clock by 901 seconds. Without going back, the token, valid for
      // 3600, would have expired before the sixteen pairings were through.
      tarvex::testing::set_clock(kNow);
    }
  }
  // Below 1 nothing is cached or read.
  ASSERT_EQ(tarvex_config_int(context(), TARVEX_CONFIG_CUSTOMER_LIFETIME, -1), TARVEX_OK);
  // Also drops the requests seen so far, so the count below covers just the two validations that
  // follow.
  fresh_state();
  validate(Mode::kSync, header, requirement);
  validate(Mode::kAsyncLater, header, requirement);
  size_t da_requests = 0;
  for (const std::string &url : host_.urls())
    da_requests += url.find("delegated") != std::string::npos;
  // One request per validation: the second run neither reads an answer stored by the first nor
  // shares one between the sync and async forms.
  EXPECT_EQ(da_requests, 2u);
}

// For each exchange, answers those before it, cancels while it is waiting and then lets it finish.
// The flow must stop there, complete once and give up no identity.
TEST_F(BearerFlowTest, CancellingAtEachExchangeCompletesOnce) {
  standard_rules();
  TokenShape shape;
  shape.customers = {{"globex", "other", "full"}};
  shape.truncated = "true";
  tarvex_validation_requirement requirement = standard_requirement();
  requirement.customer_checks = 1;
  const std::string header = bearer(shape);
  // Trust keys, blacklist, DA, policies.
  for (size_t at = 0; at < 4; ++at) {
    for (bool failed_answer : {true, false}) {
      SCOPED_TRACE("cancelled at exchange " + std::to_string(at) +
                   (failed_answer ? ", answered as failed" : ", answered"));
      // Needed for the count of exchanges: with answers left in the caches the flow would skip
      // some, and position at would mean a different request.
      fresh_state();
      host_.set_deferred(true);
      tarvex_async_result *result = nullptr;
      ASSERT_EQ(tarvex_async_result_init(context(), &result), TARVEX_OK);
      Done done;
      ASSERT_EQ(tarvex_async_validate_identity_begin(result, header.c_str(), &signed_, &requirement,
                                                     Done::callback, &done),
                TARVEX_OK);
      for (size_t i = 0; i < at; ++i) ASSERT_TRUE(host_.answer());
      // The exchanges run one after another, so exactly one is waiting whenever the flow is
      // cancelled.
      ASSERT_EQ(host_.pending(), 1u);
      EXPECT_EQ(tarvex_async_result_cancel(result), TARVEX_OK);
      // Covers both ways a cancelled exchange can end: the host reports it as failed, or a good
      // answer arrives anyway. The second must be discarded too, not carried into the next step.
      ASSERT_TRUE(failed_answer ? host_.answer_failed() : host_.answer());
      EXPECT_EQ(host_.pending(), 0u) << "no exchange after the cancellation";
      EXPECT_EQ(done.calls, 1);
      tarvex_identity *identity = nullptr;
      // The end call is still made after a cancellation; it reports the cancellation and must
      // leave identity null.
      EXPECT_EQ(tarvex_async_validate_identity_end(result, &identity), TARVEX_ERR_CANCELLED);
      EXPECT_EQ(identity, nullptr);
      EXPECT_EQ(tarvex_async_top(result), &result->base_operation);
      tarvex_async_result_deinit(result);
      host_.set_deferred(false);
    }
  }
}

TEST_F(BearerFlowTest, RunningOutOfMemoryLeavesNothingBehind) {
  standard_rules();
  TokenShape shape;
  // The shape and requirement are chosen to pass through many steps in one run: service key,
  // truncated list, DA, policies, own customer and both kinds of groups.
  shape.customers = {{"globex", "other", "full"}};
  shape.truncated = "true";
  shape.own = "acme";
  shape.groups = {"g1"};
  tarvex_validation_requirement requirement = standard_requirement();
  requirement.customer_checks = 3;
  requirement.include_groups = 1;
  requirement.include_admin_groups = 1;
  // Built once, outside the sweep, so the allocations made for the header are not among those that
  // are made to fail.
  const std::string header = both(servicekey(), shape);
  // Cache puts that fail are only logged; a version header that cannot be
  // made is a plain failure; a DA answer or policy set that cannot be read
  // for want of memory is a bad answer.
  const auto allowed = {TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED, TARVEX_OK};
  // A run may still succeed when an allocation fails, but then it has to deliver an identity;
  // success with a null identity is an error.
  auto check = [](const Outcome &outcome) {
    if (outcome.rc == TARVEX_OK) {
      EXPECT_TRUE(outcome.identity);
    }
    return outcome.rc;
  };
  for (Mode mode : {Mode::kSync, Mode::kAsyncAtOnce, Mode::kAsyncLater}) {
    SCOPED_TRACE(mode_name(mode));
    // The reset clears the caches before a run, so that each one makes the full set of exchanges
    // and their allocations instead of reading stored answers.
    alloc_sweep([&] { fresh_state(); },
                [&]() -> tarvex_result { return check(validate(mode, header, requirement)); },
                allowed);
  }
}

}  // namespace
}  // namespace tarvex::test
