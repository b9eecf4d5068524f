// The tarvex-authd HTTP service: answers a proxy's auth_request subrequests
// on "/auth" and, with a location's required policies, on "/auth/NAME"; and
// serves "/healthz" and "/metrics".
#ifndef TARVEX_AUTHD_DAEMON_H
#define TARVEX_AUTHD_DAEMON_H

#include <cstdint>
#include <memory>
#include <string>

#include "config.h"

namespace tarvex::authd {

class Daemon {
 public:
  // Configures the library context from config (reads the key file); throws
  // std::runtime_error. tarvex_global_init and tarvex_curl_global_init must
  // have run and stay until the daemon is gone.
  explicit Daemon(Config config);
  ~Daemon();  // stops
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  // Binds the configured address (port 0: any free port) and serves on a
  // thread of its own; throws when it cannot bind.
  void start();
  // Serves on the calling thread until stop() is called from elsewhere.
  void run();
  void stop();
  uint16_t port() const;

  // The text of the metrics route.
  std::string metrics() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::authd

#endif
