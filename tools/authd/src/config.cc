/*
 * Turns configuration text into a Config and tells whether a peer address is on its trusted list.
 * parse_config takes one line at a time, strips the comment and splits the rest into a name and a
 * value, which small helpers check and convert. The first problem throws, so no half-read Config
 * gets out. Settings that no line names keep their defaults. is_trusted_proxy compares peers in
 * the same 16-byte form that was used to check the configured addresses.
 */
#include "config.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvex::authd {
namespace {

// The result points into s, so it lasts only as long as the text behind it. Blank input gives an
// empty view.
std::string_view trim(std::string_view s) {
  const char *space = " \t\r\n";
  size_t begin = s.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(space);
  return s.substr(begin, end - begin + 1);
}

// Runs of blanks and commas count as one separator: "a, b" gives two words and no empty one.
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t begin = s.find_first_not_of(" \t,", i);
    if (begin == std::string_view::npos) break;
    size_t end = s.find_first_of(" \t,", begin);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(begin, end - begin));
    i = end;
  }
  return out;
}

[[noreturn]] void fail(size_t line, const std::string &what) {
  throw std::runtime_error("line " + std::to_string(line) + ": " + what);
}

// The whole value must be digits: "80x" stops before its end, and a sign, empty text or a number
// too large for 64 bits sets ec. Callers rely on max to keep their narrowing casts lossless.
uint64_t number(size_t line, std::string_view name, std::string_view value, uint64_t max) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n > max)
    fail(line, std::string(name) + " wants a number up to " + std::to_string(max));
  return n;
}

bool flag(size_t line, std::string_view name, std::string_view value) {
  if (value == "1" || value == "yes" || value == "true") return true;
  if (value == "0" || value == "no" || value == "false") return false;
  fail(line, std::string(name) + " wants yes or no");
}

// An address as 16 bytes, IPv4 as its IPv4-mapped IPv6 form; false when it is
// not an address.
bool address_bytes(const std::string &text, std::array<unsigned char, 16> &out) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out = {};
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return true;
  }
  return false;
}

// Unlike words, this keeps empty entries: "a,,b" gives three, so that add_policy can refuse the
// middle one.
std::vector<std::string> split_list(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s = s.substr(comma + 1);
  }
}

// "LOCATION PERMISSION[,PERMISSION...] SCOPE[,SCOPE...]"
void add_policy(Config &c, size_t line, std::string_view value) {
  std::vector<std::string> fields;
  // trim removes the blanks before the next field, so each pass starts on text. A space after a
  // comma splits a list in two and fails the count of three.
  while (!value.empty()) {
    size_t end = value.find_first_of(" \t");
    fields.emplace_back(value.substr(0, end));
    value = end == std::string_view::npos ? std::string_view{} : trim(value.substr(end));
  }
  if (fields.size() != 3)
    fail(line, "policy wants LOCATION PERMISSION[,PERMISSION...] SCOPE[,SCOPE...]");
  if (!is_location_name(fields[0]))
    fail(line, "a location name is made of letters, digits, \"-\", \"_\" and \".\"");
  PolicyTemplate p{split_list(fields[1]), split_list(fields[2])};
  for (const auto *list : {&p.permissions, &p.scopes}) {
    for (const std::string &entry : *list) {
      if (entry.empty()) fail(line, "policy has an empty permission or scope");
    }
  }
  // Another policy line for the same location adds an alternative instead of replacing the first.
  c.locations[fields[0]].push_back(std::move(p));
}

}  // namespace

bool is_location_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

Config parse_config(std::string_view text) {
  Config c;
  // The first trusted_proxies line replaces the loopback defaults; later ones add to it.
  bool trusted_given = false;
  size_t line_number = 0;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // The rest is advanced before the line is judged, so continue cannot read the same line twice.
    // A last line without a newline ends the loop.
    text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
    line_number++;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    // A "#" after a space or tab starts a comment too.
    for (size_t at = 1; at < line.size(); at++) {
      // A "#" inside a word, as in "a#b", stays part of the value.
      if (line[at] == '#' && (line[at - 1] == ' ' || line[at - 1] == '\t')) {
        line = trim(line.substr(0, at));
        break;
      }
    }
    size_t gap = line.find_first_of(" \t");
    std::string_view name = line.substr(0, gap);
    std::string_view value = gap == std::string_view::npos ? "" : trim(line.substr(gap));
    if (value.empty()) fail(line_number, std::string(name) + " has no value");
    if (name == "listen") {
      // "ADDRESS:PORT", with an IPv6 address in brackets.
      size_t colon = value.rfind(':');
      if (colon == std::string_view::npos) fail(line_number, "listen wants ADDRESS:PORT");
      // The split is at the last colon: "[::1]:9180" gives "[::1]" and "9180", and the brackets go
      // before the address is parsed.
      std::string_view address = value.substr(0, colon);
      if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
      std::array<unsigned char, 16> bytes{};
      if (!address_bytes(std::string(address), bytes))
        fail(line_number, "listen wants a numeric address");
      // The bytes only prove the address valid; the server binds by the text.
      c.listen_address = std::string(address);
      c.listen_port =
          static_cast<uint16_t>(number(line_number, "listen port", value.substr(colon + 1), 65535));
    } else if (name == "trusted_proxies") {
      if (!trusted_given) c.trusted_proxies.clear();
      trusted_given = true;
      for (const std::string &w : words(value)) {
        std::array<unsigned char, 16> bytes{};
        if (!address_bytes(w, bytes)) fail(line_number, "not a numeric address: " + w);
        c.trusted_proxies.push_back(w);
      }
    } else if (name == "workers") {
      c.workers = static_cast<uint32_t>(number(line_number, name, value, 1024));
      // A pool without threads would never answer a request.
      if (c.workers == 0) fail(line_number, "workers wants at least 1");
    } else if (name == "service_url") {
      c.service_url = value;
    } else if (name == "service_name") {
      c.service_name = value;
    } else if (name == "instance_name") {
      c.instance_name = value;
    } else if (name == "key_file") {
      c.key_file = value;
    } else if (name == "trust_public_keys") {
      c.trust_public_keys = value;
    } else if (name == "customer") {
      c.customer = value;
    } else if (name == "customer_checks") {
      // Cleared first, so the line replaces the default: "member" alone gives 2, "admin member"
      // gives 1 | 2 = 3.
      c.customer_checks = 0;
      for (const std::string &w : words(value)) {
        if (w == "admin") {
          c.customer_checks |= check_admin;
        } else if (w == "member") {
          c.customer_checks |= check_member;
        } else {
          fail(line_number, "customer_checks wants admin, member or both");
        }
      }
    } else if (name == "allow_custom_admin") {
      c.allow_custom_admin = flag(line_number, name, value);
    } else if (name == "policy") {
      add_policy(c, line_number, value);
    } else if (name == "skip_service_profile") {
      c.skip_service_profile = flag(line_number, name, value);
    } else if (name == "target_service") {
      c.target_service = value;
    } else if (name == "target_instance") {
      c.target_instance = value;
    } else if (name == "allow_plain_http") {
      c.allow_plain_http = flag(line_number, name, value);
    } else if (name == "circuit_breaker") {
      std::vector<std::string> w = words(value);
      if (w.size() != 3) fail(line_number, "circuit_breaker wants FAILURES SUCCESSES SECONDS");
      c.circuit_failures = static_cast<uint32_t>(number(line_number, "failures", w[0], 100));
      c.circuit_successes = static_cast<uint32_t>(number(line_number, "successes", w[1], 20));
      c.circuit_open_seconds = static_cast<uint32_t>(number(line_number, "seconds", w[2], 300));
      // Zero failures is accepted, since it leaves the breaker off.
      if (c.circuit_successes < 1 || c.circuit_open_seconds < 10)
        fail(line_number, "circuit_breaker wants at least 1 success and 10 seconds");
    } else if (name == "stale_limit") {
      // number yields no negative value, so -1 remains the mark of a setting that was not given.
      c.stale_limit = static_cast<int32_t>(number(line_number, name, value, INT32_MAX));
    } else {
      fail(line_number, "unknown setting " + std::string(name));
    }
  }
  // Checked after the last line because settings may come in any order, so there is no line to
  // name.
  if (c.service_url.empty()) throw std::runtime_error("service_url is not set");
  if (c.service_name.empty()) throw std::runtime_error("service_name is not set");
  if (c.customer.empty()) throw std::runtime_error("customer is not set");
  return c;
}

Config read_config_file(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  // An empty file gives empty text, which parse_config refuses for want of service_url.
  text << in.rdbuf();
  return parse_config(text.str());
}

bool is_trusted_proxy(const Config &config, const std::string &address) {
  std::array<unsigned char, 16> peer{};
  // A peer that is not a numeric address matches nothing.
  if (!address_bytes(address, peer)) return false;
  for (const std::string &trusted : config.trusted_proxies) {
    std::array<unsigned char, 16> bytes{};
    if (address_bytes(trusted, bytes) && bytes == peer) return true;
  }
  return false;
}

}  // namespace tarvex::authd
