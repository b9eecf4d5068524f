// The per-host circuit breaker: counting, opening, the jittered pause, the
// half-open trial, exempt services and the shared host table.
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "transport/circuit.h"

namespace {

using tarvex::test::alloc_sweep;
using tarvex::test::LogRecorder;
using tarvex::test::make_context;
using tarvex::test::ScopedClock;

constexpr uint32_t kLetThrough = 0;
constexpr uint32_t kRefuse = 1;
constexpr const char kTrustUrl[] = "https://trust.example.com/publickeys";

// Each test starts from an empty host table.
class CircuitTest : public ::testing::Test {
 protected:
  // The service URL is what an exempt list is resolved against; ExemptListNeedsAServiceUrl shows
  // the error a context without one gets.
  void SetUp() override {
    context_ = make_context();
    ASSERT_EQ(tarvex_config_string(context_.get(), TARVEX_CONFIG_SERVICE_URL,
                                   "https://[service].example.com"),
              TARVEX_OK);
    log_.attach(context_.get());
  }
  // The host table is not tied to a context, so a circuit left open here would refuse requests in
  // a later test.
  void TearDown() override { tarvex_circuit_release_all(); }

  // An empty exempt list is passed as null. The names array is released on return, so the tests
  // rely on the configuration not pointing into it.
  void configure(uint32_t failures, uint32_t successes = 2, uint32_t open_seconds = 10,
                 std::vector<const char *> exempt = {}) {
    tarvex::Ptr<tarvex_array> names;
    if (!exempt.empty()) {
      ASSERT_EQ(tarvex_alloc_array(exempt.data(), exempt.size(), tarvex::out(names)), TARVEX_OK);
    }
    tarvex_circuitbreaker_requirement requirement{failures, successes, open_seconds, names.get()};
    ASSERT_EQ(tarvex_config_circuitbreaker_requirement(context_.get(), &requirement), TARVEX_OK);
  }

  // Asks whether a request to url may go out. The question can change the circuit: the first one
  // after the pause has ended moves it from open to half-open.
  uint32_t state(const char *url) {
    tarvex_request request{};
    request.url = const_cast<char *>(url);
    // Neither of the two valid answers, so an output left unwritten cannot pass for one.
    uint32_t out = 99;
    EXPECT_EQ(tarvex_circuit_state(context_.get(), &request, &out), TARVEX_OK);
    return out;
  }

  // Reports the outcome of an exchange without making one; status 0 stands for no response.
  void record(const char *url, uint32_t status) {
    tarvex_request request{};
    request.url = const_cast<char *>(url);
    tarvex_response response{};
    response.status = status;
    EXPECT_EQ(tarvex_circuit_record(context_.get(), &request, &response), TARVEX_OK);
  }

  // Counts the log lines that match exactly, spelling of the host included, so callers pass the
  // host as the log shows it.
  int changes_to(const std::string &state_name, const std::string &host) {
    const std::string line =
        "Circuit breaker state changed to " + state_name + " for host " + host + ".";
    int count = 0;
    for (const auto &l : log_.lines()) {
      if (l.text == line) {
        EXPECT_EQ(l.level, TARVEX_LOG_INFO);
        ++count;
      }
    }
    return count;
  }

  // Declared first, so the clock is already fixed when the context is created and is released
  // after it. Time then moves only through advance, which makes the pauses repeatable.
  ScopedClock clock_{1'700'000'000};
  tarvex::Ptr<tarvex_context> context_;
  LogRecorder log_;
};

TEST_F(CircuitTest, OffByDefaultAndTouchesNoMemory) {
  // Drops the allocations made by SetUp from the count.
  tarvex::testing::reset_allocations();
  for (int i = 0; i < 5; ++i) record(kTrustUrl, 503);
  EXPECT_EQ(state(kTrustUrl), kLetThrough);
  EXPECT_EQ(tarvex::testing::allocations(), 0) << "no host entry may be created";
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(CircuitTest, OpensAtThresholdAndRefuses) {
  configure(3);
  // A failed exchange and a 503 count alike, so these two make two of the three failures needed,
  // and the circuit stays closed until the third.
  record(kTrustUrl, 0);
  record(kTrustUrl, 503);
  EXPECT_EQ(state(kTrustUrl), kLetThrough);
  EXPECT_EQ(changes_to("OPEN", "trust.example.com"), 0);
  record(kTrustUrl, 503);
  EXPECT_EQ(changes_to("OPEN", "trust.example.com"), 1);
  EXPECT_EQ(state(kTrustUrl), kRefuse);
  EXPECT_EQ(state("https://customers.example.com/x"), kLetThrough) << "other hosts unaffected";
}

TEST_F(CircuitTest, ASuccessResetsTheFailureCount) {
  configure(3);
  record(kTrustUrl, 503);
  record(kTrustUrl, 503);
  // Four failures are recorded in all, but this success splits them into two pairs and the count
  // never reaches three.
  record(kTrustUrl, 200);
  record(kTrustUrl, 503);
  record(kTrustUrl, 503);
  EXPECT_EQ(state(kTrustUrl), kLetThrough) << "failures must be consecutive";
}

TEST_F(CircuitTest, WhichStatusesCountAsFailures) {
  struct Case {
    uint32_t status;
    bool failure;
    const char *reason;
  };
  const Case cases[] = {
      {0, true, "no response obtained"},
      {503, true, "service unavailable"},
      {500, false, "the host answered, even with an error"},
      {404, false, "not found is an answer"},
      {502, false, "only 503 is the overload signal"},
      {200, false, "plain success"},
  };
  // With a threshold of one, a single record shows whether the status counts.
  configure(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // Each status gets a host of its own, such as h503.example.com, so a circuit opened by one
    // case cannot affect another.
    const std::string url = "https://h" + std::to_string(c.status) + ".example.com/p";
    record(url.c_str(), c.status);
    EXPECT_EQ(state(url.c_str()), c.failure ? kRefuse : kLetThrough);
  }
}

TEST_F(CircuitTest, PauseThenHalfOpenTrialCloses) {
  configure(1, 2, 10);
  record(kTrustUrl, 503);
  EXPECT_EQ(state(kTrustUrl), kRefuse);
  // The jitter is at most 15 % of 10 s, so 8 s is always too early and 12 s always late enough.
  clock_.advance(8);
  EXPECT_EQ(state(kTrustUrl), kRefuse);
  clock_.advance(4);
  // This query itself makes the move to half-open. The second one below finds the circuit already
  // there and still passes.
  EXPECT_EQ(state(kTrustUrl), kLetThrough);
  EXPECT_EQ(changes_to("HALF", "trust.example.com"), 1);
  EXPECT_EQ(state(kTrustUrl), kLetThrough) << "HALF lets requests through";

  // Two successes are required, so the first leaves the circuit half-open and the second closes
  // it.
  record(kTrustUrl, 200);
  EXPECT_EQ(changes_to("CLOSED", "trust.example.com"), 0) << "one success of two";
  record(kTrustUrl, 200);
  EXPECT_EQ(changes_to("CLOSED", "trust.example.com"), 1);
  EXPECT_EQ(state(kTrustUrl), kLetThrough);
}

TEST_F(CircuitTest, CountsHostsByTheStateTheirLatestRequestLeft) {
  auto counts = [] {
    // Starting from nines proves that zeros in the result were really written.
    tarvex_circuit_counts c{9, 9, 9};
    EXPECT_EQ(tarvex_global_circuit_counts(&c), TARVEX_OK);
    return std::vector<uint64_t>{c.closed, c.open, c.half_open};
  };
  EXPECT_EQ(counts(), (std::vector<uint64_t>{0, 0, 0}));
  configure(1, 2, 10);
  record(kTrustUrl, 503);
  record("https://customers.example.com/c", 200);
  // The trust host is open after its 503, and the customers host has a closed entry from its 200.
  EXPECT_EQ(counts(), (std::vector<uint64_t>{1, 1, 0}));
  // Twelve seconds exceed the longest pause of 11.5 s, yet the host is still counted as open until
  // the state query below moves it to half-open.
  clock_.advance(12);
  EXPECT_EQ(counts(), (std::vector<uint64_t>{1, 1, 0})) << "no request moved it yet";
  EXPECT_EQ(state(kTrustUrl), kLetThrough);
  EXPECT_EQ(counts(), (std::vector<uint64_t>{1, 0, 1}));
  EXPECT_EQ(tarvex_global_circuit_counts(nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(CircuitTest, FailureWhileHalfReopens) {
  configure(2, 2, 10);
  record(kTrustUrl, 503);
  record(kTrustUrl, 503);
  clock_.advance(12);
  EXPECT_EQ(state(kTrustUrl), kLetThrough);
  // One success of the two needed, so the circuit is still half-open when the failure comes.
  record(kTrustUrl, 200);
  // A single failure reopens a half-open circuit, below the failure threshold.
  record(kTrustUrl, 0);
  // One line from the first opening and one from the reopening.
  EXPECT_EQ(changes_to("OPEN", "trust.example.com"), 2);
  EXPECT_EQ(state(kTrustUrl), kRefuse);
  // A full pause must pass again, since the clock has not moved since the circuit reopened.
  clock_.advance(12);
  EXPECT_EQ(state(kTrustUrl), kLetThrough) << "the new pause starts at the reopening";
}

TEST_F(CircuitTest, JitterSpreadsThePauseBothWays) {
  // Opens many hosts at once; each pause is 10 s shifted by up to 1.5 s either way.
  configure(1, 1, 10);
  // The jitter is random, so the checks look at how many of a large group pass and not at a single
  // host.
  constexpr int kHosts = 200;
  std::vector<std::string> urls;
  for (int i = 0; i < kHosts; ++i) {
    urls.push_back("https://host" + std::to_string(i) + ".example.com/x");
    record(urls.back().c_str(), 503);
  }
  // Counts the hosts that let a request through now. Those whose pause is over turn half-open and,
  // as nothing more is recorded, keep passing in later counts.
  auto passing = [&] {
    int count = 0;
    for (const auto &url : urls) count += state(url.c_str()) == kLetThrough ? 1 : 0;
    return count;
  };
  clock_.advance(8);
  EXPECT_EQ(passing(), 0);
  // After 9 s only pauses shortened by more than 1 s are over (about one in six).
  clock_.advance(1);
  // With an even spread over 8.5 to 11.5 s, about 33 of the 200 pauses are over; the bounds are
  // kept wide so that chance does not fail the test.
  const int early = passing();
  EXPECT_GT(early, 0);
  EXPECT_LT(early, kHosts / 2);
  // After 11 s the pauses lengthened by 1 s or more are not over yet.
  clock_.advance(2);
  // By the same estimate about 167 hosts pass now, and some must still be waiting.
  const int by_eleven = passing();
  EXPECT_GT(by_eleven, kHosts / 2);
  EXPECT_LT(by_eleven, kHosts);
  clock_.advance(1);
  // At 12 s even the longest pause of 11.5 s is over.
  EXPECT_EQ(passing(), kHosts);
}

TEST_F(CircuitTest, HostsDifferingInCaseShareOneEntry) {
  // The three failures below use three spellings, so the threshold is reached only if they land in
  // one entry.
  configure(3);
  record("https://TRUST.example.com/a", 503);
  record("https://trust.EXAMPLE.com/b", 503);
  record("https://Trust.Example.Com", 503);
  EXPECT_EQ(state(kTrustUrl), kRefuse);
  EXPECT_EQ(state("https://trust.example.com:8443/publickeys"), kLetThrough)
      << "a port makes another host";
  EXPECT_EQ(state("http://trust.example.com/other"), kRefuse) << "the scheme is not part of it";
}

TEST_F(CircuitTest, ExemptServicesAreNeitherRefusedNorCounted) {
  // Puts all services on one host, so that only the path tells an exempt service from the others.
  ASSERT_EQ(tarvex_config_string(context_.get(), TARVEX_CONFIG_SERVICE_URL,
                                 "https://api.example.com/[service]"),
            TARVEX_OK);
  configure(1, 2, 10, {"customers"});
  const char *exempt = "https://api.example.com/customers/c1";
  // With a threshold of one, counting this failure would open the circuit for the whole host, and
  // the next check would be refused.
  record(exempt, 503);
  EXPECT_EQ(state("https://api.example.com/trust/keys"), kLetThrough) << "exempt failure counted";

  record("https://api.example.com/trust/keys", 503);
  EXPECT_EQ(state("https://api.example.com/trust/keys"), kRefuse);
  EXPECT_EQ(state(exempt), kLetThrough) << "exempt even while the host's circuit is open";
  EXPECT_EQ(state("HTTPS://API.EXAMPLE.COM/Customers/c2"), kLetThrough) << "prefix ignores case";
  EXPECT_EQ(state("https://api.example.com/customersx/c1"), kRefuse)
      << "the prefix ends with the slash after the name";
}

// The missing service URL is no error when the requirement is configured; it shows up at the first
// query or record that has to resolve the exempt names.
TEST_F(CircuitTest, ExemptListNeedsAServiceUrl) {
  tarvex::Ptr<tarvex_context> bare = make_context();
  const char *names[] = {"customers"};
  tarvex::Ptr<tarvex_array> exempt;
  ASSERT_EQ(tarvex_alloc_array(names, 1, tarvex::out(exempt)), TARVEX_OK);
  tarvex_circuitbreaker_requirement requirement{1, 1, 10, exempt.get()};
  ASSERT_EQ(tarvex_config_circuitbreaker_requirement(bare.get(), &requirement), TARVEX_OK);
  tarvex_request request{};
  request.url = const_cast<char *>(kTrustUrl);
  tarvex_response response{};
  // Starts as kLetThrough, so finding kRefuse afterwards proves that the error path wrote it.
  uint32_t out = 0;
  EXPECT_EQ(tarvex_circuit_state(bare.get(), &request, &out), TARVEX_ERR_NO_SERVICE_URL);
  EXPECT_EQ(out, kRefuse);
  EXPECT_EQ(tarvex_circuit_record(bare.get(), &request, &response), TARVEX_ERR_NO_SERVICE_URL);
}

TEST_F(CircuitTest, RejectsBadArguments) {
  configure(1);
  tarvex_request request{};
  tarvex_response response{};
  uint32_t out = 0;
  EXPECT_EQ(tarvex_circuit_state(context_.get(), &request, nullptr), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_circuit_state(nullptr, &request, &out), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(out, kRefuse);
  // Reset so that the next check does not see the refusal written by the call before.
  out = 0;
  EXPECT_EQ(tarvex_circuit_state(context_.get(), nullptr, &out), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(out, kRefuse);
  // A null request is a bad argument, whereas a request whose URL is null or empty is missing
  // data.
  EXPECT_EQ(tarvex_circuit_state(context_.get(), &request, &out), TARVEX_ERR_MISSING_DATA);
  request.url = const_cast<char *>("");
  EXPECT_EQ(tarvex_circuit_state(context_.get(), &request, &out), TARVEX_ERR_MISSING_DATA);

  EXPECT_EQ(tarvex_circuit_record(context_.get(), &request, &response), TARVEX_ERR_MISSING_DATA);
  request.url = const_cast<char *>(kTrustUrl);
  EXPECT_EQ(tarvex_circuit_record(nullptr, &request, &response), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_circuit_record(context_.get(), nullptr, &response), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_circuit_record(context_.get(), &request, nullptr), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(CircuitTest, UrlWithoutHostLogsUnknown) {
  configure(1);
  // A URL with no host still gets an entry, under the empty host, so one failure also blocks other
  // URLs of that kind.
  record("https:///nohost", 503);
  EXPECT_EQ(changes_to("OPEN", "<UNKNOWN>"), 1);
  EXPECT_EQ(state("https:///other"), kRefuse) << "the empty host is one entry";
}

TEST_F(CircuitTest, AllocationFailuresCreatingEntries) {
  ASSERT_EQ(tarvex_config_string(context_.get(), TARVEX_CONFIG_SERVICE_URL,
                                 "https://api.example.com/[service]"),
            TARVEX_OK);
  // One failure against a threshold of two keeps the circuit closed, so a state query that
  // succeeds must let the request through.
  configure(2, 1, 10, {"customers", "delegatedadministration"});
  tarvex_context *context = context_.get();
  alloc_sweep([&] {
    // Empties the table inside the scenario, so each run has to create its entries again and meets
    // the same allocations.
    tarvex_circuit_release_all();
    tarvex_request request{};
    request.url = const_cast<char *>("https://api.example.com/trust/keys");
    tarvex_response response{};
    response.status = 503;
    tarvex_result rc = tarvex_circuit_record(context, &request, &response);
    if (rc != TARVEX_OK) return rc;
    // Queries the host just recorded and then one that has not been seen.
    for (const char *url : {"https://api.example.com/trust/keys", "https://other.example.com/x"}) {
      request.url = const_cast<char *>(url);
      uint32_t out = 0;
      rc = tarvex_circuit_state(context, &request, &out);
      // Running out of memory must refuse the request and not leave the output at its starting 0,
      // which would let it through.
      EXPECT_EQ(out, rc == TARVEX_OK ? kLetThrough : kRefuse);
      if (rc != TARVEX_OK) return rc;
    }
    return rc;
  });
}

// Multi-thread runs, named so that the ThreadSanitizer job picks them up.
class CircuitThreads : public CircuitTest {};

// Every thread records one failure for the same host, spelt differently: the
// circuit opens exactly once, so all of them found one entry.
TEST_F(CircuitThreads, ShareOneEntryPerHost) {
  constexpr int kThreads = 8;
  // The threshold equals the number of threads, so the circuit opens only if no failure is lost
  // and none goes to a second entry.
  configure(kThreads);
  std::vector<std::string> urls;
  for (int t = 0; t < kThreads; ++t) {
    std::string host = "shared.example.com";
    for (size_t i = 0; i < host.size(); ++i) {
      // Bit i % 3 of t decides whether letter i becomes upper case. Thread 0 keeps it all lower
      // case, while thread 5 (binary 101) turns "shared" into "ShAReD", so the eight threads use
      // eight spellings.
      if (((t >> (i % 3)) & 1) != 0) host[i] = static_cast<char>(toupper(host[i]));
    }
    urls.push_back("https://" + host + "/p" + std::to_string(t));
  }
  // Holds the threads back until all have been started, so that their records overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      record(urls[t].c_str(), 503);
    });
  }
  go = true;
  for (auto &thread : threads) thread.join();
  int opened = 0;
  for (const auto &l : log_.lines()) {
    // Compares only the start of the line, so the host may appear in any spelling.
    opened += l.text.rfind("Circuit breaker state changed to OPEN", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(state("https://SHARED.example.com/"), kRefuse);
}

// Many threads query and record over a few hosts while the clock moves, so
// circuits open, turn half-open and close under contention.
TEST_F(CircuitThreads, QueryAndRecordConcurrently) {
  configure(3, 2, 10);
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        char url[64];
        // Shifting by t spreads the threads over the five hosts in each round, while each thread
        // visits every host in turn.
        snprintf(url, sizeof url, "https://host%d.example.com/p", (t + i) % 5);
        tarvex_request request{};
        request.url = url;
        uint32_t out = 99;
        // The answer depends on timing, so only a result code or a value outside 0 and 1 counts as
        // an error.
        if (tarvex_circuit_state(context_.get(), &request, &out) != TARVEX_OK || out > 1) {
          failures++;
        }
        tarvex_response response{};
        // One success follows every three failures within a thread, which gives circuits cause
        // both to open and to close.
        response.status = (i % 4 == 0) ? 200 : 503;
        if (tarvex_circuit_record(context_.get(), &request, &response) != TARVEX_OK) failures++;
        // Only thread 0 moves the clock, in rounds 0, 50 and so on up to 350: eight steps of 6 s.
        // Two steps make 12 s, enough to end any pause.
        if (t == 0 && i % 50 == 0) clock_.advance(6);
      }
    });
  }
  for (auto &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // How often the circuit opens depends on how the threads interleave, so the test asks only that
  // it happened.
  EXPECT_GT(changes_to("OPEN", "host0.example.com"), 0);
}

}  // namespace
