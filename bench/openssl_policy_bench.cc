// tarvex_check_access answered from a live cached policy answer of 1, 10 and
// 100 policies, and tarvex_required_policy, against one raw RSA-2048
// signature verification (OpenSSL's EVP_DigestVerify with a key prepared
// once) in the same run. Each policy has 2 permissions and 2 scopes of about
// 30 characters; the required policy matches only the last one.
//
// The "ratio" counter is the library's time / the verification's time,
// measured interleaved in one loop so that both see the same machine state.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/ptr.h"
#include "tarvex.h"
#include "tarvex/openssl.h"

namespace {

constexpr char kData[] =
    "POST\nhttps://policysets.example.net/acme/policysets/query\norders\norders-1\n1766400000\n"
    "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

std::string entry(const char *format, int index) {
  char text[64];
  snprintf(text, sizeof text, format, index);
  return text;
}

// The policy service's answer: count policies, each naming its own service.
std::string answer(int count) {
  std::string text = "{\"policies\":[";
  for (int i = 0; i < count; ++i) {
    text += i == 0 ? "" : ",";
    text += "{\"permissions\":[\"" + entry("QX:acme:svc-%03d:orders:read", i) + "\",\"" +
            entry("QX:acme:svc-%03d:orders:list", i) + "\"],\"scopes\":[\"" +
            entry("QX:acme:svc-%03d:invoices:*", i) + "\",\"" +
            entry("QX:acme:svc-%03d:payments:*", i) + "\"]}";
  }
  return text + "]}";
}

struct Answer {
  std::string body;
  size_t offset = 0;
  static size_t read(char *buffer, size_t capacity, void *userdata) {
    auto *a = static_cast<Answer *>(userdata);
    size_t n = std::min(capacity, a->body.size() - a->offset);
    memcpy(buffer, a->body.data() + a->offset, n);
    a->offset += n;
    return n;
  }
};

int answer_request(tarvex_context *context, const tarvex_request *, tarvex_response *response) {
  void *userdata = nullptr;
  tarvex_userdata(context, &userdata);
  auto *a = static_cast<Answer *>(userdata);
  a->offset = 0;
  response->status = 200;
  response->read = &Answer::read;
  response->read_userdata = a;
  return 0;
}

tarvex_array *array(const std::vector<std::string> &strings) {
  std::vector<const char *> pointers;
  for (const std::string &s : strings) pointers.push_back(s.c_str());
  tarvex::Ptr<tarvex_array> out;
  if (tarvex_alloc_array(pointers.data(), pointers.size(), tarvex::out(out)) != TARVEX_OK) {
    std::abort();
  }
  return out.release();
}

// The raw verification a host would do with a key it keeps.
struct Verifier {
  EVP_PKEY *key = nullptr;
  EVP_MD_CTX *md = nullptr;
  std::string signature;

  Verifier() {
    // Each holder is read only after the statement that filled it.
    auto check = [](tarvex_result rc) {
      if (rc != TARVEX_OK) std::abort();
    };
    tarvex::SecretPtr<char> private_text;
    check(tarvex_openssl_generate_rsakey(2048, tarvex::out(private_text)));
    tarvex::Ptr<char> public_text;
    check(tarvex_openssl_public_rsakey(private_text.get(), tarvex::out(public_text)));
    tarvex::Ptr<tarvex_context> ctx;
    check(tarvex_init(tarvex::out(ctx)));
    check(tarvex_openssl_install(ctx.get()));
    check(tarvex_config(ctx.get(), TARVEX_CONFIG_RSAKEY, private_text.get()));
    tarvex::Ptr<unsigned char> raw;
    check(tarvex_sign(ctx.get(), kData, TARVEX_NUL_TERMINATED, tarvex::out(raw)));
    tarvex::Ptr<char> pem;
    check(tarvex_openssl_rsakey_to_pem(public_text.get(), TARVEX_OPENSSL_SPKI, tarvex::out(pem)));
    if (!raw) std::abort();
    signature.assign(reinterpret_cast<const char *>(raw.get()), 256);
    BIO *bio = BIO_new_mem_buf(pem.get(), -1);
    key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    md = EVP_MD_CTX_new();
    if (key == nullptr || md == nullptr || verify() != 1) std::abort();
  }
  int verify() const {
    if (EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) != 1) return -1;
    return EVP_DigestVerify(md, reinterpret_cast<const unsigned char *>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char *>(kData),
                            std::strlen(kData));
  }
};

const Verifier &verifier() {
  static const Verifier instance;
  return instance;
}

// A context whose request callback answers with count policies, and a check
// whose answer is in the cache already.
struct Check {
  Answer answer_body;
  tarvex::Ptr<tarvex_context> holder;
  tarvex_context *ctx = nullptr;
  tarvex_policy required{};
  tarvex_access_query query{};
  std::string customer;

  explicit Check(int count) {
    // One customer per size, so that every size has its own cache entry.
    customer = "acme-" + std::to_string(count);
    answer_body.body = answer(count);
    if (tarvex_init(tarvex::out(holder)) != TARVEX_OK) std::abort();
    ctx = holder.get();
    if (tarvex_config(ctx, TARVEX_CONFIG_SERVICE_URL, "https://[service].example.net") !=
            TARVEX_OK ||
        tarvex_config(ctx, TARVEX_CONFIG_SERVICE_NAME, "orders") != TARVEX_OK ||
        tarvex_config(ctx, TARVEX_CONFIG_USERDATA, &answer_body) != TARVEX_OK ||
        tarvex_config_request_callback(ctx, &answer_request) != TARVEX_OK ||
        tarvex_openssl_install(ctx) != TARVEX_OK) {
      std::abort();
    }
    tarvex::SecretPtr<char> key;
    if (tarvex_openssl_generate_rsakey(2048, tarvex::out(key)) != TARVEX_OK) std::abort();
    if (tarvex_config(ctx, TARVEX_CONFIG_RSAKEY, key.get()) != TARVEX_OK) std::abort();
    required.permissions = array({entry("QX:acme:svc-%03d:orders:read", count - 1)});
    required.scopes = array({entry("QX:acme:svc-%03d:invoices:2026", count - 1)});
    query.customer = customer.c_str();
    query.service = "orders";
    query.instance = "orders-1";
    // The first check fetches and caches; every later one is answered from the cache.
    if (run() != TARVEX_ACCESS_GRANTED) std::abort();
  }
  ~Check() { tarvex_reset_policy(&required); }
  uint32_t run() {
    uint32_t status = TARVEX_ACCESS_DENIED;
    if (tarvex_check_access(ctx, &required, 1, &query, &status) != TARVEX_OK) return 99;
    return status;
  }
};

// The template of a required policy with placeholders, the same shape.
struct Template {
  tarvex_policy policy{};
  Template() {
    policy.permissions =
        array({"QX:[customer]:[service]:orders:read", "QX:[customer]:[service]:orders:list"});
    policy.scopes = array({"QX:[customer]:[service]:invoices:*", "QX:[customer]:[profile]:*"});
  }
  ~Template() { tarvex_reset_policy(&policy); }
  int build() const {
    tarvex::Ptr<tarvex_policy> out;
    return static_cast<int>(
        tarvex_required_policy(&policy, "acme", "svc-007", "retail", tarvex::out(out)));
  }
};

// Runs a and the verification alternately, each first in turn, and reports
// their times and ratio.
template <typename Fn>
void interleaved(benchmark::State &state, Fn &&measured) {
  using Clock = std::chrono::steady_clock;
  const Verifier &v = verifier();
  Clock::duration spent[2] = {};
  int first = 0;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      const int which = (first + pass) % 2;
      const Clock::time_point start = Clock::now();
      if (which == 0) {
        benchmark::DoNotOptimize(measured());
      } else {
        benchmark::DoNotOptimize(v.verify());
      }
      spent[which] += Clock::now() - start;
    }
    first ^= 1;
  }
  auto micros = [&](int which) {
    return std::chrono::duration<double, std::micro>(spent[which]).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["library_us"] = micros(0);
  state.counters["verify_us"] = micros(1);
  state.counters["ratio"] = micros(0) / micros(1);
}

void BM_Verify(benchmark::State &state) {
  const Verifier &v = verifier();
  for (auto _ : state) benchmark::DoNotOptimize(v.verify());
}

void BM_CheckAccessCached(benchmark::State &state) {
  Check check(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(check.run());
}

void BM_CheckAccessRatio(benchmark::State &state) {
  Check check(static_cast<int>(state.range(0)));
  interleaved(state, [&] { return check.run(); });
}

void BM_RequiredPolicyRatio(benchmark::State &state) {
  Template t;
  if (t.build() != TARVEX_OK) state.SkipWithError("the template does not build");
  interleaved(state, [&] { return t.build(); });
}

struct Process {
  Process() {
    if (tarvex_global_init() != TARVEX_OK) std::abort();
  }
  ~Process() { tarvex_global_deinit(); }
} process;

BENCHMARK(BM_Verify);
BENCHMARK(BM_CheckAccessCached)->ArgName("policies")->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_CheckAccessRatio)->ArgName("policies")->Arg(1)->Arg(10)->Arg(100)->Repetitions(3);
BENCHMARK(BM_RequiredPolicyRatio)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
