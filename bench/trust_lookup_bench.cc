// The warm path of a service key's remote data: tarvex_get_public_keys
// answering from the cache with a set of 3 keys, and the signing-algorithm
// verdict from cached capabilities, against one raw RSA-2048 EVP_DigestVerify
// with a prepared key, measured interleaved in the same run in the thread's
// CPU time. The "ratio" counter is (lookup + verdict) / one raw verify; the
// target is at most 0.08.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <time.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cache/cache.h"
#include "cache/registry.h"
#include "servicekey/capabilities.h"
#include "servicekey/trustkeys.h"

TARVEX_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
TARVEX_DELETER(EVP_PKEY, EVP_PKEY_free);
TARVEX_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);

namespace {

constexpr char kData[] =
    "https://billing.example.net/v1/invoices?customer=4711\n1766400000\n"
    "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// The length of an RSA-2048 public key text (base64 of its XML document).
constexpr size_t kKeyTextLength = 392;

int refuse_request(tarvex_context *, const tarvex_request *, tarvex_response *response) {
  // The warm path never asks the Trust service.
  std::abort();
  response->status = 0;
  return 0;
}

std::string key_text(char fill) {
  std::string text(kKeyTextLength, fill);
  text.replace(0, 20, "PFJTQUtleVZhbHVlPjxN");
  text.replace(kKeyTextLength - 2, 2, "==");
  return text;
}

struct Fixture {
  tarvex::Ptr<tarvex_context> ctx;
  tarvex_servicekey key{};
  tarvex::Ptr<EVP_PKEY> pkey;
  tarvex::Ptr<EVP_MD_CTX> verify;
  unsigned char signature[256];
  size_t signature_length = sizeof signature;

  Fixture() {
    if (tarvex_global_init() != TARVEX_OK || tarvex_init(tarvex::out(ctx)) != TARVEX_OK) {
      std::abort();
    }
    if (tarvex_config_string(ctx.get(), TARVEX_CONFIG_SERVICE_URL,
                             "https://[service].example.net") != TARVEX_OK ||
        tarvex_config_request_callback(ctx.get(), refuse_request) != TARVEX_OK) {
      std::abort();
    }
    tarvex::Ptr<char> k1;
    tarvex::Ptr<char> caps_key;
    if (tarvex_keyset_cache_key(ctx.get(), "billing", "billing-7", "4711", tarvex::out(k1)) !=
            TARVEX_OK ||
        tarvex_capabilities_cache_key(ctx.get(), tarvex::out(caps_key)) != TARVEX_OK) {
      std::abort();
    }
    const std::string set =
        "{\"isMultiTenantService\":false,\"serviceProfile\":\"retail\","
        "\"items\":[\"" +
        key_text('A') + "\",\"" + key_text('B') + "\",\"" + key_text('C') + "\"]}";
    const std::string caps =
        "{\"minSigningAlgorithm\":\"QX-RSA-SHA256\",\"maxSigningAlgorithm\":\"QX-RSA-SHA256-2\","
        "\"signature\":\"" +
        std::string(344, 'S') + "\"}";
    if (tarvex_cache_put(tarvex_publickey_cache, k1.get(), set.c_str(), -1, 1, 0) != TARVEX_OK ||
        tarvex_cache_put(tarvex_capabilities_cache, caps_key.get(), caps.c_str(), -1, 1, 0) !=
            TARVEX_OK) {
      std::abort();
    }
    key.algorithm = TARVEX_ALGORITHM_QX_RSA_SHA256_2;
    key.service = const_cast<char *>("billing");
    key.instance = const_cast<char *>("billing-7");

    // The reference: a prepared RSA-2048 key and a signature over the data.
    tarvex::Ptr<EVP_PKEY_CTX> generate(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    tarvex::Ptr<EVP_MD_CTX> sign(EVP_MD_CTX_new());
    verify.reset(EVP_MD_CTX_new());
    EVP_PKEY *made = nullptr;
    if (!generate || !sign || !verify || EVP_PKEY_keygen_init(generate.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(generate.get(), 2048) != 1 ||
        EVP_PKEY_keygen(generate.get(), &made) != 1) {
      std::abort();
    }
    pkey.reset(made);
    if (EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(sign.get(), signature, &signature_length,
                       reinterpret_cast<const unsigned char *>(kData), std::strlen(kData)) != 1) {
      std::abort();
    }
  }

  // The warm lookup and the verdict: what a service key validation costs
  // besides its own signature check.
  bool warm() const {
    tarvex::Ptr<tarvex_keyset> set;
    tarvex_result rc = tarvex_get_public_keys(ctx.get(), "billing", "billing-7", "4711", 0, nullptr,
                                              tarvex::out(set));
    const bool found = rc == TARVEX_OK && set && set->keys.count == 3;
    uint32_t status = 2;
    rc = tarvex_validate_signing_algorithm(ctx.get(), "4711", &key, &status);
    return found && rc == TARVEX_OK && status == 0;
  }

  int raw_verify() const {
    if (EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1) {
      return -1;
    }
    return EVP_DigestVerify(verify.get(), signature, signature_length,
                            reinterpret_cast<const unsigned char *>(kData), std::strlen(kData));
  }
};

const Fixture &fixture() {
  static const Fixture instance;
  return instance;
}

void BM_WarmLookupAndVerdict(benchmark::State &state) {
  const Fixture &f = fixture();
  if (!f.warm()) state.SkipWithError("the warm path missed the cache");
  for (auto _ : state) benchmark::DoNotOptimize(f.warm());
}

void BM_RawVerify(benchmark::State &state) {
  const Fixture &f = fixture();
  if (f.raw_verify() != 1) state.SkipWithError("the reference does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(f.raw_verify());
}

// CPU time of the calling thread: a busy machine's preemptions do not count.
double thread_micros() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Warm paths timed together, so that one reading of the clock spans about
// as long as one raw verify.
constexpr int kWarmBatch = 16;

// One iteration runs a batch of warm paths and one raw verify, in
// alternating order, so that both see the same machine state.
void BM_Ratio(benchmark::State &state) {
  const Fixture &f = fixture();
  if (!f.warm() || f.raw_verify() != 1) state.SkipWithError("a side does not work");
  double spent[2] = {};  // warm paths, raw verifies
  bool warm_first = true;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      const bool warm = (pass == 0) == warm_first;
      const double start = thread_micros();
      if (warm) {
        for (int i = 0; i < kWarmBatch; ++i) benchmark::DoNotOptimize(f.warm());
      } else {
        benchmark::DoNotOptimize(f.raw_verify());
      }
      spent[warm ? 0 : 1] += thread_micros() - start;
    }
    warm_first = !warm_first;
  }
  const auto iterations = static_cast<double>(state.iterations());
  const double warm_us = spent[0] / (iterations * kWarmBatch);
  const double verify_us = spent[1] / iterations;
  state.counters["ratio"] = warm_us / verify_us;
  state.counters["warm_us"] = warm_us;
  state.counters["verify_us"] = verify_us;
}

BENCHMARK(BM_WarmLookupAndVerdict);
BENCHMARK(BM_RawVerify);
BENCHMARK(BM_Ratio)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
