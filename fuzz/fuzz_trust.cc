// The Trust service's answers and the proofs that callers present, through
// their parsers: key set texts, capabilities texts and proofs. A failure hands
// nothing out and leaks nothing; what is accepted holds only what its text
// holds; a proof is checked against a fixed Trust key set through fake host
// callbacks, so that accepted proofs are reachable too.
//
// Input: the first byte picks the parser (0 key set, 1 capabilities, 2 proof,
// modulo 3), the rest is the text; a proof's text is its JSON, which the
// target encodes as base64.
#include <stdlib.h>
#include <string.h>

#include "cache/registry.h"
#include "servicekey/capabilities.h"
#include "servicekey/trustkeys.h"

namespace {

constexpr char kTrustKeys[] =
    R"({"isMultiTenantService":true,"serviceProfile":null,"items":["trust-key-one","trust-key-two"]})";

size_t answer_read(char *buffer, size_t capacity, void *userdata) {
  auto *offset = static_cast<size_t *>(userdata);
  size_t count = strlen(kTrustKeys) - *offset;
  if (count > capacity) count = capacity;
  memcpy(buffer, kTrustKeys + *offset, count);
  *offset += count;
  return count;
}

size_t g_offset = 0;

// Every request gets the Trust key set.
int answer(tarvex_context *, const tarvex_request *, tarvex_response *response) {
  g_offset = 0;
  response->status = 200;
  response->read = answer_read;
  response->read_userdata = &g_offset;
  return 0;
}

// A signature is valid when its bytes are "ok".
int32_t verify(tarvex_context *, const unsigned char *signature, size_t length,
               const unsigned char *, size_t, const char *) {
  return length == 2 && memcmp(signature, "ok", 2) == 0 ? 1 : 0;
}

tarvex_context *g_context = nullptr;

void check_keyset(const tarvex_keyset *set) {
  if (set->multi_tenant > 1) abort();
  if ((set->keys.count == 0) != (set->keys.items == nullptr)) abort();
}

void fuzz_keyset(const char *text) {
  tarvex_keyset *raw = reinterpret_cast<tarvex_keyset *>(1);
  tarvex_result rc = tarvex_parse_keyset(text, &raw);
  tarvex::Ptr<tarvex_keyset> set(raw);
  if (rc != TARVEX_OK) {
    if (set) abort();
    return;
  }
  check_keyset(set.get());
  // Storing parses its own copy and caches it.
  rc = tarvex_store_keyset(g_context, text, "svc", nullptr, "cust", tarvex::out(set), "k1", "k2",
                           -1);
  if (rc == TARVEX_OK && set) check_keyset(set.get());
}

void fuzz_capabilities(const char *text) {
  tarvex_capabilities *raw = reinterpret_cast<tarvex_capabilities *>(1);
  tarvex_result rc = tarvex_parse_capabilities(text, &raw);
  tarvex::Ptr<tarvex_capabilities> record(raw);
  if (rc != TARVEX_OK) {
    if (record) abort();
    return;
  }
  if (record->min_algorithm > 2 || record->max_algorithm > 2) abort();
  tarvex::Ptr<tarvex_keyset> keys;
  if (tarvex_parse_keyset(kTrustKeys, tarvex::out(keys)) != TARVEX_OK) abort();
  uint32_t status = 7;
  rc = tarvex_verify_capabilities(g_context, record.get(), keys.get(), &status);
  if (status != 0 && status != 2) abort();
  if (rc != TARVEX_OK && status != 2) abort();
  for (uint32_t algorithm = 0; algorithm <= 3; ++algorithm) {
    tarvex_servicekey key{};
    key.algorithm = algorithm;
    rc = tarvex_judge_algorithm(g_context, record.get(), &key);
    if (rc == TARVEX_OK &&
        (algorithm < record->min_algorithm || algorithm > record->max_algorithm)) {
      abort();
    }
  }
}

void fuzz_proof(const uint8_t *data, size_t size) {
  tarvex::Ptr<char> proof;
  if (size == 0 || tarvex_base64_encode(data, size, tarvex::out(proof)) != TARVEX_OK) return;
  tarvex_servicekey key{};
  key.algorithm = TARVEX_ALGORITHM_QX_RSA_SHA256_2;
  key.service = const_cast<char *>("svc");
  tarvex_keyset *raw = reinterpret_cast<tarvex_keyset *>(1);
  tarvex_result rc = tarvex_get_proof_keys(g_context, proof.get(), &key, "cust", nullptr, &raw);
  tarvex::Ptr<tarvex_keyset> set(raw);
  if (rc != TARVEX_OK && set) abort();
  if (set) check_keyset(set.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tarvex::testing::set_clock(1'700'000'000);
  if (tarvex_global_init() != TARVEX_OK || tarvex_init(&g_context) != TARVEX_OK ||
      tarvex_config_string(g_context, TARVEX_CONFIG_SERVICE_URL, "https://[service].fuzz.test") !=
          TARVEX_OK ||
      tarvex_config_request_callback(g_context, answer) != TARVEX_OK ||
      tarvex_config_verify_callback(g_context, verify) != TARVEX_OK) {
    abort();
  }
  // Small caches, cleared for every input at little cost.
  for (tarvex_cache **cache : {&tarvex_publickey_cache, &tarvex_capabilities_cache}) {
    tarvex_cache_destroy(*cache);
    if (tarvex_cache_create(cache, 64) != TARVEX_OK) abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // Each input starts from empty caches, so that one input's answer cannot
  // change the next one's outcome.
  tarvex_cache_clear(tarvex_publickey_cache);
  tarvex_cache_clear(tarvex_capabilities_cache);
  const uint8_t parser = data[0] % 3;
  char *text = static_cast<char *>(malloc(size));
  if (text == nullptr) abort();
  memcpy(text, data + 1, size - 1);
  text[size - 1] = '\0';
  if (parser == 0) fuzz_keyset(text);
  if (parser == 1) fuzz_capabilities(text);
  if (parser == 2) fuzz_proof(data + 1, size - 1);
  free(text);
  return 0;
}
