// Cold validations of bearer tokens through the libcurl adapter against the
// stub services in a separate process (the tarvex-stub program, its worker
// count in the label and the "stub_workers" counter) on loopback.
//
// Each round empties the caches and validates kInFlight tokens, each for a
// customer of its own, so that every validation fetches its Trust keys and
// asks the blacklist: two requests each (checked against the stub's counters).
//
// BM_Memory: the resident memory of this process with kInFlight asynchronous
// validations in flight, each held at its first request by a delay that the
// stub applies, less the resident memory before (idle, after one validation
// of each form). "kib_per_validation" is the difference / kInFlight, in KiB
// (the target is at most 16); "heap_kib_per_validation" the same for the
// bytes that malloc handed out, which counts buffers whose pages were never
// touched.
//
// BM_Throughput: in each iteration one round begun all at once with the
// asynchronous form (kInFlight in flight, the adapter's max_transfers as
// large, one event loop per core the process may run on) and one round on
// kSyncThreads threads with the synchronous form, in alternating order.
// Counters: async_per_s and sync_per_s (validations per second), ratio
// (async / sync; the target is at least 1), requests_per_validation (2 when
// every validation fetched both answers), loop_threads. Where other
// processes keep the cores busy, the scheduler shares them per thread: the 64
// synchronous threads then get more of them than the loop threads, which
// are otherwise seldom idle, and the ratio falls with the load.
//
// Every blacklist question is a request that the validating service signs
// (one RSA signature each), which is most of the work of both forms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ptr.h"
#include "tarvex.h"
#include "tarvex/curl.h"
#include "tarvex/openssl.h"
#include "tarvex/stub.h"

namespace {

namespace stub = tarvex::stub;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 1000;
constexpr int kSyncThreads = 64;
// Connections the stub serves at once: the asynchronous round's, the
// synchronous threads' and those still open from the round before.
constexpr int kStubWorkers = 2200;
// How long the stub holds the answers while the memory is read.
constexpr int kHoldMilliseconds = 3000;

void must(bool ok, const char *step) {
  if (ok) return;
  std::fprintf(stderr, "async_inflight_bench: %s failed\n", step);
  std::abort();
}

// Bytes handed out by malloc and not yet freed.
size_t heap_bytes() { return mallinfo2().uordblks; }

size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// One event loop of the adapter per core that this process may run on.
uint32_t loop_threads() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int count = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
  return static_cast<uint32_t>(
      std::clamp(count, 1, static_cast<int>(TARVEX_CURL_MAX_LOOP_THREADS)));
}

std::string customer_name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "c%04d", i);
  return name;
}

// The stub program on a scenario file of its own, ended with the fixture.
class StubProcess {
 public:
  explicit StubProcess(const stub::Scenario &scenario) {
    char pattern[] = "/tmp/tarvex-inflight-XXXXXX";
    must(mkdtemp(pattern) != nullptr, "the temporary directory");
    dir_ = pattern;
    const std::string scenario_path = dir_ + "/scenario.json";
    const std::string port_path = dir_ + "/port";
    {
      std::ofstream out(scenario_path);
      auto pair = [](const stub::KeyPair &key) {
        return "{\"privateKey\":\"" + key.private_key + "\",\"publicKey\":\"" + key.public_key +
               "\"}";
      };
      out << "{\"keyBits\":2048,\"trustMultiTenant\":false,\"trustKeys\":["
          << pair(scenario.trust_keys.front())
          << "],\"services\":[{\"name\":\"billing\",\"profile\":\"retail\",\"keys\":["
          << pair(stub::service_keys(scenario, "billing").front()) << "]}]}\n";
      must(static_cast<bool>(out), "the scenario file");
    }
    const std::string workers = std::to_string(kStubWorkers);
    std::vector<std::string> args = {TARVEX_STUB_PROGRAM,     "--threads", workers,
                                     "--keep-alive-requests", "1000",      "--control",
                                     "--port-file",           port_path,   scenario_path};
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = fork();
    must(pid_ >= 0, "starting tarvex-stub");
    if (pid_ == 0) {
      // The stub ends with this process, however it ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int tries = 0; tries < 3000 && port_ == 0; ++tries) {
      std::ifstream in(port_path);
      if (!(in >> port_)) {
        port_ = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    must(port_ != 0, "waiting for tarvex-stub");
  }

  ~StubProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::remove((dir_ + "/scenario.json").c_str());
    std::remove((dir_ + "/port").c_str());
    rmdir(dir_.c_str());
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// One exchange with the stub's control routes through the adapter's
// synchronous callback: whether it was answered with a 2xx status, and the
// body of the answer in *text.
bool control(uint32_t method, const std::string &url, const std::string &body = "",
             std::string *text = nullptr) {
  std::string target = url;
  std::string data = body;
  tarvex_kvpair header{const_cast<char *>("Content-Type"), const_cast<char *>("application/json")};
  tarvex_request request{};
  request.method = method;
  request.url = target.data();
  if (!data.empty()) {
    request.body = data.data();
    request.body_length = data.size();
    request.headers = &header;
    request.header_count = 1;
  }
  tarvex_response response{};
  if (tarvex_curl_request_callback(nullptr, &request, &response) != TARVEX_OK ||
      response.status / 100 != 2) {
    return false;
  }
  char buffer[4096];
  while (text != nullptr && response.read != nullptr) {
    size_t got = response.read(buffer, sizeof buffer, response.read_userdata);
    if (got == 0 || got > sizeof buffer) break;
    text->append(buffer, got);
  }
  return true;
}

struct Fixture {
  stub::Scenario scenario;
  StubProcess *process = nullptr;
  tarvex::Ptr<tarvex_context> ctx;
  std::vector<std::string> headers;
  std::vector<std::string> customers;
  std::vector<tarvex_validation_requirement> requirements;
  std::vector<tarvex_async_result *> results;

  Fixture() {
    scenario.trust_key_count = 1;
    stub::Service billing;  // the validating service, which signs its requests
    billing.name = "billing";
    billing.profile = "retail";
    scenario.services = {billing};
    stub::complete_keys(scenario);
    process = new StubProcess(scenario);
    tarvex_curl_options options{};
    options.allow_plain_http = 1;
    options.max_transfers = kInFlight;
    options.loop_threads = loop_threads();
    must(tarvex_curl_global_init(&options) == TARVEX_OK, "tarvex_curl_global_init");
    must(tarvex_global_init() == TARVEX_OK, "tarvex_global_init");
    must(tarvex_init(tarvex::out(ctx)) == TARVEX_OK, "tarvex_init");
    const std::string url_template = process->base_url() + "/[service]";
    must(
        tarvex_config_string(ctx.get(), TARVEX_CONFIG_SERVICE_URL, url_template.c_str()) ==
                TARVEX_OK &&
            tarvex_config_string(ctx.get(), TARVEX_CONFIG_SERVICE_NAME, "billing") == TARVEX_OK &&
            tarvex_config_string(
                ctx.get(), TARVEX_CONFIG_RSAKEY,
                stub::service_keys(scenario, "billing").front().private_key.c_str()) == TARVEX_OK &&
            tarvex_openssl_install(ctx.get()) == TARVEX_OK &&
            tarvex_curl_install(ctx.get()) == TARVEX_OK,
        "the context");

    // One member token for each customer, signed by the Trust key.
    headers.resize(kInFlight);
    customers.resize(kInFlight);
    requirements.resize(kInFlight);
    results.resize(kInFlight);
    std::vector<std::thread> minters;
    constexpr int kMinters = 4;
    for (int m = 0; m < kMinters; ++m) {
      minters.emplace_back([this, m] {
        for (int i = m; i < kInFlight; i += kMinters) {
          stub::Token token;
          token.user_id = "u-" + std::to_string(i);
          token.principal = "user" + std::to_string(i) + "@example.test";
          token.sub = *token.user_id;
          token.name = "User " + std::to_string(i);
          token.user = stub::UserContext{"o-" + std::to_string(i),
                                         "",
                                         *token.principal,
                                         "",
                                         {"cust:/vmq/" + customer_name(i)}};
          headers[i] = "Bearer " + stub::mint_token(scenario, token);
        }
      });
    }
    for (std::thread &minter : minters) minter.join();
    for (int i = 0; i < kInFlight; ++i) {
      customers[i] = customer_name(i);
      requirements[i].customer = customers[i].c_str();
      requirements[i].customer_checks = 2;
      requirements[i].include_user = 1;
      must(tarvex_async_result_init(ctx.get(), &results[i]) == TARVEX_OK,
           "tarvex_async_result_init");
    }
  }

  ~Fixture() {
    for (tarvex_async_result *result : results) tarvex_async_result_deinit(result);
    ctx.reset();
    tarvex_curl_global_deinit();
    tarvex_global_deinit();
    delete process;
  }

  bool validate(int i) const {
    tarvex::Ptr<tarvex_identity> identity;
    tarvex_result rc = tarvex_validate_identity(ctx.get(), headers[i].c_str(), nullptr,
                                                &requirements[i], tarvex::out(identity));
    return rc == TARVEX_OK && identity && identity->status == TARVEX_STATUS_ACCEPTED;
  }

  // Counts the completions of a round and wakes the thread that waits for all.
  struct Round {
    std::mutex mutex;
    std::condition_variable all_done;
    int done = 0;
    static void completed(tarvex_async_result *, void *userdata) {
      auto *round = static_cast<Round *>(userdata);
      std::lock_guard<std::mutex> lock(round->mutex);
      ++round->done;
      round->all_done.notify_all();
    }
  };

  // Begins every validation, then waits for all; returns how many were
  // accepted. `in_flight` runs once all have begun.
  int async_round(const std::function<void()> &in_flight = {}) const {
    Round round;
    int accepted = 0;
    for (int i = 0; i < kInFlight; ++i) {
      if (tarvex_async_validate_identity_begin(results[i], headers[i].c_str(), nullptr,
                                               &requirements[i], Round::completed,
                                               &round) != TARVEX_OK) {
        Round::completed(results[i], &round);
      }
    }
    if (in_flight) in_flight();
    {
      std::unique_lock<std::mutex> lock(round.mutex);
      round.all_done.wait(lock, [&] { return round.done == kInFlight; });
    }
    for (tarvex_async_result *result : results) {
      tarvex::Ptr<tarvex_identity> identity;
      tarvex_result rc = tarvex_async_validate_identity_end(result, tarvex::out(identity));
      if (rc == TARVEX_OK && identity && identity->status == TARVEX_STATUS_ACCEPTED) ++accepted;
      tarvex_async_result_reset(result);
    }
    return accepted;
  }

  // Requests the stub received on a route since its counters were reset.
  uint64_t stub_requests(const char *route) const {
    std::string stats;
    must(control(TARVEX_METHOD_GET, process->base_url() + "/_stub/stats", "", &stats),
         "reading the stub's counters");
    const std::string member = std::string("\"") + route + "\":{\"requests\":";
    size_t at = stats.find(member);
    return at == std::string::npos ? 0
                                   : std::strtoull(stats.c_str() + at + member.size(), nullptr, 10);
  }

  void reset_stub_stats() const {
    must(control(TARVEX_METHOD_DELETE, process->base_url() + "/_stub/stats"),
         "resetting the stub's counters");
  }

  bool validate_async(int i) const {
    Round round;
    if (tarvex_async_validate_identity_begin(results[i], headers[i].c_str(), nullptr,
                                             &requirements[i], Round::completed,
                                             &round) != TARVEX_OK) {
      return false;
    }
    {
      std::unique_lock<std::mutex> lock(round.mutex);
      round.all_done.wait(lock, [&] { return round.done == 1; });
    }
    tarvex::Ptr<tarvex_identity> identity;
    tarvex_result rc = tarvex_async_validate_identity_end(results[i], tarvex::out(identity));
    const bool accepted = rc == TARVEX_OK && identity && identity->status == TARVEX_STATUS_ACCEPTED;
    tarvex_async_result_reset(results[i]);
    return accepted;
  }
};

// Made by the first benchmark and ended by main, with the stub process.
Fixture *the_fixture = nullptr;

Fixture &fixture() {
  if (the_fixture == nullptr) the_fixture = new Fixture;
  return *the_fixture;
}

void BM_Memory(benchmark::State &state) {
  Fixture &f = fixture();
  // Held at the first request, before any cache has an entry of the round.
  const char *route = "trust-publickeys";
  // One validation of each form first, so that what is made once per
  // process or thread is in the idle figure.
  tarvex_global_cache_clear();
  must(f.validate(0), "a first synchronous validation");
  tarvex_global_cache_clear();
  must(f.validate_async(0), "a first asynchronous validation");
  size_t idle = 0;
  size_t busy = 0;
  size_t idle_heap = 0;
  size_t busy_heap = 0;
  uint64_t arrived = 0;
  for (auto _ : state) {
    tarvex_global_cache_clear();
    idle = resident_bytes();
    idle_heap = heap_bytes();
    must(control(TARVEX_METHOD_PUT, f.process->base_url() + "/_stub/faults/" + route,
                 "{\"delayMs\":" + std::to_string(kHoldMilliseconds) + "}"),
         "setting the delay");
    f.reset_stub_stats();
    const int accepted = f.async_round([&] {
      // Every request of the round has reached the stub and waits there.
      const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(kHoldMilliseconds);
      while ((arrived = f.stub_requests(route)) < kInFlight && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      busy = resident_bytes();
      busy_heap = heap_bytes();
    });
    must(control(TARVEX_METHOD_DELETE, f.process->base_url() + "/_stub/faults"),
         "clearing the delay");
    if (accepted != kInFlight) state.SkipWithError("a validation was not accepted");
  }
  if (arrived < kInFlight) state.SkipWithError("not every request reached the stub in time");
  state.counters["idle_kib"] = static_cast<double>(idle) / 1024;
  state.counters["inflight_kib"] = static_cast<double>(busy) / 1024;
  state.counters["kib_per_validation"] =
      (static_cast<double>(busy) - static_cast<double>(idle)) / 1024 / kInFlight;
  state.counters["heap_kib_per_validation"] =
      (static_cast<double>(busy_heap) - static_cast<double>(idle_heap)) / 1024 / kInFlight;
  state.counters["stub_workers"] = kStubWorkers;
  state.SetLabel(std::string("held at ") + route + ", stub workers " +
                 std::to_string(kStubWorkers));
}

void BM_Throughput(benchmark::State &state) {
  Fixture &f = fixture();
  std::barrier sync(kSyncThreads + 1);
  std::atomic<bool> stop{false};
  std::atomic<int> next{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kSyncThreads; ++t) {
    workers.emplace_back([&] {
      for (;;) {
        sync.arrive_and_wait();
        if (stop.load()) return;
        for (int i = next++; i < kInFlight; i = next++) {
          if (!f.validate(i)) ++refused;
        }
        sync.arrive_and_wait();
      }
    });
  }
  Clock::duration spent[2] = {};  // async, sync
  bool async_first = true;
  uint64_t requests = 0;
  f.reset_stub_stats();
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      const bool async = (pass == 0) == async_first;
      tarvex_global_cache_clear();
      Clock::time_point start = Clock::now();
      if (async) {
        refused += kInFlight - f.async_round();
      } else {
        next = 0;
        sync.arrive_and_wait();
        sync.arrive_and_wait();
      }
      spent[async ? 0 : 1] += Clock::now() - start;
    }
    async_first = !async_first;
  }
  stop = true;
  sync.arrive_and_wait();
  for (std::thread &worker : workers) worker.join();
  requests = f.stub_requests("trust-publickeys") + f.stub_requests("trust-blacklist");
  if (refused.load() != 0) state.SkipWithError("a validation was not accepted");
  const double validations = static_cast<double>(state.iterations()) * kInFlight;
  // Two rounds per iteration, two requests per validation; libcurl sends a
  // request again when a reused connection closes under it, so a few more
  // may arrive.
  if (requests < static_cast<uint64_t>(4 * validations)) {
    state.SkipWithError("a validation did not make both of its requests");
  }
  state.counters["requests_per_validation"] = static_cast<double>(requests) / (2 * validations);
  const double async = validations / std::chrono::duration<double>(spent[0]).count();
  const double sync_rate = validations / std::chrono::duration<double>(spent[1]).count();
  state.counters["async_per_s"] = async;
  state.counters["sync_per_s"] = sync_rate;
  state.counters["ratio"] = async / sync_rate;
  state.counters["stub_workers"] = kStubWorkers;
  state.counters["sync_threads"] = kSyncThreads;
  state.counters["loop_threads"] = loop_threads();
  state.SetLabel("stub workers " + std::to_string(kStubWorkers));
}

BENCHMARK(BM_Memory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Throughput)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete the_fixture;
  return 0;
}
