// A warm tarvex_validate_identity of an administrator's bearer token (the
// Trust keys, the blacklist answer and the administrator's policies cached,
// so that no remote service is asked) whose verify callback makes one
// RSA-2048 EVP_DigestVerify with a prepared key, against that raw verify
// alone, measured interleaved in the same run. The "ratio" counter is
// validation / raw verify: what the whole flow (signature check, expiry,
// claims, customer decision, blacklist, administrator entry and activity)
// adds to the one check that it cannot do without.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bearer/blacklist.h"
#include "cache/cache.h"
#include "cache/registry.h"
#include "codec/base64.h"
#include "policy/internal.h"
#include "servicekey/trustkeys.h"

namespace {

constexpr char kKeyText[] = "the-trust-key";

EVP_PKEY *the_key = nullptr;
EVP_MD_CTX *verify_md = nullptr;

int refuse_request(tarvex_context *, const tarvex_request *, tarvex_response *response) {
  // The warm path asks no remote service.
  std::abort();
  response->status = 0;
  return 0;
}

int raw_verify(const unsigned char *signature, size_t signature_length, const unsigned char *data,
               size_t length) {
  if (EVP_DigestVerifyInit(verify_md, nullptr, EVP_sha256(), nullptr, the_key) != 1) return -1;
  return EVP_DigestVerify(verify_md, signature, signature_length, data, length);
}

int32_t verify(tarvex_context *, const unsigned char *signature, size_t signature_length,
               const unsigned char *data, size_t length, const char *public_key) {
  if (std::strcmp(public_key, kKeyText) != 0) return 0;
  return raw_verify(signature, signature_length, data, length) == 1 ? 1 : 0;
}

std::string base64url(const std::string &bytes) {
  char *text = nullptr;
  if (tarvex_base64_encode(bytes.data(), bytes.size(), &text) != TARVEX_OK) std::abort();
  std::string out = text;
  tarvex_free(text);
  out.erase(out.find_last_not_of('=') + 1);
  for (char &c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

struct Fixture {
  tarvex_context *ctx = nullptr;
  tarvex_validation_requirement requirement{};
  std::string header;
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
    if (tarvex_global_init() != TARVEX_OK || tarvex_init(&ctx) != TARVEX_OK ||
        tarvex_config_string(ctx, TARVEX_CONFIG_SERVICE_URL, "https://[service].example.net") !=
            TARVEX_OK ||
        tarvex_config_string(ctx, TARVEX_CONFIG_SERVICE_NAME, "billing") != TARVEX_OK ||
        tarvex_config_request_callback(ctx, refuse_request) != TARVEX_OK ||
        tarvex_config_verify_callback(ctx, verify) != TARVEX_OK) {
      std::abort();
    }
    requirement.customer = "acme";
    requirement.customer_checks = 1;
    requirement.include_user = 1;
    requirement.include_admin_groups = 1;

    // An administrator's token as the Trust service issues it.
    const std::string payload =
        "{\"user_id\":\"u-admin\",\"principal\":\"admin@acme.example\",\"name\":\"Admin\","
        "\"sub\":\"s-1\",\"amr\":[\"pwd\",\"mfa\"],\"customers\":[\"{\\\"CustomerId\\\":"
        "\\\"acme\\\","
        "\\\"ServiceProfile\\\":\\\"retail\\\",\\\"AccessType\\\":\\\"full\\\"}\",\"{\\\""
        "CustomerId\\\":\\\"globex\\\",\\\"ServiceProfile\\\":\\\"other\\\",\\\"AccessType\\\":\\\""
        "custom\\\"}\"],\"ctx_user\":\"{\\\"oid\\\":\\\"o-1\\\",\\\"upn\\\":\\\"admin@acme\\\","
        "\\\"customers\\\":[\\\"cust:/vmq/acme\\\"]}\",\"ctx_admin_groups\":[\"ops\",\"billing-"
        "admins\"],\"exp\":4102444800}";
    signed_text = base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(payload);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    size_t length = 0;
    if (md == nullptr || EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, the_key) != 1 ||
        EVP_DigestSign(md, nullptr, &length,
                       reinterpret_cast<const unsigned char *>(signed_text.data()),
                       signed_text.size()) != 1) {
      std::abort();
    }
    signature.resize(length);
    if (EVP_DigestSign(md, reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(signed_text.data()),
                       signed_text.size()) != 1) {
      std::abort();
    }
    signature.resize(length);
    EVP_MD_CTX_free(md);
    const std::string segment = base64url(signature);
    header = "Bearer " + signed_text + "." + segment;

    // What the Trust and policy services answered before.
    char *keys_key = nullptr;
    char *blacklist_key = nullptr;
    if (tarvex_keyset_cache_key(ctx, "trust", nullptr, "acme", &keys_key) != TARVEX_OK ||
        tarvex_blacklist_cache_key(ctx, segment.c_str(), &blacklist_key) != TARVEX_OK) {
      std::abort();
    }
    tarvex_access_query query{};
    query.customer = "acme";
    query.user = "u-admin";
    tarvex_policy_lookup lookup{};
    tarvex_policy_cache_lookup(ctx, &query, &lookup);
    const std::string set = std::string("{\"isMultiTenantService\":true,") +
                            "\"serviceProfile\":null,\"items\":[\"" + kKeyText + "\"]}";
    if (lookup.key == nullptr ||
        tarvex_cache_put(tarvex_publickey_cache, keys_key, set.c_str(), -1, 1, 0) != TARVEX_OK ||
        tarvex_cache_put(tarvex_blacklist_cache, blacklist_key, "false", -1, 1, 0) != TARVEX_OK ||
        tarvex_cache_put(
            tarvex_policy_cache, lookup.key,
            R"({"policies":[{"permissions":["QX:acme:orders:read"],"scopes":["QX:acme:*"]}]})", -1,
            1, 0) != TARVEX_OK) {
      std::abort();
    }
    tarvex_policy_lookup_release(&lookup);
    tarvex_free(keys_key);
    tarvex_free(blacklist_key);
  }

  bool validate() const {
    tarvex_identity *identity = nullptr;
    tarvex_result rc =
        tarvex_validate_identity(ctx, header.c_str(), nullptr, &requirement, &identity);
    const bool accepted = rc == TARVEX_OK && identity != nullptr && identity->status == 0 &&
                          identity->admin_access == 1;
    tarvex_free_identity(identity);
    return accepted;
  }

  int reference() const {
    return raw_verify(reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                      reinterpret_cast<const unsigned char *>(signed_text.data()),
                      signed_text.size());
  }
};

const Fixture &fixture() {
  static const Fixture instance;
  return instance;
}

void BM_WarmBearerValidation(benchmark::State &state) {
  const Fixture &f = fixture();
  if (!f.validate()) state.SkipWithError("the token was not accepted");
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

BENCHMARK(BM_WarmBearerValidation);
BENCHMARK(BM_RawVerify);
BENCHMARK(BM_Ratio)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
