// The shared cache on its hottest path: nonce-like entries (32 hexadecimal
// characters, value "true") in a cache holding 750,000 of them, against an
// unlocked std::unordered_map lookup of the same keys measured in the same run.
//
// Counters: bytes_per_entry (resident size growth while filling, divided by
// the entries); ns_per_op and map_ns_per_op (per operation and thread, while
// all threads run) and ratio_to_map, their quotient.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cache/cache.h"

namespace {

constexpr size_t kEntries = 750000;
constexpr int kMaxThreads = 64;
// Fresh keys per thread for the put benchmark: removed and replaced by new
// ones once used up, so that every put meets a bucket not touched lately.
constexpr size_t kPool = 1024;
// Operations per timed batch; kPool is a multiple of it.
constexpr size_t kBatch = 256;
constexpr int32_t kLifetime = 600;

int thread_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(std::min<unsigned>(n, kMaxThreads));
}

std::string nonce(std::mt19937_64 &random) {
  char text[33];
  snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
           static_cast<unsigned long long>(random()));
  return std::string(text, 32);
}

struct Keys {
  std::vector<std::string> stored;   // the 750,000 keys held by the cache and the map
  std::vector<std::string> lookups;  // the same keys, shuffled, laid out in lookup order
};

const Keys &keys() {
  static const Keys k = [] {
    Keys made;
    std::mt19937_64 random(20261222);
    made.stored.reserve(kEntries);
    for (size_t i = 0; i < kEntries; ++i) made.stored.push_back(nonce(random));
    std::vector<size_t> order(kEntries);
    for (size_t i = 0; i < kEntries; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    made.lookups.reserve(kEntries);
    for (size_t i : order) made.lookups.push_back(made.stored[i]);
    return made;
  }();
  return k;
}

long resident_bytes() {
  long pages = 0, resident = 0;
  FILE *statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(statm);
  return resident * sysconf(_SC_PAGESIZE);
}

// Resident size growth while a structure was built, divided by the entries.
struct Built {
  double bytes_per_entry = 0;
};

// The cache shared by the benchmarks: 750,000 entries, with room for every
// thread's fresh keys on top. Built once and kept, so that its memory is not
// handed on to the map's measurement.
tarvex_cache *shared_cache(Built *built = nullptr) {
  static Built measured;
  static tarvex_cache *cache = [] {
    const Keys &k = keys();
    long before = resident_bytes();
    tarvex::Ptr<tarvex_cache> made;
    if (tarvex_cache_create(tarvex::out(made),
                            kEntries + static_cast<size_t>(thread_count()) * kPool) != TARVEX_OK) {
      return static_cast<tarvex_cache *>(nullptr);
    }
    for (const std::string &key : k.stored) {
      if (tarvex_cache_put(made.get(), key.c_str(), "true", kLifetime, 0, 0) != TARVEX_OK) {
        return static_cast<tarvex_cache *>(nullptr);
      }
    }
    measured.bytes_per_entry = static_cast<double>(resident_bytes() - before) / kEntries;
    // Kept for the whole run.
    return made.release();
  }();
  if (built != nullptr) *built = measured;
  return cache;
}

const std::unordered_map<std::string, std::string> &shared_map(Built *built = nullptr) {
  static Built measured;
  static const auto *map = [] {
    const Keys &k = keys();
    long before = resident_bytes();
    auto *made = new std::unordered_map<std::string, std::string>();
    for (const std::string &key : k.stored) made->emplace(key, "true");
    measured.bytes_per_entry = static_cast<double>(resident_bytes() - before) / kEntries;
    return made;
  }();
  if (built != nullptr) *built = measured;
  return *map;
}

using Clock = std::chrono::steady_clock;

double nanoseconds(Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Built before anything else is allocated and freed, so that the growth is
// the structure's own.
void BM_MemoryPerEntry_Cache(benchmark::State &state) {
  Built built;
  if (shared_cache(&built) == nullptr) {
    state.SkipWithError("cannot fill the cache");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(built);
  state.counters["bytes_per_entry"] = built.bytes_per_entry;
}
BENCHMARK(BM_MemoryPerEntry_Cache)->Iterations(1);

void BM_MemoryPerEntry_Map(benchmark::State &state) {
  Built built;
  shared_map(&built);
  for (auto _ : state) benchmark::DoNotOptimize(built);
  state.counters["bytes_per_entry"] = built.bytes_per_entry;
}
BENCHMARK(BM_MemoryPerEntry_Map)->Iterations(1);

// Each thread starts at its own place in the shuffled keys.
size_t start_of(const benchmark::State &state) {
  return kEntries / static_cast<size_t>(state.threads()) *
         static_cast<size_t>(state.thread_index());
}

// Every iteration times a batch of unlocked map lookups and then a batch of
// the cache operation, in the same thread, so that both meet the same machine
// (other threads, other load) and the ratio holds when the times do not.
// Thread start and stop and the work between batches are not counted.
template <typename Operation, typename Between>
void run_against_map(benchmark::State &state, Operation operation, Between between) {
  const auto &map = shared_map();
  const auto &lookups = keys().lookups;
  size_t j = start_of(state);
  Clock::duration map_total{};
  Clock::duration total{};
  for (auto _ : state) {
    between();
    Clock::time_point begin = Clock::now();
    for (size_t n = 0; n < kBatch; ++n) {
      auto found = map.find(lookups[j]);
      benchmark::DoNotOptimize(found->second.data());
      if (++j == kEntries) j = 0;
    }
    Clock::time_point middle = Clock::now();
    for (size_t n = 0; n < kBatch; ++n) operation();
    Clock::time_point end = Clock::now();
    map_total += middle - begin;
    total += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(end - middle).count());
  }
  double operations = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(static_cast<int64_t>(operations));
  double ns = nanoseconds(total) / operations;
  double map_ns = nanoseconds(map_total) / operations;
  state.counters["ns_per_op"] = benchmark::Counter(ns, benchmark::Counter::kAvgThreads);
  state.counters["map_ns_per_op"] = benchmark::Counter(map_ns, benchmark::Counter::kAvgThreads);
  state.counters["ratio_to_map"] = benchmark::Counter(ns / map_ns, benchmark::Counter::kAvgThreads);
}

// A take of a live nonce: lookup, copy of the value, and the caller's free.
void BM_CacheTake(benchmark::State &state) {
  tarvex_cache *cache = shared_cache();
  if (cache == nullptr) {
    state.SkipWithError("cannot fill the cache");
    return;
  }
  const auto &lookups = keys().lookups;
  // Away from the keys that the map lookups of this thread visit.
  size_t i = (start_of(state) + kEntries / 2) % kEntries;
  run_against_map(
      state,
      [&] {
        tarvex::Ptr<char> value(
            tarvex_cache_get(cache, lookups[i].c_str(), -1, 1, nullptr, nullptr));
        benchmark::DoNotOptimize(value.get());
        if (++i == kEntries) i = 0;
      },
      [] {});
}
BENCHMARK(BM_CacheTake)->Threads(1)->Threads(thread_count())->UseManualTime();

// A put of a nonce not seen before, without replace, as replay protection
// does. Between batches the thread's used keys are removed and new ones made.
void BM_CachePut(benchmark::State &state) {
  tarvex_cache *cache = shared_cache();
  if (cache == nullptr) {
    state.SkipWithError("cannot fill the cache");
    return;
  }
  static std::array<std::vector<std::array<char, 33>>, kMaxThreads> pools;
  auto &pool = pools[static_cast<size_t>(state.thread_index())];
  pool.resize(kPool);
  std::mt19937_64 random(static_cast<uint64_t>(state.thread_index()) * 7919 + 1);
  size_t used = 0;
  auto renew = [&] {
    for (size_t k = 0; k < used; ++k) tarvex_cache_put(cache, pool[k].data(), nullptr, 0, 1, 0);
    for (auto &key : pool) memcpy(key.data(), nonce(random).c_str(), key.size());
    used = 0;
  };
  renew();
  bool refused = false;
  run_against_map(
      state,
      [&] {
        if (tarvex_cache_put(cache, pool[used].data(), "true", kLifetime, 0, 0) != TARVEX_OK) {
          refused = true;
        }
        ++used;
      },
      [&] {
        if (used + kBatch > kPool) renew();
      });
  renew();
  if (refused) state.SkipWithError("put refused");
}
BENCHMARK(BM_CachePut)->Threads(1)->Threads(thread_count())->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
