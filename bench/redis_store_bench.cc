// A warm tarvex_validate_identity of a current service key (capabilities,
// the caller's key set and the customer's profile cached) with the Redis
// replay store on a loopback redis-server that the benchmark starts, against
// the same validation without the store, measured in the same run. Every
// validation presents a new nonce (the store would rightly refuse a second
// use), and the verify callback makes one real RSA-2048 EVP_DigestVerify of a
// prepared signature, so that both sides cost what a real validation does
// while keys are made without signing. The process's own nonce record is
// removed again after each validation on both sides.
//
// BM_Ratio interleaves one validation of each side per iteration on one
// thread: "ratio" is with / without, "added_us" the store's cost per
// validation. BM_Throughput runs each side on min(14, cores - 1) threads;
// the ratio of their items_per_second is the throughput kept with the store.
// BM_AsyncThroughput does the same with the asynchronous form, whose store
// questions share the adapter's one pipelined connection.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "cache/cache.h"
#include "cache/registry.h"
#include "server.h"
#include "servicekey/profile.h"
#include "servicekey/trustkeys.h"
#include "tarvex/redis.h"

namespace {

constexpr char kUrl[] = "https://billing.example.net/v1/invoices?customer=acme";
constexpr char kKeyText[] = "the-caller-key";
constexpr char kSignature[] = "c2lnbmF0dXJl";  // base64 of "signature"

EVP_PKEY *the_key = nullptr;
std::string prepared_data = "the data a real caller's key signs";
std::string prepared_signature;

int refuse_request(tarvex_context *, const tarvex_request *, tarvex_response *) {
  // The warm path asks no remote service.
  std::abort();
}

int refuse_async_request(tarvex_async_result *, const tarvex_request *, int32_t *, int32_t) {
  std::abort();
}

// One real verification per validation; the key's own signature is the marker.
int32_t verify(tarvex_context *, const unsigned char *signature, size_t signature_length,
               const unsigned char *, size_t, const char *public_key) {
  if (std::strcmp(public_key, kKeyText) != 0 || signature_length != 9 ||
      std::memcmp(signature, "signature", 9) != 0) {
    return 0;
  }
  thread_local EVP_MD_CTX *md = EVP_MD_CTX_new();
  const bool valid =
      md != nullptr && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, the_key) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char *>(prepared_signature.data()),
                       prepared_signature.size(),
                       reinterpret_cast<const unsigned char *>(prepared_data.data()),
                       prepared_data.size()) == 1;
  return valid ? 1 : 0;
}

std::atomic<uint64_t> next_nonce{0};

// Ends the run, naming the step that failed.
void must(bool ok, const char *step) {
  if (ok) return;
  std::fprintf(stderr, "redis_store_bench: %s failed\n", step);
  std::abort();
}

struct Fixture {
  tarvex::test::RedisServer server;
  tarvex_context *plain = nullptr;
  tarvex_context *shared = nullptr;
  tarvex_validation_requirement requirement{};
  std::string run_prefix;  // keeps the nonces of two runs apart
  bool ready = false;

  Fixture() {
    EVP_PKEY_CTX *generate = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    unsigned char signature[512];
    size_t length = sizeof signature;
    must(generate != nullptr && md != nullptr && EVP_PKEY_keygen_init(generate) == 1 &&
             EVP_PKEY_CTX_set_rsa_keygen_bits(generate, 2048) == 1 &&
             EVP_PKEY_keygen(generate, &the_key) == 1 &&
             EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, the_key) == 1 &&
             EVP_DigestSign(md, signature, &length,
                            reinterpret_cast<const unsigned char *>(prepared_data.data()),
                            prepared_data.size()) == 1,
         "the RSA key");
    prepared_signature.assign(reinterpret_cast<char *>(signature), length);
    EVP_PKEY_CTX_free(generate);
    EVP_MD_CTX_free(md);
    if (!server.started()) {
      std::fprintf(stderr, "%s\n", server.error().c_str());
      return;
    }
    tarvex_redis_options options{};
    options.port = static_cast<uint32_t>(server.port());
    must(tarvex_global_init() == TARVEX_OK, "tarvex_global_init");
    must(tarvex_redis_global_init(&options) == TARVEX_OK, "tarvex_redis_global_init");
    must(tarvex_init(&plain) == TARVEX_OK && tarvex_init(&shared) == TARVEX_OK, "tarvex_init");
    for (tarvex_context *c : {plain, shared}) {
      must(tarvex_config_string(c, TARVEX_CONFIG_SERVICE_URL, "https://[service].example.net") ==
                   TARVEX_OK &&
               tarvex_config_string(c, TARVEX_CONFIG_SERVICE_NAME, "billing") == TARVEX_OK &&
               tarvex_config_request_callback(c, refuse_request) == TARVEX_OK &&
               tarvex_config_async_request_callback(c, refuse_async_request) == TARVEX_OK &&
               tarvex_config_verify_callback(c, verify) == TARVEX_OK,
           "the configuration");
    }
    must(tarvex_redis_install(shared) == TARVEX_OK, "tarvex_redis_install");
    requirement.customer = "acme";

    // What the Trust and Customers services answered before.
    char *k1 = nullptr;
    char *caps_key = nullptr;
    char *profile_key = nullptr;
    must(tarvex_keyset_cache_key(plain, "orders", "orders-1", "acme", &k1) == TARVEX_OK &&
             tarvex_trust_url_lower(plain, &caps_key) == TARVEX_OK &&
             tarvex_service_profile_cache_key(plain, "acme", &profile_key) == TARVEX_OK,
         "the cache keys");
    const std::string set = std::string("{\"isMultiTenantService\":false,") +
                            "\"serviceProfile\":\"retail\",\"items\":[\"" + kKeyText + "\"]}";
    const std::string caps =
        "{\"minSigningAlgorithm\":\"QX-RSA-SHA256\",\"maxSigningAlgorithm\":\"QX-RSA-SHA256-2\","
        "\"signature\":\"" +
        std::string(344, 'S') + "\"}";
    must(tarvex_cache_put(tarvex_publickey_cache, k1, set.c_str(), -1, 1, 0) == TARVEX_OK &&
             tarvex_cache_put(tarvex_capabilities_cache, caps_key, caps.c_str(), -1, 1, 0) ==
                 TARVEX_OK &&
             tarvex_cache_put(tarvex_serviceprofile_cache, profile_key, "retail", -1, 1, 0) ==
                 TARVEX_OK,
         "the warm caches");
    tarvex_free(k1);
    tarvex_free(caps_key);
    tarvex_free(profile_key);
    char prefix[17];
    std::snprintf(prefix, sizeof prefix, "%016llx", static_cast<unsigned long long>(time(nullptr)));
    run_prefix = prefix;
    ready = true;
  }

  // A new Authorization value with a nonce never used before, and its nonce.
  std::string header(std::string *nonce) const {
    char text[160];
    std::snprintf(text, sizeof text, "%s%016llx", run_prefix.c_str(),
                  static_cast<unsigned long long>(next_nonce.fetch_add(1)));
    *nonce = text;
    std::snprintf(text, sizeof text, "QX-RSA-SHA256-2;%lld;%s;%s;orders;orders-1",
                  static_cast<long long>(time(nullptr)), nonce->c_str(), kSignature);
    char *encoded = nullptr;
    must(tarvex_base64_encode(text, std::strlen(text), &encoded) == TARVEX_OK, "the key text");
    std::string value = std::string("DravoAuth service=\"") + encoded + "\"";
    tarvex_free(encoded);
    return value;
  }

  static void forget(const std::string &nonce) {
    tarvex_cache_put(tarvex_nonce_cache, nonce.c_str(), nullptr, 0, 1, 0);
  }

  bool validate(tarvex_context *ctx) const {
    std::string nonce;
    const std::string value = header(&nonce);
    char url[sizeof kUrl];
    std::memcpy(url, kUrl, sizeof kUrl);
    tarvex_request request{};
    request.method = TARVEX_METHOD_GET;
    request.url = url;
    tarvex_identity *identity = nullptr;
    tarvex_result rc =
        tarvex_validate_identity(ctx, value.c_str(), &request, &requirement, &identity);
    const bool accepted = rc == TARVEX_OK && identity != nullptr && identity->status == 0;
    tarvex_free_identity(identity);
    forget(nonce);
    return accepted;
  }

  struct Waiter {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    static void callback(tarvex_async_result *, void *userdata) {
      auto *self = static_cast<Waiter *>(userdata);
      std::lock_guard<std::mutex> lock(self->mutex);
      self->done = true;
      self->changed.notify_all();
    }
  };

  bool validate_async(tarvex_context *ctx) const {
    std::string nonce;
    const std::string value = header(&nonce);
    char url[sizeof kUrl];
    std::memcpy(url, kUrl, sizeof kUrl);
    tarvex_request request{};
    request.method = TARVEX_METHOD_GET;
    request.url = url;
    tarvex_async_result *result = nullptr;
    if (tarvex_async_result_init(ctx, &result) != TARVEX_OK) return false;
    Waiter waiter;
    tarvex_identity *identity = nullptr;
    tarvex_result rc = tarvex_async_validate_identity_begin(
        result, value.c_str(), &request, &requirement, Waiter::callback, &waiter);
    if (rc == TARVEX_OK) {
      std::unique_lock<std::mutex> lock(waiter.mutex);
      waiter.changed.wait(lock, [&] { return waiter.done; });
      lock.unlock();
      rc = tarvex_async_validate_identity_end(result, &identity);
    }
    tarvex_async_result_deinit(result);
    const bool accepted = rc == TARVEX_OK && identity != nullptr && identity->status == 0;
    tarvex_free_identity(identity);
    forget(nonce);
    return accepted;
  }
};

const Fixture &fixture() {
  static const Fixture instance;
  return instance;
}

int bench_threads() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, std::min(14, cores - 1));
}

// One iteration validates once with and once without the store, in
// alternating order, so that both see the same machine state.
void BM_Ratio(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  const Fixture &f = fixture();
  if (!f.ready || !f.validate(f.plain) || !f.validate(f.shared)) {
    state.SkipWithError("a side does not accept its key");
    return;
  }
  Clock::duration spent[2] = {};  // without, with
  bool plain_first = true;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      const bool plain = (pass == 0) == plain_first;
      Clock::time_point start = Clock::now();
      benchmark::DoNotOptimize(f.validate(plain ? f.plain : f.shared));
      spent[plain ? 0 : 1] += Clock::now() - start;
    }
    plain_first = !plain_first;
  }
  auto micros = [&](int which) {
    return std::chrono::duration<double, std::micro>(spent[which]).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["ratio"] = micros(1) / micros(0);
  state.counters["added_us"] = micros(1) - micros(0);
  state.counters["without_us"] = micros(0);
  state.counters["with_us"] = micros(1);
}

void BM_Throughput(benchmark::State &state) {
  const Fixture &f = fixture();
  tarvex_context *ctx = state.range(0) != 0 ? f.shared : f.plain;
  if (!f.ready || !f.validate(ctx)) {
    state.SkipWithError("the key was not accepted");
    return;
  }
  int64_t refused = 0;
  for (auto _ : state) {
    if (!f.validate(ctx)) refused++;
  }
  if (refused != 0) state.SkipWithError("a validation was refused");
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) != 0 ? "with the store" : "without");
}

void BM_AsyncThroughput(benchmark::State &state) {
  const Fixture &f = fixture();
  tarvex_context *ctx = state.range(0) != 0 ? f.shared : f.plain;
  if (!f.ready || !f.validate_async(ctx)) {
    state.SkipWithError("the key was not accepted");
    return;
  }
  int64_t refused = 0;
  for (auto _ : state) {
    if (!f.validate_async(ctx)) refused++;
  }
  if (refused != 0) state.SkipWithError("a validation was refused");
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) != 0 ? "with the store" : "without");
}

BENCHMARK(BM_Ratio)->Repetitions(3);
BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->Threads(1)->UseRealTime();
BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->Threads(bench_threads())->UseRealTime();
BENCHMARK(BM_AsyncThroughput)->Arg(0)->Arg(1)->Threads(bench_threads())->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
