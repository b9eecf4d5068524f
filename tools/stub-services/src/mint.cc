// What the Trust service publishes and signs: key sets, capabilities, proofs
// of a service's keys and RS256 bearer tokens.
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "internal.h"

namespace tarvex::stub {

using nlohmann::ordered_json;
using namespace detail;

namespace detail {

// Settles the Trust service first, then whether the customer may see the service, then the
// instance. The result points at key vectors inside the scenario, so it must not outlive the
// scenario or a change to its services.
std::optional<KeySet> find_keyset(const Scenario &scenario, std::string_view customer,
                                  std::string_view service, std::string_view instance) {
  // Tested before the scenario's services, so one named "trust" is never reached here. The
  // customer plays no part in this case.
  if (iequals(service, "trust")) {
    if (!instance.empty()) return std::nullopt;
    return KeySet{scenario.trust_multi_tenant, {}, &scenario.trust_keys};
  }
  const Service *s = find_service(scenario, service);
  if (s == nullptr) return std::nullopt;
  // The customer list restricts only a single-tenant service, and an empty list admits every
  // customer.
  if (!s->multi_tenant && !s->customers.empty()) {
    bool listed = false;
    for (const std::string &c : s->customers) listed = listed || iequals(c, customer);
    if (!listed) return std::nullopt;
  }
  KeySet set{s->multi_tenant, s->profile, &s->keys};
  if (!instance.empty()) {
    const Instance *i = find_instance(*s, instance);
    // An unknown instance is refused only when the service lists instances; for a service without
    // them, any instance name gets the service's own keys.
    if (i == nullptr && !s->instances.empty()) return std::nullopt;
    if (i != nullptr && !i->keys.empty()) set.keys = &i->keys;
  }
  return set;
}

std::string keyset_json(const KeySet &set) {
  ordered_json j;
  j["isMultiTenantService"] = set.multi_tenant;
  j["serviceProfile"] = set.profile.empty() ? ordered_json() : ordered_json(set.profile);
  // Set up front, so that an empty key set is written as [] and not left out.
  j["items"] = ordered_json::array();
  for (const KeyPair &k : *set.keys) j["items"].push_back(k.public_key);
  return j.dump();
}

}  // namespace detail

namespace {

// The exact spelling the library rebuilds the signed text with, for the names
// it knows.
std::optional<std::string> canonical_algorithm(const std::string &name) {
  if (iequals(name, "QX-RSA-SHA256")) return "QX-RSA-SHA256";
  if (iequals(name, "QX-RSA-SHA256-2")) return "QX-RSA-SHA256-2";
  return std::nullopt;
}

// The private key that signs for the Trust service: an override, or a Trust key.
const std::string &signing_key(const Scenario &scenario, const std::string &override_key,
                               size_t index) {
  // With an override the index is never looked up, so it may then be out of range. Both branches
  // are existing strings, so the returned reference points into the scenario or the caller's
  // override and no key is copied.
  const std::string &key =
      override_key.empty() ? trust_key(scenario, index).private_key : override_key;
  if (key.empty()) throw std::runtime_error("the signing Trust key has no private part");
  return key;
}

void put_if(ordered_json &j, const char *name, const std::string &value) {
  if (!value.empty()) j[name] = value;
}

// A JSON object written into a string value: the "escaped" claim form.
std::string escaped(const ordered_json &object) { return object.dump(); }

}  // namespace

// Turns standard base64 into the unpadded URL alphabet: the bytes FB FF encode to "+/8=" and come
// out as "-_8".
std::string base64url(std::string_view bytes) {
  std::string text = base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char &c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string keyset_text(const Scenario &scenario, std::string_view customer,
                        std::string_view service, std::string_view instance) {
  std::optional<KeySet> set = find_keyset(scenario, customer, service, instance);
  if (!set) throw std::out_of_range("no key set for service '" + std::string(service) + "'");
  return keyset_json(*set);
}

std::string capabilities_text(const Scenario &scenario) {
  const Capabilities &c = scenario.capabilities;
  std::optional<std::string> min = canonical_algorithm(c.min_algorithm);
  std::optional<std::string> max = canonical_algorithm(c.max_algorithm);
  // The library's text ends where a name it does not know would stand; with an
  // unknown minimum it has nothing to verify, so any text will do.
  std::string signed_text =
      min ? *min + "\n" + max.value_or("") : c.min_algorithm + "\n" + c.max_algorithm;
  ordered_json j;
  // Published in the scenario's spelling, while the signature covers the canonical one:
  // "qx-rsa-sha256" appears here as written but is signed as "QX-RSA-SHA256".
  j["minSigningAlgorithm"] = c.min_algorithm;
  j["maxSigningAlgorithm"] = c.max_algorithm;
  j["signature"] = base64(sign(signing_key(scenario, c.signing_key, 0), signed_text));
  return j.dump();
}

std::string trust_public_keys(const Scenario &scenario) {
  std::string joined;
  for (const KeyPair &k : scenario.trust_keys) {
    if (!joined.empty()) joined += ';';
    joined += k.public_key;
  }
  return joined;
}

// Chooses keys as find_keyset does, but without a customer check, and throws where that returns
// nullopt. For "trust" the instance is ignored.
const std::vector<KeyPair> &service_keys(const Scenario &scenario, std::string_view service,
                                         std::string_view instance) {
  if (iequals(service, "trust")) return scenario.trust_keys;
  const Service *s = find_service(scenario, service);
  if (s == nullptr) throw std::out_of_range("unknown service '" + std::string(service) + "'");
  if (instance.empty()) return s->keys;
  const Instance *i = find_instance(*s, instance);
  if (i == nullptr && !s->instances.empty())
    throw std::out_of_range("unknown instance '" + std::string(instance) + "'");
  return i != nullptr && !i->keys.empty() ? i->keys : s->keys;
}

// Builds the key set exactly as the publickeys route would for options.customer, signs a flat text
// made from it and returns the JSON object in standard base64, not the URL form.
std::string mint_proof(const Scenario &scenario, std::string_view service,
                       std::string_view instance, const ProofOptions &options) {
  std::optional<KeySet> set = find_keyset(scenario, options.customer, service, instance);
  if (!set) throw std::out_of_range("no key set for service '" + std::string(service) + "'");
  const std::string &key = signing_key(scenario, options.signing_key, options.trust_key);
  std::string thumbprint;
  // A given thumbprint is used as it stands, even when empty, so a proof can name another key than
  // the one that signs it.
  if (options.thumbprint) {
    thumbprint = *options.thumbprint;
  } else {
    // Taken from the key that really signs: for an override, its public half is derived first.
    thumbprint = thumbprint_of(options.signing_key.empty()
                                   ? trust_key(scenario, options.trust_key).public_key
                                   : complete_key(KeyPair{options.signing_key, {}}).public_key);
  }
  // Read once, because the signed text and the JSON below must carry the same second.
  int64_t expiration = now_seconds() + options.expires_in;
  // The order of fields is part of what is signed. Service "a" without an instance, profile "p",
  // expiration 100, thumbprint "T", single-tenant, with keys K1 and K2 gives
  // "a;;p;100;T;0;p;K1;K2". An empty instance or profile still takes its place here, although the
  // JSON omits it.
  std::string signed_text = std::string(service) + ";" + std::string(instance) + ";" +
                            set->profile + ";" +
                            std::to_string(static_cast<unsigned long long>(expiration)) + ";" +
                            thumbprint + ";" + (set->multi_tenant ? "1" : "0") + ";" + set->profile;
  for (const KeyPair &k : *set->keys) signed_text += ";" + k.public_key;

  ordered_json j;
  j["service"] = std::string(service);
  put_if(j, "instanceId", std::string(instance));
  put_if(j, "serviceProfile", set->profile);
  j["expiration"] = expiration;
  j["signature"] = base64(sign(key, signed_text));
  j["thumbprint"] = thumbprint;
  // Parsed back so that it nests as an object and not as a string; it lists the same keys, in the
  // same order, as the signed text.
  j["publicKeys"] = ordered_json::parse(keyset_json(*set));
  return base64(j.dump());
}

std::string mint_token(const Scenario &scenario, const Token &token) {
  ordered_json header;
  header["alg"] = token.alg;
  header["typ"] = "JWT";

  ordered_json claims = ordered_json::object();
  // Writes a claim that is set but empty, unlike put_if, which drops empty values.
  auto put = [&](const char *name, const std::optional<std::string> &value) {
    if (value) claims[name] = *value;
  };
  put("user_id", token.user_id);
  put("principal", token.principal);
  put("email", token.email);
  put("name", token.name);
  put("sub", token.sub);
  if (!token.amr.empty()) claims["amr"] = token.amr;
  if (!token.customers.empty()) {
    ordered_json list = ordered_json::array();
    for (const TokenCustomer &c : token.customers) {
      ordered_json entry;
      entry["CustomerId"] = c.customer_id;
      put_if(entry, "ServiceProfile", c.service_profile);
      put_if(entry, "AccessType", c.access_type);
      // Each entry is a string holding JSON, so the customers claim is an array of strings, not of
      // objects.
      list.push_back(escaped(entry));
    }
    claims["customers"] = list;
  }
  if (token.customers_truncated) claims["customers_truncated"] = *token.customers_truncated;
  if (token.user) {
    ordered_json user = ordered_json::object();
    put_if(user, "oid", token.user->oid);
    put_if(user, "sid", token.user->sid);
    put_if(user, "upn", token.user->upn);
    put_if(user, "email", token.user->email);
    if (!token.user->customers.empty()) user["customers"] = token.user->customers;
    claims["ctx_user"] = escaped(user);
  }
  if (token.directory) {
    ordered_json directory = ordered_json::object();
    put_if(directory, "forest", token.directory->forest);
    put_if(directory, "domain", token.directory->domain);
    put_if(directory, "identityProvider", token.directory->identity_provider);
    put_if(directory, "tenant", token.directory->tenant);
    claims["ctx_directory_context"] = escaped(directory);
  }
  if (!token.groups.empty()) {
    ordered_json groups;
    switch (token.groups_form) {
      case GroupsForm::plaintext:
        groups["type"] = "plaintext";
        groups["value"] = token.groups;
        claims["ctx_user_groups"] = escaped(groups);
        break;
      case GroupsForm::compressed: {
        // Only this inner object is compressed: for one group "g1", {"value":["g1"]} is deflated
        // and base64-encoded into the outer "value", beside the type and alg that tell a reader
        // how to undo it.
        ordered_json inner;
        inner["value"] = token.groups;
        groups["type"] = "compressed";
        groups["alg"] = "deflate";
        groups["value"] = base64(deflate_raw(inner.dump()));
        claims["ctx_user_groups"] = escaped(groups);
        break;
      }
      case GroupsForm::ctx_groups:
        // This form is a plain JSON array, without the escaped wrapper of the other two.
        claims["ctx_groups"] = token.groups;
        break;
    }
  }
  if (!token.admin_groups.empty()) claims["ctx_admin_groups"] = token.admin_groups;
  // An explicit exp wins over expires_in, and omit_exp wins over both.
  if (!token.omit_exp) claims["exp"] = token.exp.value_or(now_seconds() + token.expires_in);

  std::string payload = claims.dump();
  // Raw values are spliced in as text, not parsed, so a claim can repeat an earlier name or hold
  // something ordered_json would not produce. Adding name "a" with value "1" to {"exp":5} gives
  // {"exp":5,"a":1}.
  for (const auto &[name, value] : token.raw_claims) {
    payload.pop_back();  // the closing brace
    // A size of 1 means only the opening brace is left, as with "{}", and a comma there would
    // break the JSON.
    if (payload.size() > 1) payload += ',';
    payload += ordered_json(name).dump() + ":" + value + "}";
  }

  // The signature covers the encoded segments, so they are built once and reused unchanged in the
  // returned token.
  std::string signed_text = base64url(header.dump()) + "." + base64url(payload);
  // sign() makes an RSA SHA-256 signature whatever token.alg says; another alg changes only the
  // header.
  std::string signature =
      sign(signing_key(scenario, token.signing_key, token.trust_key), signed_text);
  return signed_text + "." + base64url(signature);
}

}  // namespace tarvex::stub
