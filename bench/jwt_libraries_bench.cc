// The warm bearer-token validation of bearer_validation_bench against the
// same token decoded and verified by libjwt and by cpp-jwt through their
// documented APIs with the PEM public key, which they parse on every call.
// All three are interleaved in the same run; "libjwt_over_tarvex" and
// "cppjwt_over_tarvex" are the libraries' times per token over tarvex's.
#include <benchmark/benchmark.h>

#include <jwt/jwt.hpp>
#include <system_error>

#include "support/bearer_fixture.h"
#include "support/interleave.h"
#include "support/libjwt_side.h"

namespace {

using tarvex::bench::bearer_fixture;

bool libjwt_decode() {
  const auto &f = bearer_fixture();
  return tarvex::bench::libjwt_decode(f.token(), f.public_pem());
}

bool cppjwt_decode() {
  const auto &f = bearer_fixture();
  std::error_code ec;
  auto decoded = jwt::decode(f.token(), jwt::params::algorithms({"RS256"}), ec,
                             jwt::params::secret(f.public_pem()), jwt::params::verify(true));
  benchmark::DoNotOptimize(decoded);
  return !ec;
}

void BM_Libjwt(benchmark::State &state) {
  if (!libjwt_decode()) state.SkipWithError("libjwt does not accept the token");
  for (auto _ : state) benchmark::DoNotOptimize(libjwt_decode());
}

void BM_Cppjwt(benchmark::State &state) {
  if (!cppjwt_decode()) state.SkipWithError("cpp-jwt does not accept the token");
  for (auto _ : state) benchmark::DoNotOptimize(cppjwt_decode());
}

void BM_Ratio(benchmark::State &state) {
  const auto &f = bearer_fixture();
  if (!libjwt_decode() || !cppjwt_decode()) state.SkipWithError("a library refuses the token");
  auto ours = [&] { return f.validate(); };
  auto libjwt = [] { return libjwt_decode(); };
  auto cppjwt = [] { return cppjwt_decode(); };
  auto micros = tarvex::bench::interleave(state, ours, libjwt, cppjwt);
  state.counters["libjwt_over_tarvex"] = micros[1] / micros[0];
  state.counters["cppjwt_over_tarvex"] = micros[2] / micros[0];
  state.counters["tarvex_us"] = micros[0];
  state.counters["libjwt_us"] = micros[1];
  state.counters["cppjwt_us"] = micros[2];
}

BENCHMARK(BM_Libjwt);
BENCHMARK(BM_Cppjwt);
BENCHMARK(BM_Ratio)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
