// Settings of tarvex-authd, read from its configuration file: one
// "name value" pair a line; "#" at the start of a line or after a space or
// tab starts a comment.
#ifndef TARVEX_AUTHD_CONFIG_H
#define TARVEX_AUTHD_CONFIG_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::authd {

// One required policy of a location: every permission, with one of the
// scopes. The strings may hold "[customer]", "[service]" and "[profile]".
struct PolicyTemplate {
  std::vector<std::string> permissions;
  std::vector<std::string> scopes;
};

// Bit values of the bearer token checks, as the validation requirement has them.
inline constexpr uint32_t check_admin = 1;
inline constexpr uint32_t check_member = 2;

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
  // Who may present a bearer token: administrators of the customer (the
  // library's default), its members, or both.
  uint32_t customer_checks = check_admin;
  bool allow_custom_admin = false;
  // By the name in the path of the proxy's subrequest ("/auth/NAME"): the required
  // policies (alternatives) of the location.
  std::map<std::string, std::vector<PolicyTemplate>> locations;
  bool skip_service_profile = false;
  std::string target_service;
  std::string target_instance;
  bool allow_plain_http = false;  // remote services over http: for loopback tests only
  int32_t stale_limit = -1;       // -1: the library's default
  // Consecutive failures that open a host's circuit (0: no breaker), the
  // successes that close it again and the pause in seconds.
  uint32_t circuit_failures = 0;
  uint32_t circuit_successes = 2;
  uint32_t circuit_open_seconds = 30;
};

// Reads the text of a configuration file. Throws std::runtime_error naming the
// line of the first problem.
Config parse_config(std::string_view text);
// Reads the file at path; throws std::runtime_error.
Config read_config_file(const std::string &path);

// Whether name may be a location name: letters, digits, "-", "_" and ".".
bool is_location_name(std::string_view name);

// Whether address (as the server reports the peer) is one of the trusted
// proxies. Addresses are compared as binary, so "::ffff:127.0.0.1" is
// 127.0.0.1 and "0:0::1" is "::1".
bool is_trusted_proxy(const Config &config, const std::string &address);

}  // namespace tarvex::authd

#endif
