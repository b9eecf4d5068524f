// Whole validations and access checks over answers that the input supplies:
// the Authorization value with both credentials, the proof, and the answers
// of the Trust (key sets, capabilities, blacklist), Customers, delegated
// administration and policy services. The synchronous and the asynchronous
// form of one input make the same requests and end alike; a failure hands
// nothing out; a bearer token is accepted only after the Trust service said
// that it is not blacklisted; no request leaves its service's path; and no
// log line holds a control byte.
//
// Input: two flag bytes, then texts separated by NUL bytes. The first byte
// is the requirement: customer_checks (bits 0-1), include_user, _groups,
// _directory, _admin_groups, skip_service_profile (bits 2-6) and
// allow_custom_admin (bit 7). The second: bit 0 the access check instead of
// the validation, bit 1 the asynchronous answers given later instead of
// inside the request callback.
// A validation's texts: Authorization value, proof, customer, signed URL.
// An access check's: customer, user, service, instance, bearer token, and the
// required policies as a policy answer. Both then take the answers: the Trust
// keys, any other public keys, capabilities, blacklist, Customers, delegated
// administration, policies. An answer may open with a status and a space
// ("404 "; "000 " no answer, "999 " a 200 whose body breaks off); a missing
// answer is a 404. Answers are cut off past 2048 bytes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cache/registry.h"
#include "codec/strings.h"
#include "core/ptr.h"
#include "policy/internal.h"
#include "transport/circuit.h"

namespace {

void require(bool condition) {
  if (!condition) abort();
}

enum Route { kTrustKeys, kOtherKeys, kCapabilities, kBlacklist, kCustomers, kDa, kPolicies };
constexpr size_t kRoutes = 7;

struct Answer {
  uint32_t status = 404;
  std::string body;
  bool aborted = false;  // the body breaks off after its bytes
};

struct Host {
  Answer answers[kRoutes];
  std::vector<std::string> seen;   // method, URL and body of every request
  bool blacklist_cleared = false;  // a blacklist query was answered "false"
  bool later = false;
  std::vector<tarvex_async_result *> pending;
  std::vector<std::string> bodies;  // kept until the run ends
};

Host g_host;
tarvex_context *g_context = nullptr;
constexpr char kTemplate[] = "https://[service].fuzz.test/";

bool has(const std::string &url, const char *part) { return url.find(part) != std::string::npos; }

// The route of a URL, from the host and the path the library builds.
Route route_of(const std::string &url) {
  if (has(url, "://customers.")) return kCustomers;
  if (has(url, "://delegatedadministration.")) return kDa;
  if (has(url, "://policysets.")) return kPolicies;
  if (has(url, "/tokens/blacklist/query")) return kBlacklist;
  if (has(url, "/capabilities/")) return kCapabilities;
  if (has(url, "/publickeys/trust")) return kTrustKeys;
  return kOtherKeys;
}

// A request stays on a service of the template and within its path: no
// dot segment, fragment, control byte or second query.
void check_url(const std::string &url) {
  require(url.compare(0, 8, "https://") == 0);
  const size_t host_end = url.find('/', 8);
  require(host_end != std::string::npos);
  const std::string host = url.substr(8, host_end - 8);
  require(host == "trust.fuzz.test" || host == "customers.fuzz.test" ||
          host == "delegatedadministration.fuzz.test" || host == "policysets.fuzz.test");
  for (unsigned char c : url) require(c > 0x20 && c != 0x7F && c != '#');
  const size_t query = url.find('?');
  require(query == std::string::npos || url.find('?', query + 1) == std::string::npos);
  const std::string path =
      url.substr(host_end, query == std::string::npos ? url.npos : query - host_end);
  for (const char *dots : {"/../", "/./"}) require(!has(path + "/", dots));
}

struct Body {
  const Answer *answer;
  size_t offset;
};

size_t read_body(char *buffer, size_t capacity, void *userdata) {
  auto *body = static_cast<Body *>(userdata);
  const std::string *text = &body->answer->body;
  size_t count = text->size() - body->offset;
  if (count == 0 && body->answer->aborted) return TARVEX_READ_ABORTED;
  if (count > capacity) count = capacity;
  memcpy(buffer, text->data() + body->offset, count);
  body->offset += count;
  return count;
}

// Records the request and points response at its answer; reader must live
// until the library has read the body.
void answer(const tarvex_request *request, tarvex_response *response, Body *reader) {
  require(request != nullptr && request->url != nullptr);
  const std::string url = request->url;
  check_url(url);
  std::string body =
      request->body != nullptr ? std::string(request->body, request->body_length) : "";
  g_host.seen.push_back(std::to_string(request->method) + " " + url + " " + body);
  const Route route = route_of(url);
  const Answer &a = g_host.answers[route];
  if (route == kBlacklist && a.status == 200 &&
      tarvex_compare_nocase(a.body.c_str(), "false", SIZE_MAX) == 0) {
    g_host.blacklist_cleared = true;
  }
  response->status = a.status;
  reader->answer = &a;
  reader->offset = 0;
  response->read = read_body;
  response->read_userdata = reader;
}

int sync_request(tarvex_context *, const tarvex_request *request, tarvex_response *response) {
  static Body reader;
  answer(request, response, &reader);
  return 0;
}

void resume(tarvex_async_result *result) {
  tarvex_request *request = nullptr;
  tarvex_response *response = nullptr;
  require(tarvex_async_get_request(result, &request) == TARVEX_OK);
  require(tarvex_async_get_response(result, &response) == TARVEX_OK);
  Body reader;
  answer(request, response, &reader);
  // The library reads the body inside tarvex_async_next.
  tarvex_async_next(result);
}

int async_request(tarvex_async_result *result, const tarvex_request *, int32_t *, int32_t) {
  if (g_host.later) {
    g_host.pending.push_back(result);
  } else {
    resume(result);
  }
  return 0;
}

void answer_pending() {
  while (!g_host.pending.empty()) {
    tarvex_async_result *result = g_host.pending.front();
    g_host.pending.erase(g_host.pending.begin());
    resume(result);
  }
}

// A signature verifies unless its first byte is "x".
int32_t verify(tarvex_context *, const unsigned char *signature, size_t length,
               const unsigned char *, size_t, const char *) {
  return length > 0 && signature[0] == 'x' ? 0 : 1;
}

size_t sign(tarvex_context *, const unsigned char *, size_t, unsigned char *signature, size_t) {
  memcpy(signature, "signed", 6);
  return 6;
}

int log_line(tarvex_context *, uint32_t, const char *message, size_t length, void *) {
  require(length <= 1023 && strlen(message) == length);
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(message[i]);
    require(c >= 0x20 && c != 0x7F);
  }
  if (getenv("TARVEX_FUZZ_VERBOSE") != nullptr) fprintf(stderr, "  log: %s\n", message);
  return 0;
}

// Everything a run leaves behind, comparable across the forms.
struct Outcome {
  tarvex_result rc = TARVEX_OK;
  std::string identity;
  std::vector<std::string> seen;
  bool operator==(const Outcome &o) const {
    return rc == o.rc && identity == o.identity && seen == o.seen;
  }
};

std::string text_of(const char *s) { return s != nullptr ? s : "<null>"; }

std::string describe(const tarvex_identity *identity) {
  if (identity == nullptr) return "none";
  std::string out = std::to_string(identity->status) + "|" + text_of(identity->customer) + "|" +
                    text_of(identity->user_id) + "|" + text_of(identity->service) + "|" +
                    text_of(identity->instance) + "|" + text_of(identity->service_profile) + "|" +
                    std::to_string(identity->admin_access) + "|" +
                    std::to_string(identity->multi_tenant) + "|" + text_of(identity->bearer_token) +
                    "|" + text_of(identity->servicekey);
  if (identity->groups != nullptr) out += "|groups " + std::to_string(identity->groups->count);
  if (identity->amr != nullptr) out += "|amr " + std::to_string(identity->amr->count);
  if (identity->user_claims != nullptr) out += "|user claims";
  if (identity->directory_claims != nullptr) out += "|directory claims";
  if (identity->admin_claims != nullptr) out += "|admin claims";
  return out;
}

// Each run starts from empty caches and closed circuits, so that the forms
// see the same remote state.
void fresh_state() {
  tarvex_registry_clear();
  tarvex_cache_clear(tarvex_policy_cache);
  tarvex_parsed_policies_clear();
  tarvex_circuit_release_all();
  g_host.seen.clear();
  g_host.pending.clear();
  g_host.blacklist_cleared = false;
}

// TARVEX_FUZZ_VERBOSE set: each run's outcome on stderr, to see what seeds reach.
void report(bool async, const Outcome &outcome) {
  static const bool verbose = getenv("TARVEX_FUZZ_VERBOSE") != nullptr;
  if (!verbose) return;
  fprintf(stderr, "%s: rc %s, %s\n", async ? "async" : "sync", tarvex_result_name(outcome.rc),
          outcome.identity.c_str());
  for (const std::string &request : outcome.seen) fprintf(stderr, "  %.160s\n", request.c_str());
}

struct Done {
  int calls = 0;
  static void callback(tarvex_async_result *, void *userdata) {
    static_cast<Done *>(userdata)->calls++;
  }
};

Outcome validate(bool async, const std::string &authorization, const std::string &proof,
                 const tarvex_request &signed_request,
                 const tarvex_validation_requirement &requirement) {
  fresh_state();
  Outcome outcome;
  tarvex_identity *identity = reinterpret_cast<tarvex_identity *>(1);
  if (!async) {
    outcome.rc = tarvex_validate_identity_with_proof(
        g_context, authorization.c_str(), proof.c_str(), &signed_request, &requirement, &identity);
  } else {
    tarvex_async_result *result = nullptr;
    require(tarvex_async_result_init(g_context, &result) == TARVEX_OK);
    Done done;
    outcome.rc = tarvex_async_validate_identity_begin(
        result, authorization.c_str(), &signed_request, &requirement, Done::callback, &done);
    identity = nullptr;
    if (outcome.rc == TARVEX_OK) {
      answer_pending();
      require(done.calls == 1);
      outcome.rc = tarvex_async_validate_identity_end(result, &identity);
    }
    require(g_host.pending.empty());
    tarvex_async_result_deinit(result);
  }
  if (outcome.rc != TARVEX_OK) require(identity == nullptr);
  tarvex::Ptr<tarvex_identity> held(identity);
  if (identity != nullptr && identity->bearer_token != nullptr &&
      identity->status == TARVEX_STATUS_ACCEPTED) {
    require(g_host.blacklist_cleared);
  }
  // Administrator rights come only with an accepted bearer token.
  if (identity != nullptr && identity->admin_access != 0) {
    require(identity->admin_access <= 2 && identity->status == TARVEX_STATUS_ACCEPTED &&
            identity->bearer_token != nullptr);
  }
  outcome.identity = describe(identity);
  outcome.seen = g_host.seen;
  report(async, outcome);
  return outcome;
}

Outcome check_access(bool async, const tarvex_policy_set *required,
                     const tarvex_access_query &query) {
  fresh_state();
  Outcome outcome;
  uint32_t status = 7;
  if (!async) {
    outcome.rc =
        tarvex_check_access(g_context, required->policies, required->count, &query, &status);
  } else {
    tarvex_async_result *result = nullptr;
    require(tarvex_async_result_init(g_context, &result) == TARVEX_OK);
    Done done;
    outcome.rc = tarvex_async_check_access_begin(result, required->policies, required->count,
                                                 &query, Done::callback, &done);
    if (outcome.rc == TARVEX_OK) {
      answer_pending();
      require(done.calls == 1);
      outcome.rc = tarvex_async_check_access_end(result, &status);
    }
    require(g_host.pending.empty());
    tarvex_async_result_deinit(result);
  }
  if (outcome.rc != TARVEX_OK) {
    require(status == TARVEX_ACCESS_DENIED || status == 7);
  } else {
    require(status == TARVEX_ACCESS_GRANTED || status == TARVEX_ACCESS_DENIED);
  }
  outcome.identity = outcome.rc == TARVEX_OK ? std::to_string(status) : "";
  outcome.seen = g_host.seen;
  report(async, outcome);
  return outcome;
}

Answer answer_of(const std::string &text) {
  Answer a;
  a.status = 200;
  a.body = text;
  const auto digit = [&](size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (text.size() >= 4 && text[3] == ' ' && digit(0) && digit(1) && digit(2)) {
    a.status = uint32_t(std::stoi(text.substr(0, 3)));
    a.body = text.substr(4);
  }
  // 999: a 200 whose body breaks off; 000: no answer at all.
  if (a.status == 999) {
    a.status = 200;
    a.aborted = true;
  }
  return a;
}

const char *or_null(const std::string &text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tarvex::testing::set_clock(1'700'000'000);
  // Small caches, cleared for every run at little cost.
  for (uint32_t cache = TARVEX_CACHE_CAPABILITIES; cache <= TARVEX_CACHE_POLICY; ++cache) {
    require(tarvex_global_set_capacity(cache, 64) == TARVEX_OK);
  }
  require(tarvex_global_init() == TARVEX_OK && tarvex_init(&g_context) == TARVEX_OK);
  require(tarvex_config_string(g_context, TARVEX_CONFIG_SERVICE_URL, kTemplate) == TARVEX_OK);
  require(tarvex_config_string(g_context, TARVEX_CONFIG_SERVICE_NAME, "billing") == TARVEX_OK);
  require(tarvex_config_string(g_context, TARVEX_CONFIG_INSTANCE_NAME, "billing-1") == TARVEX_OK);
  require(tarvex_config_request_callback(g_context, sync_request) == TARVEX_OK);
  require(tarvex_config_int(g_context, TARVEX_CONFIG_MAX_RESPONSE_SIZE, 2048) == TARVEX_OK);
  require(tarvex_config_async_request_callback(g_context, async_request) == TARVEX_OK);
  require(tarvex_config_verify_callback(g_context, verify) == TARVEX_OK);
  require(tarvex_config_sign_callback(g_context, sign) == TARVEX_OK);
  require(tarvex_config_log_callback(g_context, log_line, TARVEX_LOG_DEBUG, nullptr) == TARVEX_OK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const uint8_t mode = data[1];
  std::vector<std::string> texts;
  const char *at = reinterpret_cast<const char *>(data) + 2;
  const char *end = reinterpret_cast<const char *>(data) + size;
  while (at <= end) {
    const char *nul = static_cast<const char *>(memchr(at, '\0', size_t(end - at)));
    const char *stop = nul != nullptr ? nul : end;
    texts.emplace_back(at, stop);
    at = stop + 1;
  }
  const size_t own = 6;  // texts before the answers, in both modes
  texts.resize(own + kRoutes);
  for (size_t r = 0; r < kRoutes; ++r) {
    const std::string &text = texts[own + r];
    g_host.answers[r] = text.empty() ? Answer{} : answer_of(text);
  }
  g_host.later = (mode & 2) != 0;

  if ((mode & 1) == 0) {
    tarvex_validation_requirement requirement{};
    requirement.customer = texts[2].c_str();
    requirement.customer_checks = flags & 3;
    requirement.include_user = (flags >> 2) & 1;
    requirement.include_groups = (flags >> 3) & 1;
    requirement.include_directory = (flags >> 4) & 1;
    requirement.include_admin_groups = (flags >> 5) & 1;
    requirement.skip_service_profile = (flags >> 6) & 1;
    requirement.allow_custom_admin = (flags >> 7) & 1;
    tarvex_request signed_request{};
    signed_request.url = texts[3].data();
    const Outcome sync = validate(false, texts[0], texts[1], signed_request, requirement);
    // The asynchronous form takes no proof.
    if (texts[1].empty()) {
      const Outcome async = validate(true, texts[0], texts[1], signed_request, requirement);
      require(sync == async);
    }
  } else {
    tarvex_policy_set *parsed = nullptr;
    if (tarvex_parse_policies(texts[5].c_str(), &parsed) != TARVEX_OK || parsed == nullptr) {
      return 0;
    }
    tarvex::Ptr<tarvex_policy_set> required(parsed);
    tarvex_access_query query{};
    query.customer = or_null(texts[0]);
    query.user = or_null(texts[1]);
    query.service = or_null(texts[2]);
    query.instance = or_null(texts[3]);
    query.bearer_token = or_null(texts[4]);
    const Outcome sync = check_access(false, required.get(), query);
    const Outcome async = check_access(true, required.get(), query);
    require(sync == async);
  }
  return 0;
}
