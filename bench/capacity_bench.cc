// Capacity at scale, simulated on the test clock: every simulated second
// 2,000 new keys reach a process-wide cache, for 3,000 seconds, at the
// default capacity and at 5,000,000.
//
// Nonces: 2,000 service keys per second, each made that second, through the
// age and nonce check of service key validation (nonce lifetime max_age +
// clock_skew = 2,100 s). With the default 750,000 the cache is full after
// 375 s; from then on only as many keys are accepted as nonces expire, on
// average 750,000 / 2,100, about 357 per second. With 5,000,000 none is
// refused.
//
// Blacklist answers: 2,000 distinct bearer tokens per second, each looked up
// and then stored as Trust's answer is (lifetime 900 s, replaced, kept 86,400
// s past expiry for stale use). With the default capacity the cache is full
// after 375 s and a refused answer is not cached.
//
// The reference, measured in the same run, is a check or put that is
// accepted while the cache still has room (the first 375 s), in
// accepted_put_ns. Counters, as ratios to it:
//   refused_put_ratio  a check or put refused because the cache is full, that
//                      swept nothing (all but about one a simulated second);
//   full_phase_ratio   every check or put from the first refusal on, averaged,
//                      the sweeps that made room included;
//   old_refusal_ratio  one sweep that walks the whole full table, which every
//                      refused put made before a full cache kept the earliest
//                      expiry of its parts.
// And: first_refusal_s, the simulated second of the first refusal;
// accepted_per_s, keys accepted per second over the last lifetime of the run;
// refused, in all; held and bytes_per_entry, the entries held at the end and
// the memory the cache takes per entry (its table included), for the runs in
// which nothing was refused.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "cache/cache.h"
#include "cache/registry.h"
#include "core/internal.h"
#include "servicekey/validation.h"

namespace {

constexpr time_t kStart = 1750000000;
constexpr int kSeconds = 3000;
constexpr int kPerSecond = 2000;

using Clock = std::chrono::steady_clock;

double nanoseconds(Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Bytes the allocator has handed out and not taken back, its own headers
// included; unlike the resident size, not lowered by memory that earlier
// runs released and this one reuses.
double allocated_bytes() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// What an empty cache of this capacity takes: its table and marks.
double table_bytes(uint64_t capacity) {
  double before = allocated_bytes();
  tarvex::Ptr<tarvex_cache> cache;
  if (tarvex_cache_create(tarvex::out(cache), capacity) != TARVEX_OK) return 0;
  return allocated_bytes() - before;
}

// The nth key of the run, 32 hexadecimal characters as a nonce has; distinct
// for every n.
void key_text(uint64_t n, char (&text)[33]) {
  uint64_t mixed = n * 0x9e3779b97f4a7c15ull;
  snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(mixed),
           static_cast<unsigned long long>(n));
}

struct Tally {
  uint64_t accepted = 0;
  uint64_t refused = 0;
  Clock::duration accepted_time{};  // before the cache first filled
  uint64_t timed_accepted = 0;
  Clock::duration refused_time{};  // refusals that swept nothing
  uint64_t timed_refused = 0;
  Clock::duration full_time{};  // every put from the first refusal on
  uint64_t full_puts = 0;
  int first_refusal = -1;
  uint64_t last_lifetime_accepted = 0;  // over the last lifetime of the run
};

// One simulated run: present(cache, key) makes the calls of the flow and
// returns the put's result.
template <typename Present>
Tally simulate(tarvex_cache *cache, int lifetime, Present present) {
  Tally tally;
  uint64_t n = 0;
  char key[33];
  for (int second = 0; second < kSeconds; ++second) {
    tarvex::testing::set_clock(kStart + second);
    for (int i = 0; i < kPerSecond; ++i, ++n) {
      key_text(n, key);
      uint64_t walked = tarvex::testing::cache_buckets_swept();
      Clock::time_point begin = Clock::now();
      tarvex_result rc = present(cache, key);
      Clock::duration took = Clock::now() - begin;
      bool swept = tarvex::testing::cache_buckets_swept() != walked;
      if (rc == TARVEX_OK) {
        ++tally.accepted;
        if (tally.first_refusal < 0) {
          tally.accepted_time += took;
          ++tally.timed_accepted;
        }
      } else {
        ++tally.refused;
        if (tally.first_refusal < 0) tally.first_refusal = second;
        if (!swept) {
          tally.refused_time += took;
          ++tally.timed_refused;
        }
      }
      if (tally.first_refusal >= 0) {
        tally.full_time += took;
        ++tally.full_puts;
      }
      if (second >= kSeconds - lifetime && rc == TARVEX_OK) ++tally.last_lifetime_accepted;
    }
  }
  return tally;
}

// A sweep that walks the whole full table and removes nothing, as the sweep
// of every refused put did before: once the clock is past every expiry no
// stripe can be passed over, and no entry meets a grace that is not a number.
double whole_table_sweep_ns(tarvex_cache *cache) {
  tarvex::testing::set_clock(kStart + 100 * kSeconds);
  Clock::time_point begin = Clock::now();
  uint64_t removed = tarvex_cache_sweep(cache, 0, __builtin_nan(""));
  double ns = nanoseconds(Clock::now() - begin);
  return removed == 0 ? ns : 0;
}

void report(benchmark::State &state, const Tally &tally, int lifetime, double old_sweep_ns,
            double bytes) {
  double accepted_ns = nanoseconds(tally.accepted_time) / static_cast<double>(tally.timed_accepted);
  state.counters["accepted_put_ns"] = accepted_ns;
  state.counters["first_refusal_s"] = tally.first_refusal;
  state.counters["accepted_per_s"] =
      static_cast<double>(tally.last_lifetime_accepted) / static_cast<double>(lifetime);
  state.counters["refused"] = static_cast<double>(tally.refused);
  if (tally.timed_refused > 0) {
    double refused_ns = nanoseconds(tally.refused_time) / static_cast<double>(tally.timed_refused);
    state.counters["refused_put_ratio"] = refused_ns / accepted_ns;
    state.counters["full_phase_ratio"] =
        nanoseconds(tally.full_time) / static_cast<double>(tally.full_puts) / accepted_ns;
  }
  if (old_sweep_ns > 0) state.counters["old_refusal_ratio"] = old_sweep_ns / accepted_ns;
  if (bytes > 0) state.counters["bytes_per_entry"] = bytes;
}

constexpr int kNonceLifetime = 1800 + 300;
constexpr int kBlacklistLifetime = 900;

// A key in the current layout made this second, through the age and nonce
// check of service key validation with the default requirement. A rejected
// key counts as refused. No log callback is configured, so that the figures
// are those of the check and its cache, not of formatting its log lines.
struct CheckNonce {
  tarvex_context *context;
  tarvex_result operator()(tarvex_cache *, const char *nonce) const {
    tarvex_servicekey key{};
    key.algorithm = TARVEX_ALGORITHM_QX_RSA_SHA256_2;
    key.timestamp = tarvex_now();
    key.nonce = const_cast<char *>(nonce);
    tarvex_identity identity{};
    identity.status = TARVEX_STATUS_BAD_SERVICEKEY;
    int stop = 0;
    uint32_t status = TARVEX_STATUS_BAD_SERVICEKEY;
    tarvex_result rc = tarvex_check_servicekey_age(context, &stop, &identity, &key, &status);
    if (rc != TARVEX_OK) return rc;
    return status == TARVEX_STATUS_ACCEPTED ? TARVEX_OK : TARVEX_ERR_CACHE_FULL;
  }
};

// The calls the blacklist check makes for a token not seen before: a peek
// that finds nothing, then the put of Trust's answer.
tarvex_result check_blacklist(tarvex_cache *cache, const char *token) {
  int expired = 0;
  int64_t seconds = 0;
  char *cached = tarvex_cache_get(cache, token, kBlacklistLifetime, 0, &expired, &seconds);
  if (cached != nullptr) {
    tarvex_free(cached);
    return TARVEX_ERR_CACHE_EXISTS;
  }
  return tarvex_cache_put(cache, token, "false", kBlacklistLifetime, 1, 86400);
}

template <typename Present>
void run(benchmark::State &state, uint32_t id, tarvex_cache **cache, int lifetime,
         Present present) {
  const uint64_t capacity = static_cast<uint64_t>(state.range(0));
  tarvex_global_deinit();
  if (tarvex_global_set_capacity(id, capacity) != TARVEX_OK || tarvex_global_init() != TARVEX_OK) {
    state.SkipWithError("cannot initialise");
    return;
  }
  double before = allocated_bytes();
  Tally tally;
  for (auto _ : state) tally = simulate(*cache, lifetime, present);
  double bytes = 0;
  double old_sweep_ns = 0;
  if (tally.refused > 0) {
    old_sweep_ns = whole_table_sweep_ns(*cache);
  } else {
    // The entries held at the end (expired ones not yet swept included), and
    // the table that was made for them before the run.
    double grown = allocated_bytes() - before;
    uint64_t held = tarvex_cache_sweep(*cache, 1, 0);
    if (held > 0) bytes = (grown + table_bytes(capacity)) / static_cast<double>(held);
    state.counters["held"] = static_cast<double>(held);
  }
  report(state, tally, lifetime, old_sweep_ns, bytes);
  tarvex_global_deinit();
  tarvex_global_set_capacity(id, 0);
  tarvex::testing::clear_clock();
}

void BM_NonceCheck(benchmark::State &state) {
  tarvex::Ptr<tarvex_context> context;
  if (tarvex_init(tarvex::out(context)) != TARVEX_OK) {
    state.SkipWithError("cannot make a context");
    return;
  }
  run(state, TARVEX_CACHE_NONCE, &tarvex_nonce_cache, kNonceLifetime, CheckNonce{context.get()});
}
BENCHMARK(BM_NonceCheck)->Arg(750000)->Arg(5000000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_BlacklistCheck(benchmark::State &state) {
  run(state, TARVEX_CACHE_BLACKLIST, &tarvex_blacklist_cache, kBlacklistLifetime, check_blacklist);
}
BENCHMARK(BM_BlacklistCheck)->Arg(750000)->Arg(5000000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
