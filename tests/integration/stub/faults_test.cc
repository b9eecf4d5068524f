// Faults, counters and the optional check of the caller's service key.
#include <atomic>
#include <functional>
#include <thread>

#include "fixture.h"

namespace stubtest {
namespace {

// The server is shared with other tests, so counters and faults are cleared before each test and
// the faults again after it.
class StubFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    server().reset_stats();
    server().clear_faults();
  }
  void TearDown() override { server().clear_faults(); }
  httplib::Client http = client(server());
  const std::string keys_path = "/trust/acme/publickeys/orders";
  // The undisturbed answer, computed from the server's own scenario, so the tests compare with it
  // instead of a fixed text.
  const std::string normal = stub::keyset_text(server().scenario(), "acme", "orders");
};

TEST_F(StubFaults, EachFaultReplacesTheAnswer) {
  struct Case {
    const char *name;
    stub::Fault fault;
    bool answered;  // false: the client gets no complete response
    int status;
    std::function<void(const std::string &)> check_body;
  };
  // The returned lambda holds its own copy of the expected text, because the parameter is gone by
  // the time the check runs.
  auto is = [](std::string expected) {
    return [expected](const std::string &body) { EXPECT_EQ(body, expected); };
  };
  // Rows without a complete answer have no check_body. That is fine because it is called for a
  // received response alone, and the ASSERT before it stops the test when a response arrives where
  // none is expected.
  const std::vector<Case> cases = {
      {"status", {.status = 503}, true, 503, is("stub fault: status 503")},
      {"garbage",
       {.garbage = true},
       true,
       200,
       [](const std::string &body) { EXPECT_FALSE(json::accept(body)); }},
      {"oversize",
       {.oversize = 100000},
       true,
       200,
       [&](const std::string &body) {
         EXPECT_EQ(body.size(), 100000u);
         // The oversized body begins with the normal answer and is filled up to the requested
         // size, so a client that stopped reading early would see a plausible start.
         EXPECT_EQ(body.substr(0, normal.size()), normal);
       }},
      {"delay", {.delay = std::chrono::milliseconds(20)}, true, 200, is(normal)},
      {"drop", {.drop = true}, false, 0, nullptr},
      {"abort body", {.abort_body = true}, false, 0, nullptr},
      {"drop wins over status", {.drop = true, .status = 500}, false, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting for each row lets the counters below be exactly 1, including the rows where the
    // connection was dropped or cut.
    server().reset_stats();
    server().set_fault(stub::Route::trust_publickeys, c.fault);
    auto res = http.Get(keys_path);
    ASSERT_EQ(static_cast<bool>(res), c.answered);
    if (res) {
      EXPECT_EQ(res->status, c.status);
      c.check_body(res->body);
    }
    stub::RouteStats stats = server().stats(stub::Route::trust_publickeys);
    EXPECT_EQ(stats.requests, 1u);
    EXPECT_EQ(stats.faults, 1u);
    // Other routes are not touched.
    auto caps = http.Get("/trust/acme/capabilities/servicekeys");
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->status, 200);
  }
}

TEST_F(StubFaults, AbortedBodyAnnouncesTheWholeLength) {
  server().set_fault(stub::Route::trust_publickeys, stub::Fault{.abort_body = true});
  // Counts the bytes as they arrive, since a failed request returns no response to measure. The
  // header promises the full length but half of it comes, rounded down, which is how a client can
  // tell that the body was cut.
  size_t received = 0;
  std::string length;
  auto res = http.Get(
      keys_path,
      [&](const httplib::Response &r) {
        length = r.get_header_value("Content-Length");
        return true;
      },
      [&](const char *, size_t n) {
        received += n;
        return true;
      });
  EXPECT_FALSE(res);
  EXPECT_EQ(length, std::to_string(normal.size()));
  EXPECT_EQ(received, normal.size() / 2);
}

TEST_F(StubFaults, CountedFaultsEndAndClearingRestoresTheAnswer) {
  // The fault covers two of the three requests, so the statuses run 500, 500, 200 and the fault
  // counter stops at 2.
  server().set_fault(stub::Route::customers, stub::Fault{.status = 500, .times = 2});
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    auto res = http.Get("/customers/acme/customers/acme");
    ASSERT_TRUE(res);
    statuses.push_back(res->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{500, 500, 200}));
  EXPECT_EQ(server().stats(stub::Route::customers).faults, 2u);

  server().set_fault(stub::Route::customers, stub::Fault{.status = 502});
  // This fault has no count and would go on; it is removed before a request meets it. Clearing
  // leaves the counters alone: 3 requests before and 1 after make 4.
  server().clear_fault(stub::Route::customers);
  auto res = http.Get("/customers/acme/customers/acme");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(server().requests(stub::Route::customers), 4u);
}

TEST_F(StubFaults, LastRequestKeepsHeadersAndBody) {
  httplib::Headers headers = {{"Norvel-Tarvex-Version", TARVEX_VERSION "; test"},
                              {"Norvel-Tarvex-Metadata", "operation/validate-service-key"},
                              {"Authorization", "DravoAuth service=\"c2tleQ==\""}};
  auto res = http.Post("/policysets/acme/policysets/query", headers,
                       "{\"identities\":[],\"bearerToken\": \"\"}", "application/json");
  ASSERT_TRUE(res);
  std::optional<stub::RecordedRequest> last = server().last_request(stub::Route::policies);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->method, "POST");
  EXPECT_EQ(last->target, "/policysets/acme/policysets/query");
  EXPECT_EQ(last->body, "{\"identities\":[],\"bearerToken\": \"\"}");
  // The lookups use other capitals than the request did, because header names are compared without
  // regard to case.
  EXPECT_EQ(last->header("norvel-tarvex-version"), TARVEX_VERSION "; test");
  EXPECT_EQ(last->header("Norvel-Tarvex-Metadata"), "operation/validate-service-key");
  EXPECT_EQ(last->header("AUTHORIZATION"), "DravoAuth service=\"c2tleQ==\"");
  EXPECT_EQ(last->header("Content-Type"), "application/json");
  EXPECT_FALSE(last->header("REMOTE_ADDR"));  // the HTTP library's own entries are left out
  // SetUp reset the records and this test sent nothing to that route, so there is no last request
  // for it.
  EXPECT_FALSE(server().last_request(stub::Route::customers));
}

TEST_F(StubFaults, StopEndsDelayedRequestsAndIdleConnections) {
  stub::Server s(make_scenario());
  s.start(0);
  httplib::Client idle = client(s);
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get(keys_path));  // leaves a kept-alive connection open
  // Set after the idle client's request, so that one was answered at once and the next one is
  // held. The loop below waits for a count of 2, the idle request plus the delayed one, so stop()
  // meets a request that is already in the server.
  s.set_fault(stub::Route::trust_publickeys, stub::Fault{.delay = std::chrono::minutes(10)});
  // Starts as true, so that false at the end proves the thread's request came back without a
  // response.
  std::atomic<bool> answered{true};
  std::thread waiting([&] {
    httplib::Client c = client(s);
    // The long read timeout keeps the client from giving up by itself, which would hide whether
    // stop() ended the request.
    c.set_read_timeout(600);
    answered = static_cast<bool>(c.Get(keys_path));
  });
  while (s.requests(stub::Route::trust_publickeys) < 2) std::this_thread::yield();
  s.stop();  // must not wait for the delay or the keep-alive timeout
  waiting.join();
  EXPECT_FALSE(answered);
  EXPECT_FALSE(s.running());
  // The same port serves again after a restart.
  uint16_t port = s.port();
  // port() is expected to read 0 once the server has stopped, so a client for the restarted server
  // is made after start().
  EXPECT_EQ(port, 0);
  s.start(0);
  // Removes the ten-minute delay, which could otherwise hold up the last request.
  s.clear_faults();
  EXPECT_TRUE(client(s).Get(keys_path));
}

// A context of the calling service "caller" that signs with its scenario key.
struct Caller {
  tarvex::Ptr<tarvex_context> context;
  // The checks are EXPECT because ASSERT cannot be used in a constructor.
  explicit Caller(const std::string &private_key) {
    EXPECT_EQ(tarvex_init(tarvex::out(context)), TARVEX_OK);
    EXPECT_EQ(tarvex_config_string(context.get(), TARVEX_CONFIG_SERVICE_NAME, "caller"), TARVEX_OK);
    EXPECT_EQ(tarvex_config_string(context.get(), TARVEX_CONFIG_INSTANCE_NAME, "c1"), TARVEX_OK);
    EXPECT_EQ(tarvex_config_string(context.get(), TARVEX_CONFIG_RSAKEY, private_key.c_str()),
              TARVEX_OK);
    EXPECT_EQ(tarvex_openssl_install(context.get()), TARVEX_OK);
  }
  // Creates a service key for the URL and wraps it in the header value. The result is copied into
  // the returned string before both smart pointers release their texts, and a failure gives an
  // empty string.
  std::string header(uint32_t algorithm, const std::string &url) {
    tarvex_request request{};
    request.url = const_cast<char *>(url.c_str());
    tarvex::Ptr<char> key;
    tarvex::Ptr<char> value;
    EXPECT_EQ(tarvex_create_servicekey(context.get(), algorithm, &request, tarvex::out(key)),
              TARVEX_OK);
    EXPECT_EQ(tarvex_create_autheader(nullptr, key.get(), 1, tarvex::out(value)), TARVEX_OK);
    return value != nullptr ? value.get() : "";
  }
};

TEST_F(StubFaults, RequiredServiceKeysAreVerifiedOverTheUrl) {
  stub::Scenario scenario = make_scenario();
  scenario.require_service_keys = true;
  stub::Service caller;
  caller.name = "caller";
  // The service and instance names must match those that Caller configures, since the server needs
  // to find the public key that belongs to the signer.
  caller.instances = {stub::Instance{"c1", {}, 0}};
  scenario.services.push_back(caller);
  stub::Server s(scenario);
  s.start(0);
  httplib::Client c = client(s);
  // The key is read from the running server's scenario, not from the local copy, so signer and
  // server use the same pair.
  Caller signer(stub::service_keys(s.scenario(), "caller").at(0).private_key);
  const std::string path = "/customers/acme/customers/acme";
  struct Case {
    const char *name;
    std::string authorization;
    int status;
  };
  // The signature covers the full URL, including the port that was chosen at start, so the headers
  // can be built after s.start() and not before.
  const std::vector<Case> cases = {
      {"current form", signer.header(2, s.base_url() + path), 200},
      {"legacy form", signer.header(1, s.base_url() + path), 200},
      {"signed for another URL", signer.header(2, s.base_url() + "/customers/x/customers/x"), 401},
      {"bearer only", "Bearer abc", 401},
      {"none", "", 401},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    httplib::Headers headers;
    // The row "none" sends no Authorization header at all, which is a different case from sending
    // an empty one.
    if (!k.authorization.empty()) headers.emplace("Authorization", k.authorization);
    auto res = c.Get(path, headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status) << res->body;
  }
  // Trust's key routes are never signed.
  auto keys = c.Get(keys_path);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->status, 200);
}

TEST(StubServerThreads, CountsEveryRequestOfConcurrentClients) {
  stub::Server s(make_scenario());
  s.start(0);
  // Four threads ask for keys and four query the blacklist, 25 times each: 100 requests per route
  // and 200 answers in all.
  constexpr int threads = 8, each = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop changes it while the threads run; the rest is shared by
    // reference and lives until the joins.
    clients.emplace_back([&, t] {
      httplib::Client c = client(s);
      for (int i = 0; i < each; ++i) {
        auto res = t % 2 == 0 ? c.Get("/trust/acme/publickeys/orders")
                              : c.Post("/trust/acme/tokens/blacklist/query",
                                       "{\"bearerToken\":\"a.b.c\"}", "application/json");
        if (res && res->status == 200) ++ok;
        // Changes the faults five times (i = 0, 5, 10, 15, 20) while requests are running. The
        // fault is on a route that no thread asks for, so each answer must still be 200.
        if (t == 0 && i % 5 == 0) s.set_fault(stub::Route::customers, stub::Fault{.status = 500});
      }
    });
  }
  // The counts are compared after the joins, when no request is still under way.
  for (std::thread &t : clients) t.join();
  EXPECT_EQ(ok, threads * each);
  EXPECT_EQ(s.requests(stub::Route::trust_publickeys), 4u * each);
  EXPECT_EQ(s.requests(stub::Route::trust_blacklist), 4u * each);
}

}  // namespace
}  // namespace stubtest
