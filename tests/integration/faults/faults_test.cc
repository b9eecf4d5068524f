// Faults of every remote service, met through the entry points a host calls:
// tarvex_validate_identity (service keys and bearer tokens) and
// tarvex_check_access, synchronously and asynchronously, against the stub
// services over real HTTP through the libcurl adapter with real RSA keys
// through the OpenSSL adapter. Each remote in turn fails while every other
// answer is cached and fresh; the answer of the remote under test is missing
// from its cache, expired too long ago to stand in, or expired a short while
// ago, and the context serves expired answers (use_stale) or not. Then what a
// fault leaves of a stale answer, and the circuit breaker, opened by failing
// answers and closed again on the test clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cache/registry.h"
#include "policy/internal.h"
#include "stub_host.h"
#include "support.h"
#include "tarvex/stub.h"
#include "transport/circuit.h"

namespace {

namespace stub = tarvex::stub;
using tarvex::test::Form;
using tarvex::test::LogRecorder;
using tarvex::test::StubHost;

constexpr time_t kNow = 1'700'000'000;
// Every answer but the one under test outlives the row.
constexpr int32_t kLongLifetime = 14400;
constexpr int32_t kShortLifetime = 60;
// How far past its expiry the answer under test lies in the rows with a stale
// answer (within the stale limit and the refresh window it makes) and in
// those with one too old to use.
constexpr int32_t kStaleLimit = 100;
constexpr time_t kPastExpiry = 30;
constexpr time_t kLongPastExpiry = 150;
// The adapter's timeout is whole seconds; the slow route answers after it.
constexpr int32_t kTimeoutSeconds = 1;
constexpr auto kSlowDelay = std::chrono::milliseconds(1600);
constexpr auto kPatience = std::chrono::seconds(20);
constexpr char kUrl[] = "https://billing.example.test/v1/invoices/42";
// The status of a row whose validation handed out no identity.
constexpr uint32_t kNoIdentity = 100;

enum class Remote { kTrustKeys, kCapabilities, kBlacklist, kCustomers, kDelegatedAdmin, kPolicies };
constexpr Remote kRemotes[] = {Remote::kTrustKeys, Remote::kCapabilities,   Remote::kBlacklist,
                               Remote::kCustomers, Remote::kDelegatedAdmin, Remote::kPolicies};
constexpr size_t kRemoteCount = std::size(kRemotes);

const char *remote_name(Remote remote) {
  switch (remote) {
    case Remote::kTrustKeys:
      return "TrustKeys";
    case Remote::kCapabilities:
      return "Capabilities";
    case Remote::kBlacklist:
      return "Blacklist";
    case Remote::kCustomers:
      return "Customers";
    case Remote::kDelegatedAdmin:
      return "DelegatedAdministration";
    case Remote::kPolicies:
      return "Policies";
  }
  return "?";
}

stub::Route route_of(Remote remote) {
  switch (remote) {
    case Remote::kTrustKeys:
      return stub::Route::trust_publickeys;
    case Remote::kCapabilities:
      return stub::Route::trust_capabilities;
    case Remote::kBlacklist:
      return stub::Route::trust_blacklist;
    case Remote::kCustomers:
      return stub::Route::customers;
    case Remote::kDelegatedAdmin:
      return stub::Route::delegated_administration;
    case Remote::kPolicies:
      return stub::Route::policies;
  }
  return stub::Route::policies;
}

enum class Fault {
  kUnreachable,  // nothing listens on the port
  kServerError,
  kNotFound,
  kForbidden,
  kGarbage,      // 200 with a body of another format
  kOversized,    // 200, the answer padded past the response size limit
  kAborted,      // the body breaks off half way
  kSlow,         // answered after the request's timeout
  kCircuitOpen,  // the host's circuit is open: nothing is sent
};
constexpr Fault kQuickFaults[] = {Fault::kUnreachable, Fault::kServerError, Fault::kNotFound,
                                  Fault::kForbidden,   Fault::kGarbage,     Fault::kOversized,
                                  Fault::kAborted};

const char *fault_name(Fault fault) {
  switch (fault) {
    case Fault::kUnreachable:
      return "unreachable";
    case Fault::kServerError:
      return "500";
    case Fault::kNotFound:
      return "404";
    case Fault::kForbidden:
      return "403";
    case Fault::kGarbage:
      return "garbage";
    case Fault::kOversized:
      return "oversized";
    case Fault::kAborted:
      return "aborted mid-body";
    case Fault::kSlow:
      return "slow past the timeout";
    case Fault::kCircuitOpen:
      return "circuit open";
  }
  return "?";
}

// What the cache holds of the remote under test when the fault strikes.
enum class Cached {
  kNothing,
  kTooOld,  // an answer expired longer than the stale limit ago
  kStale,   // an answer expired a short while ago
};
const char *cached_name(Cached cached) {
  switch (cached) {
    case Cached::kNothing:
      return ", nothing cached";
    case Cached::kTooOld:
      return ", an answer too old";
    case Cached::kStale:
      return ", a stale answer";
  }
  return "?";
}

// Faults that leave no answer at all: the exchange reports an HTTP status
// outside 200..299 (0 when nothing came back).
const std::vector<Fault> kNoAnswer = {Fault::kUnreachable, Fault::kServerError, Fault::kForbidden,
                                      Fault::kSlow};

stub::Scenario make_scenario() {
  stub::Scenario s;
  s.require_service_keys = true;  // the library's own requests must be signed
  stub::Service orders;           // the calling service
  orders.name = "orders";
  orders.profile = "retail";
  orders.instances = {stub::Instance{"orders-1", {}, 1}};
  stub::Service billing;  // the validating service
  billing.name = "billing";
  billing.profile = "wholesale";
  s.services = {orders, billing};
  s.customers = {{"acme", "retail"}};
  s.administrators = {{"u-admin", {{"acme", true}}}};
  s.policies = {{"acme",
                 {{"service", "orders"}, {"admin", "u-admin"}},
                 {"QX:acme:orders:read"},
                 {"QX:acme:orders:*"}}};
  return s;
}

// The remote a request recorded by the host went to: by the service's name,
// the first segment of the path, and for Trust by what follows the customer.
std::optional<Remote> remote_of(const std::string &recorded) {
  size_t start = recorded.find(" /");
  if (start == std::string::npos) return std::nullopt;
  std::string_view path(recorded);
  path = path.substr(start + 2);
  path = path.substr(0, path.find(' '));
  std::string_view service = path.substr(0, path.find('/'));
  if (service == "customers") return Remote::kCustomers;
  if (service == "delegatedadministration") return Remote::kDelegatedAdmin;
  if (service == "policysets") return Remote::kPolicies;
  if (service != "trust") return std::nullopt;
  if (path.find("/publickeys/") != std::string_view::npos) return Remote::kTrustKeys;
  if (path.find("/capabilities/") != std::string_view::npos) return Remote::kCapabilities;
  if (path.find("/tokens/blacklist/") != std::string_view::npos) return Remote::kBlacklist;
  return std::nullopt;
}

// The requests the host received since the last call, counted by remote.
std::vector<size_t> take_requests() {
  std::vector<size_t> counts(kRemoteCount, 0);
  for (const std::string &recorded : StubHost::take_requests()) {
    std::optional<Remote> remote = remote_of(recorded);
    EXPECT_TRUE(remote.has_value()) << recorded;
    if (remote) ++counts[static_cast<size_t>(*remote)];
  }
  return counts;
}

struct Outcome {
  tarvex_result rc = TARVEX_OK;
  // The identity's status (kNoIdentity without one), or the access status.
  uint32_t status = kNoIdentity;
  uint32_t admin_access = 0;
};

Outcome outcome_of(const tarvex::test::Verdict &verdict) {
  return {verdict.rc, verdict.identity ? verdict.status : kNoIdentity, verdict.admin_access};
}

// One row of a remote's table: the first row that matches a run states its
// outcome. An unset selector matches every value.
struct Row {
  const char *why;
  std::vector<Fault> faults;   // empty: every fault
  std::vector<Cached> cached;  // empty: whatever is cached
  std::optional<bool> use_stale;
  std::optional<Form> form;
  tarvex_result rc;
  uint32_t status;
  size_t asked;             // requests to the remote under test
  size_t others = 0;        // requests to every other remote
  bool background = false;  // the request is a background refresh
  bool matches(Fault f, Cached c, bool u, Form m) const {
    bool fault_ok = faults.empty();
    for (Fault each : faults) fault_ok = fault_ok || each == f;
    bool cached_ok = cached.empty();
    for (Cached each : cached) cached_ok = cached_ok || each == c;
    return fault_ok && cached_ok && (!use_stale || *use_stale == u) && (!form || *form == m);
  }
};

// The tables below, one per remote, each row on one line.
// clang-format off
constexpr auto kOk = TARVEX_OK;
constexpr auto kHttp = TARVEX_ERR_HTTP_STATUS;
constexpr auto kAbortedBody = TARVEX_ERR_ABORTED;
constexpr auto kBadResponse = TARVEX_ERR_BAD_RESPONSE;
constexpr auto kOpen = TARVEX_ERR_CIRCUIT_OPEN;
constexpr auto kAccepted = TARVEX_STATUS_ACCEPTED;
constexpr auto kBadKey = TARVEX_STATUS_BAD_SERVICEKEY;
constexpr auto kNotAuthorized = TARVEX_STATUS_NOT_AUTHORIZED;
constexpr auto kGranted = TARVEX_ACCESS_GRANTED;
constexpr auto kDenied = TARVEX_ACCESS_DENIED;
const std::vector<Cached> kNothing = {Cached::kNothing};
const std::vector<Cached> kTooOld = {Cached::kTooOld};
const std::vector<Cached> kNoUsable = {Cached::kNothing, Cached::kTooOld};
const std::vector<Cached> kStale = {Cached::kStale};
constexpr auto kSync = Form::kSync;
const std::vector<Fault> kAll = {};
const std::vector<Fault> kNotFound = {Fault::kNotFound};
const std::vector<Fault> kGarbage = {Fault::kGarbage};
const std::vector<Fault> kOversized = {Fault::kOversized};
const std::vector<Fault> kAborted = {Fault::kAborted};
const std::vector<Fault> kCircuit = {Fault::kCircuitOpen};
const std::vector<Fault> kNoAnswerOr404 = {Fault::kUnreachable, Fault::kServerError,
                                           Fault::kForbidden, Fault::kSlow, Fault::kNotFound};
const std::vector<Fault> kNoProfile = {Fault::kForbidden, Fault::kNotFound};
const std::vector<Fault> kUnreadable = {Fault::kGarbage, Fault::kOversized};
const std::vector<Fault> kNoAnswerButHttp = {Fault::kUnreachable, Fault::kServerError, Fault::kSlow};

// Only the synchronous form with use_stale serves an expired answer before
// asking, and refreshes it behind the caller's back; an open circuit refuses
// that refresh without a request.
const Row kServedStaleRefused = {"an expired answer is served; the open circuit refuses its refresh",
                                 kCircuit, kStale, true, kSync, kOk, kAccepted, 0, 0, true};
const Row kServedStale = {"an expired answer is served at once and refreshed in the background",
                          kAll, kStale, true, kSync, kOk, kAccepted, 1, 0, true};

std::vector<Row> table(Remote remote) {
  //  why                                                        faults      cached    use_stale form  rc    status   asked others background
  switch (remote) {
    case Remote::kTrustKeys:
      return {
          kServedStaleRefused,
          kServedStale,
          {"an open circuit falls back to the stale keys",            kCircuit,   kStale,   {},   {},   kOk,  kAccepted, 0},
          {"an open circuit leaves no key to match",                  kCircuit,   kNoUsable, {},  {},   kOk,  kBadKey,   0},
          {"a 404 drops the keys: the signature matches none",        kNotFound,  {},       {},   {},   kOk,  kBadKey,   1},
          {"an answer without keys is an empty set, not a failure",   kGarbage,   {},       {},   {},   kOk,  kBadKey,   1},
          {"the answer is whole within the size limit",               kOversized, {},       {},   {},   kOk,  kAccepted, 1},
          {"a failed fetch falls back to the stale keys",             kAll,       kStale,   {},   {},   kOk,  kAccepted, 1},
          {"a failed fetch leaves no key to match",                   kNoAnswer,  kNoUsable, {},   {},   kOk,  kBadKey,   1},
          {"a broken body ends the validation",                       kAborted,   kNoUsable, {},   {},   kAbortedBody, kNoIdentity, 1},
      };
    case Remote::kCapabilities:
      return {
          kServedStaleRefused,
          kServedStale,
          {"an open circuit falls back to the stale capabilities",    kCircuit,   kStale,   {},   {},   kOk,  kAccepted, 0},
          {"an open circuit ends the validation",                     kCircuit,   kNoUsable, {},  {},   kOpen, kNoIdentity, 0},
          {"an answer that no Trust key verifies rejects the key",    kGarbage,   {},       {},   {},   kOk,  kBadKey,   1},
          {"the answer is whole within the size limit",               kOversized, {},       {},   {},   kOk,  kAccepted, 1},
          {"a failed fetch falls back to the stale capabilities",     kAll,       kStale,   {},   {},   kOk,  kAccepted, 1},
          {"no capabilities end the validation with the fetch's code", kNoAnswerOr404, kNoUsable, {}, {}, kHttp, kNoIdentity, 1},
          {"a broken body ends the validation",                       kAborted,   kNoUsable, {},   {},   kAbortedBody, kNoIdentity, 1},
      };
    case Remote::kBlacklist:
      return {
          kServedStaleRefused,
          kServedStale,
          {"an open circuit falls back to the stale answer",          kCircuit,   kStale,   {},   {},   kOk,  kAccepted, 0},
          {"an open circuit ends the validation",                     kCircuit,   kNoUsable, {},  {},   kOpen, kNoIdentity, 0},
          {"a failed query falls back to the stale answer",           kAll,       kStale,   {},   {},   kOk,  kAccepted, 1},
          {"an answer other than true or false is invalid",           kUnreadable, kNoUsable, {},  {},   kBadResponse, kNoIdentity, 1},
          {"no answer ends the validation with the query's code",     kNoAnswerOr404, kNoUsable, {}, {}, kHttp, kNoIdentity, 1},
          {"a broken body ends the validation",                       kAborted,   kNoUsable, {},   {},   kAbortedBody, kNoIdentity, 1},
      };
    case Remote::kCustomers:
      // Profiles live as long as public keys, so with a stale profile the
      // caller's keys are stale too: asked again, or served and refreshed.
      // A stale profile itself is never used. Without the customer's
      // profile the validating service's own keys are asked for theirs.
      return {
          {"an open circuit refuses the caller's keys too old to use", kCircuit,  kTooOld,  {},   {},    kOk,  kBadKey, 0},
          {"an open circuit ends the validation",                     kCircuit,   kNothing, {},   {},    kOpen, kNoIdentity, 0},
          {"stale keys served, the refresh and the profile refused",  kCircuit,   kStale,   true, kSync, kOpen, kNoIdentity, 0, 0, true},
          {"stale keys stand in, the profile is refused",             kCircuit,   kStale,   {},   {},    kOpen, kNoIdentity, 0},
          {"the caller's keys are too old to stand in for Trust",     {Fault::kUnreachable}, kTooOld, {}, {}, kOk, kBadKey, 0, 1},
          {"403 and 404 are no profile; keys asked again",            kNoProfile, kTooOld,  {},   {},    kOk,  kNotAuthorized, 1, 2},
          {"an answer without a profile; keys asked again",           kGarbage,   kTooOld,  {},   {},    kOk,  kNotAuthorized, 1, 2},
          {"the answer is whole; keys asked again",                   kOversized, kTooOld,  {},   {},    kOk,  kAccepted, 1, 1},
          {"no answer ends the validation; keys asked again",         kNoAnswerButHttp, kTooOld, {}, {}, kHttp, kNoIdentity, 1, 1},
          {"a broken body ends the validation; keys asked again",     kAborted,   kTooOld,  {},   {},    kAbortedBody, kNoIdentity, 1, 1},
          {"403 and 404 are no profile; billing's differs",           kNoProfile, kNothing, {},   {},    kOk,  kNotAuthorized, 1, 1},
          {"403 and 404 are no profile; stale keys served",           kNoProfile, kStale,   true, kSync, kOk,  kNotAuthorized, 1, 2, true},
          {"403 and 404 are no profile; keys asked again",            kNoProfile, kStale,   {},   {},    kOk,  kNotAuthorized, 1, 2},
          {"an answer without a profile is no profile",               kGarbage,   kNothing, {},   {},    kOk,  kNotAuthorized, 1, 1},
          {"an answer without a profile; stale keys served",          kGarbage,   kStale,   true, kSync, kOk,  kNotAuthorized, 1, 2, true},
          {"an answer without a profile; keys asked again",           kGarbage,   kStale,   {},   {},    kOk,  kNotAuthorized, 1, 2},
          {"the answer is whole within the size limit",               kOversized, kNothing, {},   {},    kOk,  kAccepted, 1},
          {"the answer is whole; stale keys served",                  kOversized, kStale,   true, kSync, kOk,  kAccepted, 1, 1, true},
          {"the answer is whole; keys asked again",                   kOversized, kStale,   {},   {},    kOk,  kAccepted, 1, 1},
          {"no answer ends the validation",                           kNoAnswerButHttp, kNothing, {}, {}, kHttp, kNoIdentity, 1},
          {"no answer ends the validation; stale keys served",        kNoAnswerButHttp, kStale, true, kSync, kHttp, kNoIdentity, 1, 1, true},
          {"no answer ends the validation; keys asked again",         kNoAnswerButHttp, kStale, {}, {}, kHttp, kNoIdentity, 1, 1},
          {"a broken body ends the validation",                       kAborted,   kNothing, {},   {},    kAbortedBody, kNoIdentity, 1},
          {"a broken body ends the validation; stale keys served",    kAborted,   kStale,   true, kSync, kAbortedBody, kNoIdentity, 1, 1, true},
          {"a broken body ends the validation; keys asked again",     kAborted,   kStale,   {},   {},    kAbortedBody, kNoIdentity, 1, 1},
      };
    case Remote::kDelegatedAdmin:
      // An expired administration answer is dropped when it is looked up.
      return {
          {"an open circuit ends the validation",                     kCircuit,   {},       {},   {},   kOpen, kNoIdentity, 0},
          {"an answer that does not name the customer leaves no entry", kGarbage, {},       {},   {},   kOk,  kNotAuthorized, 1},
          {"the answer is whole within the size limit",               kOversized, {},       {},   {},   kOk,  kAccepted, 1},
          {"no answer ends the validation with the lookup's code",    kNoAnswerOr404, {},   {},   {},   kHttp, kNoIdentity, 1},
          {"a broken body ends the validation",                       kAborted,   {},       {},   {},   kAbortedBody, kNoIdentity, 1},
      };
    case Remote::kPolicies:
      return {
          {"an expired answer is served; the open circuit refuses its refresh", kCircuit, kStale, true, kSync, kOk, kGranted, 0, 0, true},
          {"an expired answer is served at once and refreshed in the background", kAll, kStale, true, kSync, kOk, kGranted, 1, 0, true},
          {"an open circuit falls back to the stale policies",        kCircuit,   kStale,   {},   {},   kOk,  kGranted,  0},
          {"an open circuit: its code, denied",                       kCircuit,   kNoUsable, {},  {},   kOpen, kDenied,  0},
          {"a 404 is no policy and drops the cached one",             kNotFound,  {},       {},   {},   kOk,  kDenied,   1},
          {"an answer without policies is no policy",                 kGarbage,   {},       {},   {},   kOk,  kDenied,   1},
          {"the answer is whole within the size limit",               kOversized, {},       {},   {},   kOk,  kGranted,  1},
          {"a failed fetch falls back to the stale policies",         kAll,       kStale,   {},   {},   kOk,  kGranted,  1},
          {"no answer: the fetch's code, denied",                     kNoAnswer,  kNoUsable, {},   {},   kHttp, kDenied,  1},
          {"a broken body: its code, denied",                         kAborted,   kNoUsable, {},   {},   kAbortedBody, kDenied, 1},
      };
  }
  return {};
}
// clang-format on

struct Policy {
  tarvex_policy record{};
  Policy(const char *permission, const char *scope) {
    EXPECT_EQ(tarvex_alloc_array(&permission, 1, tarvex::out(permissions)), TARVEX_OK);
    EXPECT_EQ(tarvex_alloc_array(&scope, 1, tarvex::out(scopes)), TARVEX_OK);
    record.permissions = permissions.get();
    record.scopes = scopes.get();
  }
  tarvex::Ptr<tarvex_array> permissions, scopes;
};

class Faults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_ = new tarvex::test::CurlProcess;
    server_ = new stub::Server(make_scenario());
    server_->start(0);
    port_ = server_->port();
    hold_port();
    stub::Token member;
    member.user_id = "u-member";
    member.principal = "member@acme.example";
    member.user = stub::UserContext{"o-1", "", "member@acme.example", "", {"cust:/vmq/acme"}};
    member.exp = kNow + 86400 * 30;
    member_token_ = new std::string(server_->mint_token(member));
    stub::Token admin;  // administers acme, which the truncated list lacks
    admin.user_id = "u-admin";
    admin.principal = "admin@partner.example";
    admin.customers = {{"globex", "", ""}};
    admin.customers_truncated = true;
    admin.exp = kNow + 86400 * 30;
    admin_token_ = new std::string(server_->mint_token(admin));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete member_token_;
    delete admin_token_;
    delete curl_;
    curl_ = nullptr;
    if (port_holder_ >= 0) close(port_holder_);
    port_holder_ = -1;
  }

  // The server stops and starts again on its port for the rows where nothing
  // listens. A socket bound beside it (the server binds with SO_REUSEPORT)
  // keeps any other socket from taking the port meanwhile; it never listens,
  // so a connection is refused as by a closed port.
  static void hold_port() {
    port_holder_ = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(port_holder_, 0);
    int yes = 1;
    ASSERT_EQ(setsockopt(port_holder_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(port_holder_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0)
        << std::strerror(errno);
  }

  void SetUp() override {
    tarvex::testing::set_clock(kNow);
    ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
    server_->clear_faults();
    host_ = std::make_unique<StubHost>(*server_, "billing");
    log_.attach(host_->context());
    caller_ = StubHost::caller(*server_, "orders", "orders-1");
    request_.method = TARVEX_METHOD_GET;
    request_.url = const_cast<char *>(kUrl);
  }
  void TearDown() override {
    server_->clear_faults();
    if (!server_->running()) server_->start(port_);
    host_.reset();
    tarvex_global_deinit();
    tarvex_parsed_policies_clear();
    tarvex_trustkeys_loaded.store(false);
    tarvex::testing::clear_clock();
  }

  static void clear_caches() {
    tarvex_global_cache_clear();
    tarvex_cache_clear(tarvex_policy_cache);
    tarvex_parsed_policies_clear();
  }

  static tarvex_cache *cache_of(Remote remote) {
    switch (remote) {
      case Remote::kTrustKeys:
        return tarvex_publickey_cache;
      case Remote::kCapabilities:
        return tarvex_capabilities_cache;
      case Remote::kBlacklist:
        return tarvex_blacklist_cache;
      case Remote::kCustomers:
        return tarvex_serviceprofile_cache;
      case Remote::kDelegatedAdmin:
        return tarvex_customer_cache;
      case Remote::kPolicies:
        return tarvex_policy_cache;
    }
    return nullptr;
  }

  // Every lifetime long but that of the remote under test.
  void set_lifetimes(Remote remote) {
    const struct {
      uint32_t option;
      Remote remote;
    } lifetimes[] = {{TARVEX_CONFIG_PUBLICKEY_LIFETIME, Remote::kTrustKeys},
                     {TARVEX_CONFIG_CAPABILITIES_LIFETIME, Remote::kCapabilities},
                     {TARVEX_CONFIG_BLACKLIST_LIFETIME, Remote::kBlacklist},
                     {TARVEX_CONFIG_CUSTOMER_LIFETIME, Remote::kDelegatedAdmin},
                     {TARVEX_CONFIG_POLICY_LIFETIME, Remote::kPolicies}};
    // Customers' profiles live as long as public keys.
    Remote shortened = remote == Remote::kCustomers ? Remote::kTrustKeys : remote;
    for (const auto &l : lifetimes) {
      ASSERT_EQ(tarvex_config_int(host_->context(), l.option,
                                  l.remote == shortened ? kShortLifetime : kLongLifetime),
                TARVEX_OK);
    }
  }

  void inject(Remote remote, Fault fault) {
    stub::Fault f;
    switch (fault) {
      case Fault::kCircuitOpen:
        open_circuit();
        return;
      case Fault::kUnreachable:
        server_->stop();
        return;
      case Fault::kServerError:
        f.status = 500;
        break;
      case Fault::kNotFound:
        f.status = 404;
        break;
      case Fault::kForbidden:
        f.status = 403;
        break;
      case Fault::kGarbage:
        f.garbage = true;
        break;
      case Fault::kOversized:
        f.oversize = size_t{1} << 20;  // past the library's limit and the adapter's
        break;
      case Fault::kAborted:
        f.abort_body = true;
        break;
      case Fault::kSlow:
        f.delay = kSlowDelay;
        break;
    }
    server_->set_fault(route_of(remote), f);
  }
  void repair(Fault fault) {
    server_->clear_faults();
    if (!server_->running()) server_->start(port_);
    if (fault == Fault::kCircuitOpen) {
      tarvex_circuitbreaker_requirement off{};
      off.success_threshold = 1;
      off.open_seconds = 10;
      EXPECT_EQ(tarvex_config_circuitbreaker_requirement(host_->context(), &off), TARVEX_OK);
      // Closed again for the next row; nothing is in flight now.
      tarvex_circuit_release_all();
    }
  }

  // Opens the circuit of the stub's host as one failed exchange would.
  void open_circuit() {
    tarvex_circuitbreaker_requirement breaker{};
    breaker.failure_threshold = 1;
    breaker.success_threshold = 1;
    breaker.open_seconds = 10;
    ASSERT_EQ(tarvex_config_circuitbreaker_requirement(host_->context(), &breaker), TARVEX_OK);
    const std::string url = server_->base_url() + "/trust/";
    tarvex_request request{};
    request.method = TARVEX_METHOD_GET;
    request.url = const_cast<char *>(url.c_str());
    tarvex_response nothing{};
    ASSERT_EQ(tarvex_circuit_record(host_->context(), &request, &nothing), TARVEX_OK);
    uint32_t state = 0;
    ASSERT_EQ(tarvex_circuit_state(host_->context(), &request, &state), TARVEX_OK);
    ASSERT_EQ(state, 1u) << "open";
  }

  std::string servicekey_header() { return StubHost::header(caller_.get(), request_); }
  static std::string bearer_header(const std::string &token) { return "Bearer " + token; }

  Outcome validate(Form form, const std::string &value,
                   const tarvex_validation_requirement &requirement) {
    return outcome_of(host_->validate(form, value, &request_, requirement));
  }

  Outcome check_access(Form form) {
    Policy required("QX:acme:orders:read", "QX:acme:orders:42");
    tarvex_access_query query{};
    query.customer = "acme";
    query.service = "orders";
    query.instance = "orders-1";
    query.bearer_token = "token-text";
    tarvex::test::Access access = host_->check_access(form, &required.record, 1, query);
    return {access.rc, access.status};
  }

  // The host's call that meets the remote: a service key for Trust keys,
  // capabilities and Customers, a member's bearer token for the blacklist, an
  // administrator's for delegated administration, an access check for
  // policies.
  Outcome attempt(Remote remote, Form form) {
    tarvex_validation_requirement requirement{};
    requirement.customer = "acme";
    requirement.allow_custom_admin = -1;
    switch (remote) {
      case Remote::kTrustKeys:
      case Remote::kCapabilities:
        requirement.skip_service_profile = 1;
        return validate(form, servicekey_header(), requirement);
      case Remote::kCustomers:
        return validate(form, servicekey_header(), requirement);
      case Remote::kBlacklist:
        requirement.customer_checks = 2;
        requirement.include_user = 1;
        return validate(form, bearer_header(*member_token_), requirement);
      case Remote::kDelegatedAdmin:
        requirement.customer_checks = 1;
        return validate(form, bearer_header(*admin_token_), requirement);
      case Remote::kPolicies:
        return check_access(form);
    }
    return {};
  }

  struct Run {
    Outcome outcome;
    std::vector<size_t> requests;
  };
  Run run(Remote remote, Fault fault, Cached cached, bool use_stale, Form form, bool background) {
    clear_caches();
    tarvex::testing::set_clock(kNow);
    set_lifetimes(remote);
    EXPECT_EQ(tarvex_config_int(host_->context(), TARVEX_CONFIG_USE_STALE, use_stale ? 1 : 0),
              TARVEX_OK);
    EXPECT_EQ(tarvex_config_int(host_->context(), TARVEX_CONFIG_REQUEST_TIMEOUT, 0), TARVEX_OK);
    EXPECT_EQ(tarvex_config_int(host_->context(), TARVEX_CONFIG_STALE_LIMIT, kStaleLimit),
              TARVEX_OK);
    Outcome warm = attempt(remote, Form::kSync);
    EXPECT_EQ(warm.rc, TARVEX_OK) << "warm-up";
    EXPECT_EQ(warm.status, 0u) << "warm-up";
    switch (cached) {
      case Cached::kNothing:
        tarvex_cache_clear(cache_of(remote));
        if (remote == Remote::kPolicies) tarvex_parsed_policies_clear();
        break;
      case Cached::kTooOld:
        tarvex::testing::advance_clock(kShortLifetime + kLongPastExpiry);
        break;
      case Cached::kStale:
        tarvex::testing::advance_clock(kShortLifetime + kPastExpiry);
        break;
    }
    if (fault == Fault::kSlow) {
      EXPECT_EQ(tarvex_config_int(host_->context(), TARVEX_CONFIG_REQUEST_TIMEOUT, kTimeoutSeconds),
                TARVEX_OK);
    }
    inject(remote, fault);
    take_requests();
    log_.clear();
    Run r;
    r.outcome = attempt(remote, form);
    if (background) {
      EXPECT_TRUE(log_.wait_for("Finishing background", kPatience));
    }
    repair(fault);
    r.requests = take_requests();
    return r;
  }

  void run_table(Remote remote, const std::vector<Fault> &faults,
                 const std::vector<Cached> &states) {
    const std::vector<Row> rows = table(remote);
    for (Fault fault : faults) {
      for (Cached cached : states) {
        for (bool use_stale : {false, true}) {
          for (Form form : tarvex::test::kBothForms) {
            std::string trace = std::string(fault_name(fault)) + cached_name(cached) +
                                (use_stale ? ", use_stale on, " : ", use_stale off, ") +
                                tarvex::test::form_name(form);
            SCOPED_TRACE(trace);
            const Row *row = nullptr;
            for (const Row &candidate : rows) {
              if (candidate.matches(fault, cached, use_stale, form)) {
                row = &candidate;
                break;
              }
            }
            ASSERT_NE(row, nullptr) << "no row states this case";
            SCOPED_TRACE(row->why);
            Run r = run(remote, fault, cached, use_stale, form, row->background);
            EXPECT_EQ(r.outcome.rc, row->rc) << tarvex_result_name(r.outcome.rc);
            EXPECT_EQ(r.outcome.status, row->status);
            if (remote == Remote::kDelegatedAdmin && row->status == TARVEX_STATUS_ACCEPTED) {
              EXPECT_EQ(r.outcome.admin_access, 1u) << "an active full administrator";
            }
            size_t target = 0, others = 0;
            for (size_t i = 0; i < kRemoteCount; ++i) {
              (kRemotes[i] == remote ? target : others) += r.requests[i];
            }
            EXPECT_EQ(target, row->asked);
            EXPECT_EQ(others, row->others);
          }
        }
      }
    }
  }

  static stub::Server *server_;
  static uint16_t port_;
  static int port_holder_;
  static std::string *member_token_;
  static std::string *admin_token_;
  static tarvex::test::CurlProcess *curl_;
  std::unique_ptr<StubHost> host_;  // the validating service "billing"
  tarvex::Ptr<tarvex_context> caller_;
  LogRecorder log_;
  tarvex_request request_{};
};

tarvex::test::CurlProcess *Faults::curl_ = nullptr;
stub::Server *Faults::server_ = nullptr;
int Faults::port_holder_ = -1;
uint16_t Faults::port_ = 0;
std::string *Faults::member_token_ = nullptr;
std::string *Faults::admin_token_ = nullptr;

class FaultTable : public Faults, public ::testing::WithParamInterface<Remote> {};

TEST_P(FaultTable, EveryFaultWithAndWithoutAStaleAnswer) {
  run_table(GetParam(), std::vector<Fault>(std::begin(kQuickFaults), std::end(kQuickFaults)),
            {Cached::kNothing, Cached::kTooOld, Cached::kStale});
}

// Every remote refused by an open circuit, without a request.
TEST_P(FaultTable, OpenCircuit) {
  run_table(GetParam(), {Fault::kCircuitOpen}, {Cached::kNothing, Cached::kTooOld, Cached::kStale});
}

// Real time only here: each row waits out the adapter's timeout, so the rows
// with an answer too old, which the other faults show to be no stale answer
// at all, are left out.
TEST_P(FaultTable, SlowPastTheTimeout) {
  run_table(GetParam(), {Fault::kSlow}, {Cached::kNothing, Cached::kStale});
}

std::string remote_test_name(const ::testing::TestParamInfo<Remote> &param) {
  return remote_name(param.param);
}

INSTANTIATE_TEST_SUITE_P(Remotes, FaultTable, ::testing::ValuesIn(kRemotes), remote_test_name);

// What a fault leaves of a stale answer, seen by the next validation while
// the remote is unreachable: the stale answer kept stands in again, one
// dropped is gone, and a whole answer has replaced it.
enum class Left { kKept, kDropped, kReplaced };

struct Leftover {
  const char *why;
  std::vector<Fault> faults;  // empty: every other fault
  Left left;
};

std::vector<Leftover> leftovers(Remote remote) {
  switch (remote) {
    case Remote::kTrustKeys:
      return {{"a 404 drops the caller's keys", {Fault::kNotFound}, Left::kDropped},
              {"an answer without keys is not stored", {Fault::kGarbage}, Left::kKept},
              {"a whole answer replaces the stale keys", {Fault::kOversized}, Left::kReplaced},
              {"a failed fetch keeps the stale keys", {}, Left::kKept}};
    case Remote::kCapabilities:
      return {{"an unverified answer is discarded", {Fault::kGarbage}, Left::kKept},
              {"a whole answer replaces the stale one", {Fault::kOversized}, Left::kReplaced},
              {"a failed fetch keeps the stale capabilities", {}, Left::kKept}};
    case Remote::kBlacklist:
      return {
          {"an invalid answer is not stored", {Fault::kGarbage, Fault::kOversized}, Left::kKept},
          {"a failed query keeps the stale answer", {}, Left::kKept}};
    case Remote::kPolicies:
      return {{"a 404 drops the stale policies", {Fault::kNotFound}, Left::kDropped},
              {"an answer without policies drops them", {Fault::kGarbage}, Left::kDropped},
              {"a whole answer replaces the stale one", {Fault::kOversized}, Left::kReplaced},
              {"a failed fetch keeps the stale policies", {}, Left::kKept}};
    case Remote::kCustomers:
    case Remote::kDelegatedAdmin:
      break;  // no stale answer stands in for theirs
  }
  return {};
}

class FaultLeftovers : public Faults, public ::testing::WithParamInterface<Remote> {};

TEST_P(FaultLeftovers, TheNextValidationFindsTheStaleAnswerKeptDroppedOrReplaced) {
  const Remote remote = GetParam();
  const bool access = remote == Remote::kPolicies;
  const uint32_t admitted = access ? TARVEX_ACCESS_GRANTED : TARVEX_STATUS_ACCEPTED;
  // Without a stale answer an unreachable remote leaves these.
  const Outcome gone = access ? Outcome{TARVEX_ERR_HTTP_STATUS, TARVEX_ACCESS_DENIED}
                       : remote == Remote::kTrustKeys
                           ? Outcome{TARVEX_OK, TARVEX_STATUS_BAD_SERVICEKEY}
                           : Outcome{TARVEX_ERR_HTTP_STATUS, kNoIdentity};
  const std::vector<Leftover> rows = leftovers(remote);
  for (Fault fault : {Fault::kServerError, Fault::kNotFound, Fault::kForbidden, Fault::kGarbage,
                      Fault::kOversized, Fault::kAborted}) {
    const Leftover *row = nullptr;
    for (const Leftover &candidate : rows) {
      bool hit = candidate.faults.empty();
      for (Fault f : candidate.faults) hit = hit || f == fault;
      if (hit) {
        row = &candidate;
        break;
      }
    }
    ASSERT_NE(row, nullptr);
    for (bool use_stale : {false, true}) {
      for (Form form : tarvex::test::kBothForms) {
        SCOPED_TRACE(std::string(fault_name(fault)) + (use_stale ? ", use_stale on, " : ", off, ") +
                     tarvex::test::form_name(form) + ": " + row->why);
        const bool background = use_stale && form == Form::kSync;
        run(remote, fault, Cached::kStale, use_stale, form, background);
        ASSERT_EQ(tarvex_config_int(host_->context(), TARVEX_CONFIG_USE_STALE, 0), TARVEX_OK);
        server_->stop();
        Outcome next = attempt(remote, Form::kSync);
        server_->start(port_);
        std::vector<size_t> requests = take_requests();
        const size_t asked = requests[static_cast<size_t>(remote)];
        switch (row->left) {
          case Left::kKept:
            EXPECT_EQ(next.rc, TARVEX_OK);
            EXPECT_EQ(next.status, admitted);
            EXPECT_EQ(asked, 1u);
            break;
          case Left::kDropped:
            EXPECT_EQ(next.rc, gone.rc);
            EXPECT_EQ(next.status, gone.status);
            EXPECT_EQ(asked, 1u);
            break;
          case Left::kReplaced:
            EXPECT_EQ(next.rc, TARVEX_OK);
            EXPECT_EQ(next.status, admitted);
            EXPECT_EQ(asked, 0u) << "a fresh answer in the cache";
            break;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RemotesWithStaleAnswers, FaultLeftovers,
                         ::testing::Values(Remote::kTrustKeys, Remote::kCapabilities,
                                           Remote::kBlacklist, Remote::kPolicies),
                         remote_test_name);

// The breaker in front of the stub's host: opened by failing answers, it
// refuses without asking the host, lets one trial through after its pause on
// the test clock, and closes after enough successes or opens again on a
// failed trial.
class CircuitBreaker : public Faults, public ::testing::WithParamInterface<Form> {
 protected:
  void SetUp() override {
    Faults::SetUp();
    tarvex_circuitbreaker_requirement breaker{};
    breaker.failure_threshold = 3;
    breaker.success_threshold = 2;
    breaker.open_seconds = 10;
    ASSERT_EQ(tarvex_config_circuitbreaker_requirement(host_->context(), &breaker), TARVEX_OK);
    // Every check asks the policy service.
    ASSERT_EQ(tarvex_config_int(host_->context(), TARVEX_CONFIG_POLICY_LIFETIME, -1), TARVEX_OK);
  }

  using Step = std::tuple<tarvex_result, uint32_t, size_t>;
  // One access check: its code, the access status, and the requests handed to the host.
  Step ask() {
    Outcome o = check_access(GetParam());
    std::vector<size_t> requests = take_requests();
    return {o.rc, o.status, requests[static_cast<size_t>(Remote::kPolicies)]};
  }
  size_t changes_to(const char *state) const {
    const std::string line = std::string("Circuit breaker state changed to ") + state +
                             " for host 127.0.0.1:" + std::to_string(port_) + ".";
    size_t n = 0;
    for (const tarvex::test::LogLine &l : log_.lines()) n += l.text == line;
    return n;
  }
  static void fail_with_503() {
    stub::Fault f;
    f.status = 503;
    server_->set_fault(stub::Route::policies, f);
  }
};

TEST_P(CircuitBreaker, OpensRefusesHalfOpensAndClosesOnTheTestClock) {
  const Step failed{TARVEX_ERR_HTTP_STATUS, TARVEX_ACCESS_DENIED, 1};
  const Step refused{TARVEX_ERR_CIRCUIT_OPEN, TARVEX_ACCESS_DENIED, 0};
  const Step granted{TARVEX_OK, TARVEX_ACCESS_GRANTED, 1};
  take_requests();

  stub::Fault server_error;
  server_error.status = 500;
  server_->set_fault(stub::Route::policies, server_error);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ask(), failed);
  EXPECT_EQ(changes_to("OPEN"), 0u) << "a 500 is an answer, no failure of the host";

  fail_with_503();
  EXPECT_EQ(ask(), failed);
  EXPECT_EQ(ask(), failed);
  EXPECT_EQ(changes_to("OPEN"), 0u) << "two failures leave it closed";
  EXPECT_EQ(ask(), failed);
  EXPECT_EQ(changes_to("OPEN"), 1u) << "the third failure opens it";

  server_->reset_stats();
  EXPECT_EQ(ask(), refused);
  EXPECT_EQ(server_->requests(stub::Route::policies), 0u);
  EXPECT_TRUE(log_.contains(" failed with a broken circuit error."));
  // The pause is 10 s less at most 15 %: still open after 8 s.
  tarvex::testing::advance_clock(8);
  EXPECT_EQ(ask(), refused);

  server_->clear_faults();
  tarvex::testing::advance_clock(4);
  EXPECT_EQ(ask(), granted) << "the trial after the pause";
  EXPECT_EQ(changes_to("HALF"), 1u);
  EXPECT_EQ(changes_to("CLOSED"), 0u) << "one success keeps it half open";
  EXPECT_EQ(ask(), granted);
  EXPECT_EQ(changes_to("CLOSED"), 1u) << "the second success closes it";
  EXPECT_EQ(ask(), granted);

  // Open again, then a trial that finds nothing listening.
  fail_with_503();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(), failed);
  EXPECT_EQ(changes_to("OPEN"), 2u);
  EXPECT_EQ(ask(), refused);
  tarvex::testing::advance_clock(12);
  server_->stop();
  EXPECT_EQ(ask(), failed) << "the trial is sent";
  EXPECT_EQ(changes_to("HALF"), 2u);
  EXPECT_EQ(changes_to("OPEN"), 3u) << "a failed trial opens it again";
  server_->start(port_);
  server_->clear_faults();
  EXPECT_EQ(ask(), refused);
}

TEST_P(CircuitBreaker, AnExemptServiceIsNeitherCountedNorRefused) {
  const char *exempt_names[] = {"policysets"};
  tarvex::Ptr<tarvex_array> exempt;
  ASSERT_EQ(tarvex_alloc_array(exempt_names, 1, tarvex::out(exempt)), TARVEX_OK);
  tarvex_circuitbreaker_requirement breaker{};
  breaker.failure_threshold = 1;
  breaker.success_threshold = 1;
  breaker.open_seconds = 10;
  breaker.exempt_services = exempt.get();
  ASSERT_EQ(tarvex_config_circuitbreaker_requirement(host_->context(), &breaker), TARVEX_OK);
  take_requests();

  fail_with_503();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ask(), Step(TARVEX_ERR_HTTP_STATUS, TARVEX_ACCESS_DENIED, 1));
  }
  EXPECT_EQ(changes_to("OPEN"), 0u) << "failures of an exempt service are not counted";

  // A failure of another service on the same host opens its circuit.
  server_->clear_faults();
  const std::string trust = server_->base_url() + "/trust/acme/capabilities/servicekeys";
  tarvex_request request{};
  request.method = TARVEX_METHOD_GET;
  request.url = const_cast<char *>(trust.c_str());
  tarvex_response nothing{};
  ASSERT_EQ(tarvex_circuit_record(host_->context(), &request, &nothing), TARVEX_OK);
  EXPECT_EQ(changes_to("OPEN"), 1u);
  EXPECT_EQ(ask(), Step(TARVEX_OK, TARVEX_ACCESS_GRANTED, 1)) << "not refused";
}

std::string form_test_name(const ::testing::TestParamInfo<Form> &param) {
  return param.param == Form::kSync ? "Sync" : "Async";
}

INSTANTIATE_TEST_SUITE_P(BothForms, CircuitBreaker, ::testing::ValuesIn(tarvex::test::kBothForms),
                         form_test_name);

// At the largest response size the library's buffer is one byte more than
// the adapter keeps of a body: an answer padded past both is still cut to
// the limit and read, not taken for a broken transfer.
TEST_F(Faults, AnOversizedAnswerAtTheLargestLimitIsCutNotAborted) {
  constexpr int32_t kLargestLimit = 262144;
  for (size_t size : {size_t{kLargestLimit}, size_t{kLargestLimit} + 1, size_t{1} << 20}) {
    for (Form form : tarvex::test::kBothForms) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + tarvex::test::form_name(form));
      ASSERT_EQ(tarvex_config_int(host_->context(), TARVEX_CONFIG_MAX_RESPONSE_SIZE, kLargestLimit),
                TARVEX_OK);
      ASSERT_EQ(tarvex_config_int(host_->context(), TARVEX_CONFIG_POLICY_LIFETIME, -1), TARVEX_OK);
      stub::Fault padded;
      padded.oversize = size;
      server_->set_fault(stub::Route::policies, padded);
      Outcome o = check_access(form);
      EXPECT_EQ(o.rc, TARVEX_OK) << tarvex_result_name(o.rc);
      EXPECT_EQ(o.status, TARVEX_ACCESS_GRANTED);
    }
  }
}

}  // namespace
