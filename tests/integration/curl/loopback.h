// Loopback servers for the libcurl adapter tests: a cpp-httplib server with
// the endpoints the tests need, a socket that accepts connections in the
// kernel but never answers, and a server that always sends the same bytes.
#ifndef TARVEX_TESTS_INTEGRATION_CURL_LOOPBACK_H
#define TARVEX_TESTS_INTEGRATION_CURL_LOOPBACK_H

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace curl_test {

// What the server saw of one request.
struct Seen {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  int remote_port = 0;
};

struct ServerOptions {
  size_t workers = 16;
  size_t keep_alive_max_count = 100;
  // Both set: the server speaks TLS with this certificate (not taken over).
  X509 *cert = nullptr;
  EVP_PKEY *key = nullptr;
};

class LoopbackServer {
 public:
  explicit LoopbackServer(ServerOptions options = {})
      : holder_(options.cert != nullptr
                    ? std::make_unique<httplib::SSLServer>(options.cert, options.key)
                    : std::make_unique<httplib::Server>()),
        server_(*holder_),
        scheme_(options.cert != nullptr ? "https" : "http") {
    size_t workers = options.workers;
    server_.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server_.set_keep_alive_max_count(options.keep_alive_max_count);
    // Headers and body go out in separate writes: without this each answer waits for a delayed ACK.
    server_.set_tcp_nodelay(true);
    server_.set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
      listen_fd_ = sock;
    });
    auto record = [this](const httplib::Request &request) {
      Seen seen{request.method, request.path, {}, request.body, request.remote_port};
      for (const auto &[name, value] : request.headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        seen.headers.emplace(lower, value);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(std::move(seen));
    };
    // Echoes the method and the body, and tells the client's port.
    auto echo = [this, record](const httplib::Request &request, httplib::Response &response) {
      record(request);
      int now = ++in_flight_;
      int high = max_in_flight_.load();
      while (now > high && !max_in_flight_.compare_exchange_weak(high, now)) {
      }
      response.set_content(request.method + " " + request.body, "text/plain");
      response.set_header("X-Port", std::to_string(request.remote_port));
      --in_flight_;
    };
    for (const char *path : {"/echo", "/trust/publickeys"}) {
      server_.Get(path, echo);
      server_.Post(path, echo);
      server_.Put(path, echo);
      server_.Delete(path, echo);
    }
    server_.Get(R"(/status/(\d+))", [](const httplib::Request &request, httplib::Response &out) {
      out.status = std::stoi(request.matches[1]);
      if (out.status != 204)
        out.set_content("status " + std::string(request.matches[1]), "text/plain");
    });
    // Declares 1000 bytes, sends 100, then closes the connection.
    server_.Get("/drop", [](const httplib::Request &, httplib::Response &response) {
      response.set_content_provider(1000, "text/plain",
                                    [](size_t, size_t, httplib::DataSink &sink) {
                                      sink.write(std::string(100, 'x').data(), 100);
                                      return false;
                                    });
    });
    // Sends part of the body, then waits until the test ends.
    server_.Get("/stall", [this](const httplib::Request &, httplib::Response &response) {
      response.set_content_provider(1000, "text/plain",
                                    [this](size_t offset, size_t, httplib::DataSink &sink) {
                                      if (offset == 0)
                                        return sink.write(std::string(100, 'x').data(), 100);
                                      std::unique_lock<std::mutex> lock(mutex_);
                                      released_cv_.wait(lock, [this] { return released_; });
                                      return false;
                                    });
    });
    server_.Get(R"(/bytes/(\d+))", [](const httplib::Request &request, httplib::Response &out) {
      size_t count = std::stoul(request.matches[1]);
      std::string body(count, '\0');
      for (size_t i = 0; i < count; ++i) body[i] = static_cast<char>('a' + i % 26);
      out.set_content(body, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Hundreds of simultaneous connects must not overflow the accept queue.
    if (listen_fd_ >= 0) ::listen(listen_fd_, 1024);
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      listen_ended_ = true;
    });
    // Connections queue in the kernel already; this only keeps stop() from
    // coming before the accept loop, which it would then not end.
    while (!server_.is_running() && !listen_ended_) std::this_thread::yield();
  }

  ~LoopbackServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(const std::string &path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  int max_in_flight() const { return max_in_flight_.load(); }

 private:
  std::unique_ptr<httplib::Server> holder_;
  httplib::Server &server_;
  std::string scheme_;
  int port_ = -1;
  int listen_fd_ = -1;
  std::atomic<bool> listen_ended_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

// Listens on a loopback port and never accepts: connections complete in the
// kernel's queue and requests are never answered.
class SilentSocket {
 public:
  SilentSocket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
        ::listen(fd_, 1024) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  int fd() const { return fd_; }
  std::string url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int fd_ = -1;
  int port_ = -1;
};

// Answers each connection with the same bytes, whatever was asked, then closes it.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept(socket_.fd(), nullptr, nullptr);
        if (client < 0 || stopping_) {
          if (client >= 0) ::close(client);
          return;
        }
        char request[4096];
        ::recv(client, request, sizeof(request), 0);
        ::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~RawServer() {
    stopping_ = true;
    // Wakes the accept call with a connection of our own.
    int wake = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(socket_.port()));
    ::connect(wake, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    thread_.join();
    ::close(wake);
  }
  std::string url(const std::string &path) const { return socket_.url(path); }

 private:
  SilentSocket socket_;
  std::string reply_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A loopback port with nothing listening on it (taken, then given back).
inline int closed_port() {
  SilentSocket taken;
  return taken.port();
}

}  // namespace curl_test

#endif
