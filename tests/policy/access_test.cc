// The access check: one table of scenarios run synchronously and
// asynchronously (answered inside the callback, later, and from another
// thread), with the same outcome and the same requests each way.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"

namespace tarvex::test {
namespace {

// Drives the access check through a scripted host, so that each test decides what the policy
// service answers and when. A test builds required policies and a query, scripts the replies and
// compares a result code and a decision; asynchronously this takes init, begin, an answer from the
// host and then end. The policy cache outlives a single check, so repeated runs clear it before
// they count requests, and the test clock decides whether a cached answer is still live. The tests
// after the table cover expiry, refused arguments, an early end, cancellation and failed
// allocations.
struct Outcome {
  tarvex_result rc;
  uint32_t status;
  bool operator==(const Outcome &o) const { return rc == o.rc && status == o.status; }
};
// GoogleTest prints values through this operator, so a failed comparison shows both codes instead
// of raw bytes.
std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  return os << "{rc " << o.rc << ", status " << o.status << "}";
}

enum class Form { kSync, kAsyncInline, kAsyncLater, kAsyncThread };
// kSync has to stay first: the scenario test records the requests of the synchronous run and holds
// the other forms against them. A form placed before it would be compared with an empty list.
const Form kForms[] = {Form::kSync, Form::kAsyncInline, Form::kAsyncLater, Form::kAsyncThread};
const char *name(Form form) {
  switch (form) {
    case Form::kSync:
      return "sync";
    case Form::kAsyncInline:
      return "async, answered inside the callback";
    case Form::kAsyncLater:
      return "async, answered later";
    case Form::kAsyncThread:
      return "async, answered on another thread";
  }
  // Reached only by a value outside the enumerators; the switch returns for each named one.
  return "?";
}

// Value initialisation leaves user NULL, which the expected log lines show as user=''.
tarvex_access_query service_query() {
  tarvex_access_query q{};
  q.customer = "acme";
  q.service = "orders";
  q.instance = "orders-1";
  q.bearer_token = "token";
  return q;
}

class AccessCheck : public PolicyFixture {
 protected:
  // Runs one check in the given form and reduces it to an Outcome, so that all forms compare with
  // one expected value. The status starts at 77 so that a call that leaves it unwritten shows up
  // as a mismatch.
  Outcome check(Form form, const PolicyList &required, const tarvex_access_query &query) {
    Outcome outcome{TARVEX_ERR_FAILED, 77};
    if (form == Form::kSync) {
      outcome.rc = tarvex_check_access(context(), required.data(), required.count(), &query,
                                       &outcome.status);
      return outcome;
    }
    // This must precede begin, because the host may be asked for its answer during that call. Only
    // the inline form is answered there; the other two leave the request waiting in the host.
    answer_with(form == Form::kAsyncInline  ? Answering::kInsideTheCallback
                : form == Form::kAsyncLater ? Answering::kLater
                                            : Answering::kOnAnotherThread);
    tarvex::Ptr<tarvex_async_result> holder;
    outcome.rc = tarvex_async_result_init(context(), tarvex::out(holder));
    tarvex_async_result *result = holder.get();
    // Without a result object there is nothing to begin or end, so the decision is filled in as
    // denied here. The allocation sweep can take this path.
    if (outcome.rc != TARVEX_OK) return {outcome.rc, TARVEX_ACCESS_DENIED};
    Completion completion;
    outcome.rc = tarvex_async_check_access_begin(result, required.data(), required.count(), &query,
                                                 &Completion::done, &completion);
    if (outcome.rc == TARVEX_OK) {
      // Releases the deferred request; for the thread form it also joins the answering thread. The
      // wait has no timeout, so a completion that does not come hangs the test. It also keeps
      // completion in scope until the callback has used the pointer to it.
      answer_waiting();
      completion.wait();
      EXPECT_EQ(completion.calls(), 1);
      outcome.rc = tarvex_async_check_access_end(result, &outcome.status);
    } else {
      // A refused begin leaves nothing for end to report. Denied is filled in to match what the
      // synchronous call writes on failure, so one expected Outcome serves both.
      outcome.status = TARVEX_ACCESS_DENIED;
    }
    return outcome;
  }
};

// One policy each, differing only in the permission. The scope QX:acme:* covers both
// QX:acme:invoices and QX:acme:x, so against these answers the permission alone decides.
const std::string kGrants = answer_text({{{"QX:acme:orders:read"}, {"QX:acme:*"}}});
const std::string kGrantsOther = answer_text({{{"QX:acme:billing:read"}, {"QX:acme:*"}}});

TEST_F(AccessCheck, SameDecisionsAndRequestsBothWays) {
  const PolicyList read({{Strings{"QX:acme:orders:read"}, Strings{"QX:acme:invoices"}}});
  // Required policies are alternatives. The write permission of the first is not in kGrants, the
  // read permission of the second is, so the check is granted.
  const PolicyList second_satisfied({{Strings{"QX:acme:orders:write"}, Strings{"QX:acme:x"}},
                                     {Strings{"QX:acme:orders:read"}, Strings{"QX:acme:x"}}});
  const tarvex_access_query query = service_query();
  // required is a reference, so the lists above must outlive the table. before prepares the cache
  // or settings for one run; it is called after the common reset and before recorded requests are
  // cleared.
  struct Scenario {
    const char *reason;
    const PolicyList &required;
    std::vector<Reply> replies;
    Outcome expected;
    size_t requests;
    const char *line;  // logged at some level, when not NULL
    std::function<void()> before;
  };
  // A 404 or an empty set is a completed check that denies: the result is TARVEX_OK. Other
  // failures carry an error code, unless an expired answer can stand in. Answers live 600 seconds
  // here, so one aged 660 expired 60 seconds ago and still serves when the fetch gives 503, while
  // a successful fetch replaces it even if that turns a grant into a denial.
  const std::vector<Scenario> scenarios = {
      {"granted", read, {ok(kGrants)}, {TARVEX_OK, TARVEX_ACCESS_GRANTED}, 1, nullptr, {}},
      {"the second required policy is satisfied",
       second_satisfied,
       {ok(kGrants)},
       {TARVEX_OK, TARVEX_ACCESS_GRANTED},
       1,
       nullptr,
       {}},
      {"another permission",
       read,
       {ok(kGrantsOther)},
       {TARVEX_OK, TARVEX_ACCESS_DENIED},
       1,
       "Could not find matching policy: 1 policies tried",
       {}},
      {"not found",
       read,
       {error_status(404)},
       {TARVEX_OK, TARVEX_ACCESS_DENIED},
       1,
       "Could not find matching policy: 0 policies tried",
       {}},
      {"no policies",
       read,
       {ok("{\"policies\":[]}")},
       {TARVEX_OK, TARVEX_ACCESS_DENIED},
       1,
       "Received empty policy set: customer='acme', user='', service='orders', instance='orders-1'",
       {}},
      {"server error",
       read,
       {error_status(500)},
       {TARVEX_ERR_HTTP_STATUS, TARVEX_ACCESS_DENIED},
       1,
       "POST https://policysets.example.test/acme/policysets/query responded with error code 500.",
       {}},
      {"no response", read, {no_response()}, {TARVEX_ERR_HTTP_STATUS, 1}, 1, nullptr, {}},
      {"aborted body", read, {aborted_body()}, {TARVEX_ERR_ABORTED, 1}, 1, nullptr, {}},
      {"unreadable answer",
       read,
       {ok("{\"policies\":\"none\"}")},
       {TARVEX_ERR_BAD_RESPONSE, TARVEX_ACCESS_DENIED},
       1,
       "Could not parse access policies: customer='acme', user='', service='orders', "
       "instance='orders-1'",
       {}},
      {"a live cached answer makes no request",
       read,
       {},
       {TARVEX_OK, TARVEX_ACCESS_GRANTED},
       0,
       nullptr,
       [&] { cache_answer(query, kGrants, 10); }},
      {"an answer that expired a minute ago stands in for a failed fetch",
       read,
       {error_status(503)},
       {TARVEX_OK, TARVEX_ACCESS_GRANTED},
       1,
       nullptr,
       [&] { cache_answer(query, kGrants, 660); }},
      {"an answer past the stale limit does not",
       read,
       {error_status(503)},
       {TARVEX_ERR_HTTP_STATUS, TARVEX_ACCESS_DENIED},
       1,
       nullptr,
       [&] {
         // The limit goes first because cache_answer hands the context's current limit to the
         // cache along with the entry. At age 1000 the answer is 400 seconds past its lifetime,
         // beyond the 300 allowed.
         ASSERT_EQ(tarvex_config(context(), TARVEX_CONFIG_STALE_LIMIT, 300), TARVEX_OK);
         cache_answer(query, kGrants, 1000);
       }},
      {"a fresh answer replaces an expired one",
       read,
       {ok(kGrantsOther)},
       {TARVEX_OK, TARVEX_ACCESS_DENIED},
       1,
       nullptr,
       [&] { cache_answer(query, kGrants, 660); }},
  };
  for (const Scenario &s : scenarios) {
    SCOPED_TRACE(s.reason);
    // Declared outside the form loop so that the synchronous run's requests survive for the forms
    // after it.
    std::vector<std::string> reference;
    for (Form form : kForms) {
      SCOPED_TRACE(name(form));
      // Without this, the answer fetched by the previous form would serve the next one and the
      // request count would drop from 1 to 0.
      tarvex_cache_clear(tarvex_policy_cache);
      // Undoes the limit of 300 that one scenario sets. A limit of 0 does not forbid stale
      // answers: the scenario aged 660 relies on one under it.
      ASSERT_EQ(tarvex_config(context(), TARVEX_CONFIG_STALE_LIMIT, 0), TARVEX_OK);
      if (s.before) s.before();
      // Requests and log lines are cleared after the preparation, so that only what the check
      // itself causes is counted. script also drops replies left from the run before.
      host_.clear_requests();
      script(s.replies);
      log_.clear();
      EXPECT_EQ(check(form, s.required, query), s.expected);
      std::vector<SeenRequest> seen = host_.requests();
      // Fatal on purpose of order: the loop below and the comparison with reference mean little
      // once the count is wrong.
      ASSERT_EQ(seen.size(), s.requests);
      std::vector<std::string> requests;
      for (const SeenRequest &r : seen) {
        EXPECT_EQ(r.async, form != Form::kSync);
        // comparable shortens the Authorization value, whose nonce would otherwise make equal
        // requests differ.
        requests.push_back(comparable(r));
      }
      if (form == Form::kSync) reference = requests;
      EXPECT_EQ(requests, reference);
      if (s.line != nullptr) {
        EXPECT_TRUE(log_.contains(s.line)) << s.line;
      }
    }
  }
}

// Walks one answer across the edge of its lifetime: fetched at age 0, still used at 599, fetched
// again at 600.
TEST_F(AccessCheck, SecondCheckWithinTheLifetimeMakesNoRequest) {
  const PolicyList read({{Strings{"QX:acme:orders:read"}, Strings{"QX:acme:x"}}});
  tarvex_access_query query = service_query();
  for (Form form : kForms) {
    SCOPED_TRACE(name(form));
    tarvex_cache_clear(tarvex_policy_cache);
    host_.clear_requests();
    // One reply only, so a second fetch inside the lifetime would fail as well as raise the
    // request count.
    script({ok(kGrants)});
    EXPECT_EQ(check(form, read, query), (Outcome{TARVEX_OK, TARVEX_ACCESS_GRANTED}));
    clock_.advance(599);
    // The customer's case does not matter to the cache.
    query.customer = "ACME";
    EXPECT_EQ(check(form, read, query), (Outcome{TARVEX_OK, TARVEX_ACCESS_GRANTED}));
    query.customer = "acme";
    EXPECT_EQ(host_.request_count(), 1u);
    // 599 + 1 reaches 600 seconds, where the answer no longer counts as live; the edge itself is
    // already expired.
    clock_.advance(1);
    script({ok(kGrants)});
    EXPECT_EQ(check(form, read, query), (Outcome{TARVEX_OK, TARVEX_ACCESS_GRANTED}));
    EXPECT_EQ(host_.request_count(), 2u);
    // Takes back the 600 seconds, so that the next form starts from the same time.
    tarvex::testing::set_clock(kNow);
  }
}

TEST_F(AccessCheck, ArgumentsAndSettingsRefusedBeforeAnyRequest) {
  const PolicyList read({{Strings{"QX:p"}, Strings{"QX:s"}}});
  // The scope list is present but holds nothing, which is reported as missing data and not as a
  // bad argument.
  const PolicyList empty_scopes({{Strings{"QX:p"}, Strings{}}});
  const tarvex_access_query good = service_query();
  tarvex_access_query no_customer = good;
  no_customer.customer = nullptr;
  // The instance from good stays set while its service is gone. The service name configured on the
  // context does not fill the gap, and neither does the user.
  tarvex_access_query instance_only = good;
  instance_only.service = nullptr;
  instance_only.user = "u1";
  struct Case {
    const char *reason;
    const PolicyList &required;
    // Kept apart from required, so that a count of 0 can be passed with a list that is not empty.
    uint64_t count;
    const tarvex_access_query *query;
    tarvex_result expected;
  };
  const Case cases[] = {
      {"count 0", read, 0, &good, TARVEX_ERR_BAD_ARGUMENT},
      {"no query", read, 1, nullptr, TARVEX_ERR_BAD_ARGUMENT},
      {"a first policy with an empty scope list", empty_scopes, 1, &good, TARVEX_ERR_MISSING_DATA},
      {"no customer", read, 1, &no_customer, TARVEX_ERR_MISSING_DATA},
      {"an instance without service", read, 1, &instance_only, TARVEX_ERR_MISSING_DATA},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // Set anew for each case, to prove that a refused call overwrites the caller's status with
    // denied.
    uint32_t status = 77;
    EXPECT_EQ(tarvex_check_access(context(), c.required.data(), c.count, c.query, &status),
              c.expected);
    EXPECT_EQ(status, TARVEX_ACCESS_DENIED);
    tarvex::Ptr<tarvex_async_result> holder;
    ASSERT_EQ(tarvex_async_result_init(context(), tarvex::out(holder)), TARVEX_OK);
    tarvex_async_result *result = holder.get();
    Completion completion;
    EXPECT_EQ(tarvex_async_check_access_begin(result, c.required.data(), c.count, c.query,
                                              &Completion::done, &completion),
              c.expected);
    // A begin that fails reports through its return value alone; the caller must not wait for the
    // callback.
    EXPECT_EQ(completion.calls(), 0);
  }
  EXPECT_EQ(host_.request_count(), 0u);

  uint32_t status = 77;
  EXPECT_EQ(tarvex_check_access(context(), read.data(), 1, &good, nullptr),
            TARVEX_ERR_BAD_ARGUMENT);
  // Even without a context the status is written, so a caller that ignores the result code still
  // reads denied.
  EXPECT_EQ(tarvex_check_access(nullptr, read.data(), 1, &good, &status), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(status, TARVEX_ACCESS_DENIED);
  EXPECT_EQ(tarvex_check_access(context(), nullptr, 1, &good, &status), TARVEX_ERR_BAD_ARGUMENT);

  // Without the request callback of each form.
  tarvex::Ptr<tarvex_context> bare = make_context();
  EXPECT_EQ(tarvex_check_access(bare.get(), read.data(), 1, &good, &status),
            TARVEX_ERR_NO_REQUEST_CALLBACK);
  tarvex::Ptr<tarvex_async_result> holder;
  ASSERT_EQ(tarvex_async_result_init(bare.get(), tarvex::out(holder)), TARVEX_OK);
  tarvex_async_result *result = holder.get();
  Completion completion;
  // Each of these refusals leaves the result idle: the next begin on it reports its own error, not
  // the TARVEX_ERR_FAILED that a running result gives.
  EXPECT_EQ(tarvex_async_check_access_begin(result, read.data(), 1, &good, &Completion::done,
                                            &completion),
            TARVEX_ERR_NO_REQUEST_CALLBACK);
  EXPECT_EQ(tarvex_async_check_access_begin(result, read.data(), 1, &good, nullptr, nullptr),
            TARVEX_ERR_BAD_ARGUMENT);
  // A result without a context.
  result->context = nullptr;
  EXPECT_EQ(tarvex_async_check_access_begin(result, read.data(), 1, &good, &Completion::done,
                                            &completion),
            TARVEX_ERR_NO_CONTEXT);
  // No check was ever begun on this result, so end has nothing to hand over.
  EXPECT_EQ(tarvex_async_check_access_end(result, &status), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_async_check_access_end(nullptr, &status), TARVEX_ERR_BAD_ARGUMENT);
}

TEST_F(AccessCheck, EndCalledWhileTheRetrievalIsPendingGivesBadArgument) {
  const PolicyList read({{Strings{"QX:acme:orders:read"}, Strings{"QX:acme:x"}}});
  const tarvex_access_query query = service_query();
  // Deferring the answer keeps the check open between begin and answer_waiting, the window this
  // test needs.
  answer_with(Answering::kLater);
  script({ok(kGrants)});
  tarvex::Ptr<tarvex_async_result> holder;
  ASSERT_EQ(tarvex_async_result_init(context(), tarvex::out(holder)), TARVEX_OK);
  tarvex_async_result *result = holder.get();
  Completion completion;
  ASSERT_EQ(tarvex_async_check_access_begin(result, read.data(), 1, &query, &Completion::done,
                                            &completion),
            TARVEX_OK);
  ASSERT_EQ(host_.pending(), 1u);
  uint32_t status = 77;
  EXPECT_EQ(tarvex_async_check_access_end(result, &status), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(status, TARVEX_ACCESS_DENIED);
  // A second begin on the running result is refused.
  EXPECT_EQ(tarvex_async_check_access_begin(result, read.data(), 1, &query, &Completion::done,
                                            &completion),
            TARVEX_ERR_FAILED);
  // Neither the early end nor the second begin disturbed the running check: it completes once and
  // its grant can still be collected.
  answer_waiting();
  EXPECT_EQ(completion.calls(), 1);
  EXPECT_EQ(tarvex_async_check_access_end(result, &status), TARVEX_OK);
  EXPECT_EQ(status, TARVEX_ACCESS_GRANTED);
  EXPECT_TRUE(log_.contains("Pushed operation type 1 "));
  EXPECT_TRUE(log_.contains("Pushed operation type 18 "));
}

TEST_F(AccessCheck, CancelledWhileTheRequestIsOutGivesCancelled) {
  const PolicyList read({{Strings{"QX:acme:orders:read"}, Strings{"QX:acme:x"}}});
  const tarvex_access_query query = service_query();
  answer_with(Answering::kLater);
  script({ok(kGrants)});
  tarvex::Ptr<tarvex_async_result> holder;
  ASSERT_EQ(tarvex_async_result_init(context(), tarvex::out(holder)), TARVEX_OK);
  tarvex_async_result *result = holder.get();
  Completion completion;
  ASSERT_EQ(tarvex_async_check_access_begin(result, read.data(), 1, &query, &Completion::done,
                                            &completion),
            TARVEX_OK);
  // Cancelling does not recall the request. The answer still arrives, completion is called once,
  // and end then reports the cancellation with a denied status in place of the grant.
  EXPECT_EQ(tarvex_async_result_cancel(result), TARVEX_OK);
  answer_waiting();
  EXPECT_EQ(completion.calls(), 1);
  uint32_t status = 77;
  EXPECT_EQ(tarvex_async_check_access_end(result, &status), TARVEX_ERR_CANCELLED);
  EXPECT_EQ(status, TARVEX_ACCESS_DENIED);
  // The answer was not taken into the cache.
  EXPECT_EQ(cached(query), "<none>");
  // Reset, the result runs the next check.
  ASSERT_EQ(tarvex_async_result_reset(result), TARVEX_OK);
  // The reply scripted before went to the cancelled request, and nothing was cached, so the next
  // check needs a reply of its own.
  script({ok(kGrants)});
  ASSERT_EQ(tarvex_async_check_access_begin(result, read.data(), 1, &query, &Completion::done,
                                            &completion),
            TARVEX_OK);
  answer_waiting();
  EXPECT_EQ(tarvex_async_check_access_end(result, &status), TARVEX_OK);
  EXPECT_EQ(status, TARVEX_ACCESS_GRANTED);
  // A cancelled result does not begin.
  ASSERT_EQ(tarvex_async_result_reset(result), TARVEX_OK);
  // Here the cancellation comes before begin and stays on the result until begin meets it; a reset
  // would be needed to use the result again.
  ASSERT_EQ(tarvex_async_result_cancel(result), TARVEX_OK);
  EXPECT_EQ(tarvex_async_check_access_begin(result, read.data(), 1, &query, &Completion::done,
                                            &completion),
            TARVEX_ERR_CANCELLED);
}

TEST_F(AccessCheck, FailedAllocationsEndInNoMemoryOrTheRightDecision) {
  const PolicyList read({{Strings{"QX:acme:orders:read"}, Strings{"QX:acme:x"}}});
  const tarvex_access_query query = service_query();
  // These two forms finish on the calling thread without a deferred answer.
  for (Form form : {Form::kSync, Form::kAsyncInline}) {
    SCOPED_TRACE(name(form));
    alloc_sweep(
        [&] {
          // Cache and script are renewed on each run; an answer kept from an earlier run would
          // bypass the fetch and the allocations behind it.
          tarvex_cache_clear(tarvex_policy_cache);
          script({ok(kGrants)});
          Outcome outcome = check(form, read, query);
          // Some failures are worked around: a cache key or a cache copy that
          // cannot be made only means the answer is fetched, or not kept. The
          // version header reports any failure of its own as TARVEX_ERR_FAILED.
          if (outcome.rc == TARVEX_OK) {
            // A failed allocation may end in an error but must not turn the grant into a denial
            // reported as TARVEX_OK.
            EXPECT_EQ(outcome.status, TARVEX_ACCESS_GRANTED);
          }
          return outcome.rc;
        },
        {TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED, TARVEX_OK});
  }
}

}  // namespace
}  // namespace tarvex::test
