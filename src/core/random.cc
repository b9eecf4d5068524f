// The built-in random generator behind tarvex_rand_bytes and the circuit
// breaker's jitter.
#include "core/random.h"

#include <stdint.h>
#include <time.h>

#include "core/knuth.h"

namespace tarvex {

namespace {

constexpr int kRounds = 70;  // TT

// (x + y) mod 1 for x, y in [0, 1).
inline double mod_sum(double x, double y) noexcept { return (x + y) - static_cast<int>(x + y); }

}  // namespace

// Needs n of at least kLong: the first loop copies that many whatever n is, and later terms look
// back kLong places. The last two loops carry the recurrence on past n, so lags_ ends up holding
// the kLong numbers that follow the ones handed out, and the next call continues the sequence.
void KnuthGenerator::fill_array(double *values, int n) noexcept {
  int i;
  int j;
  for (j = 0; j < kLong; j++) values[j] = lags_[j];
  for (; j < n; j++) values[j] = mod_sum(values[j - kLong], values[j - kShort]);
  for (i = 0; i < kShort; i++, j++) lags_[i] = mod_sum(values[j - kLong], values[j - kShort]);
  for (; i < kLong; i++, j++) lags_[i] = mod_sum(values[j - kLong], lags_[i - kShort]);
}

void KnuthGenerator::start(long seed) noexcept {
  double u[kLong + kLong - 1];
  const double ulp = (1.0 / (1L << 30)) / (1L << 22);  // 2 to the -52
  double ss = 2.0 * ulp * static_cast<double>((seed & 0x3fffffff) + 2);
  // Doubling with this wrap rotates a 51-bit pattern, so a value stays below 1 and an even
  // multiple of ulp. The line after the loop then makes u[1] the one odd multiple.
  for (int j = 0; j < kLong; j++) {
    u[j] = ss;
    ss += ss;
    if (ss >= 1.0) ss -= 1.0 - 2 * ulp;
  }
  u[1] += ulp;
  long s = seed & 0x3fffffff;
  for (int t = kRounds - 1; t != 0;) {
    // Runs downwards because the entries spread out within the same array: going up, u[2] = u[1]
    // would overwrite the value that j = 2 has yet to move.
    for (int j = kLong - 1; j > 0; j--) {
      u[j + j] = u[j];
      u[j + j - 1] = 0.0;
    }
    for (int j = kLong + kLong - 2; j >= kLong; j--) {
      u[j - (kLong - kShort)] = mod_sum(u[j - (kLong - kShort)], u[j]);
      u[j - kLong] = mod_sum(u[j - kLong], u[j]);
    }
    if ((s & 1) != 0) {
      for (int j = kLong; j > 0; j--) u[j] = u[j - 1];
      u[0] = u[kLong];
      u[kShort] = mod_sum(u[kShort], u[kLong]);
    }
    // The countdown starts only once the seed bits are used up. For s = 5, three passes shift it
    // to 0 and 69 more bring t down to 0, 72 in all.
    if (s != 0) {
      s >>= 1;
    } else {
      t--;
    }
  }
  int j;
  for (j = 0; j < kShort; j++) lags_[j + kLong - kShort] = u[j];
  for (; j < kLong; j++) lags_[j - kShort] = u[j];
  for (j = 0; j < 10; j++) fill_array(u, kLong + kLong - 1);
  // Makes next() refill, so numbers buffered under an earlier seed are not handed out.
  position_ = -1;
  seeded_ = true;
}

double KnuthGenerator::cycle() noexcept {
  if (!seeded_) start(314159);
  fill_array(buffer_, kQuality);
  buffer_[kLong] = -1;  // sentinel: only the first kLong numbers are handed out
  position_ = 1;
  return buffer_[0];
}

double KnuthGenerator::next() noexcept {
  // Draws lie in [0, 1), so a negative entry can only be the sentinel.
  if (position_ >= 0 && buffer_[position_] >= 0) return buffer_[position_++];
  return cycle();
}

}  // namespace tarvex

namespace {

// rng_mutex protects generator. Statically initialised, so that the
// generator works before global initialisation, and never initialised again.
constinit tarvex_mutex rng_mutex = PTHREAD_MUTEX_INITIALIZER;
tarvex::KnuthGenerator generator TARVEX_GUARDED_BY(rng_mutex);

// One number, or the one after it when the processor clock reads odd.
double draw_with_clock_parity() noexcept TARVEX_REQUIRES(rng_mutex) {
  double value = generator.next();
  clock_t ticks = clock();
  if (ticks != static_cast<clock_t>(-1) && (ticks & 1) != 0) value = generator.next();
  return value;
}

}  // namespace

void tarvex_rng_seed() {
  int local = 0;
  double seed = static_cast<double>(reinterpret_cast<uintptr_t>(&local) >> 3);
  struct tm epoch = {};
  epoch.tm_year = 70;
  epoch.tm_mday = 1;
  epoch.tm_isdst = -1;
  time_t local_epoch = mktime(&epoch);
  time_t now = time(nullptr);
  if (local_epoch == static_cast<time_t>(-1) || now == static_cast<time_t>(-1)) {
    seed += -1;
  } else {
    seed += difftime(now, local_epoch);
  }
  tarvex::MutexLock lock(&rng_mutex);
  if (seed > 0) generator.start(static_cast<long>(seed));
  clock_t ticks = clock();
  if (ticks != static_cast<clock_t>(-1)) {
    // Discards 1 to 101 draws: ticks of 205 give 205 % 101 + 1 = 4. The lock is held from before
    // start, so no other thread draws in between.
    for (long n = static_cast<long>(ticks % 101) + 1; n > 0; --n) draw_with_clock_parity();
  }
}

double tarvex_rng_draw() {
  tarvex::MutexLock lock(&rng_mutex);
  return draw_with_clock_parity();
}

void tarvex_rng_fill(unsigned char *buffer, size_t count) {
  if (buffer == nullptr || count == 0) return;
  tarvex::MutexLock lock(&rng_mutex);
  for (size_t i = count; i-- > 0;) {
    buffer[i] =
        static_cast<unsigned char>(static_cast<long>(draw_with_clock_parity() * 256.0) & 0xff);
  }
}
