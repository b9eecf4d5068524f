// A warm tarvex_validate_identity of a current service key (capabilities and
// the caller's key set cached, the nonce recorded, no service profile check),
// both sides signing and verifying through the OpenSSL adapter, against one
// raw EVP_DigestVerify with a prepared key over the same signed text,
// interleaved in the same run. The "ratio" counter is validation / raw
// verify: what the library adds to the one check that a validation cannot do
// without. The key's nonce is removed again after each validation, outside
// the timed part, so that the same key can be presented. The target is at
// most 1.15. "adapter_verify_us" is the adapter's verification alone and
// "library_us" what the validation adds to it.
#include <benchmark/benchmark.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <string>

#include "cache/cache.h"
#include "cache/registry.h"
#include "codec/base64.h"
#include "core/internal.h"
#include "servicekey/trustkeys.h"
#include "support/interleave.h"
#include "tarvex/openssl.h"

namespace {

constexpr char kUrl[] = "https://billing.example.net/v1/invoices?customer=acme";

void check(bool ok) {
  if (!ok) std::abort();
}

int refuse_request(tarvex_context *, const tarvex_request *, tarvex_response *) {
  // The warm path asks no remote service.
  std::abort();
}

tarvex_context *make_context(const char *service) {
  tarvex_context *ctx = nullptr;
  check(tarvex_init(&ctx) == TARVEX_OK &&
        tarvex_config_string(ctx, TARVEX_CONFIG_SERVICE_URL, "https://[service].example.net") ==
            TARVEX_OK &&
        tarvex_config_string(ctx, TARVEX_CONFIG_SERVICE_NAME, service) == TARVEX_OK &&
        tarvex_config_request_callback(ctx, refuse_request) == TARVEX_OK &&
        tarvex_openssl_install(ctx) == TARVEX_OK);
  return ctx;
}

class Fixture {
 public:
  Fixture() {
    check(tarvex_global_init() == TARVEX_OK);
    tarvex::SecretPtr<char> private_text;
    tarvex::Ptr<char> public_text;
    tarvex::Ptr<char> pem;
    // Each holder filled through tarvex::out is read in a later statement.
    check(tarvex_openssl_generate_rsakey(2048, tarvex::out(private_text)) == TARVEX_OK);
    check(tarvex_openssl_public_rsakey(private_text.get(), tarvex::out(public_text)) == TARVEX_OK);
    check(tarvex_openssl_rsakey_to_pem(public_text.get(), TARVEX_OPENSSL_SPKI, tarvex::out(pem)) ==
          TARVEX_OK);
    public_text_ = public_text.get();
    BIO *bio = BIO_new_mem_buf(pem.get(), -1);
    check(bio != nullptr);
    key_ = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    verify_md_ = EVP_MD_CTX_new();
    check(key_ != nullptr && verify_md_ != nullptr);

    ctx_ = make_context("billing");
    tarvex::Ptr<tarvex_context> caller(make_context("orders"));
    check(tarvex_config_string(caller.get(), TARVEX_CONFIG_INSTANCE_NAME, "orders-1") ==
              TARVEX_OK &&
          tarvex_config(caller.get(), TARVEX_CONFIG_RSAKEY, private_text.get()) == TARVEX_OK);
    request_.method = TARVEX_METHOD_GET;
    request_.url = const_cast<char *>(kUrl);
    requirement_.customer = "acme";
    requirement_.skip_service_profile = 1;

    tarvex::Ptr<char> servicekey;
    tarvex::Ptr<char> value;
    tarvex::Ptr<tarvex_servicekey> decoded;
    check(tarvex_create_servicekey(caller.get(), 0, &request_, tarvex::out(servicekey)) ==
          TARVEX_OK);
    check(tarvex_create_autheader(nullptr, servicekey.get(), 1, tarvex::out(value)) == TARVEX_OK);
    check(tarvex_decode_servicekey(servicekey.get(), tarvex::out(decoded)) == TARVEX_OK);
    header_ = value.get();
    nonce_ = decoded->nonce;
    char stamp[25];
    tarvex_format_seconds(stamp, sizeof stamp, decoded->timestamp);
    signed_text_ = std::string(kUrl) + "\n" + stamp + "\n" + nonce_;
    tarvex::Ptr<char> raw;
    size_t raw_length = 0;
    check(tarvex_base64_decode(decoded->signature, TARVEX_NUL_TERMINATED, tarvex::out(raw),
                               &raw_length) == TARVEX_OK);
    signature_.assign(raw.get(), raw_length);

    // What the Trust service answered before.
    tarvex::Ptr<char> keys_key;
    tarvex::Ptr<char> caps_key;
    check(tarvex_keyset_cache_key(ctx_, "orders", "orders-1", "acme", tarvex::out(keys_key)) ==
              TARVEX_OK &&
          tarvex_trust_url_lower(ctx_, tarvex::out(caps_key)) == TARVEX_OK);
    const std::string set = std::string("{\"isMultiTenantService\":false,") +
                            "\"serviceProfile\":\"retail\",\"items\":[\"" + public_text.get() +
                            "\"]}";
    const std::string caps =
        "{\"minSigningAlgorithm\":\"QX-RSA-SHA256\",\"maxSigningAlgorithm\":\"QX-RSA-SHA256-2\","
        "\"signature\":\"" +
        std::string(344, 'S') + "\"}";
    check(tarvex_cache_put(tarvex_publickey_cache, keys_key.get(), set.c_str(), -1, 1, 0) ==
              TARVEX_OK &&
          tarvex_cache_put(tarvex_capabilities_cache, caps_key.get(), caps.c_str(), -1, 1, 0) ==
              TARVEX_OK);
    check(validate() && reference() == 1 && adapter_verify() == 1);
    forget_nonce();
  }

  // One validation, which records the key's nonce; whether the key was accepted.
  bool validate() const {
    tarvex::Ptr<tarvex_identity> identity;
    tarvex_result rc = tarvex_validate_identity(ctx_, header_.c_str(), &request_, &requirement_,
                                                tarvex::out(identity));
    return rc == TARVEX_OK && identity && identity->status == TARVEX_STATUS_ACCEPTED;
  }

  // Lets the same key be presented again.
  void forget_nonce() const {
    tarvex_cache_put(tarvex_nonce_cache, nonce_.c_str(), nullptr, 0, 1, 0);
  }

  int reference() const {
    if (EVP_DigestVerifyInit(verify_md_, nullptr, EVP_sha256(), nullptr, key_) != 1) return -1;
    return EVP_DigestVerify(
        verify_md_, reinterpret_cast<const unsigned char *>(signature_.data()), signature_.size(),
        reinterpret_cast<const unsigned char *>(signed_text_.data()), signed_text_.size());
  }

  // The verification the validation makes, through the OpenSSL adapter alone
  // (its key cache warm): 1 when valid.
  int32_t adapter_verify() const {
    int32_t valid = 0;
    if (tarvex_openssl_verify_rsakey(public_text_.c_str(), signed_text_.data(), signed_text_.size(),
                                     reinterpret_cast<const unsigned char *>(signature_.data()),
                                     signature_.size(), &valid) != TARVEX_OK) {
      return -1;
    }
    return valid;
  }

 private:
  tarvex_context *ctx_ = nullptr;
  tarvex_request request_{};
  tarvex_validation_requirement requirement_{};
  std::string header_;
  std::string nonce_;
  std::string signed_text_;
  std::string signature_;
  std::string public_text_;
  EVP_PKEY *key_ = nullptr;
  EVP_MD_CTX *verify_md_ = nullptr;
};

const Fixture &fixture() {
  static const Fixture instance;
  return instance;
}

void BM_WarmValidation(benchmark::State &state) {
  const Fixture &f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.validate());
    state.PauseTiming();
    f.forget_nonce();
    state.ResumeTiming();
  }
}

void BM_RawVerify(benchmark::State &state) {
  const Fixture &f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.reference());
}

void BM_Ratio(benchmark::State &state) {
  const Fixture &f = fixture();
  auto validation = [&] { return f.validate(); };
  auto verify = [&] { return f.reference(); };
  auto adapter = [&] { return f.adapter_verify(); };
  auto micros = tarvex::bench::interleave_with(
      state, [&] { f.forget_nonce(); }, validation, verify, adapter);
  state.counters["ratio"] = micros[0] / micros[1];
  state.counters["validation_us"] = micros[0];
  state.counters["verify_us"] = micros[1];
  // The adapter's verification alone, and what the library adds to it.
  state.counters["adapter_verify_us"] = micros[2];
  state.counters["library_us"] = micros[0] - micros[2];
}

// The library's allocations per validation. Last, since counting arms the
// allocation seam for the rest of the process.
void BM_Allocations(benchmark::State &state) {
  const Fixture &f = fixture();
  tarvex::testing::reset_allocations();
  benchmark::DoNotOptimize(f.validate());
  const long per_validation = tarvex::testing::allocations();
  f.forget_nonce();
  for (auto _ : state) benchmark::DoNotOptimize(per_validation);
  state.counters["allocations"] = static_cast<double>(per_validation);
}

BENCHMARK(BM_WarmValidation);
BENCHMARK(BM_RawVerify);
BENCHMARK(BM_Ratio)->Repetitions(3);
BENCHMARK(BM_Allocations)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
