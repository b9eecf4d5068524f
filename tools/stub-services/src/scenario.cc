// The JSON forms of scenarios, tokens, faults and proof options. Unknown
// members are errors, so that a misspelt member does not silently change a test.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal.h"

namespace tarvex::stub {

using nlohmann::json;

namespace {

// Ends the reading with a runtime_error that names the place, such as "scenario:
// scenario.services[0]: a service needs a name". It never returns, so the code after a check may
// rely on the tested condition.
[[noreturn]] void fail(const std::string &where, const std::string &what) {
  throw std::runtime_error("scenario: " + where + ": " + what);
}

// Checks that `j` is an object with no member outside `known`.
void expect_object(const json &j, const std::string &where,
                   std::initializer_list<const char *> known) {
  if (!j.is_object()) fail(where, "expected an object");
  for (const auto &item : j.items()) {
    bool found = false;
    for (const char *name : known) found = found || item.key() == name;
    if (!found) fail(where, "unknown member \"" + item.key() + "\"");
  }
}

// Copies a member into `out` if it is present and not null. Otherwise `out` keeps its value, which
// is how the defaults of the target structs survive. A conversion error becomes a message with the
// member's path, such as "scenario.keyBits: wrong type".
template <typename T>
void read(const json &j, const char *name, const std::string &where, T &out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const json::exception &) {
    fail(where + "." + name, "wrong type");
  }
}

// Sets `out` only when the member is present and not null, so an absent member differs from an
// empty one: "email": "" gives a set, empty string, and a missing "email" leaves `out` as it was.
template <typename T>
void read_optional(const json &j, const char *name, const std::string &where,
                   std::optional<T> &out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return;
  T value{};
  read(j, name, where, value);
  out = std::move(value);
}

// Calls `each(element, where)` for every element of the array member `name`.
template <typename F>
void for_each(const json &j, const char *name, const std::string &where, F each) {
  // An absent or null array counts as empty, and `each` is not called.
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) fail(where + "." + name, "expected an array");
  // The index goes into the path, so an error in the second key of the first service is reported
  // at "scenario.services[0].keys[1]".
  for (size_t i = 0; i < it->size(); ++i)
    each((*it)[i], where + "." + name + "[" + std::to_string(i) + "]");
}

// Shared by the Trust keys, the services and the instances. It reads the member "keys" of `j`;
// checking the other members of `j` is left to the caller.
std::vector<KeyPair> read_keys(const json &j, const std::string &where) {
  std::vector<KeyPair> keys;
  for_each(j, "keys", where, [&](const json &k, const std::string &at) {
    expect_object(k, at, {"privateKey", "publicKey"});
    KeyPair pair;
    read(k, "privateKey", at, pair.private_key);
    read(k, "publicKey", at, pair.public_key);
    // One half is enough: a pair with just a public key can still verify signatures, but it cannot
    // sign.
    if (pair.private_key.empty() && pair.public_key.empty()) fail(at, "a key needs a key text");
    keys.push_back(std::move(pair));
  });
  return keys;
}

// "name" is let through as a known member but not read, because for the tokens of a scenario the
// caller takes it. The member that fills t.name is "displayName".
Token read_token(const json &j, const std::string &where) {
  expect_object(j, where, {"name",       "userId",      "principal",
                           "email",      "displayName", "sub",
                           "amr",        "customers",   "customersTruncated",
                           "user",       "directory",   "groups",
                           "groupsForm", "adminGroups", "exp",
                           "expiresIn",  "omitExp",     "claims",
                           "alg",        "trustKey",    "signingKey"});
  Token t;
  read_optional(j, "userId", where, t.user_id);
  read_optional(j, "principal", where, t.principal);
  read_optional(j, "email", where, t.email);
  read_optional(j, "displayName", where, t.name);
  read_optional(j, "sub", where, t.sub);
  read(j, "amr", where, t.amr);
  for_each(j, "customers", where, [&](const json &c, const std::string &at) {
    expect_object(c, at, {"customerId", "serviceProfile", "accessType"});
    TokenCustomer entry;
    read(c, "customerId", at, entry.customer_id);
    read(c, "serviceProfile", at, entry.service_profile);
    read(c, "accessType", at, entry.access_type);
    t.customers.push_back(std::move(entry));
  });
  read_optional(j, "customersTruncated", where, t.customers_truncated);
  // "user" and "directory" are optional as a whole: an empty object still sets the context, with
  // its fields at their defaults, while null or a missing member leaves it alone.
  if (auto it = j.find("user"); it != j.end() && !it->is_null()) {
    std::string at = where + ".user";
    expect_object(*it, at, {"oid", "sid", "upn", "email", "customers"});
    UserContext u;
    read(*it, "oid", at, u.oid);
    read(*it, "sid", at, u.sid);
    read(*it, "upn", at, u.upn);
    read(*it, "email", at, u.email);
    read(*it, "customers", at, u.customers);
    t.user = std::move(u);
  }
  if (auto it = j.find("directory"); it != j.end() && !it->is_null()) {
    std::string at = where + ".directory";
    expect_object(*it, at, {"forest", "domain", "identityProvider", "tenant"});
    DirectoryContext d;
    read(*it, "forest", at, d.forest);
    read(*it, "domain", at, d.domain);
    read(*it, "identityProvider", at, d.identity_provider);
    read(*it, "tenant", at, d.tenant);
    t.directory = std::move(d);
  }
  read(j, "groups", where, t.groups);
  // The default holds for an absent and for a null "groupsForm", since read leaves `form` alone in
  // both cases. A text other than the three forms is an error.
  std::string form = "plaintext";
  read(j, "groupsForm", where, form);
  if (form == "plaintext") {
    t.groups_form = GroupsForm::plaintext;
  } else if (form == "compressed") {
    t.groups_form = GroupsForm::compressed;
  } else if (form == "ctx_groups") {
    t.groups_form = GroupsForm::ctx_groups;
  } else {
    fail(where + ".groupsForm", "expected \"plaintext\", \"compressed\" or \"ctx_groups\"");
  }
  read(j, "adminGroups", where, t.admin_groups);
  read_optional(j, "exp", where, t.exp);
  read(j, "expiresIn", where, t.expires_in);
  read(j, "omitExp", where, t.omit_exp);
  if (auto it = j.find("claims"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) fail(where + ".claims", "expected an object");
    // Each claim is kept as its name and its value in JSON text, so a string keeps its quotes: 5
    // is stored as 5, and "5" as "5" with the quotes. The claims come out sorted by name, because
    // nlohmann::json holds object members in a std::map.
    for (const auto &item : it->items()) t.raw_claims.emplace_back(item.key(), item.value().dump());
  }
  read(j, "alg", where, t.alg);
  read(j, "trustKey", where, t.trust_key);
  read(j, "signingKey", where, t.signing_key);
  return t;
}

// Turns a parse error into a runtime_error that begins with what was being read, so callers see
// the same exception type for bad JSON as for a bad member.
json parse(std::string_view text, const std::string &what) {
  try {
    return json::parse(text);
  } catch (const json::exception &e) {
    throw std::runtime_error(what + ": not JSON: " + e.what());
  }
}

}  // namespace

Scenario Scenario::from_json(std::string_view text) {
  json j = parse(text, "scenario");
  const std::string where = "scenario";
  // A name that the code below reads must also stand in this list, or a scenario that uses it is
  // refused. A new member therefore needs both an entry here and a read call.
  expect_object(j, where,
                {"keyBits", "trustKeys", "trustKeyCount", "trustMultiTenant", "requireServiceKeys",
                 "capabilities", "services", "customers", "administrators", "blacklist", "policies",
                 "tokens"});
  Scenario s;
  read(j, "keyBits", where, s.key_bits);
  // read_keys looks for a member called "keys", so the array is wrapped in an object that has one.
  // A null "trustKeys" then counts as an empty list. The wrapper shows in error paths:
  // scenario.trustKeys.keys[0].
  if (j.contains("trustKeys")) {
    json holder = {{"keys", j["trustKeys"]}};
    s.trust_keys = read_keys(holder, where + ".trustKeys");
  }
  read(j, "trustKeyCount", where, s.trust_key_count);
  read(j, "trustMultiTenant", where, s.trust_multi_tenant);
  read(j, "requireServiceKeys", where, s.require_service_keys);
  if (auto it = j.find("capabilities"); it != j.end() && !it->is_null()) {
    std::string at = where + ".capabilities";
    expect_object(*it, at, {"minSigningAlgorithm", "maxSigningAlgorithm", "signingKey"});
    read(*it, "minSigningAlgorithm", at, s.capabilities.min_algorithm);
    read(*it, "maxSigningAlgorithm", at, s.capabilities.max_algorithm);
    read(*it, "signingKey", at, s.capabilities.signing_key);
  }
  for_each(j, "services", where, [&](const json &e, const std::string &at) {
    expect_object(e, at,
                  {"name", "profile", "multiTenant", "customers", "keys", "keyCount", "instances"});
    Service svc;
    read(e, "name", at, svc.name);
    // An absent, a null and an empty name all leave svc.name empty, so this one test covers the
    // three.
    if (svc.name.empty()) fail(at, "a service needs a name");
    read(e, "profile", at, svc.profile);
    read(e, "multiTenant", at, svc.multi_tenant);
    read(e, "customers", at, svc.customers);
    svc.keys = read_keys(e, at);
    read(e, "keyCount", at, svc.key_count);
    for_each(e, "instances", at, [&](const json &i, const std::string &iat) {
      expect_object(i, iat, {"name", "keys", "keyCount"});
      Instance inst;
      read(i, "name", iat, inst.name);
      if (inst.name.empty()) fail(iat, "an instance needs a name");
      inst.keys = read_keys(i, iat);
      read(i, "keyCount", iat, inst.key_count);
      svc.instances.push_back(std::move(inst));
    });
    s.services.push_back(std::move(svc));
  });
  for_each(j, "customers", where, [&](const json &e, const std::string &at) {
    expect_object(e, at, {"id", "profile"});
    Customer c;
    read(e, "id", at, c.id);
    if (c.id.empty()) fail(at, "a customer needs an id");
    read(e, "profile", at, c.profile);
    s.customers.push_back(std::move(c));
  });
  for_each(j, "administrators", where, [&](const json &e, const std::string &at) {
    expect_object(e, at, {"user", "customers"});
    Administrator a;
    read(e, "user", at, a.user);
    if (a.user.empty()) fail(at, "an administrator needs a user");
    for_each(e, "customers", at, [&](const json &c, const std::string &cat) {
      AdministeredCustomer entry;
      // Short form: "c1" means the same as {"customer": "c1"}, with full_access left at its
      // default in both.
      if (c.is_string()) {
        entry.customer = c.get<std::string>();
      } else {
        expect_object(c, cat, {"customer", "fullAccess"});
        read(c, "customer", cat, entry.customer);
        read(c, "fullAccess", cat, entry.full_access);
      }
      if (entry.customer.empty()) fail(cat, "an administered customer needs an id");
      a.customers.push_back(std::move(entry));
    });
    s.administrators.push_back(std::move(a));
  });
  read(j, "blacklist", where, s.blacklist);
  for_each(j, "policies", where, [&](const json &e, const std::string &at) {
    expect_object(e, at, {"customer", "identities", "permissions", "scopes"});
    Policy p;
    read(e, "customer", at, p.customer);
    for_each(e, "identities", at, [&](const json &i, const std::string &iat) {
      expect_object(i, iat, {"type", "id"});
      PolicyIdentity id;
      read(i, "type", iat, id.type);
      read(i, "id", iat, id.id);
      // An identity without a type is refused here too, since an empty type is none of the three.
      if (id.type != "service" && id.type != "admin" && id.type != "group")
        fail(iat + ".type", "expected \"service\", \"admin\" or \"group\"");
      p.identities.push_back(std::move(id));
    });
    read(e, "permissions", at, p.permissions);
    read(e, "scopes", at, p.scopes);
    s.policies.push_back(std::move(p));
  });
  for_each(j, "tokens", where, [&](const json &e, const std::string &at) {
    // Subscripting a const json requires that the member exists, so the contains test has to come
    // before e["name"]. read_token does not look at the name, which is why it is checked here.
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string())
      fail(at, "a token needs a name");
    s.tokens.push_back(NamedToken{e["name"].get<std::string>(), read_token(e, at)});
  });
  return s;
}

Scenario Scenario::from_file(const std::string &path) {
  const std::string name = "scenario file " + path;
  // Non-blocking, so that opening a pipe with no writer does not wait.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
  // Closes the descriptor on every way out, including the exceptions thrown below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
  }
  // A device or a pipe could deliver without end.
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(name + " is not a regular file");
  const std::string too_large =
      name + " is larger than " + std::to_string(scenario_file_limit) + " bytes";
  // Refuses a large file by its size alone, before the buffer is allocated.
  if (static_cast<uint64_t>(st.st_size) > scenario_file_limit) throw std::runtime_error(too_large);
  // The file may grow after the check: one byte past the limit is enough to tell.
  std::string text(scenario_file_limit + 1, '\0');
  size_t filled = 0;
  // One read may deliver less than asked, so the loop goes on at offset `filled` until the file
  // ends or the buffer is full. A read interrupted by a signal (EINTR) is repeated.
  while (filled < text.size()) {
    ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  // A full buffer holds scenario_file_limit + 1 bytes, which proves the file too long; a file of
  // exactly the limit still passes.
  if (filled > scenario_file_limit) throw std::runtime_error(too_large);
  text.resize(filled);
  return from_json(text);
}

// Takes the same members as an entry of "tokens" in a scenario, but does not require "name".
Token token_from_json(std::string_view text) { return read_token(parse(text, "token"), "token"); }

namespace detail {

Fault fault_from_json(std::string_view text) {
  json j = parse(text, "fault");
  expect_object(j, "fault",
                {"delayMs", "drop", "abortBody", "status", "garbage", "oversize", "times"});
  Fault f;
  // Read as a plain integer first, because the JSON library has no conversion to
  // std::chrono::milliseconds. An absent member gives 0, which means no delay.
  int64_t delay = 0;
  read(j, "delayMs", "fault", delay);
  f.delay = std::chrono::milliseconds(delay);
  read(j, "drop", "fault", f.drop);
  read(j, "abortBody", "fault", f.abort_body);
  read(j, "status", "fault", f.status);
  read(j, "garbage", "fault", f.garbage);
  read(j, "oversize", "fault", f.oversize);
  read(j, "times", "fault", f.times);
  return f;
}

ProofOptions proof_options_from_json(std::string_view text) {
  json j = parse(text, "proof");
  // "service" and "instance" are let through but not read: the control route for proofs takes them
  // from the same body and passes them to mint_proof beside these options.
  expect_object(
      j, "proof",
      {"service", "instance", "expiresIn", "trustKey", "signingKey", "thumbprint", "customer"});
  ProofOptions o;
  read(j, "expiresIn", "proof", o.expires_in);
  read(j, "trustKey", "proof", o.trust_key);
  read(j, "signingKey", "proof", o.signing_key);
  read_optional(j, "thumbprint", "proof", o.thumbprint);
  read(j, "customer", "proof", o.customer);
  return o;
}

}  // namespace detail
}  // namespace tarvex::stub
