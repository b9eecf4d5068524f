// What a host that uses the libcurl adapter sees of the stub's answers and faults.
#include "fixture.h"
#include "tarvex/curl.h"

namespace stubtest {
namespace {

// Calls the libcurl callback directly with a request built by hand, without a context. The stub
// server is shared between tests, so its counters and faults are cleared before each one and its
// faults again afterwards.
class StubThroughCurl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tarvex_curl_options options{};
    // The stub serves plain HTTP, so the adapter has to be told to accept it.
    options.allow_plain_http = 1;
    ASSERT_EQ(tarvex_curl_global_init(&options), TARVEX_OK);
  }
  static void TearDownTestSuite() { tarvex_curl_global_deinit(); }
  void SetUp() override {
    server().reset_stats();
    server().clear_faults();
  }
  void TearDown() override { server().clear_faults(); }

  // Status and what the body reader gave: the body, or "aborted" / "error".
  std::pair<uint32_t, std::string> exchange(uint32_t method, const std::string &path,
                                            std::string body = {},
                                            const stub::Server &target = server()) {
    // The request holds non-const pointers, so the URL and the header texts are local writable
    // copies that live until the response has been read.
    std::string url = target.base_url() + path;
    char version_name[] = "Norvel-Tarvex-Version", version[] = TARVEX_VERSION;
    tarvex_kvpair headers[] = {{version_name, version}};
    int32_t timeout = 5;
    tarvex_request request{};
    request.method = method;
    request.url = url.data();
    // An empty body is passed as a null pointer with length 0, which is how the GET requests go
    // out.
    request.body = body.empty() ? nullptr : body.data();
    request.body_length = body.size();
    request.headers = headers;
    request.header_count = 1;
    request.timeout = &timeout;
    tarvex_response response{};
    tarvex_curl_request_callback(nullptr, &request, &response);
    std::string received;
    if (response.read != nullptr) {
      char buffer[4096];
      while (true) {
        size_t n = response.read(buffer, sizeof buffer, response.read_userdata);
        if (n == 0) break;
        // The two special values are not byte counts, so they must be caught before append. What
        // was received until then is discarded, but the status is kept.
        if (n == TARVEX_READ_ABORTED) return {response.status, "aborted"};
        if (n == TARVEX_READ_ERROR) return {response.status, "error"};
        received.append(buffer, n);
      }
    }
    return {response.status, received};
  }
};

TEST_F(StubThroughCurl, FaultsReachTheHostAsTheLibraryExpects) {
  const std::string path = "/trust/acme/publickeys/orders";
  const std::string normal = stub::keyset_text(server().scenario(), "acme", "orders");
  struct Case {
    const char *name;
    stub::Fault fault;
    uint32_t status;
    std::string body;
  };
  // A dropped connection brings no status line, hence 0 and an empty body. An aborted body still
  // has status 200, because the headers arrived before the break, and the failure shows in the
  // reader.
  const std::vector<Case> cases = {
      {"none", {}, 200, normal},
      {"status", {.status = 503}, 503, "stub fault: status 503"},
      {"delay", {.delay = std::chrono::milliseconds(10)}, 200, normal},
      {"drop", {.drop = true}, 0, ""},
      {"abort body", {.abort_body = true}, 200, "aborted"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    server().set_fault(stub::Route::trust_publickeys, c.fault);
    EXPECT_EQ(exchange(TARVEX_METHOD_GET, path), std::make_pair(c.status, c.body));
  }
  // This looks at the request of the last row, which the stub recorded although its answer was cut
  // off.
  EXPECT_EQ(server().last_request(stub::Route::trust_publickeys)->header("Norvel-Tarvex-Version"),
            TARVEX_VERSION);
}

TEST_F(StubThroughCurl, WithoutKeepAliveADroppedRequestIsSentOnce) {
  stub::ServerOptions options;
  options.keep_alive = false;
  // A second server that closes its connections gives the comparison: without a reused connection,
  // libcurl has no reason to send the request again.
  stub::Server s(make_scenario(), options);
  s.start(0);
  const std::string path = "/trust/acme/publickeys/orders";
  for (bool keep_alive : {true, false}) {
    SCOPED_TRACE(keep_alive);
    stub::Server &target = keep_alive ? server() : s;
    target.reset_stats();
    target.clear_faults();
    EXPECT_EQ(exchange(TARVEX_METHOD_GET, path, {}, target).first, 200u);
    target.set_fault(stub::Route::trust_publickeys, {.drop = true});
    // Without keep-alive the count is exact: one answered request plus one dropped makes 2. With
    // it, the repeated request makes 3, or 2 if the idle connection had already gone, so the check
    // there is a lower bound.
    EXPECT_EQ(exchange(TARVEX_METHOD_GET, path, {}, target).first, 0u);
    // libcurl sends the request again when its reused connection closes
    // unanswered (unless the idle connection had already timed out).
    if (keep_alive) {
      EXPECT_GE(target.requests(stub::Route::trust_publickeys), 2u);
    } else {
      EXPECT_EQ(target.requests(stub::Route::trust_publickeys), 2u);
    }
    target.clear_faults();
  }
}

TEST_F(StubThroughCurl, PostBodiesArriveWhole) {
  std::string token = server().named_token("revoked");
  std::string body = "{\"bearerToken\":\"" + token + "\"}";
  EXPECT_EQ(exchange(TARVEX_METHOD_POST, "/trust/acme/tokens/blacklist/query", body),
            std::make_pair(200u, std::string("true")));
  // Comparing with the recorded body shows that the request arrived byte for byte, which the
  // answer "true" alone would not.
  EXPECT_EQ(server().last_request(stub::Route::trust_blacklist)->body, body);
}

}  // namespace
}  // namespace stubtest
