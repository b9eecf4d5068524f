// The stub's HTTP server: cpp-httplib's, with its connection loop replaced so
// that every request's line and headers have a deadline and a size bound and
// every request body a size bound. The library's own per-read timeout alone
// lets a client that sends a byte now and then hold a thread for ever, and it
// reads chunked or compressed bodies of any size.
#ifndef TARVEX_TOOLS_STUB_CONNECTION_H
#define TARVEX_TOOLS_STUB_CONNECTION_H

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace tarvex::stub::detail {

struct ConnectionLimits {
  std::chrono::milliseconds header_timeout{5000};
  size_t max_header_bytes = 65536;
  size_t max_payload = 1 << 20;
};

class GuardedHttpServer : public httplib::Server {
 public:
  explicit GuardedHttpServer(ConnectionLimits limits);

  // Lets up to `backlog` connections wait to be accepted once bound; the
  // HTTP library listens with a queue of 5, and a client that opens many
  // connections at once would otherwise wait for its SYNs to be retried.
  void widen_backlog(int backlog);

 private:
  // Serves the requests of one connection as httplib does (keep-alive count
  // and timeout, stop), then closes it.
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
};

}  // namespace tarvex::stub::detail

#endif
