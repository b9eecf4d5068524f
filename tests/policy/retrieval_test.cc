// Retrieval of access policies: the request, the cache key, the answer reader,
// caching and the use of expired answers.
#include <gtest/gtest.h>

#include "fixture.h"
#include "servicekey/internal.h"
#include "transport/fetch.h"

namespace tarvex::test {
namespace {

// Follows an access query through retrieval: it becomes a JSON body and a signed POST, a cache key
// is made from its parts, the answer is parsed into a policy set, and that answer is stored and
// later served again. The fixtures split this path, so request, key and parser are tested alone
// before PolicyRetrieval runs the whole of it. Tests queue answers with script() before the call
// that fetches, and place entries of a chosen age with cache_answer(). An age of 660 is past the
// lifetime of 600 seconds, so such an entry calls for a fetch. Queries borrow their strings and
// claims, which must outlive them.
tarvex_access_query make_query(const char *customer, const char *user, const char *service,
                               const char *instance, const char *bearer_token = nullptr) {
  tarvex_access_query q{};
  q.customer = customer;
  q.user = user;
  q.service = service;
  q.instance = instance;
  q.bearer_token = bearer_token;
  return q;
}

// Admin claims whose groups are the given strings.
class Groups {
 public:
  // make_array hands over a new record, which the claims own from here on; the destructor releases
  // it with the rest of the claims. An empty list gives a record with count zero, not a null
  // pointer.
  explicit Groups(const Strings &groups) { claims_.groups = make_array(groups); }
  ~Groups() { tarvex_reset_admin_claims(&claims_); }
  const tarvex_admin_claims *get() const { return &claims_; }
  tarvex_admin_claims *get() { return &claims_; }

 private:
  tarvex_admin_claims claims_{};
};

// Builds requests without sending them, so a test can compare the exact bytes of the body. The
// fixture's context supplies the service URL, the service name and the signing callback that a
// request needs.
class PolicyRequest : public PolicyFixture {
 protected:
  // The body of the request for query, or the failure's code as text.
  std::string body(const tarvex_access_query &query) {
    tarvex_request request{};
    tarvex_response response{};
    tarvex_result rc = tarvex_policy_request(context(), &query, &request, &response);
    if (rc != TARVEX_OK) {
      // A failed call must leave nothing behind in the request, since this path returns without
      // releasing it.
      EXPECT_EQ(request.url, nullptr);
      EXPECT_EQ(request.body, nullptr);
      EXPECT_EQ(request.headers, nullptr);
      return "error " + std::to_string(rc);
    }
    std::string text(request.body, request.body_length);
    // strlen stops at the first zero byte, so equal lengths show that the body is terminated, that
    // the length leaves the terminator out, and that no zero byte lies inside the text.
    EXPECT_EQ(strlen(request.body), request.body_length);
    tarvex_release_request(&request);
    return text;
  }
};

TEST_F(PolicyRequest, BodyListsTheIdentitiesInOrder) {
  Groups two({"g1", "g2"});
  Groups none({});
  struct Case {
    const char *reason;
    tarvex_access_query query;
    const char *identities;
    const char *token;
  };
  tarvex_access_query with_groups = make_query("c1", "u1", nullptr, nullptr, "tok");
  with_groups.admin_claims = two.get();
  tarvex_access_query everyone = make_query("c1", "u1", "s1", "i1", "tok");
  everyone.admin_claims = two.get();
  tarvex_access_query no_groups = make_query("c1", "u1", nullptr, nullptr);
  no_groups.admin_claims = none.get();
  // The order is service, administrator, groups, whatever parts are present. Service "s1" with
  // instance "i1" becomes one id, "s1/i1"; without an instance, or with an empty one, the slash is
  // left out as well. A missing bearer token is still written, as an empty string.
  const Case cases[] = {
      {"service and instance", make_query("c1", nullptr, "s1", "i1", "tok"),
       R"({"type":"service","id":"s1/i1"})", "tok"},
      {"service without instance", make_query("c1", nullptr, "s1", nullptr, "tok"),
       R"({"type":"service","id":"s1"})", "tok"},
      {"an empty instance is none", make_query("c1", nullptr, "s1", "", "tok"),
       R"({"type":"service","id":"s1"})", "tok"},
      {"administrator and groups", with_groups,
       R"({"type":"admin","id":"u1"},{"type":"group","id":"g1"},{"type":"group","id":"g2"})",
       "tok"},
      {"service, administrator, groups", everyone,
       R"({"type":"service","id":"s1/i1"},{"type":"admin","id":"u1"},)"
       R"({"type":"group","id":"g1"},{"type":"group","id":"g2"})",
       "tok"},
      {"no bearer token, no groups", no_groups, R"({"type":"admin","id":"u1"})", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // The comparison is byte for byte, so the space after "bearerToken": is part of the expected
    // text.
    EXPECT_EQ(body(c.query), std::string("{\"identities\":[") + c.identities +
                                 "],\"bearerToken\": \"" + c.token + "\"}");
  }
}

TEST_F(PolicyRequest, ValuesAreWrittenAsJsonStrings) {
  Groups hostile({"g\"1", "a\\b", std::string("x\ny\t\x01\x1f\x7f") + "\xc3\xa9"});
  tarvex_access_query query =
      make_query("c1", "u\"1\"},{\"type\":\"admin\",\"id\":\"root", "svc\\", "i\r\b\f", "t\"");
  query.admin_claims = hostile.get();
  EXPECT_EQ(body(query), R"({"identities":[{"type":"service","id":"svc\\/i\r\b\f"},)"
                         R"({"type":"admin","id":"u\"1\"},{\"type\":\"admin\",\"id\":\"root"},)"
                         R"({"type":"group","id":"g\"1"},{"type":"group","id":"a\\b"},)"
                         R"({"type":"group","id":"x\ny\t\u0001\u001f)"
                         "\x7f\xc3\xa9"
                         R"("}],"bearerToken": "t\""})");
}

TEST_F(PolicyRequest, NullGroupsArePassedOver) {
  Groups groups({"g1", "g2"});
  // The count stays 2, so the writer meets the null entry in its loop. It must skip the entry
  // together with its comma, or the list would no longer be valid JSON.
  tarvex_free(groups.get()->groups->items[0]);
  groups.get()->groups->items[0] = nullptr;
  tarvex_access_query query = make_query("c1", "u1", nullptr, nullptr);
  query.admin_claims = groups.get();
  EXPECT_EQ(body(query), R"({"identities":[{"type":"admin","id":"u1"},{"type":"group","id":"g2"}],)"
                         R"("bearerToken": ""})");
}

TEST_F(PolicyRequest, BodyMustStayShorterThanTheResponseLimit) {
  const tarvex_access_query query = make_query("c1", "u1", nullptr, nullptr);
  const std::string full = body(query);
  // The body here is {"identities":[{"type":"admin","id":"u1"}],"bearerToken": ""}, 61 bytes long.
  // A limit of 61 is refused and 62 is enough, so the body must be strictly shorter than the
  // limit.
  ASSERT_EQ(tarvex_config(context(), TARVEX_CONFIG_MAX_RESPONSE_SIZE, int(full.size())), TARVEX_OK);
  EXPECT_EQ(body(query), "error 2");
  ASSERT_EQ(tarvex_config(context(), TARVEX_CONFIG_MAX_RESPONSE_SIZE, int(full.size() + 1)),
            TARVEX_OK);
  EXPECT_EQ(body(query), full);

  // Many groups do not fit in 100 bytes: nothing is sent.
  Strings many;
  // The opening and the administrator take 41 bytes and a group such as "group-0" adds 32 with its
  // comma, so the second group already brings the body to 105 bytes.
  for (int i = 0; i < 20; ++i) many.push_back("group-" + std::to_string(i));
  Groups groups(many);
  tarvex_access_query admin = query;
  admin.admin_claims = groups.get();
  ASSERT_EQ(tarvex_config(context(), TARVEX_CONFIG_MAX_RESPONSE_SIZE, 100), TARVEX_OK);
  tarvex_policy_set *set = nullptr;
  // The whole retrieval runs here, to show that a body that cannot be built ends it before the
  // host is called, with no set handed out.
  EXPECT_EQ(tarvex_get_access_policies(context(), &admin, &set), TARVEX_ERR_NO_MEMORY);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(host_.request_count(), 0u);
}

TEST_F(PolicyRequest, PostsToTheCustomersQueryWithTheLibrarysHeaders) {
  ASSERT_EQ(tarvex_config(context(), TARVEX_CONFIG_VERSION_SUFFIX, "host/1"), TARVEX_OK);
  script({ok(answer_text({{{"QX:p"}, {"QX:s"}}}))});
  // The customer holds characters that mean something in a URL. The space becomes %20, the slash
  // %2F, the colon %3A and the question mark %3F, so none of them can start a new segment or a
  // query string.
  const tarvex_access_query query = make_query("ac me/1:x?", nullptr, "s1", nullptr);
  SetPtr set;
  ASSERT_EQ(tarvex_get_access_policies(context(), &query, tarvex::out(set)), TARVEX_OK);
  ASSERT_EQ(host_.request_count(), 1u);
  const SeenRequest seen = host_.requests()[0];
  EXPECT_EQ(seen.method, TARVEX_METHOD_POST);
  // The customer is one path segment, whatever it holds.
  EXPECT_EQ(seen.url, "https://policysets.example.test/ac%20me%2F1%3Ax%3F/policysets/query");
  ASSERT_EQ(seen.headers.size(), 3u);
  EXPECT_EQ(seen.headers[0].first, "Authorization");
  EXPECT_EQ(seen.headers[1],
            std::make_pair(std::string("Content-Type"), std::string("application/json")));
  EXPECT_EQ(seen.headers[2], std::make_pair(std::string("Norvel-Tarvex-Version"),
                                            std::string("tarvex-core-8.6.1; host/1")));
  // "DravoAuth service=" and a service key of this service over the URL.
  const std::string prefix = "DravoAuth service=";
  const std::string authorization = seen.header("Authorization").value_or("");
  // This must hold before the key is cut out below: substr throws when the header is shorter than
  // the prefix.
  ASSERT_EQ(authorization.compare(0, prefix.size(), prefix), 0) << authorization;
  tarvex::Ptr<tarvex_servicekey> key;
  ASSERT_EQ(tarvex_decode_servicekey(authorization.substr(prefix.size()).c_str(), tarvex::out(key)),
            TARVEX_OK);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->algorithm, TARVEX_ALGORITHM_QX_RSA_SHA256_2);
  // The key names the context's own service, not "s1" from the query: the caller signs as itself
  // and asks about another service.
  EXPECT_EQ(str(key->service), "orders");
  // The fake signature is the signed text reversed: the URL comes last.
  const std::string signed_text = unbase64(key->signature);
  // Reversing the decoded signature once more gives back the signed text, which must begin with
  // the URL that was requested. This ties the key to the address it is sent to.
  const std::string reversed(signed_text.rbegin(), signed_text.rend());
  EXPECT_EQ(reversed.substr(0, seen.url.size()), seen.url);
  // Parts of the query that are null appear as empty quotes in the message.
  EXPECT_TRUE(logged(TARVEX_LOG_DEBUG, "Retrieving access policies: POST " + seen.url +
                                           " (user='', service='s1', instance='')"));
}

TEST_F(PolicyRequest, FailuresOfTheRequestAreReturned) {
  const tarvex_access_query query = make_query("c1", "u1", nullptr, nullptr);
  tarvex_request request{};
  tarvex_response response{};
  // A context without settings fails at the first thing it lacks. Each setting added below removes
  // one failure and uncovers the next: service URL, then service name, then signing callback.
  tarvex::Ptr<tarvex_context> bare = make_context();
  EXPECT_EQ(tarvex_policy_request(bare.get(), &query, &request, &response),
            TARVEX_ERR_NO_SERVICE_URL);
  // The placeholder in the URL is what makes the next call get past the URL check and still need a
  // service name.
  ASSERT_EQ(tarvex_config(bare.get(), TARVEX_CONFIG_SERVICE_URL, "https://[service].x"), TARVEX_OK);
  EXPECT_EQ(tarvex_policy_request(bare.get(), &query, &request, &response),
            TARVEX_ERR_NO_SERVICE_NAME);
  ASSERT_EQ(tarvex_config(bare.get(), TARVEX_CONFIG_SERVICE_NAME, "svc"), TARVEX_OK);
  EXPECT_EQ(tarvex_policy_request(bare.get(), &query, &request, &response),
            TARVEX_ERR_NO_SIGN_CALLBACK);
  EXPECT_EQ(request.url, nullptr);
  EXPECT_EQ(request.headers, nullptr);
  EXPECT_EQ(tarvex_policy_request(context(), nullptr, &request, &response),
            TARVEX_ERR_BAD_ARGUMENT);
  alloc_sweep(
      [&] {
        tarvex_result rc = tarvex_policy_request(context(), &query, &request, &response);
        // The same request is used again in the next round, so it is released after failures as
        // well as after success.
        tarvex_release_request(&request);
        return rc;
      },
      {TARVEX_ERR_NO_MEMORY, TARVEX_ERR_FAILED});
}

class PolicyCacheKey : public PolicyFixture {
 protected:
  // Returns the key as text. When the query gives no key, lookup.key is null and str turns it into
  // "<null>", which the table below expects. The text is copied before the release, which ends the
  // life of the key.
  std::string key(const tarvex_access_query &query) {
    tarvex_policy_lookup lookup{};
    tarvex_policy_cache_lookup(context(), &query, &lookup);
    std::string text = str(lookup.key);
    tarvex_policy_lookup_release(&lookup);
    return text;
  }
};

TEST_F(PolicyCacheKey, JoinsTheLowerCasedPartsWithEscapedSeparators) {
  struct Case {
    const char *reason;
    tarvex_access_query query;
    const char *expected;
  };
  // A key has five parts joined by colons: host, customer, user, service, instance. A missing part
  // stays as an empty place, so "acme" with "u1" ends in "acme:u1::". Colons inside a part become
  // %3a and percent signs %25. Without the second rule, customer "a%3ab" would give the same text
  // as customer "a:b"; with it the two are a%253ab and a%3ab.
  const Case cases[] = {
      {"service and instance", make_query("acme", nullptr, "orders", "orders-1"),
       "policysets.example.test:acme::orders:orders-1"},
      {"administrator", make_query("acme", "u1", nullptr, nullptr),
       "policysets.example.test:acme:u1::"},
      {"letters are lowered", make_query("ACME", "U1", "Orders", "I1"),
       "policysets.example.test:acme:u1:orders:i1"},
      {"no instance without a service", make_query("acme", "u1", nullptr, "i1"),
       "policysets.example.test:acme:u1::"},
      {"colons and percent signs inside parts", make_query("a:b", "x:svc", nullptr, nullptr),
       "policysets.example.test:a%3ab:x%3asvc::"},
      {"a percent sign", make_query("a%3ab", "x", "svc", nullptr),
       "policysets.example.test:a%253ab:x:svc:"},
      {"no customer", make_query(nullptr, "u1", nullptr, nullptr), "<null>"},
      {"neither user nor service", make_query("acme", nullptr, nullptr, nullptr), "<null>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(key(c.query), c.expected);
  }
  // A query without a key is reported as a warning, with its missing parts shown as empty quotes.
  EXPECT_TRUE(logged(TARVEX_LOG_WARNING,
                     "Could not create cache key for access request: customer='', user='u1', "
                     "service='', instance=''"));
  // The host part keeps its port, escaped like any other colon.
  ASSERT_EQ(tarvex_config(context(), TARVEX_CONFIG_SERVICE_URL, "http://127.0.0.1:8080/[service]/"),
            TARVEX_OK);
  // The scheme and the closing slash are dropped, the placeholder is filled with policysets, and
  // the colon before the port is escaped so that it does not read as a separator.
  EXPECT_EQ(key(make_query("acme", "u1", nullptr, nullptr)),
            "127.0.0.1%3a8080/policysets:acme:u1::");
}

// Regression: user "x:svc" and user "x" with service "svc" once shared a key.
TEST_F(PolicyCacheKey, AUserHoldingAColonDoesNotShareAnotherQuerysPolicies) {
  const tarvex_access_query user = make_query("acme", "x:svc", nullptr, nullptr);
  const tarvex_access_query user_and_service = make_query("acme", "x", "svc", nullptr);
  // The two keys end in "x%3asvc::" and "x:svc:", so the place where the user stops can be seen in
  // the text.
  EXPECT_NE(key(user), key(user_and_service));
  // The answers are used in the order they are queued. If the second query found the first one's
  // entry, it would return QX:admin and the request count would stay at 1.
  script({ok(answer_text({{{"QX:admin"}, {"QX:*"}}})), ok(answer_text({{{"QX:svc"}, {"QX:*"}}}))});
  SetPtr first, second;
  ASSERT_EQ(tarvex_get_access_policies(context(), &user_and_service, tarvex::out(first)),
            TARVEX_OK);
  ASSERT_EQ(tarvex_get_access_policies(context(), &user, tarvex::out(second)), TARVEX_OK);
  EXPECT_EQ(host_.request_count(), 2u);
  EXPECT_EQ(strings_of(first->policies[0].permissions), Strings{"QX:admin"});
  EXPECT_EQ(strings_of(second->policies[0].permissions), Strings{"QX:svc"});
}

TEST(PolicyAnswer, ReadsEveryPolicyAndItsLists) {
  struct Case {
    const char *reason;
    const char *text;
    tarvex_result rc;
    std::vector<PolicyLists> expected;  // empty: no set
  };
  // An answer without policies succeeds and gives no set, whether the member is missing, the list
  // is empty or the text itself is empty. A policies member of another type, or a null policy, is
  // a bad response. Strings are taken as written: the escaped quote in "QX:g\"h,]}" keeps its
  // backslash, and the brackets, braces and commas inside strings do not end a value.
  const Case cases[] = {
      {"two policies",
       R"({"policies":[{"permissions":["QX:a","QX:b"],"scopes":["QX:s"]},)"
       R"({"permissions":["QX:c"],"scopes":["QX:t","QX:u"]}]})",
       TARVEX_OK,
       {{{"QX:a", "QX:b"}, {"QX:s"}}, {{"QX:c"}, {"QX:t", "QX:u"}}}},
      {"member names in any case, a missing list is empty",
       R"({"Policies":[{"SCOPES":["QX:s"]}]})",
       TARVEX_OK,
       {{{}, {"QX:s"}}}},
      {"spaces between the values",
       R"({"policies": [ {"permissions": [ "QX:a" ] , "scopes":["QX:s"]} ] })",
       TARVEX_OK,
       {{{"QX:a"}, {"QX:s"}}}},
      {"strings holding separators, brackets, braces and escaped quotes",
       R"({"policies":[{"permissions":["QX:a,b","QX:c]d"],"scopes":["QX:e}f","QX:g\"h,]}"]},)"
       R"({"permissions":["QX:{x}"],"scopes":["QX:*"]}]})",
       TARVEX_OK,
       {{{"QX:a,b", "QX:c]d"}, {"QX:e}f", R"(QX:g\"h,]})"}}, {{"QX:{x}"}, {"QX:*"}}}},
      {"no policies member", R"({"other":[]})", TARVEX_OK, {}},
      {"an empty list", R"({"policies":[]})", TARVEX_OK, {}},
      {"an empty text", "", TARVEX_OK, {}},
      {"policies is null", R"({"policies":null})", TARVEX_ERR_BAD_RESPONSE, {}},
      {"policies is a string", R"({"policies":"all"})", TARVEX_ERR_BAD_RESPONSE, {}},
      {"a null policy", R"({"policies":[null]})", TARVEX_ERR_BAD_RESPONSE, {}},
      {"a list the reader refuses",
       R"({"policies":[{"permissions":[1],"scopes":[]}]})",
       TARVEX_ERR_FAILED,
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // The start value is not null, so the checks below also show that the parser writes null on a
    // failure and on an answer without policies.
    tarvex_policy_set *set = reinterpret_cast<tarvex_policy_set *>(1);
    EXPECT_EQ(tarvex_parse_policies(c.text, &set), c.rc);
    // Takes over the set before the comparisons, so it is released at the end of the round
    // whatever they find.
    SetPtr held(set);
    EXPECT_EQ(lists_of(set), c.expected);
    EXPECT_EQ(set == nullptr, c.expected.empty());
  }
  EXPECT_EQ(tarvex_parse_policies(nullptr, nullptr), TARVEX_ERR_BAD_ARGUMENT);
  alloc_sweep([] {
    tarvex_policy_set *set = nullptr;
    // Two policies, one of them without permissions, give the sweep several allocations to fail. A
    // failure part of the way through must hand out no set, not one filled in part.
    tarvex_result rc = tarvex_parse_policies(
        R"({"policies":[{"permissions":["QX:a","QX:b"],"scopes":["QX:s"]},{"scopes":["QX:t"]}]})",
        &set);
    EXPECT_EQ(set == nullptr, rc != TARVEX_OK);
    tarvex_free_policy_set(set);
    return rc;
  });
}

// Runs the complete synchronous retrieval and reduces the outcome to a short text. old_ and new_
// differ in their one permission, so that text tells whether the stored answer or the fetched one
// was used.
class PolicyRetrieval : public PolicyFixture {
 protected:
  // The permissions of the first policy retrieved for query, "<none>" for no
  // set, or the code of a failure.
  std::string retrieve(const tarvex_access_query &query) {
    tarvex_policy_set *set = nullptr;
    tarvex_result rc = tarvex_get_access_policies(context(), &query, &set);
    // Owns the set before the early returns below, so each of them releases it. A null set is fine
    // here.
    SetPtr held(set);
    if (rc != TARVEX_OK) {
      EXPECT_EQ(set, nullptr);
      return "error " + std::to_string(rc);
    }
    if (set == nullptr) return "<none>";
    // at() throws on an empty list, so a policy without permissions fails the test instead of
    // reading past the end.
    return strings_of(set->policies[0].permissions).at(0);
  }

  const tarvex_access_query query_ = make_query("acme", nullptr, "orders", nullptr);
  const std::string old_ = answer_text({{{"QX:old"}, {"QX:*"}}});
  const std::string new_ = answer_text({{{"QX:new"}, {"QX:*"}}});
};

TEST_F(PolicyRetrieval, AnswersThatGrantNothingLeaveTheCache) {
  struct Case {
    const char *reason;
    Reply answer;
    const char *result;
  };
  // A 404 is taken as an answer that grants nothing, not as a failed fetch, so it gives no set and
  // no error. A 500 is a failure, and its error is returned because the stored answer is too old
  // to stand in for it.
  const Case cases[] = {
      {"not found", error_status(404), "<none>"},
      {"no policies", ok(R"({"policies":[]})"), "<none>"},
      {"a failed fetch, the cached answer past the stale limit", error_status(500), "error 10"},
  };
  ASSERT_EQ(tarvex_config(context(), TARVEX_CONFIG_STALE_LIMIT, 120), TARVEX_OK);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    // The entry is 720 seconds old: the lifetime of 600 plus the stale limit of 120. That is
    // already too old to use, so the limit itself is outside the allowed range.
    cache_answer(query_, old_, 600 + 120);
    script({c.answer});
    EXPECT_EQ(retrieve(query_), c.result);
    EXPECT_EQ(cached(query_), "<none>");
  }
}

TEST_F(PolicyRetrieval, LifetimeBelowOneNeitherReadsNorWritesTheCache) {
  // This entry is fresh and would normally be served without a request. Both retrievals below must
  // pass it by.
  cache_answer(query_, old_, 0);
  ASSERT_EQ(tarvex_config(context(), TARVEX_CONFIG_POLICY_LIFETIME, -1), TARVEX_OK);
  script({ok(new_), ok(new_)});
  EXPECT_EQ(retrieve(query_), "QX:new");
  EXPECT_EQ(retrieve(query_), "QX:new");
  EXPECT_EQ(host_.request_count(), 2u);
  // Leaving the cache alone is intended here, so it must not be logged as a failure to store.
  EXPECT_FALSE(log_.contains("Could not cache access policies"));
  ASSERT_EQ(tarvex_config(context(), TARVEX_CONFIG_POLICY_LIFETIME, 0), TARVEX_OK);
  // The stored answer is still the old one after two newer ones were fetched, so the retrievals
  // neither replaced nor removed it.
  EXPECT_EQ(cached(query_), old_);
}

TEST_F(PolicyRetrieval, ExpiredAnswerIsUsedOnlyWhenTheFetchFails) {
  // The entry is 60 seconds past its lifetime, so a fetch is tried first. As that succeeds, the
  // new answer is returned and also takes the entry's place.
  cache_answer(query_, old_, 660);
  script({ok(new_)});
  EXPECT_EQ(retrieve(query_), "QX:new");
  EXPECT_EQ(cached(query_), new_);
  // The retrieval above replaced the entry, so the expired one is put back before the failing
  // fetch.
  cache_answer(query_, old_, 660);
  script({no_response()});
  EXPECT_EQ(retrieve(query_), "QX:old");
  // An open circuit counts as a failed fetch too.
  tarvex_circuitbreaker_requirement breaker{1, 1, 10, nullptr};
  ASSERT_EQ(tarvex_config_circuitbreaker_requirement(context(), &breaker), TARVEX_OK);
  // This lost request is a failure that opens the circuit. The retrieval after it then returns the
  // old answer without sending anything, which the unchanged request count shows.
  script({no_response()});
  EXPECT_EQ(retrieve(query_), "QX:old");
  const size_t requests = host_.request_count();
  EXPECT_EQ(retrieve(query_), "QX:old");
  EXPECT_EQ(host_.request_count(), requests);
  // With the entry gone there is nothing to fall back on, and the error of the open circuit
  // reaches the caller.
  tarvex_cache_clear(tarvex_policy_cache);
  EXPECT_EQ(retrieve(query_), "error 17");
}

TEST_F(PolicyRetrieval, UseStaleServesTheExpiredAnswerAndRefreshesInTheBackground) {
  ASSERT_EQ(tarvex_config(context(), TARVEX_CONFIG_USE_STALE, 1), TARVEX_OK);
  // The answer to the refresh may come before the request call returns, after it, or from another
  // thread. The caller gets the old answer in each case, and the cache ends up with the new one.
  for (Answering answering :
       {Answering::kInsideTheCallback, Answering::kLater, Answering::kOnAnotherThread}) {
    SCOPED_TRACE(static_cast<int>(answering));
    answer_with(answering);
    // Requests and log lines of the previous round are dropped, so the count of 1 and the messages
    // below belong to this round.
    host_.clear_requests();
    log_.clear();
    cache_answer(query_, old_, 660);
    script({ok(new_)});
    EXPECT_EQ(retrieve(query_), "QX:old");
    // The refresh has to be finished before the requests and the cache are looked at; with the
    // later and the threaded answers it may still be under way when retrieve returns.
    answer_waiting();
    ASSERT_EQ(host_.request_count(), 1u);
    EXPECT_TRUE(host_.requests()[0].async);
    EXPECT_EQ(cached(query_), new_);
    // This retrieval finds the refreshed entry, so it needs no request and the count stays at 1.
    EXPECT_EQ(retrieve(query_), "QX:new");
    EXPECT_EQ(host_.request_count(), 1u);
    EXPECT_TRUE(log_.contains("Beginning background access policies refresh [async result "));
    EXPECT_TRUE(log_.contains("Finishing background access policies refresh [async result "));
    EXPECT_TRUE(log_.contains("Pushed operation type 18 "));
  }
  // A failed refresh leaves the expired answer in place.
  answer_with(Answering::kInsideTheCallback);
  // The last round left a fresh answer in the cache, which would be served without a refresh, so
  // the expired one is stored again.
  cache_answer(query_, old_, 660);
  script({error_status(503)});
  EXPECT_EQ(retrieve(query_), "QX:old");
  EXPECT_EQ(cached(query_), old_);
}

TEST_F(PolicyRetrieval, UseStaleWithoutAsynchronousCallbackFetchesAtOnce) {
  ASSERT_EQ(tarvex_config(context(), TARVEX_CONFIG_USE_STALE, 1), TARVEX_OK);
  // This context gets a synchronous request callback and no asynchronous one, so a background
  // refresh cannot start on it.
  tarvex::Ptr<tarvex_context> sync_only = make_context();
  tarvex_context *c = sync_only.get();
  // With this pattern the host part of the key is policysets.example.test, as for the fixture's
  // context, so both contexts meet at the same cache entry.
  ASSERT_EQ(tarvex_config(c, TARVEX_CONFIG_SERVICE_URL, "https://[service].example.test"),
            TARVEX_OK);
  ASSERT_EQ(tarvex_config(c, TARVEX_CONFIG_SERVICE_NAME, "orders"), TARVEX_OK);
  ASSERT_EQ(tarvex_config(c, TARVEX_CONFIG_USE_STALE, 1), TARVEX_OK);
  ASSERT_EQ(tarvex_config_sign_callback(c, &fake_sign), TARVEX_OK);
  // The callback borrowed from the fixture's context below is handed this user data, so it answers
  // from the same host and records its requests there.
  ASSERT_EQ(tarvex_config(c, TARVEX_CONFIG_USERDATA, &host_), TARVEX_OK);
  tarvex_context *hosted = context();
  tarvex_request_callback callback = hosted->request_callback;
  ASSERT_EQ(tarvex_config_request_callback(c, callback), TARVEX_OK);
  log_.attach(c);
  cache_answer(query_, old_, 660);
  script({ok(new_)});
  SetPtr set;
  ASSERT_EQ(tarvex_get_access_policies(c, &query_, tarvex::out(set)), TARVEX_OK);
  // The expired answer was available, yet the new one is returned: when the refresh cannot start,
  // retrieval falls back to a fetch that the caller waits for.
  EXPECT_EQ(strings_of(set->policies[0].permissions), Strings{"QX:new"});
  ASSERT_EQ(host_.request_count(), 1u);
  EXPECT_FALSE(host_.requests()[0].async);
  EXPECT_TRUE(
      logged(TARVEX_LOG_WARNING,
             "Could not start background access policies refresh [result (nil), error 7]."));
}

TEST_F(PolicyRetrieval, AsynchronousRetrievalWithoutContinuationRecordsBadArgument) {
  tarvex::Ptr<tarvex_async_result> holder;
  ASSERT_EQ(tarvex_async_result_init(context(), tarvex::out(holder)), TARVEX_OK);
  tarvex_async_result *result = holder.get();
  ASSERT_EQ(tarvex_async_start(result), TARVEX_OK);
  tarvex_policy_set *set = reinterpret_cast<tarvex_policy_set *>(1);
  // The call returns nothing, so the missing continuation can be reported only through the
  // operation. It stores the error there, clears the set and sends no request.
  tarvex_async_get_access_policies(result, &query_, &set, nullptr);
  EXPECT_EQ(set, nullptr);
  EXPECT_EQ(result->base_operation.error, TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(host_.request_count(), 0u);
  EXPECT_TRUE(log_.contains("Could not asynchronously get access policies [result "));
}

TEST_F(PolicyRetrieval, SynchronousArgumentsAreChecked) {
  tarvex_policy_set *set = nullptr;
  EXPECT_EQ(tarvex_get_access_policies(context(), &query_, nullptr), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_get_access_policies(nullptr, &query_, &set), TARVEX_ERR_BAD_ARGUMENT);
  // This query names neither a user nor a service, so it is refused before a request is built.
  // That gives a different code from the null arguments above.
  const tarvex_access_query bad = make_query("acme", nullptr, nullptr, nullptr);
  EXPECT_EQ(tarvex_get_access_policies(context(), &bad, &set), TARVEX_ERR_MISSING_DATA);
  EXPECT_EQ(host_.request_count(), 0u);
}

}  // namespace
}  // namespace tarvex::test
