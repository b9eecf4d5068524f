// Stub remote services on loopback: Trust, Customers, delegated
// administration and policy service, served from a scenario, with faults and
// counters per route, and the minting of the tokens and proofs that clients
// present. A test tool: it throws std::exception on bad input.
#ifndef TARVEX_STUB_H
#define TARVEX_STUB_H

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::stub {

// An RSA key pair as RSA key texts. `private_key` may be empty for a key that
// is only published and cannot sign.
struct KeyPair {
  std::string private_key;
  std::string public_key;
};

// Generates a key pair of the given size (0: 2048 bits).
KeyPair generate_key(uint32_t bits);
// The index-th key of a process-wide pool of generated keys of that size, made
// on first use, so that scenarios in one process share the slow generation.
KeyPair pooled_key(uint32_t bits, size_t index);
// Completes a pair that has only its private key; throws when neither is set.
KeyPair complete_key(KeyPair pair);

struct Instance {
  std::string name;
  std::vector<KeyPair> keys;  // empty: `key_count` keys are generated
  size_t key_count = 0;       // 0 with no keys: the instance publishes its service's keys
};

struct Service {
  std::string name;
  std::string profile;                 // empty: "serviceProfile" is null
  bool multi_tenant = false;           // "isMultiTenantService"
  std::vector<std::string> customers;  // single-tenant only: empty serves every customer
  std::vector<KeyPair> keys;           // empty: `key_count` keys are generated
  size_t key_count = 1;
  // When the list is not empty, a key request for an instance not in it is
  // answered with 404; when it is empty, every instance publishes the
  // service's keys.
  std::vector<Instance> instances;
};

struct Customer {
  std::string id;
  std::string profile;  // empty: "serviceProfile" is null
};

struct AdministeredCustomer {
  std::string customer;
  bool full_access = true;  // false: custom (limited) administration
};

struct Administrator {
  std::string user;
  std::vector<AdministeredCustomer> customers;
};

// One identity of a policy query: type "service", "admin" or "group".
struct PolicyIdentity {
  std::string type;
  std::string id;
};

// Answered to a policy query for `customer` (empty: any customer) that names
// one of `identities`. A "service" identity without "/" also matches that
// service's instances ("svc" matches "svc/i1").
struct Policy {
  std::string customer;
  std::vector<PolicyIdentity> identities;
  std::vector<std::string> permissions;
  std::vector<std::string> scopes;
};

struct Capabilities {
  std::string min_algorithm = "QX-RSA-SHA256";
  std::string max_algorithm = "QX-RSA-SHA256-2";
  std::string signing_key;  // private key text; empty: the first Trust key signs
};

// Claims of a minted bearer token. Unset optionals and empty lists are left
// out of the payload.
struct TokenCustomer {
  std::string customer_id;      // "CustomerId"
  std::string service_profile;  // "ServiceProfile"; empty: left out
  std::string access_type;      // "AccessType", e.g. "full" or "custom"; empty: left out
};

struct UserContext {  // "ctx_user"
  std::string oid, sid, upn, email;
  std::vector<std::string> customers;  // e.g. "cust:/vmq/" followed by a customer id
};

struct DirectoryContext {  // "ctx_directory_context"
  std::string forest, domain, identity_provider, tenant;
};

enum class GroupsForm {
  plaintext,   // "ctx_user_groups" of type "plaintext"
  compressed,  // "ctx_user_groups" of type "compressed": raw DEFLATE, base64
  ctx_groups,  // the plain array "ctx_groups"
};

struct Token {
  std::optional<std::string> user_id, principal, email, name, sub;
  std::vector<std::string> amr;
  std::vector<TokenCustomer> customers;
  std::optional<bool> customers_truncated;
  std::optional<UserContext> user;
  std::optional<DirectoryContext> directory;
  std::vector<std::string> groups;
  GroupsForm groups_form = GroupsForm::plaintext;
  std::vector<std::string> admin_groups;  // "ctx_admin_groups"
  std::optional<int64_t> exp;             // unset: now + `expires_in`
  int64_t expires_in = 3600;
  bool omit_exp = false;
  // Further members written as they stand: name and JSON value text.
  std::vector<std::pair<std::string, std::string>> raw_claims;
  std::string alg = "RS256";  // header "alg"
  size_t trust_key = 0;       // index of the Trust key that signs
  std::string signing_key;    // private key text overriding the Trust key
};

struct ProofOptions {
  int64_t expires_in = 3600;              // seconds from now
  size_t trust_key = 0;                   // index of the Trust key that signs
  std::string signing_key;                // private key text overriding the Trust key
  std::optional<std::string> thumbprint;  // unset: a piece of the signing Trust key's text
  std::string customer;                   // selects the key set as a Trust lookup would
};

// A token minted when the scenario is loaded, by name.
struct NamedToken {
  std::string name;
  Token token;
};

struct Scenario {
  uint32_t key_bits = 2048;  // size of generated keys
  std::vector<KeyPair> trust_keys;
  size_t trust_key_count = 1;      // generated when `trust_keys` is empty
  bool trust_multi_tenant = true;  // "isMultiTenantService" of the Trust service's own keys
  // Answer 401 to Customers, DA, policy and blacklist requests whose
  // "Authorization" header carries no service key that verifies with the
  // calling service's published keys over the request's URL.
  bool require_service_keys = false;
  Capabilities capabilities;
  std::vector<Service> services;
  std::vector<Customer> customers;
  std::vector<Administrator> administrators;
  // Token texts (or their signature segments) or names of `tokens`.
  std::vector<std::string> blacklist;
  std::vector<Policy> policies;
  std::vector<NamedToken> tokens;

  // Reads the JSON scenario format (README.md); throws std::runtime_error.
  static Scenario from_json(std::string_view text);
  // Reads a regular file of at most scenario_file_limit bytes; anything else
  // (a device, a pipe, a larger file) is refused before it is read.
  static Scenario from_file(const std::string &path);
};

inline constexpr size_t scenario_file_limit = size_t{4} << 20;

// Fills every empty key list from the pool (`pooled_key`) and completes the
// public halves of given keys. Idempotent.
void complete_keys(Scenario &scenario);

// A Token read from its JSON form (README.md), as the scenario's "tokens" and
// the control route use it.
Token token_from_json(std::string_view text);

// Minting; the scenario's keys must be complete. Throws on a bad key index or
// an unknown service or instance.
std::string mint_token(const Scenario &scenario, const Token &token);
std::string mint_proof(const Scenario &scenario, std::string_view service,
                       std::string_view instance = {}, const ProofOptions &options = {});
// The answers of the Trust routes, as served.
std::string keyset_text(const Scenario &scenario, std::string_view customer,
                        std::string_view service, std::string_view instance = {});
std::string capabilities_text(const Scenario &scenario);
// The Trust public keys joined with ";", as a host configures them.
std::string trust_public_keys(const Scenario &scenario);
// The key pairs a service (or one of its instances) publishes.
const std::vector<KeyPair> &service_keys(const Scenario &scenario, std::string_view service,
                                         std::string_view instance = {});
// base64url without padding, as in JWT segments.
std::string base64url(std::string_view bytes);

enum class Route {
  trust_publickeys,
  trust_capabilities,
  trust_blacklist,
  customers,
  delegated_administration,
  policies,
};
inline constexpr size_t route_count = 6;
inline constexpr std::array<Route, route_count> all_routes = {
    Route::trust_publickeys, Route::trust_capabilities,       Route::trust_blacklist,
    Route::customers,        Route::delegated_administration, Route::policies};
// "trust-publickeys", "trust-capabilities", "trust-blacklist", "customers",
// "delegatedadministration", "policysets".
std::string_view route_name(Route route);
std::optional<Route> route_from_name(std::string_view name);

// What a route does instead of its answer. `delay` comes first; then the
// first set of: drop, abort_body, status, garbage, oversize.
struct Fault {
  std::chrono::milliseconds delay{0};
  bool drop = false;        // close the connection without any response
  bool abort_body = false;  // announce the answer's Content-Length, send half, close
  int status = 0;           // answer with this status and a short text body
  bool garbage = false;     // status 200 with a body that is not the answer's format
  size_t oversize = 0;      // status 200, the answer padded with spaces to this many bytes
  uint32_t times = 0;       // 0: every request; else only the next `times` requests
};

// The most of a request body that the counters keep.
inline constexpr size_t recorded_body_limit = 65536;

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;      // the first recorded_body_limit bytes of the body
  size_t body_size = 0;  // the whole body's length
  // The first value of a header (name without letter case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

struct RouteStats {
  uint64_t requests = 0;  // every request on the route, faulted ones included
  uint64_t faults = 0;    // requests answered by a fault
  std::optional<RecordedRequest> last;
};

struct ServerOptions {
  size_t threads = 32;          // concurrent connections served
  bool control_routes = false;  // the "/_stub/..." routes (README.md)
  // false: every answer closes its connection. A client such as libcurl
  // sends a request again when a reused connection closes without an
  // answer, so tests that count requests under a "drop" fault turn this off.
  bool keep_alive = true;
  // Requests served on one kept-alive connection before the stub closes it.
  size_t keep_alive_requests = 5;
  // Largest request body. One declared longer is answered 413 unread, one
  // that runs longer (chunked; counted with its framing) 400, and a
  // compressed one 400; each closes its connection.
  size_t max_payload = size_t{1} << 20;
  // Time a request's line and headers have to arrive, from their first byte,
  // and their largest size; past either the connection is closed.
  std::chrono::milliseconds header_timeout{5000};
  size_t max_header_bytes = 65536;
};

// The HTTP server, run on a thread of its own in the calling process. Every
// member function may be called from any thread while it runs.
class Server {
 public:
  // Completes the scenario's keys and mints its named tokens.
  explicit Server(Scenario scenario, ServerOptions options = {});
  ~Server();  // stops
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Listens on 127.0.0.1:port (0: any free port); throws when it cannot.
  void start(uint16_t port = 0);
  // Stops listening, ends open connections and pending delays, joins.
  void stop();
  bool running() const;
  uint16_t port() const;
  std::string base_url() const;      // "http://127.0.0.1:PORT"
  std::string url_template() const;  // "http://127.0.0.1:PORT/[service]"

  // A copy of the current scenario (keys complete).
  Scenario scenario() const;
  // Changes the scenario in place; later requests see the change.
  void update_scenario(const std::function<void(Scenario &)> &change);
  // A token minted from the scenario's `tokens` at load, by name.
  std::string named_token(std::string_view name) const;
  std::string mint_token(const Token &token) const;
  std::string mint_proof(std::string_view service, std::string_view instance = {},
                         const ProofOptions &options = {}) const;
  void add_to_blacklist(std::string token);

  void set_fault(Route route, Fault fault);
  void clear_fault(Route route);
  void clear_faults();

  RouteStats stats(Route route) const;
  uint64_t requests(Route route) const { return stats(route).requests; }
  std::optional<RecordedRequest> last_request(Route route) const { return stats(route).last; }
  void reset_stats();

  // What the executable prints at start: URL template, Trust public keys,
  // service public keys, named tokens and one proof per service and instance,
  // as JSON. Private keys are included only when asked for.
  std::string state_json(bool include_private_keys = false) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::stub

#endif
