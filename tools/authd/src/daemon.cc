#include "daemon.h"

#include <httplib.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "answer.h"
#include "core/ptr.h"
#include "tarvex/context.h"
#include "tarvex/curl.h"
#include "tarvex/identity.h"
#include "tarvex/openssl.h"
#include "tarvex/transport.h"

namespace tarvex::authd {
namespace {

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
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' '))
    key.pop_back();
  return key;
}

void check(tarvex_result rc, const char *what) {
  if (rc != TARVEX_OK)
    throw std::runtime_error(std::string("cannot set ") + what + ": " + tarvex_result_name(rc));
}

}  // namespace

struct Daemon::Impl {
  Config config;
  tarvex::Ptr<tarvex_context> context;
  tarvex_validation_requirement requirement{};
  httplib::Server http;
  std::thread thread;
  std::atomic<uint16_t> port{0};
  std::array<std::atomic<uint64_t>, outcome_count> outcomes{};

  void count(Outcome o) { outcomes[static_cast<size_t>(o)].fetch_add(1); }

  // Prometheus' text format.
  std::string metrics_text() const {
    std::string text = "# TYPE tarvex_authd_validations_total counter\n";
    for (size_t i = 0; i < outcome_count; i++) {
      text += "tarvex_authd_validations_total{outcome=\"";
      text += outcome_name(static_cast<Outcome>(i));
      text += "\"} " + std::to_string(outcomes[i].load()) + "\n";
    }
    return text;
  }

  void authorize(const httplib::Request &req, httplib::Response &res) {
    Answer a = decide(req);
    count(a.outcome);
    res.status = a.status;
    for (const auto &[name, value] : a.headers) res.set_header(name, value);
  }

  Answer decide(const httplib::Request &req) {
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
    if (!req.has_header("Authorization")) return answer_for(TARVEX_OK, nullptr);
    std::string authorization = req.get_header_value("Authorization");
    tarvex_request signed_request{};
    signed_request.method = method_number(req.get_header_value("X-Original-Method"));
    signed_request.url = url.data();
    tarvex_identity *identity = nullptr;
    tarvex_result rc = tarvex_validate_identity(context.get(), authorization.c_str(),
                                                &signed_request, &requirement, &identity);
    Answer a = answer_for(rc, identity);
    tarvex_free_identity(identity);
    return a;
  }
};

Daemon::Daemon(Config config) : impl_(std::make_unique<Impl>()) {
  Impl &d = *impl_;
  d.config = std::move(config);
  const Config &c = d.config;
  tarvex_context *raw = nullptr;
  check(tarvex_init(&raw), "up a context");
  d.context.reset(raw);
  check(tarvex_config_string(raw, TARVEX_CONFIG_SERVICE_URL, c.service_url.c_str()), "service_url");
  check(tarvex_config_string(raw, TARVEX_CONFIG_SERVICE_NAME, c.service_name.c_str()),
        "service_name");
  if (!c.instance_name.empty())
    check(tarvex_config_string(raw, TARVEX_CONFIG_INSTANCE_NAME, c.instance_name.c_str()),
          "instance_name");
  if (!c.key_file.empty())
    check(tarvex_config_string(raw, TARVEX_CONFIG_RSAKEY, read_key_file(c.key_file).c_str()),
          "the key of key_file");
  if (!c.trust_public_keys.empty())
    check(tarvex_config_string(raw, TARVEX_CONFIG_TRUST_PUBLICKEYS, c.trust_public_keys.c_str()),
          "trust_public_keys");
  if (c.stale_limit >= 0)
    check(tarvex_config_int(raw, TARVEX_CONFIG_STALE_LIMIT, c.stale_limit), "stale_limit");
  check(tarvex_config_log_callback(raw, log_line, TARVEX_LOG_WARNING, nullptr), "the log");
  check(tarvex_curl_install(raw), "the libcurl adapter");
  check(tarvex_openssl_install(raw), "the OpenSSL adapter");

  d.requirement.customer = d.config.customer.c_str();
  d.requirement.allow_custom_admin = -1;
  d.requirement.skip_service_profile = c.skip_service_profile ? 1 : 0;
  if (!c.target_service.empty()) d.requirement.target_service = d.config.target_service.c_str();
  if (!c.target_instance.empty()) d.requirement.target_instance = d.config.target_instance.c_str();

  uint32_t workers = c.workers;
  d.http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  d.http.set_tcp_nodelay(true);
  Impl *self = impl_.get();
  // Every method reaches "/auth": the subrequest keeps the client's method.
  d.http.set_pre_routing_handler([self](const httplib::Request &req, httplib::Response &res) {
    if (req.path == "/auth") {
      self->authorize(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  d.http.Get("/healthz", [](const httplib::Request &, httplib::Response &res) {
    res.set_content("ok\n", "text/plain");
  });
  d.http.Get("/metrics", [self](const httplib::Request &, httplib::Response &res) {
    res.set_content(self->metrics_text(), "text/plain; version=0.0.4");
  });
}

Daemon::~Daemon() { stop(); }

void Daemon::start() {
  Impl &d = *impl_;
  const Config &c = d.config;
  int bound = c.listen_port == 0
                  ? d.http.bind_to_any_port(c.listen_address)
                  : (d.http.bind_to_port(c.listen_address, c.listen_port) ? c.listen_port : -1);
  if (bound <= 0)
    throw std::runtime_error("cannot listen on " + c.listen_address + ":" +
                             std::to_string(c.listen_port));
  d.port = static_cast<uint16_t>(bound);
  d.thread = std::thread([&d] { d.http.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!d.http.is_running()) std::this_thread::yield();
}

void Daemon::run() {
  start();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void Daemon::stop() {
  impl_->http.stop();
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id())
    impl_->thread.join();
}

uint16_t Daemon::port() const { return impl_->port; }

std::string Daemon::metrics() const { return impl_->metrics_text(); }

}  // namespace tarvex::authd
