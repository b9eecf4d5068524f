// A warm tarvex_validate_identity of a current service key (capabilities,
// the caller's key set and the customer's profile cached) whose verify
// callback makes one RSA-2048 EVP_DigestVerify with a prepared key, against
// that raw verify alone, measured interleaved in the same run. The "ratio"
// counter is validation / raw verify: what the library adds to the one check
// that a validation cannot do without. Each validation removes the key's
// nonce again afterwards, so that the same key can be presented; the removal
// is counted in. The target is at most 1.5.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cache/cache.h"
#include "cache/registry.h"
#include "servicekey/profile.h"
#include "servicekey/trustkeys.h"

namespace {

constexpr char kUrl[] = "https://billing.example.net/v1/invoices?customer=acme";
constexpr char kKeyText[] = "the-caller-key";

EVP_PKEY *the_key = nullptr;

int refuse_request(tarvex_context *, const tarvex_request *, tarvex_response *response) {
  // The warm path asks no remote service.
  std::abort();
  response->status = 0;
  return 0;
}

size_t sign(tarvex_context *, const unsigned char *data, size_t length, unsigned char *signature,
            size_t capacity) {
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  size_t written = capacity;
  const bool ok = md != nullptr &&
                  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, the_key) == 1 &&
                  EVP_DigestSign(md, signature, &written, data, length) == 1;
  EVP_MD_CTX_free(md);
  return ok ? written : 0;
}

// The one verification of the reference, reused by the library's callback.
int raw_verify(EVP_MD_CTX *md, const unsigned char *signature, size_t signature_length,
               const unsigned char *data, size_t length) {
  if (EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, the_key) != 1) return -1;
  return EVP_DigestVerify(md, signature, signature_length, data, length);
}

EVP_MD_CTX *verify_md = nullptr;

int32_t verify(tarvex_context *, const unsigned char *signature, size_t signature_length,
               const unsigned char *data, size_t length, const char *public_key) {
  if (std::strcmp(public_key, kKeyText) != 0) return 0;
  return raw_verify(verify_md, signature, signature_length, data, length) == 1 ? 1 : 0;
}

struct Fixture {
  tarvex_context *ctx = nullptr;
  tarvex_request request{};
  tarvex_validation_requirement requirement{};
  std::string header;
  std::string nonce;
  std::string signed_text;
  std::string signature;

  Fixture() {
    EVP_PKEY_CTX *generate = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    verify_md = EVP_MD_CTX_new();
    if (generate == nullptr || verify_md == nullptr || EVP_PKEY_keygen_init(generate) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(generate, 2048) != 1 ||
        EVP_PKEY_keygen(generate, &the_key) != 1) {
      std::abort();
    }
    EVP_PKEY_CTX_free(generate);

    tarvex_context *caller = nullptr;
    if (tarvex_global_init() != TARVEX_OK || tarvex_init(&ctx) != TARVEX_OK ||
        tarvex_init(&caller) != TARVEX_OK) {
      std::abort();
    }
    for (tarvex_context *c : {ctx, caller}) {
      if (tarvex_config_string(c, TARVEX_CONFIG_SERVICE_URL, "https://[service].example.net") !=
              TARVEX_OK ||
          tarvex_config_request_callback(c, refuse_request) != TARVEX_OK ||
          tarvex_config_sign_callback(c, sign) != TARVEX_OK ||
          tarvex_config_verify_callback(c, verify) != TARVEX_OK) {
        std::abort();
      }
    }
    if (tarvex_config_string(ctx, TARVEX_CONFIG_SERVICE_NAME, "billing") != TARVEX_OK ||
        tarvex_config_string(caller, TARVEX_CONFIG_SERVICE_NAME, "orders") != TARVEX_OK ||
        tarvex_config_string(caller, TARVEX_CONFIG_INSTANCE_NAME, "orders-1") != TARVEX_OK) {
      std::abort();
    }
    request.method = TARVEX_METHOD_GET;
    request.url = const_cast<char *>(kUrl);
    requirement.customer = "acme";

    char *servicekey = nullptr;
    char *value = nullptr;
    tarvex_servicekey *decoded = nullptr;
    if (tarvex_create_servicekey(caller, 0, &request, &servicekey) != TARVEX_OK ||
        tarvex_create_autheader(nullptr, servicekey, 1, &value) != TARVEX_OK ||
        tarvex_decode_servicekey(servicekey, &decoded) != TARVEX_OK) {
      std::abort();
    }
    header = value;
    nonce = decoded->nonce;
    char stamp[25];
    tarvex_format_seconds(stamp, sizeof stamp, decoded->timestamp);
    signed_text = std::string(kUrl) + "\n" + stamp + "\n" + nonce;
    char *raw = nullptr;
    size_t raw_length = 0;
    if (tarvex_base64_decode(decoded->signature, TARVEX_NUL_TERMINATED, &raw, &raw_length) !=
        TARVEX_OK) {
      std::abort();
    }
    signature.assign(raw, raw_length);
    tarvex_free(raw);
    tarvex_free_servicekey(decoded);
    tarvex_free(servicekey);
    tarvex_free(value);
    tarvex_deinit(caller);

    // What the Trust and Customers services answered before.
    char *k1 = nullptr;
    char *caps_key = nullptr;
    char *profile_key = nullptr;
    if (tarvex_keyset_cache_key(ctx, "orders", "orders-1", "acme", &k1) != TARVEX_OK ||
        tarvex_trust_url_lower(ctx, &caps_key) != TARVEX_OK ||
        tarvex_service_profile_cache_key(ctx, "acme", &profile_key) != TARVEX_OK) {
      std::abort();
    }
    const std::string set = std::string("{\"isMultiTenantService\":false,") +
                            "\"serviceProfile\":\"retail\",\"items\":[\"" + kKeyText + "\"]}";
    const std::string caps =
        "{\"minSigningAlgorithm\":\"QX-RSA-SHA256\",\"maxSigningAlgorithm\":\"QX-RSA-SHA256-2\","
        "\"signature\":\"" +
        std::string(344, 'S') + "\"}";
    if (tarvex_cache_put(tarvex_publickey_cache, k1, set.c_str(), -1, 1, 0) != TARVEX_OK ||
        tarvex_cache_put(tarvex_capabilities_cache, caps_key, caps.c_str(), -1, 1, 0) !=
            TARVEX_OK ||
        tarvex_cache_put(tarvex_serviceprofile_cache, profile_key, "retail", -1, 1, 0) !=
            TARVEX_OK) {
      std::abort();
    }
    tarvex_free(k1);
    tarvex_free(caps_key);
    tarvex_free(profile_key);
  }

  bool validate() const {
    tarvex_identity *identity = nullptr;
    tarvex_result rc =
        tarvex_validate_identity(ctx, header.c_str(), &request, &requirement, &identity);
    const bool accepted = rc == TARVEX_OK && identity != nullptr && identity->status == 0;
    tarvex_free_identity(identity);
    tarvex_cache_put(tarvex_nonce_cache, nonce.c_str(), nullptr, 0, 1, 0);
    return accepted;
  }

  int reference() const {
    return raw_verify(verify_md, reinterpret_cast<const unsigned char *>(signature.data()),
                      signature.size(), reinterpret_cast<const unsigned char *>(signed_text.data()),
                      signed_text.size());
  }
};

const Fixture &fixture() {
  static const Fixture instance;
  return instance;
}

void BM_WarmValidation(benchmark::State &state) {
  const Fixture &f = fixture();
  if (!f.validate()) state.SkipWithError("the key was not accepted");
  for (auto _ : state) benchmark::DoNotOptimize(f.validate());
}

void BM_RawVerify(benchmark::State &state) {
  const Fixture &f = fixture();
  if (f.reference() != 1) state.SkipWithError("the reference does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(f.reference());
}

// One iteration runs a validation once and the raw verify once, in
// alternating order, so that both see the same machine state.
void BM_Ratio(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  const Fixture &f = fixture();
  if (!f.validate() || f.reference() != 1) state.SkipWithError("a side does not work");
  Clock::duration spent[2] = {};  // validation, raw verify
  bool validation_first = true;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      const bool validation = (pass == 0) == validation_first;
      Clock::time_point start = Clock::now();
      if (validation) {
        benchmark::DoNotOptimize(f.validate());
      } else {
        benchmark::DoNotOptimize(f.reference());
      }
      spent[validation ? 0 : 1] += Clock::now() - start;
    }
    validation_first = !validation_first;
  }
  auto micros = [&](int which) {
    return std::chrono::duration<double, std::micro>(spent[which]).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["ratio"] = micros(0) / micros(1);
  state.counters["validation_us"] = micros(0);
  state.counters["verify_us"] = micros(1);
}

BENCHMARK(BM_WarmValidation);
BENCHMARK(BM_RawVerify);
BENCHMARK(BM_Ratio)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
