// The OpenSSL adapter against raw OpenSSL, measured in the same run with the
// same 2048-bit key and data.
//
// BM_Sign: tarvex_sign through the adapter's sign callback against
// EVP_DigestSignInit + EVP_DigestSign with an EVP_PKEY prepared once, in
// rotating order within each iteration. Counter "ratio": adapter time / raw time.
//
// BM_Verify/threads:T: T threads verify through tarvex_verify, then the same
// T threads verify with raw OpenSSL (one EVP_PKEY_CTX prepared per thread,
// the digest made with a per-thread EVP_MD_CTX), in alternating phases of a
// fixed number of verifications per thread, each phase timed from a barrier to
// a barrier. Counters: adapter_per_s and raw_per_s (verifications per second
// of all threads), ratio (adapter / raw throughput), adapter_speedup and
// raw_speedup (over one thread, measured earlier in the same run) and load1,
// the one-minute load average when the benchmark ended.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/ptr.h"
#include "tarvex.h"
#include "tarvex/openssl.h"

TARVEX_DELETER(BIO, BIO_free);
TARVEX_DELETER(EVP_MD, EVP_MD_free);
TARVEX_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
TARVEX_DELETER(EVP_PKEY, EVP_PKEY_free);
TARVEX_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kData[] =
    "GET\nhttps://billing.example.net/v1/invoices?customer=4711\nbilling\nbilling-7\n1766400000\n"
    "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr size_t kSignatureBytes = 256;
// Verifications per thread and phase: a few milliseconds of work.
constexpr int kPhaseVerifications = 200;

tarvex::Ptr<EVP_PKEY> pkey_from_pem(const char *pem, bool is_private) {
  tarvex::Ptr<BIO> bio(BIO_new_mem_buf(pem, -1));
  return tarvex::Ptr<EVP_PKEY>(is_private
                                   ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                   : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

struct Fixture {
  tarvex::Ptr<tarvex_context> ctx;
  std::string public_text;
  std::string signature;
  tarvex::Ptr<EVP_PKEY> private_key;  // the raw signer's prepared key
  tarvex::Ptr<EVP_PKEY> public_key;   // shared by the raw verifiers' contexts
  tarvex::Ptr<EVP_MD> sha256;
  tarvex::Ptr<EVP_MD_CTX> sign_md;  // reused by the raw signer

  Fixture() {
    tarvex::SecretPtr<char> private_text;
    tarvex::Ptr<char> public_key_text;
    tarvex::SecretPtr<char> private_pem;
    tarvex::Ptr<char> public_pem;
    tarvex::Ptr<unsigned char> raw;
    // A holder filled through tarvex::out is read in a later statement.
    auto require = [](bool ok) {
      if (!ok) std::abort();
    };
    require(tarvex_openssl_generate_rsakey(2048, tarvex::out(private_text)) == TARVEX_OK);
    require(tarvex_openssl_public_rsakey(private_text.get(), tarvex::out(public_key_text)) ==
            TARVEX_OK);
    require(tarvex_init(tarvex::out(ctx)) == TARVEX_OK);
    require(tarvex_openssl_install(ctx.get()) == TARVEX_OK);
    require(tarvex_config(ctx.get(), TARVEX_CONFIG_RSAKEY, private_text.get()) == TARVEX_OK);
    require(tarvex_sign(ctx.get(), kData, TARVEX_NUL_TERMINATED, tarvex::out(raw)) == TARVEX_OK);
    require(raw != nullptr);
    require(tarvex_openssl_rsakey_to_pem(private_text.get(), TARVEX_OPENSSL_PKCS8,
                                         tarvex::out(private_pem)) == TARVEX_OK);
    require(tarvex_openssl_rsakey_to_pem(public_key_text.get(), TARVEX_OPENSSL_SPKI,
                                         tarvex::out(public_pem)) == TARVEX_OK);
    public_text = public_key_text.get();
    signature.assign(reinterpret_cast<const char *>(raw.get()), kSignatureBytes);
    private_key = pkey_from_pem(private_pem.get(), true);
    public_key = pkey_from_pem(public_pem.get(), false);
    sha256.reset(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    sign_md.reset(EVP_MD_CTX_new());
    if (!private_key || !public_key || !sha256 || !sign_md) std::abort();
  }

  bool adapter_sign() const {
    tarvex::Ptr<unsigned char> raw;
    return tarvex_sign(ctx.get(), kData, TARVEX_NUL_TERMINATED, tarvex::out(raw)) == TARVEX_OK;
  }

  bool raw_sign() const {
    unsigned char out[kSignatureBytes];
    size_t length = sizeof out;
    return EVP_DigestSignInit(sign_md.get(), nullptr, EVP_sha256(), nullptr, private_key.get()) ==
               1 &&
           EVP_DigestSign(sign_md.get(), out, &length,
                          reinterpret_cast<const unsigned char *>(kData), std::strlen(kData)) == 1;
  }

  bool adapter_verify() const {
    int32_t valid = 0;
    tarvex_verify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                  signature.size(), kData, TARVEX_NUL_TERMINATED, public_text.c_str(), &valid);
    return valid == 1;
  }
};

const Fixture &fixture() {
  static const Fixture instance;
  return instance;
}

// One raw verifier per thread: an EVP_PKEY_CTX prepared once for PKCS#1 v1.5
// with SHA-256, and a digest context reused for every verification.
class RawVerifier {
 public:
  explicit RawVerifier(const Fixture &f)
      : f_(f), pkey_ctx_(EVP_PKEY_CTX_new(f.public_key.get(), nullptr)), md_(EVP_MD_CTX_new()) {
    if (!pkey_ctx_ || !md_ || EVP_PKEY_verify_init(pkey_ctx_.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pkey_ctx_.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(pkey_ctx_.get(), f.sha256.get()) != 1) {
      std::abort();
    }
  }

  bool verify() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    return EVP_DigestInit_ex2(md_.get(), f_.sha256.get(), nullptr) == 1 &&
           EVP_DigestUpdate(md_.get(), kData, std::strlen(kData)) == 1 &&
           EVP_DigestFinal_ex(md_.get(), digest, &digest_length) == 1 &&
           EVP_PKEY_verify(pkey_ctx_.get(),
                           reinterpret_cast<const unsigned char *>(f_.signature.data()),
                           f_.signature.size(), digest, digest_length) == 1;
  }

 private:
  const Fixture &f_;
  tarvex::Ptr<EVP_PKEY_CTX> pkey_ctx_;
  tarvex::Ptr<EVP_MD_CTX> md_;
};

double load_average() {
  double load = 0;
  FILE *file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) return 0;
  if (std::fscanf(file, "%lf", &load) != 1) load = 0;
  std::fclose(file);
  return load;
}

void BM_Sign(benchmark::State &state) {
  const Fixture &f = fixture();
  if (!f.adapter_sign() || !f.raw_sign()) state.SkipWithError("signing fails");
  Clock::duration spent[2] = {};  // adapter, raw
  int first = 0;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      int which = (first + pass) % 2;
      Clock::time_point start = Clock::now();
      benchmark::DoNotOptimize(which == 0 ? f.adapter_sign() : f.raw_sign());
      spent[which] += Clock::now() - start;
    }
    first ^= 1;
  }
  auto micros = [&](int which) {
    return std::chrono::duration<double, std::micro>(spent[which]).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["ratio"] = micros(0) / micros(1);
  state.counters["adapter_us"] = micros(0);
  state.counters["raw_us"] = micros(1);
  state.counters["load1"] = load_average();
}

// Throughputs at one thread, for the speed-ups of the later runs.
double g_adapter_one = 0;
double g_raw_one = 0;

// One iteration: an adapter phase and a raw phase, in alternating order.
void BM_Verify(benchmark::State &state) {
  const Fixture &f = fixture();
  const int threads = static_cast<int>(state.range(0));
  if (!f.adapter_verify() || !RawVerifier(f).verify()) {
    state.SkipWithError("signature does not verify");
    return;
  }
  std::barrier sync(threads + 1);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  bool adapter_phase = true;  // written before the start barrier of a phase
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      RawVerifier raw(f);
      for (;;) {
        sync.arrive_and_wait();
        if (stop.load()) return;
        bool adapter = adapter_phase;
        int bad = 0;
        for (int i = 0; i < kPhaseVerifications; ++i) {
          if (!(adapter ? f.adapter_verify() : raw.verify())) ++bad;
        }
        if (bad != 0) wrong += bad;
        sync.arrive_and_wait();
      }
    });
  }
  Clock::duration spent[2] = {};  // adapter, raw
  bool adapter_first = true;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      adapter_phase = pass == 0 ? adapter_first : !adapter_first;
      sync.arrive_and_wait();
      Clock::time_point start = Clock::now();
      sync.arrive_and_wait();
      spent[adapter_phase ? 0 : 1] += Clock::now() - start;
    }
    adapter_first = !adapter_first;
  }
  stop = true;
  sync.arrive_and_wait();
  for (std::thread &worker : workers) worker.join();
  if (wrong.load() != 0) state.SkipWithError("a verification failed");

  const double verifications =
      static_cast<double>(state.iterations()) * threads * kPhaseVerifications;
  auto per_second = [&](int which) {
    return verifications / std::chrono::duration<double>(spent[which]).count();
  };
  const double adapter = per_second(0);
  const double raw = per_second(1);
  if (threads == 1) {
    g_adapter_one = adapter;
    g_raw_one = raw;
  }
  state.counters["adapter_per_s"] = adapter;
  state.counters["raw_per_s"] = raw;
  state.counters["ratio"] = adapter / raw;
  if (g_adapter_one > 0 && g_raw_one > 0) {
    state.counters["adapter_speedup"] = adapter / g_adapter_one;
    state.counters["raw_speedup"] = raw / g_raw_one;
  }
  state.counters["load1"] = load_average();
}

// 1, 2, 4, 8 and 14 threads, never more than the cores less one (the timing
// thread), and min(14, cores - 1) itself.
void VerifyThreadCounts(benchmark::internal::Benchmark *b) {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  int limit = std::max(1, std::min(14, cores - 1));
  std::vector<int> counts;
  for (int t : {1, 2, 4, 8, 14}) {
    if (t <= limit) counts.push_back(t);
  }
  if (counts.back() != limit) counts.push_back(limit);
  for (int t : counts) b->Arg(t);
}

BENCHMARK(BM_Sign)->Unit(benchmark::kMicrosecond)->Repetitions(3);
BENCHMARK(BM_Verify)
    ->Apply(VerifyThreadCounts)
    ->ArgName("threads")
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
