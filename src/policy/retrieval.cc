// Retrieval of the policies an identity holds: synchronous, asynchronous
// (operations 1 and 18) and the background refresh (operation 22).
#include "cache/registry.h"
#include "codec/strings.h"
#include "policy/internal.h"
#include "transport/fetch.h"

namespace {

// Passing a null pointer for %s is undefined, and a valid query may lack its user, service or
// instance.
const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

// Operation 1: what the completion needs once the fetch has ended.
struct GetPolicies {
  tarvex_policy_lookup lookup;  // owned: the key and the expired answer, if any
  // Borrowed, like query: both belong to the caller and must stay valid until the continuation
  // runs.
  tarvex_policy_set **out;
  const tarvex_access_query *query;
};

// Operation 18.
struct FetchPolicies {
  const tarvex_access_query *query;
  tarvex_policy_set **out;
  // Borrowed from the operation that asked for the fetch: the lookup in GetPolicies or the copy in
  // RefreshPolicies. Null when the lookup gave no key.
  const char *key;
};

// Base operation of a background refresh (22): deep copies it owns.
struct RefreshPolicies {
  char *key;
  tarvex_access_query query;
};

// A null out asks for the verdict alone: the text is still parsed, and the set is freed instead of
// handed over.
tarvex_result parse_into(const char *text, tarvex_policy_set **out) {
  tarvex_policy_set *set = nullptr;
  tarvex_result rc = tarvex_parse_policies(text, &set);
  if (out != nullptr) {
    *out = set;
  } else {
    tarvex_free_policy_set(set);
  }
  return rc;
}

// The decisions both forms take around a fetch.

// A live cached answer is parsed and the retrieval ends (true); otherwise the
// lookup is left for the stale decisions.
bool answered_from_cache(const tarvex_context *context, const tarvex_access_query *query,
                         tarvex_policy_lookup *lookup, tarvex_policy_set **out,
                         tarvex_result *result) {
  // With caching off the lookup is not touched. It keeps the null key and text its caller gave it,
  // so there is no expired answer to fall back on later either.
  if (context->policy_lifetime <= 0) return false;
  tarvex_policy_cache_lookup(context, query, lookup);
  // An expired text stays in the lookup, owned by the caller, because use_expired_answer may need
  // it after the fetch.
  if (lookup->text == nullptr || lookup->expired) return false;
  tarvex_policy_set *set = nullptr;
  *result = tarvex_parse_cached_policies(lookup->key, lookup->text, &set);
  if (out != nullptr) {
    *out = set;
  } else {
    tarvex_free_policy_set(set);
  }
  // True means that a live answer was found, not that it parsed: a parse error is in *result and
  // ends the retrieval without a fetch.
  return true;
}

// After a failed fetch, or when the expired answer was served while a
// background refresh runs: an answer that expired less than stale_limit
// seconds ago is used in its place; an older one leaves the cache.
tarvex_result use_expired_answer(const tarvex_context *context, const tarvex_policy_lookup *lookup,
                                 tarvex_result failure, tarvex_policy_set **out) {
  // Nothing was cached, so the caller's own result stands unchanged.
  if (lookup->text == nullptr) return failure;
  if (tarvex_stale_usable(context, lookup->seconds_until_expiry)) {
    // The result of the parse replaces failure: a usable old answer turns a failed fetch into
    // success, and one that does not parse reports the parse error instead.
    return parse_into(lookup->text, out);
  }
  if (lookup->key != nullptr) {
    // The call is made for its removal of the entry; the text it hands back is not needed and is
    // freed at once.
    tarvex_free(tarvex_cache_get(tarvex_policy_cache, lookup->key, context->policy_lifetime, 1,
                                 nullptr, nullptr));
  }
  return failure;
}

void log_get_failure(tarvex_async_result *result, tarvex_result code) {
  tarvex_log(result->context, TARVEX_LOG_WARNING,
             "Could not asynchronously get access policies [result %p, error %d].",
             static_cast<void *>(result), static_cast<int>(code));
}

void log_fetch_failure(tarvex_async_result *result, tarvex_result code) {
  tarvex_log(result->context, TARVEX_LOG_WARNING,
             "Could not asynchronously fetch access policies [result %p, error %d].",
             static_cast<void *>(result), static_cast<int>(code));
}

// Synchronous fetch of one answer.
tarvex_result fetch(tarvex_context *context, const tarvex_access_query *query, const char *key,
                    tarvex_policy_set **out) {
  tarvex_request request{};
  tarvex_result rc = tarvex_policy_request(context, query, &request, nullptr);
  if (rc != TARVEX_OK) return rc;
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Retrieving access policies: POST %s (user='%s', service='%s', instance='%s')",
             request.url, or_empty(query->user), or_empty(query->service),
             or_empty(query->instance));
  uint32_t status = 0;
  char *body = nullptr;
  rc = tarvex_exchange(context, &request, &status, &body);
  tarvex_release_request(&request);
  // Owns the body until the function returns, so it outlives the call below, which still reads it.
  tarvex::Ptr<char> held(body);
  // A failed exchange is passed on in rc rather than returned here, so tarvex_policy_receive
  // judges transport errors and HTTP statuses in one place, as it does for complete_fetch.
  return tarvex_policy_receive(context, query, out, key, rc, status, body);
}

// Background refresh.

void release_query_copy(tarvex_access_query *query) {
  // The fields are const because a query normally borrows its strings. Only a query filled by
  // copy_query may come here, since the casts free memory that a caller's query does not own.
  tarvex_free(const_cast<char *>(query->customer));
  tarvex_free(const_cast<char *>(query->user));
  tarvex_free(const_cast<char *>(query->service));
  tarvex_free(const_cast<char *>(query->instance));
  tarvex_free_admin_claims(const_cast<tarvex_admin_claims *>(query->admin_claims));
  tarvex_free(const_cast<char *>(query->bearer_token));
  *query = {};
}

tarvex_result copy_string(const char *from, const char **to) {
  char *copy = nullptr;
  tarvex_result rc = tarvex_strdup(from, &copy);
  *to = copy;
  return rc;
}

// Every string, and the groups when there are any; *to is released by the
// caller also on failure.
tarvex_result copy_query(const tarvex_access_query *from, tarvex_access_query *to) {
  *to = {};
  // The chain stops at the first failure. The fields after it are still null from the clearing
  // above, so release_query_copy can take the half-made copy.
  tarvex_result rc = copy_string(from->customer, &to->customer);
  if (rc == TARVEX_OK) rc = copy_string(from->user, &to->user);
  if (rc == TARVEX_OK) rc = copy_string(from->service, &to->service);
  if (rc == TARVEX_OK) rc = copy_string(from->instance, &to->instance);
  if (rc == TARVEX_OK) rc = copy_string(from->bearer_token, &to->bearer_token);
  if (rc != TARVEX_OK) return rc;
  const tarvex_array *groups = from->admin_claims != nullptr ? from->admin_claims->groups : nullptr;
  // Claims without groups are not copied, and the copy then has null admin_claims.
  if (groups == nullptr || groups->items == nullptr || groups->count == 0) return TARVEX_OK;
  auto *claims = tarvex::make_record<tarvex_admin_claims>().release();
  if (claims == nullptr) return TARVEX_ERR_NO_MEMORY;
  // Attached before the groups are copied, so that a failure in the next call leaves the record
  // reachable for release_query_copy.
  to->admin_claims = claims;
  return tarvex_alloc_array(groups->items, groups->count, &claims->groups);
}

void finish_background_refresh(tarvex_async_result *result) {
  tarvex_async_op *top = tarvex_async_top(result);
  // Read before completion, because the warning at the end needs the context without going through
  // the result.
  tarvex_context *context = result->context;
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Finishing background access policies refresh [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(top));
  tarvex_async_op *base = &result->base_operation;
  if (top != base ||
      tarvex_async_type_check(base, TARVEX_OP_BACKGROUND_ACCESS_POLICIES_REFRESH) != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_ERROR, "Active operation in unexpected state");
  }
  // The fetch step borrowed this key and query, so they can be released only now that it has
  // ended. They are also cleared, so that a result whose completion fails holds no dangling
  // pointers.
  auto *refresh = tarvex_op_data<RefreshPolicies>(base);
  tarvex_free(refresh->key);
  refresh->key = nullptr;
  release_query_copy(&refresh->query);
  // Completing releases the result and its context; nothing is touched after success.
  tarvex_result rc = tarvex_async_complete(result);
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Could not complete background access policies refresh [result %p, error %d].",
               static_cast<void *>(result), static_cast<int>(rc));
  }
}

// Copies the key and the query because the synchronous caller returns while the refresh may still
// run: its lookup is released on return, and its query may not live longer either. A failure is
// logged and returned, and the caller then fetches the answer itself.
tarvex_result start_background_refresh(tarvex_context *context, const tarvex_access_query *query,
                                       const char *key) {
  tarvex_async_result *result = nullptr;
  tarvex_result rc =
      tarvex_async_background_begin(context, TARVEX_OP_BACKGROUND_ACCESS_POLICIES_REFRESH, &result);
  tarvex_async_op *base = result != nullptr ? &result->base_operation : nullptr;
  // Null only when no result was made; the copies below run only while rc is TARVEX_OK, so they do
  // not reach a null refresh.
  RefreshPolicies *refresh = base != nullptr ? tarvex_op_data<RefreshPolicies>(base) : nullptr;
  if (rc == TARVEX_OK) rc = tarvex_strdup(key, &refresh->key);
  if (rc == TARVEX_OK) rc = copy_query(query, &refresh->query);
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Could not start background access policies refresh [result %p, error %d].",
               static_cast<void *>(result), static_cast<int>(rc));
    // The begin call may have failed without making a result. Where there is one, the copies go
    // first, because they live in its base operation.
    if (result != nullptr) {
      tarvex_free(refresh->key);
      release_query_copy(&refresh->query);
      tarvex_async_background_finish(result, nullptr);
    }
    return rc;
  }
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Beginning background access policies refresh [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(base));
  // The refresh may finish, and release the result, before this returns.
  tarvex_async_fetch_policies(result, &refresh->query, refresh->key, nullptr,
                              finish_background_refresh);
  return TARVEX_OK;
}

// Asynchronous steps.

void complete_fetch(tarvex_async_result *result) {
  tarvex_async_op *op = tarvex_async_pop_step(result, TARVEX_OP_FETCH_ACCESS_POLICIES, nullptr);
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Completing fetch access policies [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(op));
  if (op == nullptr) {
    // Nothing to resume: the stack is not the one this exchange was made on.
    log_fetch_failure(result, TARVEX_ERR_BAD_ARGUMENT);
    // The exchange has to be given up in this branch too, since tarvex_async_exchange_end will not
    // be reached.
    tarvex_async_exchange_drop(result);
    return;
  }
  const FetchPolicies fetch = *tarvex_op_data<FetchPolicies>(op);
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Received response for access policies [async result %p, op %p]: customer %s, POST %s",
             static_cast<void *>(result), static_cast<void *>(op), or_empty(fetch.query->customer),
             or_empty(result->request.url));
  // A result that is no longer running must not deliver an answer: the response is dropped unread,
  // and neither the cache nor out is touched from here.
  tarvex_result rc = tarvex_async_expect_running(result, "complete fetch access policies");
  if (rc != TARVEX_OK) {
    tarvex_async_exchange_drop(result);
  } else {
    uint32_t status = 0;
    char *body = nullptr;
    rc = tarvex_async_exchange_end(result, &status, &body);
    tarvex::Ptr<char> held(body);
    rc =
        tarvex_policy_receive(result->context, fetch.query, fetch.out, fetch.key, rc, status, body);
  }
  // Logged before the unwind, which runs the continuation and may release the result, as it does
  // for a background refresh.
  if (rc != TARVEX_OK) log_fetch_failure(result, rc);
  tarvex_async_unwind(result, op, rc);
}

// Continuation of the fetch step in operation 1. It decides whether the expired answer kept in the
// lookup stands in for a failed fetch, then resumes the caller with the final code.
void complete_get(tarvex_async_result *result) {
  tarvex_async_op *op = tarvex_async_pop_step(result, TARVEX_OP_GET_ACCESS_POLICIES, nullptr);
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Completing get access policies [async result %p, op %p]", static_cast<void *>(result),
             static_cast<void *>(op));
  if (op == nullptr) {
    log_get_failure(result, TARVEX_ERR_BAD_ARGUMENT);
    return;
  }
  GetPolicies *get = tarvex_op_data<GetPolicies>(op);
  // The outcome of the fetch, left in this operation by the step that ended before it.
  tarvex_result failure = op->error;
  tarvex_result running = tarvex_async_expect_running(result, "complete get access policies");
  if (running != TARVEX_OK) {
    // An error from the fetch is the more telling one, so the status error is used only when there
    // is no other. The expired answer is not tried for a result that has stopped running.
    if (failure == TARVEX_OK) failure = running;
  } else if (failure != TARVEX_OK) {
    failure = use_expired_answer(result->context, &get->lookup, failure, get->out);
  }
  if (failure != TARVEX_OK) log_get_failure(result, failure);
  // Has to come before the unwind: the lookup lives in the operation's data, and the operation is
  // given up there.
  tarvex_policy_lookup_release(&get->lookup);
  tarvex_async_unwind(result, op, failure);
}

// Ends the asynchronous retrieval before any exchange.
void end_at_once(tarvex_async_result *result, tarvex_result code, tarvex_async_step continuation) {
  if (code != TARVEX_OK) {
    log_get_failure(result, code);
    tarvex_async_record_error(result, code);
  }
  continuation(result);
}

}  // namespace

tarvex_result tarvex_get_access_policies(tarvex_context *context, const tarvex_access_query *query,
                                         tarvex_policy_set **out) {
  if (out != nullptr) *out = nullptr;
  if (context == nullptr || out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  if (context->request_callback == nullptr) return TARVEX_ERR_NO_REQUEST_CALLBACK;
  tarvex_result rc = tarvex_check_query(query);
  if (rc != TARVEX_OK) return rc;

  tarvex_policy_lookup lookup{};
  // Releases the lookup on each return below. The return value is computed first, so
  // use_expired_answer can still read the text.
  struct Held {
    tarvex_policy_lookup *lookup;
    ~Held() { tarvex_policy_lookup_release(lookup); }
  } held{&lookup};
  if (answered_from_cache(context, query, &lookup, out, &rc)) return rc;

  // The order matters: a refresh is started only if the expired answer qualifies, and the answer
  // is served only if the refresh did start. Otherwise control falls through to the blocking
  // fetch.
  if (tarvex_refresh_stale(context, lookup.text, lookup.seconds_until_expiry,
                           context->policy_lifetime, 0) &&
      start_background_refresh(context, query, lookup.key) == TARVEX_OK) {
    return use_expired_answer(context, &lookup, TARVEX_OK, out);
  }
  rc = fetch(context, query, lookup.key, out);
  if (rc == TARVEX_OK) return TARVEX_OK;
  // Keeps the fetch error unless the expired answer is still within its limit.
  return use_expired_answer(context, &lookup, rc, out);
}

// Unlike the synchronous form, this starts no background refresh: an expired answer always leads
// to a fetch first and is used only if that fails. The query and out must outlive the call,
// because the operation keeps just their pointers.
void tarvex_async_get_access_policies(tarvex_async_result *result, const tarvex_access_query *query,
                                      tarvex_policy_set **out, tarvex_async_step continuation) {
  if (result == nullptr || result->context == nullptr) return;
  tarvex_context *context = result->context;
  tarvex_log(context, TARVEX_LOG_DEBUG, "In async access policies [async result %p]",
             static_cast<void *>(result));
  if (out != nullptr) *out = nullptr;
  // With nothing to call, the error can only be recorded in the result for its owner to find.
  if (continuation == nullptr) {
    log_get_failure(result, TARVEX_ERR_BAD_ARGUMENT);
    tarvex_async_record_error(result, TARVEX_ERR_BAD_ARGUMENT);
    return;
  }
  tarvex_result rc = TARVEX_OK;
  if (context->async_request_callback == nullptr) rc = TARVEX_ERR_NO_REQUEST_CALLBACK;
  if (rc == TARVEX_OK) rc = tarvex_check_query(query);
  if (rc == TARVEX_OK) rc = tarvex_async_result_status_expect(result, TARVEX_ASYNC_RUNNING);
  if (rc != TARVEX_OK) return end_at_once(result, rc, continuation);

  tarvex_policy_lookup lookup{};
  if (answered_from_cache(context, query, &lookup, out, &rc)) {
    tarvex_policy_lookup_release(&lookup);
    return end_at_once(result, rc, continuation);
  }
  tarvex_async_op *op = nullptr;
  rc = tarvex_async_push(result, TARVEX_OP_GET_ACCESS_POLICIES, &op);
  if (rc != TARVEX_OK) {
    // Until the push succeeds the lookup belongs to this function, so each exit up to here
    // releases it.
    tarvex_policy_lookup_release(&lookup);
    return end_at_once(result, rc, continuation);
  }
  op->resume = continuation;
  // The operation takes over the lookup with its key and text; complete_get releases it, and the
  // local copy must not be released any more.
  auto *get = tarvex_op_data<GetPolicies>(op);
  *get = {lookup, out, query};
  tarvex_async_fetch_policies(result, query, get->lookup.key, out, complete_get);
}

void tarvex_async_fetch_policies(tarvex_async_result *result, const tarvex_access_query *query,
                                 const char *key, tarvex_policy_set **out,
                                 tarvex_async_step continuation) {
  // Without a continuation or a usable result there is nobody to report to, so the call returns
  // silently.
  if (result == nullptr || result->context == nullptr || continuation == nullptr) return;
  tarvex_async_op *op = nullptr;
  tarvex_result rc = tarvex_async_push(result, TARVEX_OP_FETCH_ACCESS_POLICIES, &op);
  if (rc == TARVEX_OK) {
    // Set before the request goes out, because complete_fetch reads both the continuation and the
    // data from the operation.
    op->resume = continuation;
    *tarvex_op_data<FetchPolicies>(op) = {query, out, key};
    tarvex_request *request = nullptr;
    tarvex_response *response = nullptr;
    tarvex_async_get_request(result, &request);
    tarvex_async_get_response(result, &response);
    rc = tarvex_policy_request(result->context, query, request, response);
  }
  if (rc == TARVEX_OK) {
    tarvex_log(result->context, TARVEX_LOG_DEBUG,
               "Retrieving access policies [async result %p, op %p]: POST %s (user='%s', "
               "service='%s', instance='%s')",
               static_cast<void *>(result), static_cast<void *>(op), result->request.url,
               or_empty(query->user), or_empty(query->service), or_empty(query->instance));
    // Sent: the continuation owns the result from here on. Otherwise the
    // request has been released.
    rc = tarvex_async_exchange(result, complete_fetch);
    // The result must not be touched from here on; complete_fetch may already have run and
    // released it.
    if (rc == TARVEX_OK) return;
  }
  log_fetch_failure(result, rc);
  // op is null when the push itself failed, and then there is nothing to undo.
  if (op != nullptr) {
    tarvex_async_op *popped = tarvex_async_pop(result, TARVEX_OP_FETCH_ACCESS_POLICIES);
    // Only the operation pushed above may be released here; a different one on top belongs to some
    // other step.
    if (popped != op) {
      tarvex_log(result->context, TARVEX_LOG_WARNING, "Potential memory leak.");
    } else {
      tarvex_async_op_release(result, popped);
    }
  }
  // Recorded after the pop, so the error goes to the operation that asked for the fetch. That is
  // how complete_get finds it in op->error even when no request was sent.
  tarvex_async_record_error(result, rc);
  continuation(result);
}
