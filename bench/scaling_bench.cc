// Warm validations on 1, 2, 4, ... threads up to min(14, cores - 1) against
// raw OpenSSL verification on the same threads, measured in the same run.
//
// The host is a real one: the OpenSSL adapter verifies and signs, and the
// caches are filled once through the libcurl adapter from the stub services
// on loopback; after that no validation asks a remote service (the stub's
// request counters are checked).
//
// BM_Scaling/kind:K/threads:T: T threads validate through
// tarvex_validate_identity (K = 0: a bearer token, always the same one, its
// Trust keys and blacklist answer cached; K = 1: service keys, each one new,
// since a recorded nonce refuses a second use, with the caller's keys,
// capabilities and customer profile cached), then the same T threads verify
// with raw OpenSSL (one EVP_PKEY_CTX prepared per thread, a per-thread
// EVP_MD_CTX for the digest), in alternating phases timed from a barrier to
// a barrier. Service keys are made by the caller's context in an untimed
// phase before each pair. Counters: lib_per_s and raw_per_s (validations or
// verifications per second of all threads), ratio (lib / raw throughput; the
// target at the largest T is at least 0.9), lib_speedup and raw_speedup (over
// one thread of the same kind, measured earlier in the run) and load1, the
// one-minute load average when the benchmark ended.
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
#include "tarvex/curl.h"
#include "tarvex/openssl.h"
#include "tarvex/stub.h"

TARVEX_DELETER(BIO, BIO_free);
TARVEX_DELETER(EVP_MD, EVP_MD_free);
TARVEX_DELETER(EVP_MD_CTX, EVP_MD_CTX_free);
TARVEX_DELETER(EVP_PKEY, EVP_PKEY_free);
TARVEX_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free);

namespace {

namespace stub = tarvex::stub;
using Clock = std::chrono::steady_clock;

constexpr char kUrl[] = "https://billing.example.test/v1/invoices/42?expand=lines";
// Operations per thread and phase: a few milliseconds of work for a bearer
// token. Service keys take fewer pairs, because making each key costs an RSA
// signature, far more than the validation.
constexpr int kPhaseBearer = 200;
constexpr int kPhaseServicekey = 100;
constexpr int kPairsBearer = 200;
constexpr int kPairsServicekey = 40;

enum Kind { kBearer = 0, kServicekey = 1 };

void must(bool ok, const char *step) {
  if (ok) return;
  std::fprintf(stderr, "scaling_bench: %s failed\n", step);
  std::abort();
}

stub::Scenario make_scenario() {
  stub::Scenario s;
  stub::Service orders;  // the calling service
  orders.name = "orders";
  orders.profile = "retail";
  orders.instances = {stub::Instance{"orders-1", {}, 1}};
  stub::Service billing;  // the validating service
  billing.name = "billing";
  billing.profile = "wholesale";
  s.services = {orders, billing};
  s.customers = {{"acme", "retail"}};
  return s;
}

tarvex::Ptr<EVP_PKEY> public_pkey(const std::string &key_text) {
  tarvex::Ptr<char> pem;
  must(tarvex_openssl_rsakey_to_pem(key_text.c_str(), TARVEX_OPENSSL_SPKI, tarvex::out(pem)) ==
           TARVEX_OK,
       "the PEM of a public key");
  tarvex::Ptr<BIO> bio(BIO_new_mem_buf(pem.get(), -1));
  return tarvex::Ptr<EVP_PKEY>(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
}

// What the raw side verifies: data, its signature and the public key.
struct Reference {
  std::string data;
  std::string signature;
  tarvex::Ptr<EVP_PKEY> key;
};

struct Fixture {
  stub::Server server{make_scenario()};
  tarvex::Ptr<tarvex_context> validator;
  tarvex::Ptr<tarvex_context> caller;
  tarvex_request request{};
  tarvex_validation_requirement bearer_requirement{};
  tarvex_validation_requirement servicekey_requirement{};
  std::string bearer_header;
  Reference reference[2];  // by Kind
  tarvex::Ptr<EVP_MD> sha256{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  uint64_t requests_after_warming = 0;

  Fixture() {
    server.start(0);
    tarvex_curl_options options{};
    options.allow_plain_http = 1;
    must(tarvex_curl_global_init(&options) == TARVEX_OK, "tarvex_curl_global_init");
    must(tarvex_global_init() == TARVEX_OK, "tarvex_global_init");
    const stub::Scenario scenario = server.scenario();
    must(tarvex_init(tarvex::out(validator)) == TARVEX_OK, "tarvex_init");
    tarvex_context *v = validator.get();
    must(
        tarvex_config_string(v, TARVEX_CONFIG_SERVICE_URL, server.url_template().c_str()) ==
                TARVEX_OK &&
            tarvex_config_string(v, TARVEX_CONFIG_SERVICE_NAME, "billing") == TARVEX_OK &&
            tarvex_config_string(
                v, TARVEX_CONFIG_RSAKEY,
                stub::service_keys(scenario, "billing").front().private_key.c_str()) == TARVEX_OK &&
            tarvex_openssl_install(v) == TARVEX_OK && tarvex_curl_install(v) == TARVEX_OK,
        "the validating context");
    const stub::KeyPair &caller_key = stub::service_keys(scenario, "orders", "orders-1").front();
    must(tarvex_init(tarvex::out(caller)) == TARVEX_OK, "tarvex_init");
    must(tarvex_config_string(caller.get(), TARVEX_CONFIG_SERVICE_NAME, "orders") == TARVEX_OK &&
             tarvex_config_string(caller.get(), TARVEX_CONFIG_INSTANCE_NAME, "orders-1") ==
                 TARVEX_OK &&
             tarvex_config_string(caller.get(), TARVEX_CONFIG_RSAKEY,
                                  caller_key.private_key.c_str()) == TARVEX_OK &&
             tarvex_openssl_install(caller.get()) == TARVEX_OK,
         "the calling context");
    request.method = TARVEX_METHOD_GET;
    request.url = const_cast<char *>(kUrl);
    servicekey_requirement.customer = "acme";
    bearer_requirement.customer = "acme";
    bearer_requirement.customer_checks = 2;
    bearer_requirement.include_user = 1;

    // A member of the customer, as the Trust service issues the token.
    stub::Token token;
    token.user_id = "u-member";
    token.principal = "member@acme.example";
    token.sub = "u-member";
    token.amr = {"pwd"};
    token.user = stub::UserContext{"o-1", "", "member@acme", "", {"cust:/vmq/acme"}};
    const std::string jwt = server.mint_token(token);
    bearer_header = "Bearer " + jwt;

    // The raw side verifies what each kind verifies, with the same key.
    const size_t last_dot = jwt.rfind('.');
    Reference &bearer = reference[kBearer];
    bearer.data = jwt.substr(0, last_dot);
    bearer.signature = unbase64url(jwt.substr(last_dot + 1));
    bearer.key = public_pkey(scenario.trust_keys.front().public_key);
    Reference &servicekey = reference[kServicekey];
    servicekey.data =
        std::string(kUrl) + "\n2026-12-24T18:00:00Z\n0123456789abcdef0123456789abcdef";
    tarvex::Ptr<unsigned char> signature;
    must(tarvex_sign(caller.get(), servicekey.data.c_str(), TARVEX_NUL_TERMINATED,
                     tarvex::out(signature)) == TARVEX_OK,
         "the reference signature");
    servicekey.signature.assign(reinterpret_cast<const char *>(signature.get()), 256);
    servicekey.key = public_pkey(caller_key.public_key);
    must(bearer.key && servicekey.key && sha256, "the reference keys");

    // The one round of requests that fills the caches.
    must(validate(kBearer, bearer_header), "the warming bearer validation");
    must(validate(kServicekey, servicekey_header()), "the warming service key validation");
    requests_after_warming = requests_made();
  }

  static std::string unbase64url(std::string text) {
    for (char &c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4 != 0) text += '=';
    tarvex::Ptr<char> raw;
    size_t length = 0;
    must(tarvex_base64_decode(text.c_str(), TARVEX_NUL_TERMINATED, tarvex::out(raw), &length) ==
             TARVEX_OK,
         "base64url");
    return std::string(raw.get(), length);
  }

  uint64_t requests_made() const {
    uint64_t total = 0;
    for (stub::Route route : {stub::Route::trust_publickeys, stub::Route::trust_capabilities,
                              stub::Route::trust_blacklist, stub::Route::customers}) {
      total += server.requests(route);
    }
    return total;
  }

  // A new Authorization value that the caller signs for kUrl.
  std::string servicekey_header() const {
    tarvex::Ptr<char> key;
    tarvex::Ptr<char> value;
    must(tarvex_create_servicekey(caller.get(), 0, &request, tarvex::out(key)) == TARVEX_OK,
         "tarvex_create_servicekey");
    must(tarvex_create_autheader(nullptr, key.get(), 1, tarvex::out(value)) == TARVEX_OK,
         "tarvex_create_autheader");
    return value.get();
  }

  bool validate(Kind kind, const std::string &header) const {
    tarvex::Ptr<tarvex_identity> identity;
    const bool bearer = kind == kBearer;
    tarvex_result rc = tarvex_validate_identity(
        validator.get(), header.c_str(), bearer ? nullptr : &request,
        bearer ? &bearer_requirement : &servicekey_requirement, tarvex::out(identity));
    return rc == TARVEX_OK && identity && identity->status == TARVEX_STATUS_ACCEPTED;
  }

  ~Fixture() {
    validator.reset();
    caller.reset();
    tarvex_curl_global_deinit();
    tarvex_global_deinit();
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
  RawVerifier(const Reference &reference, const EVP_MD *sha256)
      : reference_(reference),
        sha256_(sha256),
        pkey_ctx_(EVP_PKEY_CTX_new(reference.key.get(), nullptr)),
        md_(EVP_MD_CTX_new()) {
    if (!pkey_ctx_ || !md_ || EVP_PKEY_verify_init(pkey_ctx_.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pkey_ctx_.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(pkey_ctx_.get(), sha256) != 1) {
      std::abort();
    }
  }

  bool verify() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    return EVP_DigestInit_ex2(md_.get(), sha256_, nullptr) == 1 &&
           EVP_DigestUpdate(md_.get(), reference_.data.data(), reference_.data.size()) == 1 &&
           EVP_DigestFinal_ex(md_.get(), digest, &digest_length) == 1 &&
           EVP_PKEY_verify(pkey_ctx_.get(),
                           reinterpret_cast<const unsigned char *>(reference_.signature.data()),
                           reference_.signature.size(), digest, digest_length) == 1;
  }

 private:
  const Reference &reference_;
  const EVP_MD *sha256_;
  tarvex::Ptr<EVP_PKEY_CTX> pkey_ctx_;
  tarvex::Ptr<EVP_MD_CTX> md_;
};

double load_average() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : 0;
}

// Throughputs at one thread by kind, for the speed-ups of the later runs.
double g_lib_one[2] = {};
double g_raw_one[2] = {};

enum class Phase { make_keys, lib, raw };

void BM_Scaling(benchmark::State &state) {
  const Fixture &f = fixture();
  const auto kind = static_cast<Kind>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const int per_phase = kind == kBearer ? kPhaseBearer : kPhaseServicekey;
  if (!RawVerifier(f.reference[kind], f.sha256.get()).verify()) {
    state.SkipWithError("the reference does not verify");
    return;
  }
  std::barrier sync(threads + 1);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  Phase phase = Phase::lib;  // written before the start barrier of a phase
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      RawVerifier raw(f.reference[kind], f.sha256.get());
      std::vector<std::string> headers(per_phase, kind == kBearer ? f.bearer_header : "");
      for (;;) {
        sync.arrive_and_wait();
        if (stop.load()) return;
        int bad = 0;
        switch (phase) {
          case Phase::make_keys:
            for (std::string &header : headers) header = f.servicekey_header();
            break;
          case Phase::lib:
            for (const std::string &header : headers) {
              if (!f.validate(kind, header)) ++bad;
            }
            break;
          case Phase::raw:
            for (int i = 0; i < per_phase; ++i) {
              if (!raw.verify()) ++bad;
            }
            break;
        }
        if (bad != 0) wrong += bad;
        sync.arrive_and_wait();
      }
    });
  }
  Clock::duration spent[2] = {};  // lib, raw
  bool lib_first = true;
  for (auto _ : state) {
    if (kind == kServicekey) {
      phase = Phase::make_keys;
      sync.arrive_and_wait();
      sync.arrive_and_wait();
    }
    for (int pass = 0; pass < 2; ++pass) {
      const bool lib = (pass == 0) == lib_first;
      phase = lib ? Phase::lib : Phase::raw;
      // Read before the release: on few cores the workers may run the whole
      // phase before this thread is scheduled again.
      Clock::time_point start = Clock::now();
      sync.arrive_and_wait();
      sync.arrive_and_wait();
      spent[lib ? 0 : 1] += Clock::now() - start;
    }
    lib_first = !lib_first;
  }
  stop = true;
  sync.arrive_and_wait();
  for (std::thread &worker : workers) worker.join();
  if (wrong.load() != 0) {
    state.SkipWithError("a validation or verification failed");
    return;
  }
  if (f.requests_made() != f.requests_after_warming) {
    state.SkipWithError("a warm validation asked a remote service");
    return;
  }

  const double operations = static_cast<double>(state.iterations()) * threads * per_phase;
  auto per_second = [&](int which) {
    return operations / std::chrono::duration<double>(spent[which]).count();
  };
  const double lib = per_second(0);
  const double raw = per_second(1);
  if (threads == 1) {
    g_lib_one[kind] = lib;
    g_raw_one[kind] = raw;
  }
  state.counters["lib_per_s"] = lib;
  state.counters["raw_per_s"] = raw;
  state.counters["ratio"] = lib / raw;
  if (g_lib_one[kind] > 0 && g_raw_one[kind] > 0) {
    state.counters["lib_speedup"] = lib / g_lib_one[kind];
    state.counters["raw_speedup"] = raw / g_raw_one[kind];
  }
  state.counters["load1"] = load_average();
  state.SetLabel(kind == kBearer ? "bearer token" : "service key");
}

// 1, 2, 4, 8 and 14 threads, never more than the cores less one (the timing
// thread), and min(14, cores - 1) itself.
std::vector<int> thread_counts() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  const int limit = std::max(1, std::min(14, cores - 1));
  std::vector<int> counts;
  for (int t : {1, 2, 4, 8, 14}) {
    if (t <= limit) counts.push_back(t);
  }
  if (counts.back() != limit) counts.push_back(limit);
  return counts;
}

void BearerRuns(benchmark::internal::Benchmark *b) {
  for (int t : thread_counts()) b->Args({kBearer, t});
  b->Iterations(kPairsBearer);
}

void ServicekeyRuns(benchmark::internal::Benchmark *b) {
  for (int t : thread_counts()) b->Args({kServicekey, t});
  b->Iterations(kPairsServicekey);
}

BENCHMARK(BM_Scaling)
    ->Apply(BearerRuns)
    ->ArgNames({"kind", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scaling)
    ->Apply(ServicekeyRuns)
    ->ArgNames({"kind", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
