// tarvex-authd: validates the credentials of requests that a reverse proxy
// asks about (nginx's auth_request) and answers with the caller's identity.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "config.h"
#include "daemon.h"
#include "tarvex/curl.h"
#include "tarvex/identity.h"

namespace {

void usage() { std::fprintf(stderr, "usage: tarvex-authd --config FILE\n"); }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || std::strcmp(argv[1], "--config") != 0) {
    usage();
    return 2;
  }
  // Signals are taken by a waiting thread, so that stopping is an ordinary call.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    tarvex::authd::Config config = tarvex::authd::read_config_file(argv[2]);
    if (tarvex_global_init() != TARVEX_OK) throw std::runtime_error("cannot initialise tarvex");
    tarvex_curl_options options{};
    options.allow_plain_http = config.allow_plain_http ? 1 : 0;
    if (tarvex_curl_global_init(&options) != TARVEX_OK)
      throw std::runtime_error("cannot start the libcurl adapter");
    int rc = 0;
    {
      tarvex::authd::Daemon daemon(config);
      daemon.start();
      std::fprintf(stderr, "tarvex-authd: listening on %s:%u\n", config.listen_address.c_str(),
                   static_cast<unsigned>(daemon.port()));
      int received = 0;
      sigwait(&signals, &received);
      daemon.stop();
    }
    tarvex_curl_global_deinit();
    tarvex_global_deinit();
    return rc;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tarvex-authd: %s\n", e.what());
    return 1;
  }
}
