// Settings of tarvex-authd, read from its configuration file: one
// "name value" pair a line, "#" starts a comment line.
#ifndef TARVEX_AUTHD_CONFIG_H
#define TARVEX_AUTHD_CONFIG_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::authd {

struct Config {
  std::string listen_address = "127.0.0.1";
  uint16_t listen_port = 9180;  // 0: any free port
  // Peers whose X-Original-* headers are believed; everyone else is refused.
  std::vector<std::string> trusted_proxies = {"127.0.0.1", "::1"};
  uint32_t workers = 8;
  std::string service_url;  // URL template of the remote services
  std::string service_name;
  std::string instance_name;
  std::string key_file;  // this service's RSA key text, to sign its own requests
  std::string trust_public_keys;
  std::string customer;  // customer the callers are validated for
  bool skip_service_profile = false;
  std::string target_service;
  std::string target_instance;
  bool allow_plain_http = false;  // remote services over http: for loopback tests only
  int32_t stale_limit = -1;       // -1: the library's default
};

// Reads the text of a configuration file. Throws std::runtime_error naming the
// line of the first problem.
Config parse_config(std::string_view text);
// Reads the file at path; throws std::runtime_error.
Config read_config_file(const std::string &path);

// Whether address (as the server reports the peer) is one of the trusted
// proxies. Addresses are compared as binary, so "::ffff:127.0.0.1" is
// 127.0.0.1 and "0:0::1" is "::1".
bool is_trusted_proxy(const Config &config, const std::string &address);

}  // namespace tarvex::authd

#endif
