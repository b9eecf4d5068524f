#include "connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace tarvex::stub::detail {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Whether the socket becomes ready for `events` within `timeout`.
bool wait_ready(socket_t sock, short events, milliseconds timeout) {
  pollfd polled{sock, events, 0};
  int n = 0;
  do {
    n = ::poll(&polled, 1, static_cast<int>(std::max<milliseconds::rep>(timeout.count(), 0)));
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

void address_of(socket_t sock, bool peer, std::string &ip, int &port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto *raw = reinterpret_cast<sockaddr *>(&address);
  if ((peer ? ::getpeername(sock, raw, &length) : ::getsockname(sock, raw, &length)) != 0) return;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET) {
    auto *in = reinterpret_cast<sockaddr_in *>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, text.data(), text.size());
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text.data(), text.size());
    port = ntohs(in6->sin6_port);
  }
  ip = text.data();
}

// One connection's socket as httplib reads and writes it, counting what the
// request being read takes against its bounds.
class GuardedStream : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, const ConnectionLimits &limits, milliseconds read_timeout,
                milliseconds write_timeout)
      : sock_(sock), limits_(limits), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // Waits until the next request's first byte has come; false when the
  // connection stays idle for `idle` or the server stops meanwhile.
  template <class Stopped>
  bool wait_for_request(milliseconds idle, const Stopped &stopped) {
    if (offset_ < filled_) return true;
    // In slices, so that a stopping server is noticed soon.
    const Clock::time_point end = Clock::now() + idle;
    while (!stopped()) {
      auto left = std::chrono::ceil<milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      if (wait_ready(sock_, POLLIN, std::min(left, milliseconds(50)))) return true;
    }
    return false;
  }

  // A request starts: its line and headers must come within the deadline.
  void begin_request() {
    in_headers_ = true;
    deadline_ = Clock::now() + limits_.header_timeout;
    taken_ = 0;
  }

  // Called by httplib once the headers are read, before it reads the body.
  void begin_body(httplib::Request &req) {
    in_headers_ = false;
    taken_ = 0;
    body_limit_ = limits_.max_payload;
    const bool too_long = req.has_header("Content-Length") &&
                          req.get_header_value<uint64_t>("Content-Length") > limits_.max_payload;
    const std::string encoding = req.get_header_value("Content-Encoding");
    // No byte count bounds what a compressed body inflates to.
    const bool encoded = !encoding.empty() && encoding != "identity";
    if (too_long || encoded) {
      // Refused unread: the connection closes, or the body would be taken
      // for the next request.
      body_limit_ = 0;
      must_close_ = true;
      req.headers.erase("Connection");
      req.set_header("Connection", "close");
    }
  }

  // A bound was hit or a read failed: what is left of the request is unread.
  bool must_close() const { return must_close_; }

  bool is_readable() const override {
    return offset_ < filled_ || wait_ready(sock_, POLLIN, read_timeout_);
  }

  bool is_writable() const override { return wait_ready(sock_, POLLOUT, write_timeout_); }

  ssize_t read(char *ptr, size_t size) override {
    const size_t limit = in_headers_ ? limits_.max_header_bytes : body_limit_;
    if (taken_ >= limit) return refuse();
    size = std::min(size, limit - taken_);
    if (offset_ == filled_) {
      milliseconds timeout = read_timeout_;
      if (in_headers_) {
        auto left = std::chrono::ceil<milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) return refuse();
        timeout = std::min(timeout, left);
      }
      if (!wait_ready(sock_, POLLIN, timeout)) return refuse();
      ssize_t n = 0;
      do {
        n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return refuse();
      if (n == 0) return 0;
      filled_ = static_cast<size_t>(n);
      offset_ = 0;
    }
    size_t count = std::min(size, filled_ - offset_);
    std::memcpy(ptr, buffer_.data() + offset_, count);
    offset_ += count;
    taken_ += count;
    return static_cast<ssize_t>(count);
  }

  ssize_t write(const char *ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n = 0;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string &ip, int &port) const override {
    address_of(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string &ip, int &port) const override {
    address_of(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  ssize_t refuse() {
    must_close_ = true;
    return -1;
  }

  socket_t sock_;
  const ConnectionLimits &limits_;
  milliseconds read_timeout_;
  milliseconds write_timeout_;
  std::array<char, 4096> buffer_{};
  size_t offset_ = 0;
  size_t filled_ = 0;
  bool in_headers_ = true;
  Clock::time_point deadline_ = Clock::time_point::max();
  size_t taken_ = 0;  // bytes of the current part (headers or body) handed to httplib
  size_t body_limit_ = 0;
  bool must_close_ = false;
};

milliseconds duration_of(time_t sec, time_t usec) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::seconds(sec) +
                                                  std::chrono::microseconds(usec));
}

}  // namespace

GuardedHttpServer::GuardedHttpServer(ConnectionLimits limits) : limits_(limits) {
  set_payload_max_length(limits_.max_payload);
}

void GuardedHttpServer::widen_backlog(int backlog) {
  socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::listen(sock, backlog);
}

bool GuardedHttpServer::process_and_close_socket(socket_t sock) {
  GuardedStream stream(sock, limits_, duration_of(read_timeout_sec_, read_timeout_usec_),
                       duration_of(write_timeout_sec_, write_timeout_usec_));
  auto stopped = [this] { return svr_sock_ == INVALID_SOCKET; };
  bool served = false;
  for (size_t left = keep_alive_max_count_; left > 0; --left) {
    if (!stream.wait_for_request(std::chrono::seconds(keep_alive_timeout_sec_), stopped)) break;
    stream.begin_request();
    bool connection_closed = false;
    served = process_request(stream, left == 1, connection_closed,
                             [&stream](httplib::Request &req) { stream.begin_body(req); });
    if (!served || connection_closed || stream.must_close()) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace tarvex::stub::detail
