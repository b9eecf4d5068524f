// The exchange with the host: sending behind the circuit breaker, timeouts,
// reading the body, failure lines and the stale decision.
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "async/internal.h"
#include "codec/strings.h"
#include "support/support.h"
#include "transport/circuit.h"
#include "transport/exchange.h"

namespace {

using tarvex::test::alloc_sweep;
using tarvex::test::LogRecorder;
using tarvex::test::make_context;
using tarvex::test::ScopedClock;

// Drives a request through sending, the host's answer and reading the body, first with the
// synchronous calls and then with the asynchronous ones. The context's userdata holds the address
// of a fake host; the request callback finds it there, records what it was given and puts a status
// and a reader into the response, from which tarvex_read_body then pulls the text. Circuit state
// lives outside the contexts, so both fixtures release it after a test. The remaining tests call
// the failure logger and the stale decision directly with tables of inputs.
constexpr const char kUrl[] = "https://trust.example.com/publickeys";

// Chooses how the fake answers a read. kNone installs no reader at all, kBody delivers the text,
// and the other three return an abort, an error or an impossible count without writing to the
// buffer.
enum class Reader { kNone, kBody, kAbort, kError, kOvercount };

// Prepares a context whose userdata is the test host,
// with a service URL, a 17 s timeout and the log recorder attached.
void configure_host(tarvex::Ptr<tarvex_context> &context, void *host, LogRecorder &log) {
  // An ASSERT in this helper leaves the helper alone, which is why both fixtures wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  context = make_context();
  ASSERT_EQ(tarvex_config_string(context.get(), TARVEX_CONFIG_SERVICE_URL,
                                 "https://[service].example.com"),
            TARVEX_OK);
  // The host travels through the string setter as a bare address. It has to come back unchanged
  // from tarvex_userdata, since the fakes cast it straight to their own type.
  ASSERT_EQ(
      tarvex_config_string(context.get(), TARVEX_CONFIG_USERDATA, static_cast<const char *>(host)),
      TARVEX_OK);
  // 17 differs from every timeout the tests pass in themselves, so seeing it proves the value came
  // from the context.
  ASSERT_EQ(tarvex_config_int(context.get(), TARVEX_CONFIG_REQUEST_TIMEOUT, 17), TARVEX_OK);
  log.attach(context.get());
}

// A host that answers every request at once with a fixed status and body.
struct FakeHost {
  uint32_t status = 200;
  Reader reader = Reader::kBody;
  std::string body;
  size_t chunk = SIZE_MAX;  // largest count handed back by one read
  // Nothing rewinds this between requests. A test that sends again needs a new FakeHost or has to
  // set it to 0, or the next body comes out empty.
  size_t offset = 0;
  // The start value cannot be mistaken for the 0 that a full buffer offers.
  size_t last_capacity = SIZE_MAX;
  int calls = 0;
  bool had_timeout = false;
  int32_t timeout_seen = 0;

  // The reader is a plain function pointer, so the object comes in through userdata. It returns
  // the smallest of the space offered, the chunk size and what is left: 8 bytes with a chunk of 3
  // and ample space come as 3, 3, 2 and then 0.
  static size_t read(char *buffer, size_t capacity, void *userdata) {
    auto *host = static_cast<FakeHost *>(userdata);
    host->last_capacity = capacity;
    switch (host->reader) {
      case Reader::kAbort:
        return TARVEX_READ_ABORTED;
      case Reader::kError:
        return TARVEX_READ_ERROR;
      case Reader::kOvercount:
        // The count claims one byte more than was offered though nothing was written. The caller
        // must reject it, as using it would run past the buffer.
        return capacity + 1;
      default:
        break;
    }
    // The offset grows by no more than what is left, so the subtraction cannot wrap below zero
    // while the body stays unchanged.
    size_t count = std::min({capacity, host->chunk, host->body.size() - host->offset});
    memcpy(buffer, host->body.data() + host->offset, count);
    host->offset += count;
    return count;
  }

  // With kNone the read pointer is left as it was, so the response has to be zeroed beforehand or
  // an old reader would still be used.
  void answer(tarvex_response *response) {
    response->status = status;
    if (reader != Reader::kNone) {
      response->read = &FakeHost::read;
      response->read_userdata = this;
    }
  }

  static FakeHost *of(tarvex_context *context) {
    void *userdata = nullptr;
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(tarvex_userdata(context, &userdata), TARVEX_OK);
    return static_cast<FakeHost *>(userdata);
  }

  static int request(tarvex_context *context, const tarvex_request *request,
                     tarvex_response *response) {
    FakeHost *host = of(context);
    host->calls++;
    host->had_timeout = request->timeout != nullptr;
    // The number is copied, not the pointer, because the pointer may lead to a timeout that exists
    // just for the duration of the call.
    host->timeout_seen = request->timeout != nullptr ? *request->timeout : 0;
    host->answer(response);
    // The return value is 0 even for status 0 or 503; the outcome travels in the response.
    return 0;
  }
};

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(configure_host(context_, &host_, log_));
    tarvex_context *context = context_.get();
    ASSERT_EQ(tarvex_config_request_callback(context, &FakeHost::request), TARVEX_OK);
    // The URL is a literal, so nothing may free it through this request.
    request_.url = const_cast<char *>(kUrl);
  }
  // An open circuit left behind would make the next test's requests to the same host fail.
  void TearDown() override { tarvex_circuit_release_all(); }

  // The argument is the number of failures that opens the circuit: with 2, the second failed
  // exchange does it.
  void breaker(uint32_t failures) {
    tarvex_circuitbreaker_requirement requirement{failures, 1, 10, nullptr};
    ASSERT_EQ(tarvex_config_circuitbreaker_requirement(context_.get(), &requirement), TARVEX_OK);
  }

  // The caller's sequence: send, then read the body when the send went out.
  tarvex_result exchange(std::string *body) {
    // Clearing the response stops the status or reader of an earlier exchange from showing up in
    // this one.
    response_ = {};
    tarvex_result rc = tarvex_send(context_.get(), &request_, &response_);
    // A refused send leaves *body untouched, so callers may look at it only when the send went
    // out.
    if (rc != TARVEX_OK) return rc;
    tarvex::Ptr<char> text;
    rc = tarvex_read_body(context_.get(), &request_, &response_, tarvex::out(text));
    *body = text != nullptr ? text.get() : "<null>";
    // Failures found while reading are logged here by the caller, whereas tarvex_send logs an open
    // circuit itself.
    if (rc != TARVEX_OK) tarvex_log_request_failure(context_.get(), &request_, &response_, rc);
    return rc;
  }

  // Level and text both have to match in full; part of a line is not enough.
  bool logged(uint32_t level, const std::string &text) {
    for (const auto &l : log_.lines()) {
      if (l.level == level && l.text == text) return true;
    }
    return false;
  }

  ScopedClock clock_{1'700'000'000};
  // Declared before context_, so it is destroyed after the context that holds its address.
  FakeHost host_;
  tarvex::Ptr<tarvex_context> context_;
  LogRecorder log_;
  tarvex_request request_{};
  tarvex_response response_{};
};

TEST_F(ExchangeTest, SendWithoutCallbackFailsBeforeTheBreaker) {
  tarvex::Ptr<tarvex_context> bare = make_context();
  tarvex_circuitbreaker_requirement requirement{1, 1, 10, nullptr};
  ASSERT_EQ(tarvex_config_circuitbreaker_requirement(bare.get(), &requirement), TARVEX_OK);
  tarvex_request no_url{};  // the breaker would answer 8 for it
  tarvex_response response{};
  // Both faults are present, a missing callback and a missing URL. Getting the callback error
  // proves that this check comes first.
  EXPECT_EQ(tarvex_send(bare.get(), &no_url, &response), TARVEX_ERR_NO_REQUEST_CALLBACK);
  EXPECT_EQ(tarvex_send(nullptr, &request_, &response), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_send(context_.get(), nullptr, &response), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_send(context_.get(), &request_, nullptr), TARVEX_ERR_BAD_ARGUMENT);
  // The last two refused calls used a context with a working callback, so a count of 0 shows the
  // arguments were checked before the host was called.
  EXPECT_EQ(host_.calls, 0);
}

TEST_F(ExchangeTest, TimeoutDefaultsToTheContext) {
  struct Case {
    bool has_pointer;
    int32_t timeout;
    int32_t seen;
    const char *reason;
  };
  const Case cases[] = {
      {true, 25, 25, "a positive timeout is kept"},
      {true, 0, 17, "zero takes the context's"},
      {true, -5, 17, "negative takes the context's"},
      {false, 0, 17, "no pointer: the context's, for the call only"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // The call may write to the timeout, so it gets a local copy of the constant row.
    int32_t timeout = c.timeout;
    request_.timeout = c.has_pointer ? &timeout : nullptr;
    tarvex_response response{};
    ASSERT_EQ(tarvex_send(context_.get(), &request_, &response), TARVEX_OK);
    EXPECT_TRUE(host_.had_timeout);
    EXPECT_EQ(host_.timeout_seen, c.seen);
    // With a pointer, the timeout in force is written back to the caller's variable: 0 or -5 reads
    // 17 afterwards, while 25 stays.
    if (c.has_pointer) {
      EXPECT_EQ(request_.timeout, &timeout);
      EXPECT_EQ(timeout, c.seen);
    } else {
      EXPECT_EQ(request_.timeout, nullptr) << "the local timeout must not outlive the call";
    }
  }
}

TEST_F(ExchangeTest, StatusAndBody) {
  struct Case {
    uint32_t status;
    Reader reader;
    const char *body;
    size_t chunk;
    tarvex_result rc;
    // "<null>" and "" differ: a reader that delivers nothing gives an empty string, no reader
    // gives a null body.
    const char *read;
    const char *reason;
  };
  // Success is 200 to 299, with 199 and 300 as the nearest failures. For a status outside that
  // range the body is withheld even though the reader could deliver it.
  const Case cases[] = {
      {200, Reader::kBody, "{\"keys\":[]}", SIZE_MAX, TARVEX_OK, "{\"keys\":[]}", "plain body"},
      {299, Reader::kBody, "x", SIZE_MAX, TARVEX_OK, "x", "top of the success range"},
      {200, Reader::kBody, "abcdefgh", 1, TARVEX_OK, "abcdefgh", "one byte per read"},
      {200, Reader::kBody, "", SIZE_MAX, TARVEX_OK, "", "a reader with an empty body"},
      {204, Reader::kNone, "", SIZE_MAX, TARVEX_OK, "<null>", "no reader, no body"},
      {199, Reader::kBody, "x", SIZE_MAX, TARVEX_ERR_HTTP_STATUS, "<null>", "below 200"},
      {300, Reader::kBody, "x", SIZE_MAX, TARVEX_ERR_HTTP_STATUS, "<null>", "redirect"},
      {404, Reader::kBody, "x", SIZE_MAX, TARVEX_ERR_HTTP_STATUS, "<null>", "not found"},
      {0, Reader::kNone, "", SIZE_MAX, TARVEX_ERR_HTTP_STATUS, "<null>", "host could not send"},
      {200, Reader::kAbort, "", SIZE_MAX, TARVEX_ERR_ABORTED, "<null>", "transfer aborted"},
      {200, Reader::kError, "", SIZE_MAX, TARVEX_ERR_BAD_RESPONSE, "<null>", "reader error"},
      {200, Reader::kOvercount, "", SIZE_MAX, TARVEX_ERR_BAD_RESPONSE, "<null>",
       "more than offered"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // Assigning a new value resets the offset and keeps the address of host_, which the context
    // still holds.
    host_ = FakeHost{};
    host_.status = c.status;
    host_.reader = c.reader;
    host_.body = c.body;
    host_.chunk = c.chunk;
    std::string body;
    EXPECT_EQ(exchange(&body), c.rc);
    EXPECT_EQ(body, c.read);
  }
}

TEST_F(ExchangeTest, BodySizeLimit) {
  ASSERT_EQ(tarvex_config_int(context_.get(), TARVEX_CONFIG_MAX_RESPONSE_SIZE, 16), TARVEX_OK);
  struct Case {
    size_t length;
    size_t chunk;
    // The smaller of the length and the limit of 16.
    size_t kept;
    const char *reason;
  };
  const Case cases[] = {
      {15, SIZE_MAX, 15, "one below the limit"},
      {16, SIZE_MAX, 16, "exactly the limit is returned whole"},
      {16, 3, 16, "the limit reached in pieces"},
      {17, SIZE_MAX, 16, "longer bodies are cut at the limit"},
      {1000, 7, 16, "much longer"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    host_ = FakeHost{};
    // Running through the alphabet makes a lost, repeated or misplaced chunk visible in the
    // comparison.
    for (size_t i = 0; i < c.length; ++i) host_.body += static_cast<char>('a' + i % 26);
    host_.chunk = c.chunk;
    std::string body;
    // Cutting a body at the limit counts as success, so the result code does not tell the caller
    // that text is missing.
    ASSERT_EQ(exchange(&body), TARVEX_OK);
    EXPECT_EQ(body, host_.body.substr(0, c.kept));
    // Once 16 bytes are held there is one more read with no space on offer. The fake takes the
    // minimum with that capacity, so it copies nothing and returns 0.
    if (c.length >= 16) {
      EXPECT_EQ(host_.last_capacity, 0u) << "a full buffer offers 0 last";
    }
  }
}

TEST_F(ExchangeTest, ReadBodyArguments) {
  tarvex_response response{};
  // With status 200 and no reader this response is valid, so a refusal can stem from the null
  // argument alone.
  response.status = 200;
  EXPECT_EQ(tarvex_read_body(context_.get(), &request_, &response, nullptr),
            TARVEX_ERR_BAD_ARGUMENT);
  char *body = reinterpret_cast<char *>(1);
  // A missing response counts as a bad answer and not as a bad argument, unlike the other null
  // pointers here.
  EXPECT_EQ(tarvex_read_body(context_.get(), &request_, nullptr, &body), TARVEX_ERR_BAD_RESPONSE);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(tarvex_read_body(nullptr, &request_, &response, &body), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_read_body(context_.get(), nullptr, &response, &body), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(ExchangeTest, OpenCircuitRefusesWithoutCallingTheHost) {
  breaker(2);
  // Status 0 stands for a request that got no answer. It counts as the first failure, and the 503
  // below as the second, which opens the circuit.
  host_.status = 0;
  host_.reader = Reader::kNone;
  std::string body;
  EXPECT_EQ(exchange(&body), TARVEX_ERR_HTTP_STATUS);
  EXPECT_TRUE(logged(TARVEX_LOG_ERROR, std::string("GET ") + kUrl + " failed."));
  host_.status = 503;
  EXPECT_EQ(exchange(&body), TARVEX_ERR_HTTP_STATUS);
  EXPECT_TRUE(
      logged(TARVEX_LOG_ERROR, std::string("GET ") + kUrl + " responded with error code 503."));
  EXPECT_TRUE(
      logged(TARVEX_LOG_INFO, "Circuit breaker state changed to OPEN for host trust.example.com."));
  EXPECT_EQ(host_.calls, 2);

  // This response starts zeroed, so the 503 checked below must have been written by the refused
  // send and cannot be left over from the host.
  tarvex_response response{};
  EXPECT_EQ(tarvex_send(context_.get(), &request_, &response), TARVEX_ERR_CIRCUIT_OPEN);
  EXPECT_EQ(response.status, 503u);
  EXPECT_EQ(host_.calls, 2);
  EXPECT_TRUE(logged(TARVEX_LOG_ERROR,
                     std::string("GET ") + kUrl + " failed with a broken circuit error."));
}

TEST_F(ExchangeTest, FailureLines) {
  tarvex_request post{};
  post.method = TARVEX_METHOD_POST;
  post.url = const_cast<char *>("https://trust.example.com/blacklist");
  tarvex_request unknown_method = post;
  // The method numbers run from 0 to 6, so 7 is the first without a name and its line starts with
  // "Request".
  unknown_method.method = 7;
  // The zeroed method is 0, which is logged as GET.
  tarvex_request empty_url{};
  empty_url.url = const_cast<char *>("");
  tarvex_response not_found{404, nullptr, nullptr};
  tarvex_response nothing{0, nullptr, nullptr};
  struct Case {
    const tarvex_request *request;
    const tarvex_response *response;
    tarvex_result rc;
    const char *line;  // NULL: nothing is logged
  };
  // An HTTP error names the code only when a response with a nonzero status is at hand; with
  // status 0 or no response the line just says "failed.". Codes without wording of their own, such
  // as TARVEX_ERR_NO_MEMORY, end the same way. A null or empty URL is written as UNKNOWN_URL, and
  // result 0 logs nothing.
  const Case cases[] = {
      {&post, &not_found, TARVEX_ERR_HTTP_STATUS,
       "POST https://trust.example.com/blacklist responded with error code 404."},
      {&post, &nothing, TARVEX_ERR_HTTP_STATUS, "POST https://trust.example.com/blacklist failed."},
      {&post, nullptr, TARVEX_ERR_HTTP_STATUS, "POST https://trust.example.com/blacklist failed."},
      {&post, &nothing, TARVEX_ERR_ABORTED,
       "POST https://trust.example.com/blacklist was aborted."},
      {&post, &nothing, TARVEX_ERR_BAD_RESPONSE,
       "POST https://trust.example.com/blacklist responded with invalid data."},
      {&post, &nothing, TARVEX_ERR_CIRCUIT_OPEN,
       "POST https://trust.example.com/blacklist failed with a broken circuit error."},
      {&post, &nothing, TARVEX_ERR_NO_MEMORY, "POST https://trust.example.com/blacklist failed."},
      {&unknown_method, &nothing, TARVEX_ERR_FAILED,
       "Request https://trust.example.com/blacklist failed."},
      {&empty_url, &nothing, TARVEX_ERR_FAILED, "GET UNKNOWN_URL failed."},
      {nullptr, nullptr, TARVEX_ERR_ABORTED, "Request UNKNOWN_URL was aborted."},
      {&post, &not_found, TARVEX_OK, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line != nullptr ? c.line : "result 0");
    // Without clearing, lines from earlier rows would spoil the count of exactly one.
    log_.clear();
    tarvex_log_request_failure(context_.get(), c.request, c.response, c.rc);
    auto lines = log_.lines();
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty());
      // There is no line to index here, so the checks below must be skipped.
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, TARVEX_LOG_ERROR);
    EXPECT_EQ(lines[0].text, c.line);
  }
  // The position in the array is the method number, so the order of the names matters.
  const char *methods[] = {"GET", "POST", "PUT", "DELETE", "OPTIONS", "HEAD", "TRACE"};
  for (uint32_t m = 0; m < 7; ++m) {
    log_.clear();
    post.method = m;
    tarvex_log_request_failure(context_.get(), &post, &nothing, TARVEX_ERR_FAILED);
    EXPECT_TRUE(logged(TARVEX_LOG_ERROR,
                       std::string(methods[m]) + " https://trust.example.com/blacklist failed."));
  }
}

TEST_F(ExchangeTest, StaleDecision) {
  struct Case {
    bool use_stale;
    int32_t stale_limit;  // context setting, 0 keeps the default 86400
    // Only the presence of a cached entry matters here; true passes "{}" and false passes null.
    bool entry;
    // A negative value is the age past expiry: -100 means the entry expired 100 seconds ago.
    int64_t until_expiry;
    int32_t lifetime;
    // A positive value replaces the context's limit; zero and negative values leave it in force.
    int32_t override_limit;
    bool serve;
    const char *reason;
  };
  // An entry is served from the moment it expires until just before its window ends: with lifetime
  // 3600, ages 0 and 1799 pass and 1800 does not. A smaller limit shortens the window, so a limit
  // of 120 refuses age 120, while an override of 200 lets age 150 through again.
  const Case cases[] = {
      {false, 0, true, -100, 3600, 0, false, "use_stale off"},
      {true, 0, false, -100, 3600, 0, false, "nothing cached"},
      {true, 0, true, 10, 3600, 0, false, "not expired yet"},
      {true, 0, true, 0, 3600, 0, true, "expires right now"},
      {true, 0, true, -100, 0, 0, false, "no lifetime"},
      {true, 0, true, -100, 3600, 0, true, "100 s past, window 1800"},
      {true, 0, true, -1799, 3600, 0, true, "just inside the 1800 s window"},
      {true, 0, true, -1800, 3600, 0, false, "the window is exclusive"},
      {true, 0, true, -2000, 3600, 0, false, "2000 s past"},
      {true, 0, true, -299, 60, 0, true, "short lifetime: window is 300"},
      {true, 0, true, -300, 60, 0, false, "short lifetime: 300 is outside"},
      {true, 0, true, -500, 600, 0, true, "lifetime over 300: window is the lifetime"},
      {true, 0, true, -600, 600, 0, false, "lifetime over 300: at the lifetime"},
      {true, 120, true, -100, 3600, 0, true, "context stale limit 120"},
      {true, 120, true, -120, 3600, 0, false, "age at the context's limit"},
      {true, 120, true, -150, 3600, 200, true, "positive override wins"},
      {true, 120, true, -150, 3600, -1, false, "negative override ignored"},
      {true, 0, true, -50, 30, 40, false, "limit 40 below lifetime: window 30"},
      {true, 0, true, -25, 30, 40, true, "limit 40 below lifetime: inside 30"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // A fresh context for each row keeps the settings of one row from reaching the next.
    tarvex::Ptr<tarvex_context> context = make_context();
    ASSERT_EQ(tarvex_config_int(context.get(), TARVEX_CONFIG_USE_STALE, c.use_stale ? 1 : 0),
              TARVEX_OK);
    ASSERT_EQ(tarvex_config_int(context.get(), TARVEX_CONFIG_STALE_LIMIT, c.stale_limit),
              TARVEX_OK);
    EXPECT_EQ(tarvex_refresh_stale(context.get(), c.entry ? "{}" : nullptr, c.until_expiry,
                                   c.lifetime, c.override_limit),
              c.serve);
  }
  // A null context means no stale entry is served.
  EXPECT_FALSE(tarvex_refresh_stale(nullptr, "{}", -1, 3600, 0));
}

TEST_F(ExchangeTest, AllocationFailuresSendingAndReading) {
  breaker(3);
  const char *names[] = {"customers"};
  tarvex::Ptr<tarvex_array> exempt;
  ASSERT_EQ(tarvex_alloc_array(names, 1, tarvex::out(exempt)), TARVEX_OK);
  tarvex_circuitbreaker_requirement requirement{3, 1, 10, exempt.get()};
  // This replaces the requirement set by breaker(3) with one that has the same numbers and also a
  // list of names.
  ASSERT_EQ(tarvex_config_circuitbreaker_requirement(context_.get(), &requirement), TARVEX_OK);
  host_.body = "{\"publicKeys\":[\"k1\",\"k2\"]}";
  alloc_sweep([&] {
    // Each run starts without circuit state, so failures from earlier runs cannot add up to the 3
    // that open the circuit.
    tarvex_circuit_release_all();
    // The body is sent anew on each run; without rewinding, a second run would read nothing.
    host_.offset = 0;
    std::string body;
    tarvex_result rc = exchange(&body);
    // After a failure the string holds nothing worth comparing, so the text is checked on success
    // alone.
    if (rc == TARVEX_OK) {
      EXPECT_EQ(body, host_.body);
    }
    return rc;
  });
  // A body that fills the buffer is kept without shrinking it.
  ASSERT_EQ(tarvex_config_int(context_.get(), TARVEX_CONFIG_MAX_RESPONSE_SIZE, 8), TARVEX_OK);
  alloc_sweep([&] {
    host_.offset = 0;
    std::string body;
    tarvex_result rc = exchange(&body);
    if (rc == TARVEX_OK) {
      // The 26-byte body is cut to its first 8 bytes, {"public.
      EXPECT_EQ(body, host_.body.substr(0, 8));
    }
    return rc;
  });
}

// The asynchronous send, with a host that answers inside the callback or
// later on its own thread.
struct AsyncHost {
  // Only answer() and its reader are used from this fake. The userdata is the AsyncHost here, so
  // FakeHost::request would cast it to the wrong type.
  FakeHost answer;
  bool deferred = false;
  int calls = 0;
  const tarvex_request *request = nullptr;
  int32_t *timeout = nullptr;
  int32_t timeout_seconds = 0;
  // It has to be joined before the host is destroyed, since destroying a joinable std::thread ends
  // the program.
  std::thread worker;
  // Set by the continuation.
  std::atomic<bool> continued{false};
  tarvex_result read_rc = TARVEX_ERR_FAILED;
  std::string body;

  // The asynchronous callbacks receive just the result, so the host is reached through the
  // result's context and that context's userdata.
  static AsyncHost *of(tarvex_async_result *result) {
    tarvex_context *context = nullptr;
    EXPECT_EQ(tarvex_async_result_source(result, &context), TARVEX_OK);
    void *userdata = nullptr;
    EXPECT_EQ(tarvex_userdata(context, &userdata), TARVEX_OK);
    return static_cast<AsyncHost *>(userdata);
  }

  static void finish(tarvex_async_result *result) {
    AsyncHost *host = of(result);
    tarvex_response *response = nullptr;
    ASSERT_EQ(tarvex_async_get_response(result, &response), TARVEX_OK);
    // The response has to be complete before tarvex_async_next, because that call runs the
    // continuation, which reads it at once.
    host->answer.answer(response);
    tarvex_async_next(result);
  }

  static int request_callback(tarvex_async_result *result, const tarvex_request *request,
                              int32_t *timeout, int32_t timeout_seconds) {
    AsyncHost *host = of(result);
    host->calls++;
    host->request = request;
    host->timeout = timeout;
    host->timeout_seconds = timeout_seconds;
    if (host->deferred) {
      // The thread captures the bare result pointer, so the result has to stay alive until the
      // thread is joined. The fields above are written before the thread starts, so it sees them.
      host->worker = std::thread([result] { finish(result); });
    } else {
      finish(result);
    }
    return 0;
  }

  static void continuation(tarvex_async_result *result) {
    AsyncHost *host = of(result);
    tarvex::Ptr<char> text;
    tarvex_context *context = nullptr;
    tarvex_async_result_source(result, &context);
    tarvex_request *request = nullptr;
    tarvex_response *response = nullptr;
    tarvex_async_get_request(result, &request);
    tarvex_async_get_response(result, &response);
    // Reading comes before the two release calls below, as it still needs both the request and the
    // response.
    host->read_rc = tarvex_read_body(context, request, response, tarvex::out(text));
    host->body = text != nullptr ? text.get() : "<null>";
    tarvex_async_release_request(result);
    tarvex_async_clear_response(result);
    // Set last, so whoever sees true also sees read_rc and the body.
    host->continued = true;
  }
};

class AsyncExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(configure_host(context_, &host_, log_));
    tarvex_context *context = context_.get();
    ASSERT_EQ(tarvex_config_async_request_callback(context, &AsyncHost::request_callback),
              TARVEX_OK);
    ASSERT_EQ(tarvex_async_result_init(context, tarvex::out(result_)), TARVEX_OK);
  }
  void TearDown() override {
    // The worker may still be using the result, so it is joined before anything is released.
    // Without a thread, or after a test has joined it, joinable() is false.
    if (host_.worker.joinable()) host_.worker.join();
    // The request is reached through the result, so it has to go before result_ is reset.
    tarvex_async_release_request(result_.get());
    result_.reset();
    tarvex_circuit_release_all();
  }

  // Fills the result's request as a step does and sends it.
  tarvex_result send(int32_t timeout = 0) {
    tarvex_request *request = nullptr;
    EXPECT_EQ(tarvex_async_get_request(result_.get(), &request), TARVEX_OK);
    // The request gets a copy of its own and not the literal, because tarvex_async_release_request
    // later disposes of it.
    EXPECT_EQ(tarvex_strdup(kUrl, &request->url), TARVEX_OK);
    *request->timeout = timeout;
    // The continuation has to be in place before sending, since the host may answer before
    // tarvex_async_send returns.
    result_->next = &AsyncHost::continuation;
    return tarvex_async_send(result_.get());
  }

  ScopedClock clock_{1'700'000'000};
  AsyncHost host_;
  tarvex::Ptr<tarvex_context> context_;
  LogRecorder log_;
  tarvex::Ptr<tarvex_async_result> result_;
};

TEST_F(AsyncExchangeTest, AnswerInsideTheCallback) {
  host_.answer.body = "{\"ok\":true}";
  // The host answers inside the callback, so the continuation has finished when send() returns and
  // the checks need no waiting.
  ASSERT_EQ(send(), TARVEX_OK);
  EXPECT_EQ(host_.calls, 1);
  EXPECT_TRUE(host_.continued);
  EXPECT_EQ(host_.read_rc, TARVEX_OK);
  EXPECT_EQ(host_.body, "{\"ok\":true}");
  EXPECT_EQ(host_.timeout_seconds, 17) << "a zero timeout takes the context's";
  EXPECT_EQ(host_.timeout, &result_->timeout_storage) << "the pointer lives in the result";
}

TEST_F(AsyncExchangeTest, KeepsAPositiveTimeout) {
  ASSERT_EQ(send(25), TARVEX_OK);
  EXPECT_EQ(host_.timeout_seconds, 25);
}

TEST_F(AsyncExchangeTest, RefusedWithoutCallbackOrWithOpenCircuit) {
  EXPECT_EQ(tarvex_async_send(nullptr), TARVEX_ERR_BAD_ARGUMENT);

  tarvex::Ptr<tarvex_context> bare = make_context();
  tarvex::Ptr<tarvex_async_result> other;
  ASSERT_EQ(tarvex_async_result_init(bare.get(), tarvex::out(other)), TARVEX_OK);
  // This context has no asynchronous request callback, so the result is refused before any host is
  // involved.
  EXPECT_EQ(tarvex_async_send(other.get()), TARVEX_ERR_NO_REQUEST_CALLBACK);

  tarvex_circuitbreaker_requirement requirement{1, 1, 10, nullptr};
  ASSERT_EQ(tarvex_config_circuitbreaker_requirement(context_.get(), &requirement), TARVEX_OK);
  host_.answer.status = 503;
  // Sending succeeds although the host answers 503; the HTTP failure appears in read_rc. With a
  // limit of 1, that single failure opens the circuit for the next send.
  ASSERT_EQ(send(), TARVEX_OK);
  EXPECT_EQ(host_.read_rc, TARVEX_ERR_HTTP_STATUS);
  EXPECT_EQ(send(), TARVEX_ERR_CIRCUIT_OPEN);
  EXPECT_EQ(host_.calls, 1) << "the host is not called for an open circuit";
  EXPECT_EQ(result_->response.status, 503u);
  EXPECT_EQ(result_->next, nullptr) << "the continuation must not run later";
  EXPECT_TRUE(log_.contains(std::string("GET ") + kUrl + " failed with a broken circuit error."));
}

class AsyncExchangeThreads : public AsyncExchangeTest {};

// The host answers on its own thread while the sender is still returning; the
// sender must not touch the result after the callback.
TEST_F(AsyncExchangeThreads, AnswerFromAnotherThread) {
  host_.deferred = true;
  host_.answer.body = "late answer";
  // Chunks of 2 split the 11 bytes, so the body has to be put together from several reads on the
  // worker thread.
  host_.answer.chunk = 2;
  ASSERT_EQ(send(), TARVEX_OK);
  // Joining first makes the worker's writes to read_rc and body visible here; checking earlier
  // would race with the continuation.
  host_.worker.join();
  EXPECT_TRUE(host_.continued);
  EXPECT_EQ(host_.read_rc, TARVEX_OK);
  EXPECT_EQ(host_.body, "late answer");
}

}  // namespace
