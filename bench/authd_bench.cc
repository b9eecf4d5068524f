// Requests through nginx and tarvex-authd with warm caches, against nginx
// alone serving the same backend, on loopback with the same client. Each
// service key is made before its batch is timed: keys are single use.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "core/ptr.h"
#include "daemon.h"
#include "tarvex/curl.h"
#include "tarvex/openssl.h"
#include "tarvex/servicekey.h"
#include "tarvex/stub.h"

namespace {

namespace stub = tarvex::stub;
constexpr char kNginx[] = "/usr/sbin/nginx";
// Keys signed per refill. The 2000 iterations of the authd run refill before iterations 0, 200 and
// so on up to 1800, ten times in all.
constexpr int kBatch = 200;

// The bind leaves the port at zero, so the kernel picks an unused one and getsockname reads it
// back. Closing the socket leaves the number for nginx, whose configuration must name its port in
// advance.
uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The parts are built in order of need: the stub services give the daemon its URL, and nginx is
// configured with the ports of the daemon and the backend. The destructor undoes this from the
// nginx end.
struct Setup {
  std::unique_ptr<stub::Server> services;
  std::unique_ptr<tarvex::authd::Daemon> daemon;
  httplib::Server backend;
  std::thread backend_thread;
  tarvex::Ptr<tarvex_context> caller;
  std::string dir;
  uint16_t port = 0;
  pid_t nginx = 0;

  Setup() {
    tarvex_global_init();
    tarvex_curl_options options{};
    options.allow_plain_http = 1;
    tarvex_curl_global_init(&options);
    stub::Scenario s;
    stub::Service orders;
    orders.name = "orders";
    orders.profile = "retail";
    stub::Service billing;
    billing.name = "billing";
    // The caller signs as orders and the daemon answers as billing, so both services must exist in
    // the scenario, as must the customer acme.
    s.services = {orders, billing};
    s.customers = {{"acme", "retail"}};
    services = std::make_unique<stub::Server>(s);
    services->start(0);
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmp[] = "/tmp/tarvex-authd-bench-XXXXXX";
    dir = mkdtemp(tmp);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // key file before the daemon's configuration names it.
    std::ofstream(dir + "/billing.key")
        << stub::service_keys(services->scenario(), "billing").front().private_key;
    // Port 0 in the listen line leaves the choice to the system; daemon->port() supplies the real
    // number to nginx's configuration, after start().
    daemon = std::make_unique<tarvex::authd::Daemon>(tarvex::authd::parse_config(
        "listen 127.0.0.1:0\nservice_url " + services->url_template() +
        "\nservice_name billing\ncustomer acme\nallow_plain_http yes\nkey_file " + dir +
        "/billing.key\n"));
    daemon->start();
    // The pattern matches both /plain/ and /auth/ paths, which nginx passes on unchanged because
    // its proxy_pass to the backend names no path.
    backend.Get(".*", [](const httplib::Request &, httplib::Response &res) {
      res.set_content("backend", "text/plain");
    });
    // Without it, answers on kept-alive connections wait for a delayed acknowledgement.
    backend.set_tcp_nodelay(true);
    // Binding apart from listening makes the port known before the thread starts.
    // listen_after_bind then blocks until stop(), hence a thread of its own.
    int backend_port = backend.bind_to_any_port("127.0.0.1");
    backend_thread = std::thread([this] { backend.listen_after_bind(); });
    while (!backend.is_running()) std::this_thread::yield();

    tarvex_context *raw = nullptr;
    tarvex_init(&raw);
    caller.reset(raw);
    tarvex_config_string(raw, TARVEX_CONFIG_SERVICE_NAME, "orders");
    tarvex_config_string(
        raw, TARVEX_CONFIG_RSAKEY,
        stub::service_keys(services->scenario(), "orders").front().private_key.c_str());
    tarvex_openssl_install(raw);

    port = free_port();
    std::string b = std::to_string(backend_port);
    // With the daemon and master modes off, the spawned pid is the very process that serves, so
    // one signal and one waitpid end it. The temporary paths keep nginx's files inside the
    // benchmark's folder.
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\n"
        << "error_log stderr crit;\nevents { worker_connections 256; }\nhttp {\n"
        << "  access_log off;\n  client_body_temp_path " << dir << "/body;\n"
        << "  proxy_temp_path " << dir << "/proxy;\n  fastcgi_temp_path " << dir << "/fcgi;\n"
        << "  uwsgi_temp_path " << dir << "/uwsgi;\n  scgi_temp_path " << dir << "/scgi;\n"
        << "  upstream authd { server 127.0.0.1:" << daemon->port() << "; keepalive 4; }\n"
        << "  upstream backend { server 127.0.0.1:" << b
        << "; keepalive 4; }\n"
        // Kept-alive upstream connections; each location that sets headers of its
        // own must clear Connection itself, as it inherits none of these.
        << "  proxy_http_version 1.1;\n"
        << "  server {\n    listen 127.0.0.1:" << port << ";\n"
        << "    location /plain/ { proxy_pass http://backend; proxy_set_header Connection \"\"; }\n"
        << "    location /auth/ { auth_request /_auth;\n"
        << "      auth_request_set $c $upstream_http_x_tarvex_customer;\n"
        << "      proxy_set_header X-Tarvex-Customer $c; proxy_set_header Connection \"\";\n"
        << "      proxy_pass http://backend; }\n"
        << "    location = /_auth { internal; proxy_pass http://authd/auth;\n"
        << "      proxy_pass_request_body off; proxy_set_header Content-Length \"\";\n"
        << "      proxy_set_header Connection \"\";\n"
        << "      proxy_set_header X-Original-URL $scheme://$http_host$request_uri;\n"
        << "      proxy_set_header X-Original-Method $request_method; }\n  }\n}\n";
    std::string prefix = dir + "/", conf = dir + "/nginx.conf";
    const char *argv[] = {kNginx,       "-p", prefix.c_str(), "-c",
                          conf.c_str(), "-e", "stderr",       nullptr};
    char *env[] = {nullptr};
    // nginx writes its pid file after opening its listening sockets, so once the loop below sees
    // the file, connections are accepted.
    posix_spawn(&nginx, kNginx, nullptr, nullptr, const_cast<char **>(argv), env);
    while (access((dir + "/nginx.pid").c_str(), F_OK) != 0) std::this_thread::yield();
  }
  ~Setup() {
    // nginx goes first, as it is the client of the daemon and the backend. Waiting for its exit
    // also means it writes nothing more to the folder removed at the end.
    kill(nginx, SIGTERM);
    int status = 0;
    waitpid(nginx, &status, 0);
    daemon.reset();
    backend.stop();
    // stop() makes the listening call return, so the join can finish. Destroying a thread that is
    // still joinable would terminate the program.
    backend_thread.join();
    services.reset();
    tarvex_curl_global_deinit();
    tarvex_global_deinit();
    // The folder holds a service's private key and nginx's files.
    std::error_code ignored;
    // The overload with an error code reports failure without throwing, which matters in a
    // destructor.
    std::filesystem::remove_all(dir, ignored);
  }

  // The key is signed for this absolute URL, and nginx rebuilds the same text from scheme, Host
  // header and request path in X-Original-URL. A change to one side must be made on the other.
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  // Signs a fresh key for a GET of the URL, then wraps that one key as an Authorization value. A
  // null value becomes an empty string, which shows up later as failed requests and not as an
  // error here.
  std::string header(const std::string &url) {
    tarvex_request request{};
    request.method = TARVEX_METHOD_GET;
    request.url = const_cast<char *>(url.c_str());
    char *key = nullptr;
    tarvex_create_servicekey(caller.get(), TARVEX_ALGORITHM_DEFAULT, &request, &key);
    char *value = nullptr;
    tarvex_create_autheader(nullptr, key, 1, &value);
    std::string out = value != nullptr ? value : "";
    tarvex_free(key);
    tarvex_free(value);
    return out;
  }
};

// Made on first use, ended by main so that nginx is stopped.
std::unique_ptr<Setup> the_setup;
// Starting lazily means that a command line refused by main launches no servers.
Setup &setup() {
  if (!the_setup) the_setup = std::make_unique<Setup>();
  return *the_setup;
}

void run(benchmark::State &state, bool through_authd) {
  Setup &s = setup();
  httplib::Client client("127.0.0.1", s.port);
  client.set_keep_alive(true);
  const std::string path = through_authd ? "/auth/v1/orders" : "/plain/v1/orders";
  const std::string url = s.url(path);
  // Warm the caches.
  client.Get(path, {{"Authorization", s.header(url)}});
  // nginx alone ignores the header: one key of the same size serves it.
  std::vector<std::string> keys{s.header(url)};
  // Starting at the end of the list makes the first authd iteration sign a full batch.
  size_t next = through_authd ? keys.size() : 0;
  int failures = 0;
  for (auto _ : state) {
    if (!through_authd) {
      next = 0;
    } else if (next == keys.size()) {
      // Signing happens with the clock stopped, so only the requests are timed.
      state.PauseTiming();
      keys.clear();
      for (int i = 0; i < kBatch; i++) keys.push_back(s.header(url));
      next = 0;
      state.ResumeTiming();
    }
    httplib::Result r = client.Get(path, {{"Authorization", keys[next++]}});
    // A failed request still counts as an iteration, so the rate is meaningful only when this
    // counter is zero.
    if (!r || r->status != 200) failures++;
  }
  state.counters["failures"] = failures;
  // The rate divides the iterations by the elapsed real time: 2000 requests in half a second give
  // 4000.
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_NginxAlone(benchmark::State &state) { run(state, false); }
void BM_NginxWithAuthd(benchmark::State &state) { run(state, true); }
// Fixed counts: each request through tarvex-authd needs a key signed beforehand.
BENCHMARK(BM_NginxAlone)->UseRealTime()->Iterations(2000);
// Real time is needed because the work is done in nginx and other threads, which the CPU time of
// the client's thread would leave out.
BENCHMARK(BM_NginxWithAuthd)->UseRealTime()->Iterations(2000);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Does nothing when no benchmark ran, as the pointer is then still null.
  the_setup.reset();
  return 0;
}
