// tarvex-stub: serves a scenario file on loopback until SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "tarvex/stub.h"

namespace {

void usage(FILE *out) {
  std::fputs(
      "usage: tarvex-stub [options] SCENARIO.json\n"
      "  --port N          listen on 127.0.0.1:N (default 0: any free port)\n"
      "  --port-file PATH  write the port there once listening\n"
      "  --state-file PATH write the state, private keys included, there (mode 0600)\n"
      "  --control         serve the /_stub/ control routes\n"
      "  --threads N       connections served at once (default 32, at most 4096)\n"
      "  --keep-alive-requests N\n"
      "                    requests served on one connection before it is closed\n"
      "                    (default 5)\n"
      "SCENARIO.json is a regular file of at most 4 MiB. Prints the state (URL\n"
      "template, public keys, tokens, proofs) as JSON on standard output, then serves\n"
      "until SIGINT or SIGTERM. Request bodies are limited to 1 MiB, request lines\n"
      "and headers to 64 KiB arriving within 5 seconds.\n",
      out);
}

// Writes text to path through a temporary file, so that a reader polling for
// the file never sees it half written. mode 0600 keeps private keys private.
bool write_file(const std::string &path, const std::string &text) {
  std::string temporary = path + ".tmp";
  // A file already at the temporary path, or a link planted there, would keep
  // its own mode or take the text elsewhere: always write a new file.
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      close(fd);
      unlink(temporary.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 || rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool parse_number(const char *text, unsigned long max, unsigned long &out) {
  char *end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value > max) return false;
  out = value;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  unsigned long port = 0, threads = 32, keep_alive_requests = 5;
  std::string port_file, state_file, scenario_path;
  bool control = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "--port" && has_value) {
      if (!parse_number(argv[++i], 65535, port)) {
        std::fprintf(stderr, "tarvex-stub: bad port '%s'\n", argv[i]);
        return 2;
      }
    } else if (arg == "--threads" && has_value) {
      if (!parse_number(argv[++i], 4096, threads) || threads == 0) {
        std::fprintf(stderr, "tarvex-stub: bad thread count '%s'\n", argv[i]);
        return 2;
      }
    } else if (arg == "--keep-alive-requests" && has_value) {
      if (!parse_number(argv[++i], 1000000, keep_alive_requests) || keep_alive_requests == 0) {
        std::fprintf(stderr, "tarvex-stub: bad request count '%s'\n", argv[i]);
        return 2;
      }
    } else if (arg == "--port-file" && has_value) {
      port_file = argv[++i];
    } else if (arg == "--state-file" && has_value) {
      state_file = argv[++i];
    } else if (arg == "--control") {
      control = true;
    } else if (!arg.empty() && arg[0] != '-' && scenario_path.empty()) {
      scenario_path = arg;
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (scenario_path.empty()) {
    usage(stderr);
    return 2;
  }

  try {
    // The scenario is read, and its keys made, while SIGINT and SIGTERM still
    // end the process.
    tarvex::stub::ServerOptions options;
    options.threads = threads;
    options.keep_alive_requests = keep_alive_requests;
    options.control_routes = control;
    tarvex::stub::Server server(tarvex::stub::Scenario::from_file(scenario_path), options);

    // Block the signals before any thread starts, so that only sigwait sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A peer that goes away mid-answer must not end the process.
    signal(SIGPIPE, SIG_IGN);

    server.start(static_cast<uint16_t>(port));
    if (!state_file.empty() && !write_file(state_file, server.state_json(true) + "\n")) {
      std::fprintf(stderr, "tarvex-stub: cannot write %s: %s\n", state_file.c_str(),
                   std::strerror(errno));
      return 1;
    }
    if (!port_file.empty() && !write_file(port_file, std::to_string(server.port()) + "\n")) {
      std::fprintf(stderr, "tarvex-stub: cannot write %s: %s\n", port_file.c_str(),
                   std::strerror(errno));
      return 1;
    }
    // Standard output comes last: once the state is there, the files are too.
    std::string state = server.state_json();
    std::fwrite(state.data(), 1, state.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tarvex-stub: %s\n", e.what());
    return 1;
  }
  return 0;
}
