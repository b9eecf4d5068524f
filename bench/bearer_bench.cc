// The warm path of a bearer token besides its RSA check: the header and the
// signature's spelling with the Trust keys from the cache (a host verify
// callback that accepts at once stands in for RSA), the payload's expiry, the
// claims of a typical token (user claims, customers, 200 compressed groups)
// and a cached blacklist answer, against one raw RSA-2048 EVP_DigestVerify
// with a prepared key, measured interleaved in the same run. The "ratio"
// counter is the warm path / one raw verify.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bearer/blacklist.h"
#include "bearer/claims.h"
#include "bearer/jwt.h"
#include "cache/cache.h"
#include "cache/registry.h"

namespace {

// The message signed once and verified by the raw reference. Its length is taken with strlen, so
// the final NUL is not signed.
constexpr char kData[] = "eyJhbGciOiJSUzI1NiJ9.eyJ1c2VyX2lkIjoidTEifQ";

// Installed as the request callback, so a cache miss that leads to a request ends the run instead
// of putting a network call into the timing.
int refuse_request(tarvex_context *, const tarvex_request *, tarvex_response *) {
  // The warm path never asks a remote service.
  std::abort();
}

// Accepts whatever it is given, which is why the token's signature and the cached Trust key can be
// filler.
int32_t accept(tarvex_context *, const unsigned char *, size_t, const unsigned char *, size_t,
               const char *) {
  return 1;
}

// Encodes as ordinary base64, cuts the padding and swaps the two characters that differ: the bytes
// fb ff give "+/8=", which becomes "-_8".
std::string base64url(const std::string &bytes) {
  char *text = nullptr;
  if (tarvex_base64_encode(bytes.data(), bytes.size(), &text) != TARVEX_OK) std::abort();
  std::string out = text;
  tarvex_free(text);
  out.erase(out.find_last_not_of('=') + 1);
  for (char &c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string base64(const std::string &bytes) {
  char *text = nullptr;
  if (tarvex_base64_encode(bytes.data(), bytes.size(), &text) != TARVEX_OK) std::abort();
  std::string out = text;
  tarvex_free(text);
  return out;
}

// Negative window bits select a raw deflate stream, without zlib's header and checksum.
std::string deflate_raw(const std::string &text) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    std::abort();
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH must reach the
  // end of the stream. The string is cut to the bytes written afterwards.
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef *>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The claims of a typical token.
std::string typical_payload() {
  std::string groups = R"({"value":[)";
  for (int i = 0; i < 200; ++i) {
    groups += (i > 0 ? ",\"" : "\"") + std::string("5f8b2c1e-group-") + std::to_string(i) + "\"";
  }
  groups += "]}";
  // The ctx_ claims are strings that themselves hold JSON, hence the escaped quotes, and the
  // groups value is deflated and then base64 encoded inside one. The expiry lies at the start of
  // the year 2100, so the token stays valid during a run.
  return R"({"user_id":"u-4711","principal":"alice@acme.example","name":"Alice","sub":"s-1",)"
         R"("amr":["pwd","mfa"],"customers":["{\"CustomerId\":\"acme\",\"ServiceProfile\":)"
         R"(\"retail\",\"AccessType\":\"full\"}"],"customers_truncated":false,)"
         R"("ctx_user":"{\"oid\":\"o-1\",\"sid\":\"s-1\",\"upn\":\"alice@acme.example\",)"
         R"(\"email\":\"alice@acme.example\",\"customers\":[\"cust:/vmq/acme\"]}",)"
         R"("ctx_directory_context":"{\"forest\":\"f\",\"domain\":\"d\",\"tenant\":\"t\"}",)"
         R"("ctx_user_groups":"{\"type\":\"compressed\",\"alg\":\"deflate\",\"value\":\")" +
         base64(deflate_raw(groups)) + R"(\"}","exp":4102444800})";
}

// Holds both sides of the comparison: a token with its cache entries for warm(), and a key,
// signature and digest context for raw_verify(). Any failure while building it aborts, so no
// benchmark measures a half-made state.
struct Fixture {
  tarvex_context *ctx = nullptr;
  std::string token, header, payload, signature;
  tarvex_validation_requirement requirement{};
  EVP_PKEY *pkey = nullptr;
  EVP_MD_CTX *verify = nullptr;
  // 2048 bits are 256 bytes, the exact size of the signature made below.
  unsigned char rsa_signature[256];
  size_t rsa_signature_length = sizeof rsa_signature;

  Fixture() {
    if (tarvex_global_init() != TARVEX_OK || tarvex_init(&ctx) != TARVEX_OK ||
        tarvex_config_string(ctx, TARVEX_CONFIG_SERVICE_URL, "https://[service].example.net") !=
            TARVEX_OK ||
        tarvex_config_request_callback(ctx, refuse_request) != TARVEX_OK ||
        tarvex_config_verify_callback(ctx, accept) != TARVEX_OK) {
      std::abort();
    }
    header = base64url(R"({"alg":"RS256","typ":"JWT"})");
    payload = base64url(typical_payload());
    // Filler of the length of an RSA-2048 signature; the 256 bytes become 342 characters once the
    // padding is gone.
    signature = base64url(std::string(256, '\x5a'));
    token = header + "." + payload + "." + signature;
    // Asks for user, groups and directory together, so that parsing the claims covers all three.
    requirement.include_user = requirement.include_groups = requirement.include_directory = 1;

    char *keys_key = nullptr;
    char *blacklist_key = nullptr;
    // The library computes the cache keys itself, so the entries land where validation looks for
    // them. The blacklist key depends on the signature text, which must therefore be set before
    // this.
    if (tarvex_keyset_cache_key(ctx, "trust", nullptr, nullptr, &keys_key) != TARVEX_OK ||
        tarvex_blacklist_cache_key(ctx, signature.c_str(), &blacklist_key) != TARVEX_OK) {
      std::abort();
    }
    // The item is 392 filler characters, a multiple of four and so well-formed base64 without
    // padding.
    const std::string keys =
        "{\"isMultiTenantService\":true,\"serviceProfile\":null,\"items\":[\"" +
        std::string(392, 'K') + "\"]}";
    if (tarvex_cache_put(tarvex_publickey_cache, keys_key, keys.c_str(), -1, 1, 0) != TARVEX_OK ||
        tarvex_cache_put(tarvex_blacklist_cache, blacklist_key, "false", -1, 1, 0) != TARVEX_OK) {
      std::abort();
    }
    tarvex_free(keys_key);
    tarvex_free(blacklist_key);

    // The reference: a prepared RSA-2048 key and a signature over the data.
    EVP_PKEY_CTX *generate = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    // The signing context is used once and freed; the key pair and the verify context stay for
    // raw_verify().
    EVP_MD_CTX *sign = EVP_MD_CTX_new();
    verify = EVP_MD_CTX_new();
    if (generate == nullptr || sign == nullptr || verify == nullptr ||
        EVP_PKEY_keygen_init(generate) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(generate, 2048) != 1 ||
        EVP_PKEY_keygen(generate, &pkey) != 1 ||
        EVP_DigestSignInit(sign, nullptr, EVP_sha256(), nullptr, pkey) != 1 ||
        EVP_DigestSign(sign, rsa_signature, &rsa_signature_length,
                       reinterpret_cast<const unsigned char *>(kData), std::strlen(kData)) != 1) {
      std::abort();
    }
    EVP_PKEY_CTX_free(generate);
    EVP_MD_CTX_free(sign);
  }

  // What the library does for a token whose keys and blacklist answer are cached.
  bool warm() const {
    // Starts as nonzero, so a call that succeeded without setting the status would not pass for an
    // accepted token.
    uint32_t status = 3;
    if (tarvex_validate_jwt_signature(ctx, header.c_str(), payload.c_str(), signature.c_str(),
                                      "acme", &status) != TARVEX_OK ||
        status != 0) {
      return false;
    }
    char *decoded = nullptr;
    if (tarvex_jwt_decode_segment(payload.c_str(), TARVEX_NUL_TERMINATED, &decoded, nullptr) !=
        TARVEX_OK) {
      return false;
    }
    // From here a failure is kept in ok instead of returning, so that the claims and the decoded
    // text are released on each path.
    bool ok = tarvex_check_token_expiry(ctx, decoded, true, &status) == TARVEX_OK && status == 0;
    tarvex_token_claims claims{};
    // The count of 200 proves that the compressed groups were really unpacked, and keeps that cost
    // in the measurement.
    ok = ok && tarvex_parse_token_claims(ctx, &requirement, decoded, &claims) == TARVEX_OK &&
         claims.groups != nullptr && claims.groups->count == 200;
    tarvex_reset_token_claims(&claims);
    tarvex_free(decoded);
    // The blacklist comes last and is skipped when an earlier step failed.
    return ok &&
           tarvex_check_token_blacklist(ctx, token.c_str(), signature.c_str(), "acme", &status) ==
               TARVEX_OK &&
           status == 0;
  }

  // Returns 1 for a good signature and -1 when the context cannot be set up. The context is
  // initialised for each call, as a finished one-shot verify cannot simply be repeated, while the
  // parsed key is reused. The method is const although it changes the context behind the pointer.
  int raw_verify() const {
    if (EVP_DigestVerifyInit(verify, nullptr, EVP_sha256(), nullptr, pkey) != 1) return -1;
    return EVP_DigestVerify(verify, rsa_signature, rsa_signature_length,
                            reinterpret_cast<const unsigned char *>(kData), std::strlen(kData));
  }
};

// Built on the first call, which each benchmark makes before its loop, so key generation is not
// timed.
const Fixture &fixture() {
  static const Fixture instance;
  return instance;
}

void BM_WarmBearerToken(benchmark::State &state) {
  const Fixture &f = fixture();
  // One untimed pass checks the path first. After SkipWithError the loop body does not run, so a
  // broken path yields an error and not a fast number.
  if (!f.warm()) state.SkipWithError("the warm path missed the cache");
  for (auto _ : state) benchmark::DoNotOptimize(f.warm());
}

void BM_RawVerify(benchmark::State &state) {
  const Fixture &f = fixture();
  if (f.raw_verify() != 1) state.SkipWithError("the reference does not verify");
  for (auto _ : state) benchmark::DoNotOptimize(f.raw_verify());
}

// One iteration runs the warm path once and the raw verify once, in
// alternating order, so that both see the same machine state.
void BM_Ratio(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  const Fixture &f = fixture();
  if (!f.warm() || f.raw_verify() != 1) state.SkipWithError("a side does not work");
  Clock::duration spent[2] = {};  // warm path, raw verify
  bool warm_first = true;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      // True for the pass that runs the warm path. With warm_first set, pass 0 is warm and pass 1
      // raw; on the next iteration the flag is false, so pass 0 is raw and pass 1 warm.
      const bool warm = (pass == 0) == warm_first;
      Clock::time_point start = Clock::now();
      if (warm) {
        benchmark::DoNotOptimize(f.warm());
      } else {
        benchmark::DoNotOptimize(f.raw_verify());
      }
      // Both sides carry the same small cost of reading the clock.
      spent[warm ? 0 : 1] += Clock::now() - start;
    }
    warm_first = !warm_first;
  }
  // Mean time per iteration of one side, in microseconds.
  auto micros = [&](int which) {
    return std::chrono::duration<double, std::micro>(spent[which]).count() /
           static_cast<double>(state.iterations());
  };
  // 30 microseconds warm against 20 for a raw verify would give 1.5. The time the framework itself
  // reports for this benchmark covers both sides together, so the counters are what to read.
  state.counters["ratio"] = micros(0) / micros(1);
  state.counters["warm_us"] = micros(0);
  state.counters["verify_us"] = micros(1);
}

BENCHMARK(BM_WarmBearerToken);
BENCHMARK(BM_RawVerify);
// Repeating it three times shows how much the ratio varies between runs.
BENCHMARK(BM_Ratio)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
