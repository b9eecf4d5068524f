// Helpers shared by the stub's sources.
#ifndef TARVEX_TOOLS_STUB_INTERNAL_H
#define TARVEX_TOOLS_STUB_INTERNAL_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvex/stub.h"

namespace tarvex::stub::detail {

bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view text, std::string_view prefix);
std::string base64(std::string_view bytes);
// Strict standard base64; nullopt for malformed text.
std::optional<std::string> unbase64(std::string_view text);
// Raw DEFLATE (no zlib header or checksum).
std::string deflate_raw(std::string_view bytes);
// RSASSA-PKCS1-v1_5 SHA-256 signature bytes; throws when the key cannot sign.
std::string sign(const std::string &private_key, std::string_view data);
bool verify(const std::string &public_key, std::string_view data, std::string_view signature);
int64_t now_seconds();

const Service *find_service(const Scenario &scenario, std::string_view name);
const Instance *find_instance(const Service &service, std::string_view name);
// Throws std::out_of_range for an index past the Trust keys.
const KeyPair &trust_key(const Scenario &scenario, size_t index);
// A piece of a key text that no other key shares: the middle, inside the modulus.
std::string thumbprint_of(const std::string &public_key);
// The signature segment of a token (the text after the last "."), or the text.
std::string_view signature_segment(std::string_view token);

// The key set that the Trust service publishes for a customer, service and
// instance, or nullopt where it answers 404.
struct KeySet {
  bool multi_tenant = false;
  std::string profile;  // empty: null
  const std::vector<KeyPair> *keys = nullptr;
};
std::optional<KeySet> find_keyset(const Scenario &scenario, std::string_view customer,
                                  std::string_view service, std::string_view instance);
std::string keyset_json(const KeySet &set);

// One answer of a route.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

// The route answers, from the scenario and the request's parts. `tokens`
// holds the named tokens minted at load (name, text).
using NamedTexts = std::vector<std::pair<std::string, std::string>>;
Answer answer_publickeys(const Scenario &scenario, std::string_view customer,
                         std::string_view service, std::string_view instance);
Answer answer_capabilities(const Scenario &scenario);
Answer answer_blacklist(const Scenario &scenario, const NamedTexts &tokens, std::string_view body);
Answer answer_customer(const Scenario &scenario, std::string_view customer);
Answer answer_administrator(const Scenario &scenario, std::string_view user);
Answer answer_policies(const Scenario &scenario, std::string_view customer, std::string_view body);

// Checks the "Authorization" header value of a request to `url` (scheme, host
// and target as the caller signed them): a service key that one of the
// calling service's published keys verifies. Empty when it passes, else why not.
std::string check_service_key(const Scenario &scenario, std::string_view authorization,
                              std::string_view url);

// The JSON forms of the README.
Fault fault_from_json(std::string_view text);
ProofOptions proof_options_from_json(std::string_view text);

}  // namespace tarvex::stub::detail

#endif
