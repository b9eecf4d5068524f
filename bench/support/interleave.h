// Measures several sides of a comparison in one run: each iteration of the
// benchmark loop runs every side once, starting with a different side each
// time, so that all of them see the same machine state.
#ifndef TARVEX_BENCH_SUPPORT_INTERLEAVE_H
#define TARVEX_BENCH_SUPPORT_INTERLEAVE_H

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstddef>

namespace tarvex::bench {

// Microseconds per call of each side, in the order given. between runs,
// untimed, after every round of all sides.
template <typename Between, typename... Sides>
std::array<double, sizeof...(Sides)> interleave_with(benchmark::State &state, Between &&between,
                                                     Sides &...sides) {
  using Clock = std::chrono::steady_clock;
  constexpr size_t kCount = sizeof...(Sides);
  std::array<Clock::duration, kCount> spent{};
  size_t first = 0;
  for (auto _ : state) {
    for (size_t pass = 0; pass < kCount; ++pass) {
      const size_t which = (first + pass) % kCount;
      size_t index = 0;
      // Runs only the side whose position is which, timed.
      (
          [&] {
            if (index++ != which) return;
            Clock::time_point start = Clock::now();
            benchmark::DoNotOptimize(sides());
            spent[which] += Clock::now() - start;
          }(),
          ...);
    }
    between();
    first = (first + 1) % kCount;
  }
  std::array<double, kCount> micros{};
  for (size_t i = 0; i < kCount; ++i) {
    micros[i] = std::chrono::duration<double, std::micro>(spent[i]).count() /
                static_cast<double>(state.iterations());
  }
  return micros;
}

template <typename... Sides>
std::array<double, sizeof...(Sides)> interleave(benchmark::State &state, Sides &...sides) {
  return interleave_with(
      state, [] {}, sides...);
}

}  // namespace tarvex::bench

#endif
