// A warm tarvex_validate_identity of a member's bearer token (Trust keys and
// blacklist answer cached, the OpenSSL adapter verifying with its key cache)
// against one raw EVP_DigestVerify with a prepared key over the same signed
// text, interleaved in the same run. The "ratio" counter is validation / raw
// verify: what the whole flow (token split, header, signature, expiry,
// claims, customer decision, blacklist, identity) adds to the one check that
// it cannot do without. The target is at most 1.15. "adapter_verify_us" is
// the adapter's verification alone and "library_us" what the validation adds
// to it.
#include <benchmark/benchmark.h>

#include "core/internal.h"
#include "support/bearer_fixture.h"
#include "support/interleave.h"

namespace {

using tarvex::bench::bearer_fixture;

void BM_WarmBearerValidation(benchmark::State &state) {
  const auto &f = bearer_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.validate());
}

void BM_RawVerify(benchmark::State &state) {
  const auto &f = bearer_fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.reference());
}

void BM_Ratio(benchmark::State &state) {
  const auto &f = bearer_fixture();
  auto validation = [&] { return f.validate(); };
  auto verify = [&] { return f.reference(); };
  auto adapter = [&] { return f.adapter_verify(); };
  auto micros = tarvex::bench::interleave(state, validation, verify, adapter);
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
  const auto &f = bearer_fixture();
  tarvex::testing::reset_allocations();
  benchmark::DoNotOptimize(f.validate());
  const long per_validation = tarvex::testing::allocations();
  for (auto _ : state) benchmark::DoNotOptimize(per_validation);
  state.counters["allocations"] = static_cast<double>(per_validation);
}

BENCHMARK(BM_WarmBearerValidation);
BENCHMARK(BM_RawVerify);
BENCHMARK(BM_Ratio)->Repetitions(3);
BENCHMARK(BM_Allocations)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
