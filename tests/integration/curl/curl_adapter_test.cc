// The libcurl adapter against loopback servers: what arrives, what comes back,
// timeouts, broken transfers, the in-flight bound and shutdown.
#include <gtest/gtest.h>
#include <poll.h>

#include <set>

#include "certificate.h"
#include "easy_handles.h"
#include "exchange.h"
#include "loopback.h"

// Defined in c_header.c, so linking this test also shows that the header's functions can be called
// from C. GlobalInitChecksItsSettings calls it with a null context.
extern "C" int curl_header_install_from_c(tarvex_context *ctx);

namespace curl_test {
namespace {

enum class Mode { sync, async };

const char *mode_name(Mode mode) { return mode == Mode::sync ? "sync" : "async"; }

// Runs each of its tests twice, once through the synchronous callback on a worker thread and once
// through the asynchronous one, with a fresh server and adapter per test. Both ways must give the
// same answers.
class CurlExchangeThreadsTest : public ::testing::TestWithParam<Mode> {
 protected:
  // The synchronous worker uses the data in place, while the probe takes it over, so the parameter
  // is a copy that can be moved from.
  Answer exchange(RequestData data) {
    if (GetParam() == Mode::sync) return sync_.exchange(data);
    return probe_.exchange(std::move(data));
  }

  // Torn down from the bottom: connections close before the server stops.
  LoopbackServer server_;
  // Declared before the adapter and so destroyed after it: the adapter's shutdown may still answer
  // requests that the probe holds.
  AsyncProbe probe_;
  ScopedAdapter adapter_;
  SyncWorker sync_;
};

INSTANTIATE_TEST_SUITE_P(Modes, CurlExchangeThreadsTest, ::testing::Values(Mode::sync, Mode::async),
                         [](const auto &param_info) {
                           return std::string(mode_name(param_info.param));
                         });

// The marker for a missing header keeps it apart from a header that is present with an empty
// value. Callers pass the name in lower case.
std::string header(const Seen &seen, const std::string &name) {
  auto found = seen.headers.find(name);
  return found == seen.headers.end() ? "<none>" : found->second;
}

// Compares what the server saw with what was asked for, then checks the echoed answer.
TEST_P(CurlExchangeThreadsTest, RequestsArriveAsSent) {
  ASSERT_EQ(adapter_.code(), TARVEX_OK);
  struct Case {
    const char *why;
    uint32_t method;
    const char *word;
    // Separate from the body text, since a POST with an empty body differs from a request without
    // one: the former is still expected with its content type.
    bool has_body;
    std::string body;
    const char *content_type;  // expected at the server
  };
  const Case cases[] = {
      {"GET without body", TARVEX_METHOD_GET, "GET", false, "", "<none>"},
      {"POST with JSON body", TARVEX_METHOD_POST, "POST", true, R"({"tokens":["a","b"]})",
       "application/json"},
      {"POST with empty body", TARVEX_METHOD_POST, "POST", true, "", "application/json"},
      {"POST with bytes past a NUL", TARVEX_METHOD_POST, "POST", true, std::string("a\0b", 3),
       "application/json"},
      {"PUT", TARVEX_METHOD_PUT, "PUT", true, "{}", "application/json"},
      {"DELETE", TARVEX_METHOD_DELETE, "DELETE", false, "", "<none>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    // The server lives through all cases of the test and its list keeps growing, so the case
    // counts from here.
    size_t before = server_.seen().size();
    RequestData data;
    data.method = c.method;
    data.url = server_.url("/echo");
    data.headers = {{"Norvel-Tarvex-Version", TARVEX_VERSION "; test"},
                    {"Authorization", "DravoAuth key=\"abc\""}};
    // The content type is passed in only where one is expected, so the cases without a body also
    // show that none is added on the way. Wrapping the literal in std::string compares the text
    // and not two pointers.
    if (c.content_type != std::string("<none>")) {
      data.headers.emplace_back("Content-Type", "application/json");
    }
    data.has_body = c.has_body;
    data.body = c.body;
    Answer answer = exchange(data);
    EXPECT_EQ(answer.status, 200u);
    // The echo consists of the method, a space and the body, so a GET without a body gives "GET "
    // with the space at the end.
    EXPECT_EQ(answer.body, std::string(c.word) + " " + c.body);
    // Zero stands for a clean end of the body; the tests with broken bodies expect
    // TARVEX_READ_ABORTED or TARVEX_READ_ERROR here.
    EXPECT_EQ(answer.last, 0u);

    std::vector<Seen> seen = server_.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const Seen &got = seen.back();
    EXPECT_EQ(got.method, c.word);
    EXPECT_EQ(got.path, "/echo");
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(header(got, "norvel-tarvex-version"), TARVEX_VERSION "; test");
    EXPECT_EQ(header(got, "authorization"), "DravoAuth key=\"abc\"");
    EXPECT_EQ(header(got, "content-type"), c.content_type);
    // libcurl can add an Expect header of its own to requests with a body; none may reach the
    // server.
    EXPECT_EQ(header(got, "expect"), "<none>");
  }
}

// An error status is still a response: 404 and 503 keep their code and their body, unlike a
// transfer without a response, which gives 0.
TEST_P(CurlExchangeThreadsTest, StatusAndBodyComeBack) {
  ASSERT_EQ(adapter_.code(), TARVEX_OK);
  struct Case {
    const char *why;
    std::string path;
    uint32_t status;
    // False for 204, where there is no body to read and so no reader to hand out.
    bool has_reader;
    std::string body;
  };
  const Case cases[] = {
      {"ok", "/status/200", 200, true, "status 200"},
      {"no content has no reader", "/status/204", 204, false, ""},
      {"not found keeps its body", "/status/404", 404, true, "status 404"},
      {"unavailable", "/status/503", 503, true, "status 503"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    RequestData data;
    data.url = server_.url(c.path);
    Answer answer = exchange(data);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.has_reader, c.has_reader);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.last, 0u);
  }
}

// Three different failures, a timeout, a refused connection and a URL with an unclosed bracket,
// look alike to the caller: status 0 and no reader.
TEST_P(CurlExchangeThreadsTest, NoResponseGivesStatusZero) {
  ASSERT_EQ(adapter_.code(), TARVEX_OK);
  SilentSocket silent;
  struct Case {
    const char *why;
    std::string url;
  };
  const Case cases[] = {
      // Waits for the real one-second timeout.
      {"server never answers", silent.url("/echo")},
      {"nothing listens", "http://127.0.0.1:" + std::to_string(closed_port()) + "/echo"},
      {"malformed URL", "http://[::1/echo"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    RequestData data;
    data.url = c.url;
    // Bounds the silent case to one second; the other two are expected to fail sooner.
    data.timeout = 1;
    Answer answer = exchange(data);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_FALSE(answer.has_reader);
  }
}

// The status line has arrived before the transfer breaks, so the answer keeps status 200 and has a
// reader. The failure shows in the reading: no bytes, then TARVEX_READ_ABORTED.
TEST_P(CurlExchangeThreadsTest, BrokenBodyIsReportedAsAborted) {
  ASSERT_EQ(adapter_.code(), TARVEX_OK);
  struct Case {
    const char *why;
    const char *path;
  };
  const Case cases[] = {
      {"connection closed after 100 of 1000 bytes", "/drop"},
      // Waits for the real one-second timeout.
      {"timeout in the middle of the body", "/stall"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    RequestData data;
    data.url = server_.url(c.path);
    data.timeout = 1;
    Answer answer = exchange(data);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_TRUE(answer.has_reader);
    // A partial body never passes for a whole one.
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.last, TARVEX_READ_ABORTED);
  }
}

// The negative Content-Length makes the response invalid after its status line. The status is kept
// as in the aborted transfers, but the read ends in TARVEX_READ_ERROR, so a caller can tell a bad
// response from a lost connection.
TEST_P(CurlExchangeThreadsTest, MalformedResponseIsReportedAsReadError) {
  ASSERT_EQ(adapter_.code(), TARVEX_OK);
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nabc");
  RequestData data;
  data.url = raw.url("/echo");
  Answer answer = exchange(data);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_TRUE(answer.has_reader);
  EXPECT_EQ(answer.body, "");
  EXPECT_EQ(answer.last, TARVEX_READ_ERROR);
}

// Sizes up to TARVEX_CURL_MAX_BODY come back whole. A longer body is cut at that size, and the end
// of the reading tells that something is missing.
TEST_P(CurlExchangeThreadsTest, BodyIsKeptUpToTheLargestLibraryLimit) {
  ASSERT_EQ(adapter_.code(), TARVEX_OK);
  for (size_t size : {size_t{262144}, TARVEX_CURL_MAX_BODY, size_t{300000}}) {
    SCOPED_TRACE(size);
    RequestData data;
    data.url = server_.url("/bytes/" + std::to_string(size));
    Answer answer = exchange(data);
    EXPECT_EQ(answer.status, 200u);
    size_t kept = std::min(size, TARVEX_CURL_MAX_BODY);
    // Fatal, as the next line indexes the last byte that was kept.
    ASSERT_EQ(answer.body.size(), kept);
    // Byte i of the served body is the letter i % 26 places after a. For 262144 bytes the last
    // index is 262143, which leaves 11 and gives l.
    EXPECT_EQ(answer.body[kept - 1], static_cast<char>('a' + (kept - 1) % 26));
    // Only a reader asked for more than was kept learns that the body went on.
    EXPECT_EQ(answer.last, size > kept ? TARVEX_READ_ABORTED : 0u);
  }
}

// The receive buffer size decides how a body is split on arrival, not what the caller reads. The
// adapter's settings are global to the process, so each size gets an adapter of its own, with both
// modes run under it.
TEST(CurlSettingsThreadsTest, BodiesArriveWholeWithEveryReceiveBufferSize) {
  for (uint32_t buffer_size :
       {0u, TARVEX_CURL_MIN_BUFFER_SIZE, 4096u, TARVEX_CURL_MAX_BUFFER_SIZE}) {
    LoopbackServer server;
    AsyncProbe probe;
    tarvex_curl_options options = ScopedAdapter::plain_http();
    // Zero selects the default size.
    options.buffer_size = buffer_size;
    ScopedAdapter adapter(options);
    ASSERT_EQ(adapter.code(), TARVEX_OK);
    SyncWorker sync;
    for (Mode mode : {Mode::sync, Mode::async}) {
      // Bodies shorter than the buffer, a few buffers long and at the limit.
      for (size_t size : {size_t{100}, size_t{5000}, size_t{262144}}) {
        SCOPED_TRACE(std::string(mode_name(mode)) + ", buffer " + std::to_string(buffer_size) +
                     ", body " + std::to_string(size));
        RequestData data;
        data.url = server.url("/bytes/" + std::to_string(size));
        Answer answer = mode == Mode::sync ? sync.exchange(data) : probe.exchange(std::move(data));
        EXPECT_EQ(answer.status, 200u);
        ASSERT_EQ(answer.body.size(), size);
        // Samples the body instead of comparing all of it. The step of 997 leaves 9 when divided
        // by 26, so consecutive samples expect different letters, and a lost or repeated piece
        // shows up. A body of 100 bytes is checked at index 0 alone, 262144 bytes at 263 places.
        for (size_t i = 0; i < size; i += 997) {
          ASSERT_EQ(answer.body[i], static_cast<char>('a' + i % 26)) << "at " << i;
        }
        EXPECT_EQ(answer.last, 0u);
      }
    }
  }
}

// A method or header that the adapter cannot send as given fails the whole request; it is not sent
// without the offending part. The caller sees status 0, as for a lost connection.
TEST_P(CurlExchangeThreadsTest, RefusedRequestsAreNotSent) {
  ASSERT_EQ(adapter_.code(), TARVEX_OK);
  struct Case {
    const char *why;
    uint32_t method;
    std::pair<std::string, std::string> header;
  };
  const Case cases[] = {
      {"unknown method", 7, {"Accept", "*/*"}},
      {"line break in a header value", TARVEX_METHOD_GET, {"Authorization", "x\r\nHost: evil"}},
      {"colon in a header name", TARVEX_METHOD_GET, {"X-A: b", "c"}},
      {"space in a header name", TARVEX_METHOD_GET, {"X A", "c"}},
      {"line break in a header name", TARVEX_METHOD_GET, {"X-A\nX-B", "c"}},
      {"empty header name", TARVEX_METHOD_GET, {"", "c"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    RequestData data;
    data.method = c.method;
    data.url = server_.url("/echo");
    data.headers = {c.header};
    Answer answer = exchange(data);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_FALSE(answer.has_reader);
  }
  // Checked once after all cases, since the server's list would still hold a request from an
  // earlier one.
  EXPECT_TRUE(server_.seen().empty());
}

// Only ":", space, tab, CR and LF were refused in names and CR and LF in
// values, and a caller's framing headers went out beside libcurl's own.
TEST_P(CurlExchangeThreadsTest, HeadersOutsideTheGrammarOrOwnedByTheAdapterAreNotSent) {
  ASSERT_EQ(adapter_.code(), TARVEX_OK);
  struct Case {
    const char *why;
    std::pair<std::string, std::string> header;
    // Tells the accepted headers from the refused ones. The two accepted cases mark the edges: the
    // token characters of a name, and tab and high bytes in a value.
    bool sent;
  };
  const Case cases[] = {
      {"every token character in a name", {"X-!#$%&'*+.^_`|~09az", "v"}, true},
      {"tab and bytes above 127 in a value", {"X-Name", "caf\xc3\xa9\tbar"}, true},
      {"escape in a value", {"X-Name", "a\x1b[2Jb"}, false},
      {"vertical tab in a value", {"X-Name", "a\vb"}, false},
      {"DEL in a value", {"X-Name", "a\x7f"}, false},
      {"DEL in a name", {"X-Na\x7fme", "v"}, false},
      {"separator in a name", {"X-(Name)", "v"}, false},
      {"slash in a name", {"X/Name", "v"}, false},
      {"byte above 127 in a name", {"X-Caf\xc3\xa9", "v"}, false},
      {"a caller's Content-Length", {"content-length", "0"}, false},
      {"a caller's Transfer-Encoding", {"Transfer-Encoding", "chunked"}, false},
      {"a caller's Connection", {"CONNECTION", "close"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    size_t before = server_.seen().size();
    RequestData data;
    data.method = TARVEX_METHOD_POST;
    data.url = server_.url("/echo");
    data.headers = {c.header};
    // A body is sent in each case, so that libcurl has a Content-Length of its own to write and a
    // caller's framing header would conflict with it.
    data.has_body = true;
    data.body = "{}";
    Answer answer = exchange(data);
    std::vector<Seen> seen = server_.seen();
    if (c.sent) {
      EXPECT_EQ(answer.status, 200u);
      ASSERT_EQ(seen.size(), before + 1);
      std::string lower = c.header.first;
      // tolower needs a value in the range of unsigned char, and a plain char above 127 may be
      // negative.
      for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(header(seen.back(), lower), c.header.second);
      // The body "{}" has two bytes, and the length is libcurl's own count.
      EXPECT_EQ(header(seen.back(), "content-length"), "2");
    } else {
      EXPECT_EQ(answer.status, 0u);
      EXPECT_FALSE(answer.has_reader);
      // No new entry at the server shows that the request was stopped before sending, and not
      // answered with an error.
      EXPECT_EQ(seen.size(), before);
    }
  }
}

// With all settings at zero an http URL is refused in both modes. Most other tests here therefore
// start the adapter with plain_http().
TEST(CurlSettingsThreadsTest, PlainHttpNeedsTheSetting) {
  LoopbackServer server;
  AsyncProbe probe;
  tarvex_curl_options options{};
  ScopedAdapter adapter(options);
  ASSERT_EQ(adapter.code(), TARVEX_OK);
  RequestData data;
  data.url = server.url("/echo");
  EXPECT_EQ(sync_exchange(data).status, 0u);
  EXPECT_EQ(probe.exchange(data).status, 0u);
  EXPECT_TRUE(server.seen().empty());
}

// Each case serves one certificate and trusts one CA file or none. A request passes only if the
// issuer is trusted and the certificate names the address that the client connects to.
TEST(CurlSettingsThreadsTest, TlsPeerAndHostAreVerified) {
  Certificate right_host("IP:127.0.0.1");
  Certificate other_host("DNS:other.example");
  struct Case {
    const char *why;
    const Certificate &served;
    // Points into a Certificate declared above, which outlives the cases. Null leaves the CA file
    // unset, so the self-signed certificate has an unknown issuer.
    const char *ca_file;
    uint32_t status;
  };
  const Case cases[] = {
      {"trusted through the CA file", right_host, right_host.ca_file().c_str(), 200},
      {"unknown issuer", right_host, nullptr, 0},
      {"trusted issuer, other host name", other_host, other_host.ca_file().c_str(), 0},
      {"CA file that does not exist", right_host, "/nonexistent/ca.pem", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    LoopbackServer server(ServerOptions{4, 100, c.served.cert(), c.served.key()});
    AsyncProbe probe;
    tarvex_curl_options options{};
    options.ca_file = c.ca_file;
    ScopedAdapter adapter(options);
    // Starting succeeds in all four cases, also with a CA file that does not exist; that mistake
    // comes out later, as status 0 for the request.
    ASSERT_EQ(adapter.code(), TARVEX_OK);
    RequestData data;
    data.url = server.url("/echo");
    SyncWorker sync;
    EXPECT_EQ(sync.exchange(data).status, c.status);
    EXPECT_EQ(probe.exchange(data).status, c.status);
    // One request per mode gets through when the certificate is accepted. Otherwise the handshake
    // fails and the server never sees a request.
    EXPECT_EQ(server.seen().size(), c.status == 200 ? 2u : 0u);
  }
}

// Tries the bounds of each setting from both sides, where zero means the default. Loop threads are
// also tied to the other two bounds: each loop needs at least one place in flight and one to wait,
// so 5 loops with 4 places are refused and 4 loops with 4 places are accepted.
TEST(CurlSettingsThreadsTest, GlobalInitChecksItsSettings) {
  struct Case {
    const char *why;
    uint32_t max_transfers;
    uint32_t connect_timeout;
    uint32_t max_waiting;
    uint32_t buffer_size;
    uint32_t loop_threads;
    tarvex_result code;
  };
  constexpr uint32_t kMaxLoops = TARVEX_CURL_MAX_LOOP_THREADS;
  const Case cases[] = {
      {"defaults", 0, 0, 0, 0, 0, TARVEX_OK},
      {"largest bounds", TARVEX_CURL_MAX_TRANSFERS_LIMIT, TARVEX_CURL_CONNECT_TIMEOUT_LIMIT,
       TARVEX_CURL_MAX_WAITING_LIMIT, TARVEX_CURL_MAX_BUFFER_SIZE, kMaxLoops, TARVEX_OK},
      {"smallest buffer", 0, 0, 0, TARVEX_CURL_MIN_BUFFER_SIZE, 0, TARVEX_OK},
      {"too many transfers", TARVEX_CURL_MAX_TRANSFERS_LIMIT + 1, 0, 0, 0, 0,
       TARVEX_ERR_BAD_ARGUMENT},
      {"connect timeout too long", 1, TARVEX_CURL_CONNECT_TIMEOUT_LIMIT + 1, 0, 0, 0,
       TARVEX_ERR_BAD_ARGUMENT},
      {"too many waiting", 1, 0, TARVEX_CURL_MAX_WAITING_LIMIT + 1, 0, 0, TARVEX_ERR_BAD_ARGUMENT},
      {"buffer below libcurl's least", 0, 0, 0, TARVEX_CURL_MIN_BUFFER_SIZE - 1, 0,
       TARVEX_ERR_BAD_ARGUMENT},
      {"buffer too large", 0, 0, 0, TARVEX_CURL_MAX_BUFFER_SIZE + 1, 0, TARVEX_ERR_BAD_ARGUMENT},
      {"too many loops", TARVEX_CURL_MAX_TRANSFERS_LIMIT, 0, 0, 0, kMaxLoops + 1,
       TARVEX_ERR_BAD_ARGUMENT},
      {"a loop without a place in flight", 4, 0, 0, 0, 5, TARVEX_ERR_BAD_ARGUMENT},
      {"a loop without a place to wait", 0, 0, 4, 0, 5, TARVEX_ERR_BAD_ARGUMENT},
      {"as many loops as places", 4, 0, 4, 0, 4, TARVEX_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.why);
    tarvex_curl_options options{};
    options.max_transfers = c.max_transfers;
    options.connect_timeout = c.connect_timeout;
    options.max_waiting = c.max_waiting;
    options.buffer_size = c.buffer_size;
    options.loop_threads = c.loop_threads;
    EXPECT_EQ(tarvex_curl_global_init(&options), c.code);
    if (c.code == TARVEX_OK) {
      // A second start while the adapter runs must fail, even with settings that would be valid by
      // themselves.
      EXPECT_EQ(tarvex_curl_global_init(nullptr), TARVEX_ERR_FAILED) << "already running";
    }
    // Also runs after a refused start, when there is nothing to stop, and leaves the adapter down
    // for the next case.
    tarvex_curl_global_deinit();
  }
  tarvex_curl_global_deinit();  // nothing to shut down
  EXPECT_EQ(tarvex_curl_install(nullptr), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(curl_header_install_from_c(nullptr), static_cast<int>(TARVEX_ERR_BAD_ARGUMENT));
}

TEST(CurlSettingsThreadsTest, WithoutAdapterEveryRequestIsAnsweredAtOnce) {
  LoopbackServer server;
  RequestData data;
  data.url = server.url("/echo");
  tarvex_request request{};
  data.fill(&request);
  // The status starts at 1, so the 0 checked below must have been written by the callback.
  tarvex_response response{1, nullptr, nullptr};
  EXPECT_EQ(tarvex_curl_request_callback(nullptr, &request, &response), 1);
  EXPECT_EQ(response.status, 0u);

  AsyncProbe probe;
  tarvex_async_result *result = probe.prepare(data);
  // A result of 1 means that the request was answered inside the call; 0, as the queue tests
  // expect, means that it was taken and the answer comes later.
  EXPECT_EQ(probe.send(result), 1);
  // Answered inside the call, on the calling thread.
  EXPECT_EQ(probe.answered(), 1u);
  Answer answer = probe.answer(result);
  EXPECT_EQ(answer.status, 0u);
  EXPECT_EQ(answer.thread, std::this_thread::get_id());
  EXPECT_TRUE(server.seen().empty());
}

// Requests from one thread share a connection, also when the method changes from GET to POST. The
// client's port as seen by the server gives it away: a new connection would normally come from a
// different port.
TEST(CurlSyncThreadsTest, ThreadReusesItsConnection) {
  LoopbackServer server;
  ScopedAdapter adapter;
  ASSERT_EQ(adapter.code(), TARVEX_OK);
  {
    // One worker sends all three requests, so they come from the same thread; the block ends that
    // thread before the server's list is read.
    SyncWorker sync;
    RequestData data;
    data.url = server.url("/echo");
    sync.exchange(data);
    sync.exchange(data);
    data.method = TARVEX_METHOD_POST;
    data.has_body = true;
    data.body = "{}";
    sync.exchange(data);
  }
  std::vector<Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

// Eight threads send 20 requests each, 160 in all. Each body names its thread and turn, such as
// 3/17, so an answer that reached the wrong thread would not match.
TEST(CurlSyncThreadsTest, ThreadsEachGetTheirOwnAnswers) {
  LoopbackServer server;
  ScopedAdapter adapter;
  ASSERT_EQ(adapter.code(), TARVEX_OK);
  constexpr int kThreads = 8;
  constexpr int kRequests = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        RequestData data;
        data.method = TARVEX_METHOD_POST;
        data.url = server.url("/echo");
        data.has_body = true;
        data.body = std::to_string(t) + "/" + std::to_string(i);
        Answer answer = sync_exchange(data);
        // Threads count mismatches in an atomic, and the main thread checks the sum once they are
        // joined.
        if (answer.status != 200 || answer.body != "POST " + data.body) ++wrong;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server.seen().size(), size_t{kThreads * kRequests});
}

// One setup for the in-flight test: the bound on transfers, the server's options and the number of
// adapter threads, which is 1 unless given.
struct InFlightCase {
  const char *why;
  uint32_t max_transfers;
  ServerOptions server;
  uint32_t loop_threads = 1;
};

class CurlInFlightThreadsTest : public ::testing::TestWithParam<InFlightCase> {};

INSTANTIATE_TEST_SUITE_P(
    Bounds, CurlInFlightThreadsTest,
    ::testing::Values(
        // The server closes after each response so that 500 connections need no 500 workers.
        InFlightCase{"all_at_once", 500, ServerOptions{32, 1}},
        InFlightCase{"queued_beyond_16", 16, ServerOptions{32, 100}},
        // Every loop answers its share, and together they keep to the bound.
        InFlightCase{"queued_beyond_16_on_4_loops", 16, ServerOptions{32, 100}, 4}),
    [](const auto &param_info) { return std::string(param_info.param.why); });

// Sends 500 requests from four threads and checks that each is answered once, with its own body,
// on a thread of the adapter. At the same time the server's highest count of parallel requests
// must keep to the bound, shared by all loops.
TEST_P(CurlInFlightThreadsTest, FiveHundredCompleteOnceOnTheAdapterThreads) {
  const InFlightCase &c = GetParam();
  LoopbackServer server(c.server);
  AsyncProbe probe;
  tarvex_curl_options options = ScopedAdapter::plain_http(c.max_transfers);
  options.loop_threads = c.loop_threads;
  ScopedAdapter adapter(options);
  ASSERT_EQ(adapter.code(), TARVEX_OK);

  constexpr int kSenders = 4;
  constexpr int kEach = 125;
  std::vector<std::vector<tarvex_async_result *>> results(kSenders);
  for (int t = 0; t < kSenders; ++t) {
    for (int i = 0; i < kEach; ++i) {
      RequestData data;
      data.method = TARVEX_METHOD_POST;
      data.url = server.url("/echo");
      data.has_body = true;
      // Numbers the requests from 0 to 499 without gaps or repeats: sender 2 at position 5 gets 2
      // * 125 + 5 = 255, and its answer must be "POST 255".
      data.body = std::to_string(t * kEach + i);
      // Long enough for a request to wait its turn, since time spent in the queue counts towards
      // the timeout.
      data.timeout = 30;
      // Prepared before the threads start, so that they do nothing but send and overlap as much as
      // they can.
      results[t].push_back(probe.prepare(std::move(data)));
    }
  }
  // Holds the main thread too, so an answer given on any thread of the test would be noticed.
  std::set<std::thread::id> senders{std::this_thread::get_id()};
  std::mutex senders_mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < kSenders; ++t) {
    threads.emplace_back([&, t] {
      {
        std::lock_guard<std::mutex> lock(senders_mutex);
        senders.insert(std::this_thread::get_id());
      }
      // Zero for all 500: those beyond the bound are queued and not refused.
      for (tarvex_async_result *result : results[t]) EXPECT_EQ(probe.send(result), 0);
    });
  }
  for (std::thread &thread : threads) thread.join();
  ASSERT_TRUE(probe.wait_for(kSenders * kEach));

  std::set<std::thread::id> answering;
  for (int t = 0; t < kSenders; ++t) {
    for (int i = 0; i < kEach; ++i) {
      Answer answer = probe.answer(results[t][i]);
      EXPECT_EQ(answer.count, 1);
      EXPECT_EQ(answer.status, 200u);
      EXPECT_EQ(answer.body, "POST " + std::to_string(t * kEach + i));
      answering.insert(answer.thread);
    }
  }
  // As many answering threads as loops means that none of the loops stood idle, and that no other
  // thread gave an answer.
  ASSERT_EQ(answering.size(), size_t{c.loop_threads});
  for (std::thread::id thread : answering) EXPECT_EQ(senders.count(thread), 0u);
  EXPECT_LE(server.max_in_flight(), static_cast<int>(c.max_transfers));
  // Nothing was answered twice after the count was reached.
  EXPECT_EQ(probe.answered(), size_t{kSenders * kEach});
}

// Each loop queued what came to it in turn once its own places were taken,
// while another loop still had room: with 1,000 in flight over 11 loops, one
// request waited for another's answer.
TEST(CurlQueueThreadsTest, RequestDoesNotWaitWhileAnotherLoopHasRoom) {
  LoopbackServer server;
  SilentSocket silent;
  AsyncProbe probe;
  // Declared outside the adapter's block, so the connections stay open until the adapter has shut
  // down. Closing them earlier would end the held transfers and free their places.
  std::vector<int> accepted;
  {
    // Two places on the first loop, one on the second.
    tarvex_curl_options options = ScopedAdapter::plain_http(3);
    options.loop_threads = 2;
    ScopedAdapter adapter(options);
    ASSERT_EQ(adapter.code(), TARVEX_OK);
    // One answered request first, so that the next turn is the second loop's.
    RequestData first;
    first.url = server.url("/echo");
    probe.start(first);
    // The answer must be in before the held requests start, so that all three places are free
    // again.
    ASSERT_TRUE(probe.wait_for(1));
    // In turn these would go to the second, first and second loop again.
    for (int i = 0; i < 3; ++i) {
      RequestData held;
      held.url = silent.url("/echo");
      // Longer than one poll below may wait, so a held request does not free its place by timing
      // out during the first poll.
      held.timeout = 30;
      probe.start(held);
    }
    // All three connect at once; the poll's bound is reached only on failure.
    for (int i = 0; i < 3; ++i) {
      pollfd waiting{silent.fd(), POLLIN, 0};
      // A request stuck in a queue never connects; poll then returns 0 and the loop stops with
      // fewer than three connections.
      if (::poll(&waiting, 1, 20000) != 1) break;
      accepted.push_back(::accept(silent.fd(), nullptr, nullptr));
    }
    EXPECT_EQ(accepted.size(), 3u) << "a request waited in a full loop's queue";
    // The shutdown answers the three held requests.
  }
  for (int fd : accepted) ::close(fd);
}

// A request's timeout runs from the moment it is sent, waiting included. The one that expires is
// queued behind another with a longer timeout, so looking at the head of the queue alone would
// miss it.
TEST(CurlQueueThreadsTest, WaitingRequestIsAnsweredWhenItsTimeoutEndsNotWhenPlaceFrees) {
  LoopbackServer server;
  SilentSocket silent;
  AsyncProbe probe;
  ScopedAdapter adapter(ScopedAdapter::plain_http(1));
  ASSERT_EQ(adapter.code(), TARVEX_OK);
  // The only place in flight is held for the real two-second timeout.
  RequestData stuck;
  stuck.url = silent.url("/echo");
  stuck.timeout = 2;
  RequestData expires_waiting;
  expires_waiting.url = server.url("/echo");
  expires_waiting.timeout = 1;
  RequestData waits;
  waits.url = server.url("/echo");
  waits.timeout = 30;
  // The names give the order in which the answers are expected, not the order of sending. At one
  // second the queued request expires, at two seconds the stuck one frees the place, and then the
  // remaining one is sent and answered.
  tarvex_async_result *first = probe.start(stuck);
  tarvex_async_result *third = probe.start(waits);
  tarvex_async_result *second = probe.start(expires_waiting);
  ASSERT_TRUE(probe.wait_for(3));

  Answer a = probe.answer(first);
  Answer b = probe.answer(second);
  Answer c = probe.answer(third);
  // Its time ran out behind another in the queue: answered like a timeout at
  // its own end, while the place it waited for was still taken, and never sent.
  EXPECT_EQ(b.order, 1u);
  EXPECT_EQ(b.status, 0u);
  EXPECT_EQ(a.order, 2u);
  EXPECT_EQ(a.status, 0u);
  EXPECT_EQ(c.order, 3u);
  EXPECT_EQ(c.status, 200u);
  // Just the request with the long timeout reached this server; the expired one left the queue
  // without being sent.
  EXPECT_EQ(server.seen().size(), 1u);
}

// The queue had no bound, and each queued request held an easy handle of its
// own: 20,000 requests waiting for a silent server took 123 MB.
TEST(CurlQueueThreadsTest, RequestsBeyondTheWaitingBoundAreAnsweredAtOnceUnsent) {
  SilentSocket silent;
  AsyncProbe probe;
  constexpr size_t kWaiting = 3;
  std::vector<tarvex_async_result *> results;
  {
    tarvex_curl_options options = ScopedAdapter::plain_http(1);
    options.max_waiting = kWaiting;
    ScopedAdapter adapter(options);
    ASSERT_EQ(adapter.code(), TARVEX_OK);
    // Six requests: index 0 takes the place in flight, 1 to 3 wait, and 4 and 5 find the queue
    // full.
    for (size_t i = 0; i < 1 + kWaiting + 2; ++i) {
      RequestData data;
      data.url = silent.url("/echo");
      // Far longer than the test runs, so no answer before the shutdown can come from a timeout.
      data.timeout = 100;
      results.push_back(probe.prepare(std::move(data)));
    }
    // Taken before the first send; the difference below then counts the handles made for these
    // requests.
    size_t handles_before = easy_handles_created();
    // One in flight and three waiting behind it.
    for (size_t i = 0; i < 1 + kWaiting; ++i) EXPECT_EQ(probe.send(results[i]), 0);
    EXPECT_EQ(probe.answered(), 0u);
    // Waiting requests hold no easy handle: only the one in flight may have taken one.
    EXPECT_LE(easy_handles_created() - handles_before, 1u);
    for (size_t i = 1 + kWaiting; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(probe.send(results[i]), 1);
      Answer answer = probe.answer(results[i]);
      EXPECT_EQ(answer.count, 1);
      EXPECT_EQ(answer.status, 0u);
      EXPECT_EQ(answer.thread, std::this_thread::get_id()) << "answered inside the call, unsent";
    }
    // The two refused requests are the only ones answered so far, so refusing them did not disturb
    // the four that are held.
    EXPECT_EQ(probe.answered(), 2u);
  }
  // The shutdown answers the four it holds.
  EXPECT_EQ(probe.answered(), results.size());
}

// With one place in flight and one to wait, two requests fill the adapter. Each answer then sends
// the next, which fits only if the answered request has given up its place before its answer is
// delivered.
TEST(CurlQueueThreadsTest, AnsweredRequestsLeaveRoomForTheirFollowers) {
  LoopbackServer server;
  AsyncProbe probe;
  constexpr size_t kChain = 6;
  std::vector<tarvex_async_result *> results;
  for (size_t i = 0; i < kChain; ++i) {
    RequestData data;
    data.url = server.url("/echo");
    results.push_back(probe.prepare(std::move(data)));
  }
  // Requests 0 and 1 are sent by hand, so the answers carry on from 2. Six answers draw the
  // numbers 2 to 7, and those from 6 on send nothing.
  std::atomic<size_t> next{2};
  std::atomic<int> refused{0};
  {
    tarvex_curl_options options = ScopedAdapter::plain_http(1);
    options.max_waiting = 1;
    ScopedAdapter adapter(options);
    ASSERT_EQ(adapter.code(), TARVEX_OK);
    // Each answer sends the next request from the answering thread, as a run
    // that goes on does; the answered one no longer counts by then.
    probe.on_answer = [&](tarvex_async_result *) {
      size_t n = next++;
      // A send that finds no room returns 1 and is counted here. The check waits until the
      // adapter's thread has ended.
      if (n < kChain && probe.send(results[n]) != 0) ++refused;
    };
    EXPECT_EQ(probe.send(results[0]), 0);
    EXPECT_EQ(probe.send(results[1]), 0);
    ASSERT_TRUE(probe.wait_for(kChain));
    // The adapter's thread is joined here, after the last answer.
  }
  probe.on_answer = nullptr;
  EXPECT_EQ(refused.load(), 0);
  for (tarvex_async_result *result : results) EXPECT_EQ(probe.answer(result).status, 200u);
}

// Shutdown must answer what is in flight, what is queued and what is sent while it goes on. Forty
// requests are outstanding with 8 places, so at least 32 wait, and the first ten answers each send
// one more, for 50 in all.
TEST(CurlShutdownThreadsTest, OutstandingRequestsAreAllAnswered) {
  SilentSocket silent;
  AsyncProbe probe;
  constexpr size_t kRequests = 40;
  constexpr size_t kFollowUps = 10;
  std::atomic<size_t> follow_ups{0};
  std::vector<tarvex_async_result *> results;
  {
    ScopedAdapter adapter(ScopedAdapter::plain_http(8));
    ASSERT_EQ(adapter.code(), TARVEX_OK);
    for (size_t i = 0; i < kRequests + kFollowUps; ++i) {
      RequestData data;
      data.url = silent.url("/echo");
      data.timeout = 100;
      results.push_back(probe.prepare(std::move(data)));
    }
    // A run that goes on after its answer sends its next request from the answering thread.
    probe.on_answer = [&](tarvex_async_result *) {
      size_t n = follow_ups++;
      // The result of send is left unchecked, because a follow-up may be taken or answered at
      // once; what matters is that it has its one answer when the shutdown is over.
      if (n < kFollowUps) probe.send(results[kRequests + n]);
    };
    for (size_t i = 0; i < kRequests; ++i) EXPECT_EQ(probe.send(results[i]), 0);
    // The server stays silent and the timeout is 100 seconds, so the answers counted later come
    // from the shutdown.
    EXPECT_EQ(probe.answered(), 0u);
    // The adapter's destructor shuts it down with everything outstanding.
  }
  EXPECT_EQ(probe.answered(), kRequests + kFollowUps);
  for (tarvex_async_result *result : results) {
    Answer answer = probe.answer(result);
    EXPECT_EQ(answer.count, 1);
    EXPECT_EQ(answer.status, 0u);
    EXPECT_FALSE(answer.has_reader);
  }
  RequestData data;
  data.url = silent.url("/echo");
  tarvex_async_result *late = probe.prepare(data);
  // The answer callback is still set and runs for this request too, but its counter is past ten by
  // now, so it sends nothing more.
  EXPECT_EQ(probe.send(late), 1) << "answered at once after shutdown";
  EXPECT_EQ(probe.answered(), kRequests + kFollowUps + 1);
  // The callback refers to locals that are destroyed before the probe, so it is taken out first.
  probe.on_answer = nullptr;
}

}  // namespace
}  // namespace curl_test
