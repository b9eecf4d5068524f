/*
 * Runs the HTTP server that a proxy asks about each request. The constructor prepares the library
 * context, the validation requirement, the policy templates and the URL prefixes; the last three
 * are only read afterwards, so worker threads share them without a lock, while the counters are
 * atomic. A request for "/auth" or "/auth/NAME" passes from the pre-routing handler through
 * authorize to decide, which ends at the first check that fails. The library's own remote requests
 * go through callbacks that find the Impl by the context's userdata and count them.
 */
#include "daemon.h"

#include <httplib.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "answer.h"
#include "core/ptr.h"
#include "tarvex/context.h"
#include "tarvex/curl.h"
#include "tarvex/identity.h"
#include "tarvex/openssl.h"
#include "tarvex/policy.h"
#include "tarvex/transport.h"

namespace tarvex::authd {
namespace {

// The comparison is exact, so "PATCH", "get" and an empty name all fall through to GET.
uint32_t method_number(const std::string &name) {
  static constexpr std::pair<const char *, uint32_t> methods[] = {
      {"GET", TARVEX_METHOD_GET},         {"POST", TARVEX_METHOD_POST},
      {"PUT", TARVEX_METHOD_PUT},         {"DELETE", TARVEX_METHOD_DELETE},
      {"OPTIONS", TARVEX_METHOD_OPTIONS}, {"HEAD", TARVEX_METHOD_HEAD},
      {"TRACE", TARVEX_METHOD_TRACE}};
  for (const auto &[text, number] : methods) {
    if (name == text) return number;
  }
  // Only the URL is signed; another method still validates.
  return TARVEX_METHOD_GET;
}

// The precision in "%.*s" bounds the read to length, so the message needs no terminating zero.
// Levels above 3 are printed as "error", which keeps the index inside names.
int log_line(tarvex_context *, uint32_t level, const char *message, size_t length, void *) {
  static constexpr const char *names[] = {"debug", "info", "warning", "error"};
  std::fprintf(stderr, "tarvex-authd: %s: %.*s\n", names[level < 4 ? level : 3],
               static_cast<int>(length), message);
  return 0;
}

std::string read_key_file(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the key file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  std::string key = text.str();
  // Editors end a file with a newline; trailing line ends and spaces are cut so that the setting
  // ends with the key itself.
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' '))
    key.pop_back();
  return key;
}

// Used while the daemon is being built, where a failed setting must stop the start instead of
// leaving a half-configured context.
void check(tarvex_result rc, const char *what) {
  if (rc != TARVEX_OK)
    throw std::runtime_error(std::string("cannot set ") + what + ": " + tarvex_result_name(rc));
}

// The services the library asks, by their name in the URL template, and a
// last slot for any other URL.
constexpr const char *remote_services[] = {"trust", "customers", "delegatedadministration",
                                           "policysets"};
// The index of a name here is also its index in prefixes and remote_requests; the extra slot is
// the last one.
constexpr size_t remote_slots = std::size(remote_services) + 1;

// The casts matter: std::tolower is undefined for a negative char other than EOF.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// The start of every URL of each service: the template up to "[service]",
// the name and the character that follows it in the template.
std::vector<std::string> service_prefixes(const std::string &url_template) {
  // The template "x/[service]/y" gives "x/trust/", "x/customers/" and so on. The character after
  // the name keeps "trust" from also matching a longer name that starts with it.
  std::vector<std::string> out;
  size_t at = url_template.find("[service]");
  for (const char *name : remote_services) {
    if (at == std::string::npos) {
      // An empty entry keeps the indexes in step with remote_services. count_remote skips it, so
      // without "[service]" in the template all requests land in the last slot.
      out.emplace_back();
      continue;
    }
    std::string prefix = url_template.substr(0, at) + name;
    // 9 is the length of "[service]". A template that ends there has no character to add.
    if (at + 9 < url_template.size()) prefix += url_template[at + 9];
    out.push_back(prefix);
  }
  return out;
}

// A required policy the daemon owns: its two arrays.
struct OwnedPolicy {
  // Zeroed at the start, so if building the second array throws, the destructor meets a null
  // pointer and not an indeterminate one. Copying is deleted because two owners would release the
  // same arrays.
  tarvex_policy policy{};
  OwnedPolicy() = default;
  OwnedPolicy(const OwnedPolicy &) = delete;
  OwnedPolicy &operator=(const OwnedPolicy &) = delete;
  ~OwnedPolicy() { tarvex_reset_policy(&policy); }
};

tarvex::Ptr<tarvex_array> make_array(const std::vector<std::string> &strings) {
  std::vector<const char *> items;
  for (const std::string &s : strings) items.push_back(s.c_str());
  tarvex::Ptr<tarvex_array> array;
  // On failure check throws, so callers never see an array that was not allocated.
  check(tarvex_alloc_array(items.data(), items.size(), tarvex::out(array)), "a policy");
  return array;
}

// The concrete policies of one request, stored one after the other as the
// access check takes them.
class RequiredPolicies {
 public:
  RequiredPolicies() = default;
  RequiredPolicies(const RequiredPolicies &) = delete;
  RequiredPolicies &operator=(const RequiredPolicies &) = delete;
  ~RequiredPolicies() {
    // Only the contents are released here; the records themselves belong to the vector.
    for (tarvex_policy &p : policies_) tarvex_reset_policy(&p);
  }
  // Room for count policies, so that add cannot fail.
  void reserve(size_t count) { policies_.reserve(count); }
  // Takes over the arrays of policy and frees its record.
  void add(tarvex_policy *policy) {
    // This copies the record with its array pointers. The original is then blanked before it is
    // freed, or the arrays would be released while policies_ still points at them.
    policies_.push_back(*policy);
    *policy = {};
    tarvex_free_policy(policy);
  }
  const tarvex_policy *data() const { return policies_.data(); }
  uint64_t count() const { return policies_.size(); }

 private:
  std::vector<tarvex_policy> policies_;
};

}  // namespace

// Everything the handlers and callbacks share. It lives on the heap behind impl_, so the raw
// pointers to it in the userdata and the lambdas stay good for the daemon's life. config must not
// change after construction, because requirement points into its strings.
struct Daemon::Impl {
  Config config;
  tarvex::Ptr<tarvex_context> context;
  tarvex_validation_requirement requirement{};
  httplib::Server http;
  std::thread thread;
  std::atomic<uint16_t> port{0};
  std::array<std::atomic<uint64_t>, outcome_count> outcomes{};
  std::vector<std::string> prefixes;  // of remote_services
  std::array<std::atomic<uint64_t>, remote_slots> remote_requests{};
  // The templates of each location's required policies, as configured.
  std::map<std::string, std::vector<std::unique_ptr<OwnedPolicy>>> locations;

  // The enumerator is the array index, so a new Outcome also needs outcome_count raised.
  void count(Outcome o) { outcomes[static_cast<size_t>(o)].fetch_add(1); }

  void count_remote(const char *url) {
    // Starts at the slot for other URLs, which a null or unmatched URL keeps.
    size_t slot = remote_slots - 1;
    std::string_view text = url != nullptr ? url : "";
    for (size_t i = 0; i < prefixes.size(); i++) {
      if (!prefixes[i].empty() && starts_with_nocase(text, prefixes[i])) {
        slot = i;
        break;
      }
    }
    remote_requests[slot].fetch_add(1);
  }

  // Null when the userdata cannot be read; the callbacks then still send the request, only
  // uncounted.
  static Impl *of(tarvex_context *context) {
    void *self = nullptr;
    if (tarvex_userdata(context, &self) != TARVEX_OK) return nullptr;
    return static_cast<Impl *>(self);
  }

  static int counting_request(tarvex_context *context, const tarvex_request *request,
                              tarvex_response *response) {
    // Counted before sending, so requests that fail are in the total as well.
    if (Impl *self = of(context)) self->count_remote(request->url);
    return tarvex_curl_request_callback(context, request, response);
  }

  // Background refreshes run on clones of the context, which keep its userdata.
  static int counting_async_request(tarvex_async_result *result, const tarvex_request *request,
                                    int32_t *timeout, int32_t timeout_seconds) {
    tarvex_context *context = nullptr;
    // An asynchronous callback gets no context, so it is looked up through the result to reach the
    // counters.
    if (tarvex_async_result_source(result, &context) == TARVEX_OK) {
      if (Impl *self = of(context)) self->count_remote(request->url);
    }
    return tarvex_curl_async_request_callback(result, request, timeout, timeout_seconds);
  }

  // Prometheus' text format.
  std::string metrics_text() const {
    std::string text =
        "# HELP tarvex_authd_validations_total Answers to the proxy by outcome.\n"
        "# TYPE tarvex_authd_validations_total counter\n";
    // Outcomes that have not occurred are written as 0 too, so each series exists from the first
    // scrape. The counters are loaded one by one; under load the figures may be from slightly
    // different moments.
    for (size_t i = 0; i < outcome_count; i++) {
      text += "tarvex_authd_validations_total{outcome=\"";
      text += outcome_name(static_cast<Outcome>(i));
      text += "\"} " + std::to_string(outcomes[i].load()) + "\n";
    }
    text +=
        "# HELP tarvex_authd_remote_requests_total Requests sent to the remote services.\n"
        "# TYPE tarvex_authd_remote_requests_total counter\n";
    for (size_t i = 0; i < remote_slots; i++) {
      text += "tarvex_authd_remote_requests_total{service=\"";
      // The last slot has no entry in remote_services and must not be used as an index there.
      text += i < std::size(remote_services) ? remote_services[i] : "other";
      text += "\"} " + std::to_string(remote_requests[i].load()) + "\n";
    }
    tarvex_circuit_counts circuits{};
    tarvex_global_circuit_counts(&circuits);
    text +=
        "# HELP tarvex_authd_circuit_hosts Remote hosts by the state of their circuit.\n"
        "# TYPE tarvex_authd_circuit_hosts gauge\n"
        "tarvex_authd_circuit_hosts{state=\"closed\"} " +
        std::to_string(circuits.closed) +
        "\n"
        "tarvex_authd_circuit_hosts{state=\"open\"} " +
        std::to_string(circuits.open) +
        "\n"
        "tarvex_authd_circuit_hosts{state=\"half_open\"} " +
        std::to_string(circuits.half_open) + "\n";
    static constexpr std::pair<uint32_t, const char *> caches[] = {
        {TARVEX_CACHE_CAPABILITIES, "capabilities"},
        {TARVEX_CACHE_PUBLICKEY, "publickey"},
        {TARVEX_CACHE_SERVICEPROFILE, "serviceprofile"},
        {TARVEX_CACHE_NONCE, "nonce"},
        {TARVEX_CACHE_CUSTOMER, "customer"},
        {TARVEX_CACHE_BLACKLIST, "blacklist"},
        {TARVEX_CACHE_POLICY, "policy"}};
    text +=
        "# HELP tarvex_authd_cache_entries Entries of the process-wide caches, expired ones "
        "included.\n"
        "# TYPE tarvex_authd_cache_entries gauge\n";
    for (const auto &[id, name] : caches) {
      // Reset for each cache, so that no figure carries over from the one before.
      uint64_t entries = 0;
      tarvex_global_cache_entries(id, &entries);
      text += "tarvex_authd_cache_entries{cache=\"";
      text += name;
      text += "\"} " + std::to_string(entries) + "\n";
    }
    return text;
  }

  // Each request that gets here is counted once, whatever the answer. Headers are present only on
  // an allowed answer, so a refusal tells the proxy nothing about the caller.
  void authorize(const httplib::Request &req, httplib::Response &res) {
    Answer a = decide(req);
    count(a.outcome);
    res.status = a.status;
    for (const auto &[name, value] : a.headers) res.set_header(name, value);
  }

  // The order matters: the peer is checked before its headers are used, and an unknown location is
  // refused before the library is asked to validate anything. Policies come last because they need
  // the validated identity.
  Answer decide(const httplib::Request &req) {
    // Starts as unavailable with 503; returning it untouched reports a fault of the setup, not of
    // the caller.
    Answer refused;
    if (!is_trusted_proxy(config, req.remote_addr)) {
      // The X-Original-* headers of anyone else are not believed.
      refused.outcome = Outcome::untrusted;
      refused.status = 403;
      return refused;
    }
    std::string url = req.get_header_value("X-Original-URL");
    if (url.empty()) {
      // A proxy that does not say what was requested is misconfigured.
      std::fprintf(stderr, "tarvex-authd: error: a request without X-Original-URL\n");
      return refused;  // 503
    }
    // Stays null when no location is named; the identity alone then decides.
    const std::vector<std::unique_ptr<OwnedPolicy>> *required = nullptr;
    // "/auth/NAME": the proxy's configuration names the location in the path
    // of its subrequest, where no client can reach.
    std::string location = req.path.size() > 6 ? req.path.substr(6) : std::string();
    // "/auth/" is 6 characters long, so "/auth/app" gives "app", while "/auth" and "/auth/" give
    // an empty name.
    if (!location.empty()) {
      auto found = locations.find(location);
      // The name comes from the path, so header_value encodes its control bytes before it is
      // logged, which keeps the entry on one line.
      if (found == locations.end()) {
        // Deciding without the policies the proxy asked for could let a request through.
        std::fprintf(stderr, "tarvex-authd: error: no policy for the location \"%s\"\n",
                     header_value(location).c_str());
        return refused;  // 503
      }
      required = &found->second;
    }
    // A null identity with TARVEX_OK is how answer_for is told that there was no credential; it
    // answers 401.
    if (!req.has_header("Authorization")) return answer_for(TARVEX_OK, nullptr);
    std::string authorization = req.get_header_value("Authorization");
    tarvex_request signed_request{};
    signed_request.method = method_number(req.get_header_value("X-Original-Method"));
    // Only borrowed: url has to outlive the validation call below.
    signed_request.url = url.data();
    tarvex::Ptr<tarvex_identity> identity;
    tarvex_result rc = tarvex_validate_identity(
        context.get(), authorization.c_str(), &signed_request, &requirement, tarvex::out(identity));
    Answer a = answer_for(rc, identity.get());
    // An allowed outcome implies a non-null identity, since answer_for refuses null first, so the
    // dereference below is sound. A caller already refused costs no policy request.
    if (a.outcome == Outcome::allowed && required != nullptr) {
      // Denied until the check says otherwise.
      uint32_t access = TARVEX_ACCESS_DENIED;
      tarvex_result checked = check_access(*required, *identity, &access);
      a = answer_for_access(std::move(a), checked, access);
    }
    return a;
  }

  // Whether the policy service grants the identity one of the required
  // policies: as a calling service, as an administrator, or both.
  tarvex_result check_access(const std::vector<std::unique_ptr<OwnedPolicy>> &templates,
                             const tarvex_identity &identity, uint32_t *access) {
    RequiredPolicies required;
    // Without the room reserved, push_back in add could throw while policy is still a bare
    // pointer, and the record would leak.
    required.reserve(templates.size());
    for (const auto &t : templates) {
      tarvex_policy *policy = nullptr;
      // Fills in the template for this caller, with the customer of the identity and not the
      // configured one. The template itself is shared by all requests and stays as it was.
      tarvex_result rc =
          tarvex_required_policy(&t->policy, identity.customer, config.service_name.c_str(),
                                 identity.service_profile, &policy);
      // The policies added so far are released by the destructor of required, and decide turns the
      // error into 503.
      if (rc != TARVEX_OK) return rc;
      required.add(policy);
    }
    // The query borrows the identity's strings, which the caller keeps until this returns.
    tarvex_access_query query{};
    query.customer = identity.customer;
    query.user = identity.user_id;
    query.service = identity.service;
    query.instance = identity.instance;
    query.admin_claims = identity.admin_claims;
    query.bearer_token = identity.bearer_token;
    return tarvex_check_access(context.get(), required.data(), required.count(), &query, access);
  }
};

// Any failed step throws. impl_ is complete by then, so its members, the context included, are
// released on the way out.
Daemon::Daemon(Config config) : impl_(std::make_unique<Impl>()) {
  Impl &d = *impl_;
  d.config = std::move(config);
  const Config &c = d.config;
  tarvex_context *raw = nullptr;
  check(tarvex_init(&raw), "up a context");
  // Handed over at once, before the next check can throw; raw is only an alias from here on.
  d.context.reset(raw);
  check(tarvex_config_string(raw, TARVEX_CONFIG_SERVICE_URL, c.service_url.c_str()), "service_url");
  check(tarvex_config_string(raw, TARVEX_CONFIG_SERVICE_NAME, c.service_name.c_str()),
        "service_name");
  // Optional settings left empty are not passed on, so the library keeps its own value.
  if (!c.instance_name.empty())
    check(tarvex_config_string(raw, TARVEX_CONFIG_INSTANCE_NAME, c.instance_name.c_str()),
          "instance_name");
  if (!c.key_file.empty())
    check(tarvex_config_string(raw, TARVEX_CONFIG_RSAKEY, read_key_file(c.key_file).c_str()),
          "the key of key_file");
  if (!c.trust_public_keys.empty())
    check(tarvex_config_string(raw, TARVEX_CONFIG_TRUST_PUBLICKEYS, c.trust_public_keys.c_str()),
          "trust_public_keys");
  // 0 is a real limit and is passed; only the default of -1 is held back.
  if (c.stale_limit >= 0)
    check(tarvex_config_int(raw, TARVEX_CONFIG_STALE_LIMIT, c.stale_limit), "stale_limit");
  // The breaker is installed only for a positive count. The initializer follows the order of the
  // setting: failures, successes, seconds.
  if (c.circuit_failures > 0) {
    tarvex_circuitbreaker_requirement breaker{c.circuit_failures, c.circuit_successes,
                                              c.circuit_open_seconds, nullptr};
    check(tarvex_config_circuitbreaker_requirement(raw, &breaker), "circuit_breaker");
  }
  check(tarvex_config_log_callback(raw, log_line, TARVEX_LOG_WARNING, nullptr), "the log");
  check(tarvex_config_request_callback(raw, Impl::counting_request), "the request callback");
  check(tarvex_config_async_request_callback(raw, Impl::counting_async_request),
        "the asynchronous request callback");
  // The request callbacks reach their counters through this pointer; without it they would have no
  // Impl to count in.
  check(tarvex_config(raw, TARVEX_CONFIG_USERDATA, static_cast<void *>(impl_.get())),
        "the userdata");
  check(tarvex_openssl_install(raw), "the OpenSSL adapter");

  // Points into d.config and not into the constructor's parameter, which has been moved from and
  // ends with this call.
  d.requirement.customer = d.config.customer.c_str();
  d.requirement.allow_custom_admin = c.allow_custom_admin ? 1 : 0;
  d.requirement.customer_checks = c.customer_checks;
  // The member check reads the user's own customer from the user claims.
  d.requirement.include_user = (c.customer_checks & check_member) != 0 ? 1 : 0;
  // An administrator's groups count at the policy service.
  d.requirement.include_admin_groups = 1;
  d.requirement.skip_service_profile = c.skip_service_profile ? 1 : 0;
  d.prefixes = service_prefixes(c.service_url);
  for (const auto &[name, templates] : c.locations) {
    auto &owned = d.locations[name];
    for (const PolicyTemplate &t : templates) {
      // Held by pointer because OwnedPolicy can be neither copied nor moved.
      auto policy = std::make_unique<OwnedPolicy>();
      // release passes the array to the OwnedPolicy, whose destructor gives it back.
      policy->policy.permissions = make_array(t.permissions).release();
      policy->policy.scopes = make_array(t.scopes).release();
      owned.push_back(std::move(policy));
    }
  }
  // Left null when not configured, so an empty name is never handed over as a target.
  if (!c.target_service.empty()) d.requirement.target_service = d.config.target_service.c_str();
  if (!c.target_instance.empty()) d.requirement.target_instance = d.config.target_instance.c_str();

  uint32_t workers = c.workers;
  // The server calls this when it begins to listen and deletes the pool itself. workers is
  // captured by value because the local is gone by then.
  d.http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  d.http.set_tcp_nodelay(true);
  Impl *self = impl_.get();
  // Every method reaches "/auth" and "/auth/NAME": the subrequest keeps the
  // client's method.
  d.http.set_pre_routing_handler([self](const httplib::Request &req, httplib::Response &res) {
    // The slash in the prefix keeps a path such as "/authx" out. Handled skips routing, so no
    // route per method is needed; other paths go on to the routes below.
    if (req.path == "/auth" || req.path.starts_with("/auth/")) {
      self->authorize(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Touches neither the context nor the remote services: it shows that the server answers, not
  // that callers can be validated.
  d.http.Get("/healthz", [](const httplib::Request &, httplib::Response &res) {
    res.set_content("ok\n", "text/plain");
  });
  d.http.Get("/metrics", [self](const httplib::Request &, httplib::Response &res) {
    res.set_content(self->metrics_text(), "text/plain; version=0.0.4");
  });
}

// The accept thread uses the Impl and has to end before it is destroyed; destroying a joinable
// std::thread would also terminate the process.
Daemon::~Daemon() { stop(); }

// Binding happens on the calling thread, so a port in use is thrown to the caller instead of being
// lost on the accept thread.
void Daemon::start() {
  Impl &d = *impl_;
  const Config &c = d.config;
  int bound = c.listen_port == 0
                  ? d.http.bind_to_any_port(c.listen_address)
                  : (d.http.bind_to_port(c.listen_address, c.listen_port) ? c.listen_port : -1);
  if (bound <= 0)
    throw std::runtime_error("cannot listen on " + c.listen_address + ":" +
                             std::to_string(c.listen_port));
  // Holds the real port, which differs from the configured one when that is 0.
  d.port = static_cast<uint16_t>(bound);
  d.thread = std::thread([&d] { d.http.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!d.http.is_running()) std::this_thread::yield();
}

// Blocks until the accept loop ends, for example through stop() on another thread.
void Daemon::run() {
  start();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Daemon::stop() {
  impl_->http.stop();
  // A thread cannot join itself, so a call from the accept thread only ends the loop. After a join
  // the thread is no longer joinable, which makes a second stop() harmless.
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id())
    impl_->thread.join();
}

// 0 until start() has bound the socket.
uint16_t Daemon::port() const { return impl_->port; }

std::string Daemon::metrics() const { return impl_->metrics_text(); }

}  // namespace tarvex::authd
