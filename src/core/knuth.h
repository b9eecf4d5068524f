// Knuth's floating-point lagged Fibonacci generator (ranf_array and ranf_start
// with a 1009-element output buffer). Not locked: random.cc keeps the one
// process-wide instance under rng_mutex.
#ifndef TARVEX_SRC_CORE_KNUTH_H
#define TARVEX_SRC_CORE_KNUTH_H

namespace tarvex {

class KnuthGenerator {
 public:
  static constexpr int kLong = 100;  // KK
  static constexpr int kShort = 37;  // LL
  static constexpr int kQuality = 1009;

  // ranf_start: seeds the lag table from the low 30 bits of seed.
  void start(long seed) noexcept;
  // ranf_array: fills values[0..n) (n >= kLong) and advances the lag table.
  void fill_array(double *values, int n) noexcept;
  // ranf_arr_next: the next number in [0, 1); seeds with 314159 when the
  // generator was never seeded.
  double next() noexcept;
  // One element of the lag table, for known-answer checks.
  double lag(int index) const noexcept { return lags_[index]; }

 private:
  double cycle() noexcept;

  double lags_[kLong] = {};
  double buffer_[kQuality] = {};
  int position_ = -1;  // -1: the next draw refills the buffer
  bool seeded_ = false;
};

}  // namespace tarvex

#endif
