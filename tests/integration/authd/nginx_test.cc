// tarvex-authd behind a real nginx (auth_request), started on free loopback
// ports with a configuration of its own, in front of a small backend that
// records what reaches it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fixture.h"

namespace {

using tarvex::authd::test::AuthdFixture;
using tarvex::authd::test::server;
namespace stub = tarvex::stub;

// A fixed path: it is both tested for execution and passed to posix_spawn, which does not search
// PATH.
constexpr char kNginx[] = "/usr/sbin/nginx";

// A loopback port that was free a moment ago.
uint16_t free_port() {
  // Binding to port 0 lets the system choose, and getsockname tells which port it chose. The
  // socket is closed again because nginx must bind the port itself, and its configuration needs
  // the number before it starts. A failure at any step gives 0, which SetUp checks for.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// Answers every request and keeps the headers of the last one.
class Backend {
 public:
  // The port is bound here, before the thread starts, so port() is valid once the constructor
  // returns. listen_after_bind blocks until the server stops and therefore needs its own thread.
  // The final wait ensures that requests are served and that stop() finds a running server.
  Backend() {
    http_.Get(".*", [this](const httplib::Request &req, httplib::Response &res) {
      // Handlers run on the server's own threads while the test reads last_ from another.
      std::lock_guard<std::mutex> lock(mutex_);
      last_ = req.headers;
      res.set_content("backend", "text/plain");
    });
    // As a real backend would: without it, answers on kept-alive connections
    // wait for a delayed acknowledgement.
    http_.set_tcp_nodelay(true);
    port_ = static_cast<uint16_t>(http_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    while (!http_.is_running()) std::this_thread::yield();
  }
  ~Backend() {
    // Makes listen_after_bind return. Without it the join would wait forever, and without the join
    // the destruction of a running std::thread would end the process.
    http_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Returns a copy made under the lock, so the caller can inspect it while further requests
  // arrive.
  std::optional<httplib::Headers> last() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_;
  }
  // Called before a request so that an empty last() afterwards proves that this request did not
  // reach the backend.
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_.reset();
  }

 private:
  httplib::Server http_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::optional<httplib::Headers> last_;  // guarded by mutex_
};

// Sends requests along the whole path: the client talks to nginx, nginx asks the daemon in a
// subrequest, and only on a 2xx answer passes the original request to the backend. The daemon and
// the backend run in the test process and nginx in a child process. Both must have their ports
// before nginx_conf() is called, because it writes them into the file.
class BehindNginx : public AuthdFixture {
 protected:
  void SetUp() override {
    // Skips before the base SetUp runs, so dir_ stays empty. TearDown still runs after a skip and
    // uses that to tell the two situations apart.
    if (access(kNginx, X_OK) != 0) GTEST_SKIP() << "nginx is not installed (scripts/setup.sh)";
    AuthdFixture::SetUp();
    start_daemon();
    port_ = free_port();
    ASSERT_NE(port_, 0);
    std::string conf = dir_ + "/nginx.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // nginx reads it.
    std::ofstream(conf) << nginx_conf();
    std::string prefix = dir_ + "/";
    // The prefix keeps relative paths inside the test's directory, and "-e stderr" sends messages
    // from before the configuration is read to the test's output. The list must end with a null
    // pointer.
    const char *argv[] = {kNginx,       "-p", prefix.c_str(), "-c",
                          conf.c_str(), "-e", "stderr",       nullptr};
    char *env[] = {nullptr};
    int spawned = posix_spawn(&nginx_, kNginx, nullptr, nullptr, const_cast<char **>(argv), env);
    // posix_spawn returns an error number itself and does not set errno, so 0 is the success
    // value.
    ASSERT_EQ(spawned, 0);
    // nginx writes its pid file once it listens; a failed start ends the process.
    while (access((dir_ + "/nginx.pid").c_str(), F_OK) != 0) {
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child is still running. If nginx ends early it
      // returns the pid, and the test fails here instead of waiting for a pid file that will not
      // come.
      ASSERT_EQ(waitpid(nginx_, &status, WNOHANG), 0) << "nginx did not start";
      std::this_thread::yield();
    }
  }
  // nginx goes first, while the daemon it talks to still exists and before its files are removed.
  // Waiting for its exit ensures that it no longer uses the directory.
  void TearDown() override {
    if (nginx_ > 0) {
      kill(nginx_, SIGTERM);
      int status = 0;
      waitpid(nginx_, &status, 0);
    }
    // These lists must cover what nginx leaves behind. The base class removes dir_ with rmdir,
    // which succeeds only on an empty directory. Names that do not exist are simply skipped.
    for (const char *f : {"/nginx.conf", "/nginx.pid", "/error.log"})
      std::remove((dir_ + f).c_str());
    for (const char *d : {"/body", "/proxy", "/fastcgi", "/uwsgi", "/scgi", "/logs"})
      rmdir((dir_ + d).c_str());
    // After a skip the base SetUp did not run, so there is nothing of its to undo.
    if (!dir_.empty()) AuthdFixture::TearDown();
  }

  // The identity part is the documented example's; the rest fits a test run.
  // "/v1/admin/" needs the policies of the location "admin".
  std::string nginx_conf() const {
    std::string auth = std::to_string(daemon_->port());
    std::string backend = std::to_string(backend_.port());
    // Writes one protected location. The subrequest goes to /_tarvex_auth/ plus the location name,
    // and an empty name asks for validation only. Each identity header of the daemon's answer is
    // stored in a variable and set on the request to the backend. This replaces whatever the
    // client sent under that name, and where the variable is empty nginx leaves the header out
    // altogether. An identity header missing from this list would pass through from the client.
    auto guarded = [&](const std::string &match, const std::string &location) {
      return "    location " + match +
             " {\n"
             "      auth_request /_tarvex_auth/" +
             location +
             ";\n"
             "      auth_request_set $tarvex_customer $upstream_http_x_tarvex_customer;\n"
             "      auth_request_set $tarvex_user_id $upstream_http_x_tarvex_user_id;\n"
             "      auth_request_set $tarvex_service $upstream_http_x_tarvex_service;\n"
             "      auth_request_set $tarvex_instance $upstream_http_x_tarvex_instance;\n"
             "      auth_request_set $tarvex_admin_access $upstream_http_x_tarvex_admin_access;\n"
             "      proxy_set_header X-Tarvex-Customer $tarvex_customer;\n"
             "      proxy_set_header X-Tarvex-User-Id $tarvex_user_id;\n"
             "      proxy_set_header X-Tarvex-Service $tarvex_service;\n"
             "      proxy_set_header X-Tarvex-Instance $tarvex_instance;\n"
             "      proxy_set_header X-Tarvex-Admin-Access $tarvex_admin_access;\n"
             "      proxy_pass http://127.0.0.1:" +
             backend +
             ";\n"
             "    }\n";
    };
    // Without a daemon or master process, the spawned pid is the process that serves, so SIGTERM
    // and waitpid in TearDown reach it. The auth location is internal, so clients cannot call it.
    // Its proxy_pass replaces the matched prefix: /_tarvex_auth/admin becomes /auth/admin. Reusing
    // connections to the daemon needs both HTTP/1.1 and the cleared Connection header. The body is
    // not forwarded, so Content-Length is cleared too, or the daemon would wait for one.
    return "daemon off;\nmaster_process off;\npid " + dir_ +
           "/nginx.pid;\nerror_log stderr error;\n"
           "events { worker_connections 64; }\n"
           "http {\n"
           "  access_log off;\n"
           "  client_body_temp_path " +
           dir_ +
           "/body;\n"
           "  proxy_temp_path " +
           dir_ +
           "/proxy;\n"
           "  fastcgi_temp_path " +
           dir_ +
           "/fastcgi;\n"
           "  uwsgi_temp_path " +
           dir_ +
           "/uwsgi;\n"
           "  scgi_temp_path " +
           dir_ +
           "/scgi;\n"
           "  upstream tarvex_authd { server 127.0.0.1:" +
           auth +
           "; keepalive 4; }\n"
           "  server {\n"
           "    listen 127.0.0.1:" +
           std::to_string(port_) + ";\n" + guarded("/", "") + guarded("/v1/admin/", "admin") +
           "    location /_tarvex_auth/ {\n"
           "      internal;\n"
           "      proxy_pass http://tarvex_authd/auth/;\n"
           "      proxy_http_version 1.1;\n"
           "      proxy_set_header Connection \"\";\n"
           "      proxy_pass_request_body off;\n"
           "      proxy_set_header Content-Length \"\";\n"
           "      proxy_set_header X-Original-URL $scheme://$http_host$request_uri;\n"
           "      proxy_set_header X-Original-Method $request_method;\n"
           "    }\n"
           "  }\n"
           "}\n";
  }

  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  httplib::Result get(const std::string &path, httplib::Headers headers) {
    httplib::Client client("127.0.0.1", port_);
    return client.Get(path, headers);
  }

  // Constructed with the test object, before SetUp, so its port is known when the configuration is
  // written.
  Backend backend_;
  uint16_t port_ = 0;
  // 0 means not started. TearDown checks for it because kill with pid 0 would signal the test's
  // own process group.
  pid_t nginx_ = 0;
};

TEST_F(BehindNginx, AcceptedCallerReachesTheBackendWithItsIdentityOnly) {
  const std::string path = "/v1/invoices/42?expand=lines";
  // A valid key together with forged identity headers that claim another customer, a user and
  // admin access.
  httplib::Result r = get(path, {{"Authorization", header(url(path))},
                                 {"X-Tarvex-Customer", "globex"},
                                 {"X-Tarvex-User-Id", "admin"},
                                 {"X-Tarvex-Admin-Access", "1"}});
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  std::optional<httplib::Headers> seen = backend_.last();
  ASSERT_TRUE(seen);
  // Joins all values of a header with commas. A forged value that survived beside the real one
  // would show as "acme,globex", where reading just the first could miss it.
  auto value = [&](const char *name) {
    auto [first, last] = seen->equal_range(name);
    std::string all;
    for (auto i = first; i != last; ++i) all += (all.empty() ? "" : ",") + i->second;
    return all;
  };
  EXPECT_EQ(value("X-Tarvex-Customer"), "acme");
  EXPECT_EQ(value("X-Tarvex-Service"), "orders");
  EXPECT_EQ(value("X-Tarvex-Instance"), "orders-1");
  EXPECT_EQ(value("X-Tarvex-Admin-Access"), "0");
  // A service has no user id, so there is no real value to replace the forged one; it must be
  // removed.
  EXPECT_EQ(seen->count("X-Tarvex-User-Id"), 0u) << "a client's identity header got through";
}

TEST_F(BehindNginx, BearerTokensReachTheBackendWithTheirUser) {
  struct Case {
    const char *reason;
    std::string path;
    std::string authorization;
    std::string user_id, admin_access;
  };
  // "/v1/admin/users" matches the longer prefix "/v1/admin/", so that case passes the policy check
  // of the location "admin" as well as validation.
  const Case cases[] = {
      {"member", "/v1/orders", bearer(member("u-member")), "u-member", "0"},
      {"administrator at a guarded location", "/v1/admin/users", bearer(administrator("u-admin")),
       "u-admin", "1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    backend_.forget();
    httplib::Result r =
        get(c.path, {{"Authorization", c.authorization}, {"X-Tarvex-Service", "orders"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::optional<httplib::Headers> seen = backend_.last();
    ASSERT_TRUE(seen);
    auto value = [&](const char *name) {
      auto found = seen->find(name);
      // Tells an absent header from one that arrived with an empty value.
      return found == seen->end() ? std::string("<none>") : found->second;
    };
    EXPECT_EQ(value("X-Tarvex-User-Id"), c.user_id);
    EXPECT_EQ(value("X-Tarvex-Customer"), "acme");
    EXPECT_EQ(value("X-Tarvex-Admin-Access"), c.admin_access);
    EXPECT_EQ(value("X-Tarvex-Service"), "<none>") << "a client's identity header got through";
  }
}

TEST_F(BehindNginx, RefusedCallersNeverReachTheBackend) {
  const std::string path = "/v1/orders";
  const std::string valid = header(url(path));
  // Uses the key up, which turns the first case below into a replay. It also reaches the backend,
  // so the loop has to forget that request.
  ASSERT_TRUE(get(path, {{"Authorization", valid}}));
  const std::string revoked = bearer(member("u-revoked"));
  server().add_to_blacklist(revoked.substr(7));
  stub::Token expired = member("u-late");
  expired.exp = static_cast<int64_t>(tarvex_now()) - 3600;
  const std::string admin_path = "/v1/admin/users";
  struct Case {
    const char *reason;
    httplib::Headers headers;
    int status;
    std::string path;  // empty: path
  };
  // nginx passes a 401 or 403 from the subrequest on to the client unchanged. The service key for
  // the admin location is signed for that URL, so its 403 comes from the missing policy and not
  // from a mismatched signature.
  const Case cases[] = {
      {"replayed key", {{"Authorization", valid}}, 401, ""},
      {"no credential", {{"X-Tarvex-Customer", "acme"}}, 401, ""},
      {"key signed for another URL", {{"Authorization", header(url("/v1/other"))}}, 401, ""},
      {"profile the customer does not have",
       {{"Authorization", header(url(path), "rogue", "")}},
       403,
       ""},
      {"blacklisted token", {{"Authorization", revoked}}, 401, ""},
      {"expired token", {{"Authorization", bearer(expired)}}, 401, ""},
      {"service without the location's policy",
       {{"Authorization", header(url(admin_path))}},
       403,
       admin_path},
      {"member without the location's policy",
       {{"Authorization", bearer(member("u-member"))}},
       403,
       admin_path},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    backend_.forget();
    httplib::Result r = get(c.path.empty() ? path : c.path, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // The status alone would not show whether the request was passed on, so the backend's record
    // is checked as well.
    EXPECT_FALSE(backend_.last());
  }
}

TEST_F(BehindNginx, TrustDownWithStaleAnswersStillServes) {
  // Starts at the current time and then moves for the library in this process only; nginx keeps
  // the real time.
  tarvex::test::ScopedClock clock(static_cast<time_t>(tarvex_now()));
  const std::string path = "/v1/orders";
  // Fills the caches. No stale_limit is set for this class, so what follows relies on the default.
  ASSERT_EQ(get(path, {{"Authorization", header(url(path))}})->status, 200);
  stub::Fault down;
  down.status = 500;
  server().set_fault(stub::Route::trust_publickeys, down);
  server().set_fault(stub::Route::trust_capabilities, down);
  // Past the lifetimes of the Trust answers, within the stale limit.
  clock.advance(4000);
  backend_.forget();
  httplib::Result r = get(path, {{"Authorization", header(url(path))}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(backend_.last());
  // Shows that the daemon did ask for the keys and got the error, so the 200 came from a stale
  // answer and not from one still fresh.
  EXPECT_GT(server().stats(stub::Route::trust_publickeys).faults, 0u) << "Trust was asked";
}

TEST_F(BehindNginx, TrustDownWithoutCachedAnswersIsAServerErrorNeverAPass) {
  stub::Fault down;
  down.status = 500;
  server().set_fault(stub::Route::trust_publickeys, down);
  server().set_fault(stub::Route::trust_capabilities, down);
  const std::string path = "/v1/orders";
  httplib::Result r = get(path, {{"Authorization", header(url(path))}});
  ASSERT_TRUE(r);
  // The daemon answers 503, but auth_request accepts only 2xx, 401 and 403 from a subrequest and
  // turns other statuses into 500.
  EXPECT_EQ(r->status, 500);
  // Needs no forget() first, as the backend is new for each test and this is its only request.
  EXPECT_FALSE(backend_.last());
}

}  // namespace
