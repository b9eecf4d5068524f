// The answers of the remote services, computed from the scenario.
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/ptr.h"
#include "internal.h"
#include "tarvex.h"

namespace tarvex::stub::detail {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

Answer not_found(std::string what) { return Answer{404, std::move(what), "text/plain"}; }
Answer bad_request(std::string what) { return Answer{400, std::move(what), "text/plain"}; }

// Takes the first customer whose id matches by iequals, or null when none does. The pointer refers
// into `scenario`, so it is valid only while that scenario lives unchanged.
const Customer *find_customer(const Scenario &scenario, std::string_view id) {
  for (const Customer &c : scenario.customers)
    if (iequals(c.id, id)) return &c;
  return nullptr;
}

// An empty profile becomes JSON null, the value of a default-constructed ordered_json, so a
// customer without a profile answers "serviceProfile":null and not an empty string.
ordered_json profile_value(const std::string &profile) {
  return profile.empty() ? ordered_json() : ordered_json(profile);
}

// A policy identity names a request identity: same type and id, or a service
// without instance naming any instance of that service.
bool names(const PolicyIdentity &policy, std::string_view type, std::string_view id) {
  if (!iequals(policy.type, type)) return false;
  if (iequals(policy.id, id)) return true;
  // Policy id "billing" names "billing/eu", since "billing/" is a prefix of it, but not
  // "billing2/eu": the added slash stops a match in the middle of a name. Policy id "billing/eu"
  // contains a slash itself and names just that instance.
  return iequals(type, "service") && policy.id.find('/') == std::string::npos &&
         istarts_with(id, policy.id + "/");
}

// Returns one part more than there are separators and keeps empty ones: "a;;b" gives "a", "" and
// "b", and an empty text gives one empty part. check_service_key tells the key layouts apart by
// this count.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

Answer answer_publickeys(const Scenario &scenario, std::string_view customer,
                         std::string_view service, std::string_view instance) {
  std::optional<KeySet> set = find_keyset(scenario, customer, service, instance);
  if (!set) return not_found("no public keys");
  return Answer{200, keyset_json(*set)};
}

Answer answer_capabilities(const Scenario &scenario) {
  return Answer{200, capabilities_text(scenario)};
}

Answer answer_blacklist(const Scenario &scenario, const NamedTexts &tokens, std::string_view body) {
  // With exceptions turned off, text that is not JSON parses to a discarded value. That is not an
  // object, so the next check answers it with 400 as well.
  json request = json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("bearerToken") ||
      !request["bearerToken"].is_string())
    return bad_request("expected {\"bearerToken\": \"...\"}");
  std::string token = request["bearerToken"].get<std::string>();
  std::string_view signature = signature_segment(token);
  bool listed = false;
  // An entry is either a token text or the name of a scenario token; for a name, the signature
  // comes from the text minted under it. Tokens are compared by signature segment alone. An empty
  // signature matches nothing, so two texts without one do not count as equal.
  for (const std::string &entry : scenario.blacklist) {
    std::string_view listed_signature = signature_segment(entry);
    for (const auto &[name, text] : tokens)
      if (name == entry) listed_signature = signature_segment(text);
    listed = listed || (!signature.empty() && listed_signature == signature);
  }
  return Answer{200, listed ? "true" : "false", "text/plain"};
}

Answer answer_customer(const Scenario &scenario, std::string_view customer) {
  const Customer *c = find_customer(scenario, customer);
  if (c == nullptr) return not_found("unknown customer");
  ordered_json j;
  j["id"] = c->id;
  j["serviceProfile"] = profile_value(c->profile);
  return Answer{200, j.dump()};
}

Answer answer_administrator(const Scenario &scenario, std::string_view user) {
  ordered_json list = ordered_json::array();
  // An unknown user gets status 200 with an empty list, not 404 as an unknown customer does.
  // Several entries for one user add up in one list.
  for (const Administrator &a : scenario.administrators) {
    if (!iequals(a.user, user)) continue;
    for (const AdministeredCustomer &entry : a.customers) {
      const Customer *c = find_customer(scenario, entry.customer);
      // Flat objects: the library reads each one up to its first "}".
      ordered_json item;
      item["customerId"] = entry.customer;
      // The administered customer may be absent from the scenario's customers; it is then still
      // listed, with a null profile.
      item["serviceProfile"] = profile_value(c != nullptr ? c->profile : std::string());
      item["fullAccess"] = entry.full_access;
      list.push_back(item);
    }
  }
  ordered_json j;
  j["customers"] = list;
  return Answer{200, j.dump()};
}

Answer answer_policies(const Scenario &scenario, std::string_view customer, std::string_view body) {
  json request = json::parse(body, nullptr, false);
  if (!request.is_object() || !request.contains("identities") || !request["identities"].is_array())
    return bad_request("expected {\"identities\": [...], \"bearerToken\": \"...\"}");
  std::vector<std::pair<std::string, std::string>> identities;
  for (const json &i : request["identities"]) {
    if (!i.is_object() || !i.contains("type") || !i["type"].is_string() || !i.contains("id") ||
        !i["id"].is_string())
      return bad_request("an identity needs a \"type\" and an \"id\"");
    identities.emplace_back(i["type"].get<std::string>(), i["id"].get<std::string>());
  }
  ordered_json policies = ordered_json::array();
  for (const Policy &p : scenario.policies) {
    // A policy without a customer applies to every customer.
    if (!p.customer.empty() && !iequals(p.customer, customer)) continue;
    bool held = false;
    for (const PolicyIdentity &pi : p.identities)
      for (const auto &[type, id] : identities) held = held || names(pi, type, id);
    if (!held) continue;
    ordered_json item;
    item["permissions"] = p.permissions;
    item["scopes"] = p.scopes;
    policies.push_back(item);
  }
  ordered_json j;
  j["policies"] = policies;
  return Answer{200, j.dump()};
}

// Returns an empty string when the key is accepted and otherwise the reason, which serve sends as
// the text of a 401. The checks go from the header to the base64 text, its fields, the signature
// bytes and last the keys of the calling service.
std::string check_service_key(const Scenario &scenario, std::string_view authorization,
                              std::string_view url) {
  if (authorization.empty()) return "no Authorization header";
  std::string value(authorization);
  tarvex::Ptr<char> key;
  tarvex_result rc = tarvex_parse_autheader(value.c_str(), nullptr, tarvex::out(key));
  std::string key_text = key != nullptr ? key.get() : "";
  if (rc != TARVEX_OK || key_text.empty()) return "no service key in the Authorization header";
  std::optional<std::string> decoded = unbase64(key_text);
  if (!decoded) return "the service key is not base64";
  std::vector<std::string> fields = split(*decoded, ';');
  // Current form: name; time stamp; nonce; signature; service[; instance].
  // Legacy form: signature; service[; instance].
  std::string signed_text, signature, service, instance;
  // The field count and the name in the first field choose the layout. Five fields with another
  // name match neither form and are refused, as are four fields.
  if ((fields.size() == 5 || fields.size() == 6) &&
      (iequals(fields[0], "QX-RSA-SHA256") || iequals(fields[0], "QX-RSA-SHA256-2"))) {
    signed_text = iequals(fields[0], "QX-RSA-SHA256-2")
                      ? std::string(url) + "\n" + fields[1] + "\n" + fields[2]
                      : std::string(url);
    signature = fields[3];
    service = fields[4];
    if (fields.size() == 6) instance = fields[5];
  } else if (fields.size() == 2 || fields.size() == 3) {
    signed_text = url;
    signature = fields[0];
    service = fields[1];
    if (fields.size() == 3) instance = fields[2];
  } else {
    return "the service key has a bad layout";
  }
  std::optional<std::string> signature_bytes = unbase64(signature);
  if (!signature_bytes) return "the service key's signature is not base64";
  const std::vector<KeyPair> *keys = nullptr;
  try {
    keys = &service_keys(scenario, service, instance);
  } catch (const std::out_of_range &) {
    return "unknown calling service '" + service + "'";
  }
  // One verifying key is enough, so a service may have several keys at a time.
  for (const KeyPair &k : *keys)
    if (verify(k.public_key, signed_text, *signature_bytes)) return {};
  return "the service key's signature does not verify for '" + std::string(url) + "'";
}

}  // namespace tarvex::stub::detail
