// tarvex_verify through the OpenSSL adapter against OpenSSL's own
// EVP_DigestVerify with a key prepared once, on the same data in the same run.
// The "ratio" counter is adapter time / reference time, measured interleaved.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ptr.h"
#include "tarvex.h"
#include "tarvex/openssl.h"

TARVEX_DELETER(BIO, BIO_free);
TARVEX_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
TARVEX_DELETER(EVP_PKEY, EVP_PKEY_free);

namespace {

constexpr char kData[] =
    "GET\nhttps://billing.example.net/v1/invoices?customer=4711\nbilling\nbilling-7\n1766400000\n"
    "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

struct Fixture {
  tarvex::Ptr<tarvex_context> ctx;
  std::string public_text;
  std::string signature;
  tarvex::Ptr<EVP_PKEY> key;            // the reference's prepared key
  tarvex::Ptr<EVP_MD_CTX> verify;       // reused by the reference
  tarvex::Ptr<EVP_MD_CTX> initialised;  // initialised once; the second reference copies it

  Fixture() {
    tarvex::Ptr<char> private_text;
    tarvex::Ptr<char> public_key;
    tarvex::Ptr<char> pem;
    tarvex::Ptr<unsigned char> raw;
    // Each holder is filled at the end of its own statement.
    bool ready = tarvex_openssl_generate_rsakey(2048, tarvex::out(private_text)) == TARVEX_OK;
    ready = ready &&
            tarvex_openssl_public_rsakey(private_text.get(), tarvex::out(public_key)) == TARVEX_OK;
    ready = ready && tarvex_init(tarvex::out(ctx)) == TARVEX_OK;
    ready = ready && tarvex_openssl_install(ctx.get()) == TARVEX_OK &&
            tarvex_config(ctx.get(), TARVEX_CONFIG_RSAKEY, private_text.get()) == TARVEX_OK;
    ready = ready &&
            tarvex_sign(ctx.get(), kData, TARVEX_NUL_TERMINATED, tarvex::out(raw)) == TARVEX_OK;
    ready = ready && raw != nullptr &&
            tarvex_openssl_rsakey_to_pem(public_key.get(), TARVEX_OPENSSL_SPKI, tarvex::out(pem)) ==
                TARVEX_OK;
    if (!ready) std::abort();
    public_text = public_key.get();
    signature.assign(reinterpret_cast<const char *>(raw.get()), 256);
    tarvex::Ptr<BIO> bio(BIO_new_mem_buf(pem.get(), -1));
    key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    verify.reset(EVP_MD_CTX_new());
    initialised.reset(EVP_MD_CTX_new());
    if (key == nullptr || verify == nullptr || initialised == nullptr ||
        EVP_DigestVerifyInit(initialised.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
      std::abort();
    }
  }

  int32_t adapter_verify() const {
    int32_t valid = 0;
    tarvex_verify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                  signature.size(), kData, TARVEX_NUL_TERMINATED, public_text.c_str(), &valid);
    return valid;
  }

  // What a host writes with a key it keeps: initialise, then one-shot verify.
  int reference_verify() const {
    if (EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
      return -1;
    }
    return EVP_DigestVerify(verify.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char *>(kData),
                            std::strlen(kData));
  }

  // The cheapest form OpenSSL offers: copy a context initialised once.
  int copied_reference_verify() const {
    if (EVP_MD_CTX_copy_ex(verify.get(), initialised.get()) != 1) return -1;
    return EVP_DigestVerify(verify.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char *>(kData),
                            std::strlen(kData));
  }
};

const Fixture &fixture() {
  static const Fixture instance;
  return instance;
}

// Restores the default capacity when a benchmark ends.
struct Capacity {
  explicit Capacity(size_t capacity) { tarvex_openssl_set_key_cache_capacity(capacity); }
  ~Capacity() { tarvex_openssl_set_key_cache_capacity(TARVEX_OPENSSL_DEFAULT_KEY_CACHE_CAPACITY); }
};

void BM_Reference(benchmark::State &state) {
  const Fixture &f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.reference_verify());
}

void BM_Adapter(benchmark::State &state) {
  const Fixture &f = fixture();
  Capacity capacity(static_cast<size_t>(state.range(0)));
  if (f.adapter_verify() != 1) state.SkipWithError("signature does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(f.adapter_verify());
}

// One iteration verifies once through the adapter and once with each
// reference, in rotating order, so that all see the same machine state.
// "ratio" compares with initialise-and-verify, "ratio_copied" with the copy.
void BM_Ratio(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  const Fixture &f = fixture();
  Capacity capacity(static_cast<size_t>(state.range(0)));
  if (f.adapter_verify() != 1 || f.reference_verify() != 1 || f.copied_reference_verify() != 1) {
    state.SkipWithError("signature does not verify");
  }
  Clock::duration spent[3] = {};  // adapter, reference, copied reference
  int first = 0;
  for (auto _ : state) {
    for (int pass = 0; pass < 3; ++pass) {
      int which = (first + pass) % 3;
      Clock::time_point start = Clock::now();
      if (which == 0) {
        benchmark::DoNotOptimize(f.adapter_verify());
      } else if (which == 1) {
        benchmark::DoNotOptimize(f.reference_verify());
      } else {
        benchmark::DoNotOptimize(f.copied_reference_verify());
      }
      spent[which] += Clock::now() - start;
    }
    first = (first + 1) % 3;
  }
  auto micros = [&](int which) {
    return std::chrono::duration<double, std::micro>(spent[which]).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["ratio"] = micros(0) / micros(1);
  state.counters["ratio_copied"] = micros(0) / micros(2);
  state.counters["adapter_us"] = micros(0);
  state.counters["reference_us"] = micros(1);
  state.counters["copied_us"] = micros(2);
}

BENCHMARK(BM_Reference);
BENCHMARK(BM_Adapter)->Arg(TARVEX_OPENSSL_DEFAULT_KEY_CACHE_CAPACITY)->ArgName("cache");
BENCHMARK(BM_Adapter)->Arg(0)->ArgName("cache");
BENCHMARK(BM_Ratio)
    ->Arg(TARVEX_OPENSSL_DEFAULT_KEY_CACHE_CAPACITY)
    ->ArgName("cache")
    ->Repetitions(3);
BENCHMARK(BM_Ratio)->Arg(0)->ArgName("cache")->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
