// The token blacklist: cache keys, the query's body and headers, reading and
// caching answers, the stale fallback, the synchronous and asynchronous checks
// and the background refresh.
#include "bearer/blacklist.h"

#include <string.h>

#include "cache/registry.h"
#include "codec/strings.h"
#include "servicekey/internal.h"
#include "servicekey/trustkeys.h"
#include "transport/fetch.h"

namespace {

using tarvex::Ptr;

constexpr uint32_t kNotBlacklisted = TARVEX_STATUS_ACCEPTED;
constexpr uint32_t kBlacklisted = TARVEX_STATUS_BAD_BEARER_TOKEN;

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

// How far past its expiry an answer may stand in for a fresh one.
int32_t stale_window(const tarvex_context *context) {
  const int64_t skewed = int64_t{context->bearertoken_requirement.clock_skew} + 3900;
  const int64_t limit = context->stale_limit;
  const int64_t window = limit < skewed ? limit : skewed;
  return window > INT32_MAX ? INT32_MAX : static_cast<int32_t>(window);
}

bool within_stale_window(const tarvex_context *context, int64_t seconds_until_expiry) {
  const int64_t age = seconds_until_expiry < 0 ? -seconds_until_expiry : seconds_until_expiry;
  return age < stale_window(context);
}

// What one check knows besides its output: its cache key and the expired
// answer it keeps as fallback. A plain record, so that it can live in an
// operation's data.
struct BlacklistLookup {
  char *key;            // owned; NULL when the check goes without the cache
  char *stale;          // owned expired answer, or NULL
  int64_t stale_until;  // its seconds until expiry (0 or below)
};

void release_lookup(BlacklistLookup *lookup) {
  tarvex_free(lookup->key);
  tarvex_free(lookup->stale);
  lookup->key = lookup->stale = nullptr;
}

struct LookupScope {
  BlacklistLookup *lookup;
  ~LookupScope() { release_lookup(lookup); }
};

// Makes the cache key and peeks it. Returns a live answer (owned by the
// caller) or NULL; an expired answer becomes the stale candidate.
char *open_lookup(const tarvex_context *context, const char *signature, BlacklistLookup *lookup) {
  *lookup = BlacklistLookup{nullptr, nullptr, 0};
  if (context->blacklist_lifetime < 1) return nullptr;
  if (tarvex_blacklist_cache_key(context, signature, &lookup->key) != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING, "Could not create cache key for token blacklist.");
    return nullptr;
  }
  int expired = 0;
  int64_t until = 0;
  char *value = tarvex_cache_get(tarvex_blacklist_cache, lookup->key, context->blacklist_lifetime,
                                 0, &expired, &until);
  if (value == nullptr || !expired) return value;
  lookup->stale = value;
  lookup->stale_until = until;
  return nullptr;
}

// Reads an answer text: "false" is not blacklisted, "true" blacklisted, in
// any case; anything else, or no answer, is TARVEX_ERR_BAD_RESPONSE.
tarvex_result read_answer(const char *answer, uint32_t *status) {
  if (answer != nullptr) {
    if (tarvex_compare_nocase(answer, "false", SIZE_MAX) == 0) {
      *status = kNotBlacklisted;
      return TARVEX_OK;
    }
    if (tarvex_compare_nocase(answer, "true", SIZE_MAX) == 0) {
      *status = kBlacklisted;
      return TARVEX_OK;
    }
  }
  return TARVEX_ERR_BAD_RESPONSE;
}

// What an exchange's outcome makes of the check: a valid answer is read and
// cached as received; any other outcome is passed on.
tarvex_result answer_query(const tarvex_context *context, const char *key, tarvex_result exchanged,
                           const char *body, uint32_t *status) {
  if (exchanged != TARVEX_OK) return exchanged;
  uint32_t answered = kBlacklisted;
  tarvex_result rc = read_answer(body, &answered);
  if (rc != TARVEX_OK) return rc;
  if (context->blacklist_lifetime >= 1) {
    tarvex_result put =
        tarvex_cache_put(tarvex_blacklist_cache, key, body, context->blacklist_lifetime, 1,
                         static_cast<double>(context->stale_limit));
    if (put != TARVEX_OK) {
      tarvex_log(context, TARVEX_LOG_WARNING, "Could not cache token blacklist results. Error=%d",
                 static_cast<int>(put));
    }
  }
  *status = answered;
  return TARVEX_OK;
}

// A query that failed falls back to an expired answer inside the stale
// window; one past it is removed and the failure stays. A cancelled run
// wants no answer.
tarvex_result fall_back(const tarvex_context *context, const BlacklistLookup &lookup,
                        tarvex_result code, uint32_t *status) {
  if (code == TARVEX_OK || code == TARVEX_ERR_CANCELLED || lookup.stale == nullptr) return code;
  if (within_stale_window(context, lookup.stale_until)) return read_answer(lookup.stale, status);
  tarvex_cache_put(tarvex_blacklist_cache, lookup.key, nullptr, 0, 1, 0);
  return code;
}

tarvex_result query_url(const tarvex_context *context, const char *customer, char **url) {
  Ptr<char> segment;
  tarvex_result rc = tarvex_percent_encode(customer, TARVEX_NUL_TERMINATED, tarvex::out(segment));
  if (rc != TARVEX_OK) return rc;
  return tarvex_service_url(context, tarvex_service_trust, segment.get(), "tokens/blacklist/query",
                            url);
}

// The whole POST of a query. On failure the request is empty.
tarvex_result query_request(tarvex_context *context, const char *token, const char *customer,
                            tarvex_request *request) {
  *request = tarvex_request{};
  request->method = TARVEX_METHOD_POST;
  tarvex_result rc = query_url(context, customer, &request->url);
  if (rc == TARVEX_OK) rc = tarvex_blacklist_body(token, &request->body);
  if (rc == TARVEX_OK) {
    request->body_length = strlen(request->body);
    rc = tarvex_blacklist_headers(context, request, &request->headers, &request->header_count);
  }
  if (rc != TARVEX_OK) tarvex_release_request(request);
  return rc;
}

// The synchronous query, up to the fallback.
tarvex_result query_sync(tarvex_context *context, const char *token, const char *customer,
                         const char *key, uint32_t *status) {
  tarvex_request request{};
  tarvex_result rc = query_request(context, token, customer, &request);
  if (rc != TARVEX_OK) return rc;
  tarvex_log(context, TARVEX_LOG_DEBUG, "Querying token blacklist from Trust: POST %s",
             request.url);
  uint32_t http_status = 0;
  Ptr<char> body;
  rc = tarvex_exchange(context, &request, &http_status, tarvex::out(body));
  tarvex_release_request(&request);
  return answer_query(context, key, rc, body.get(), status);
}

// Operation 19: one query. The key and the status belong to the operation below.
struct QueryOp {
  const char *key;
  uint32_t *status;
};

void queried(tarvex_async_result *result);

// Pushes operation 19 and hands its POST to the host; continuation runs when
// the answer is read and cached. A failure before the host is called ends it
// at once.
void query_async(tarvex_async_result *result, const char *token, const char *customer,
                 const char *key, uint32_t *status, tarvex_async_step continuation) {
  tarvex_context *context = result->context;
  tarvex_log(context, TARVEX_LOG_DEBUG, "Beginning async query token blacklist [async result %p]",
             static_cast<void *>(result));
  tarvex_result rc = TARVEX_OK;
  if (context->async_request_callback == nullptr) {
    rc = TARVEX_ERR_NO_REQUEST_CALLBACK;
  } else if (customer == nullptr || *customer == '\0') {
    rc = TARVEX_ERR_MISSING_DATA;
  } else if (status == nullptr) {
    rc = TARVEX_ERR_BAD_ARGUMENT;
  }
  tarvex_request built{};
  if (rc == TARVEX_OK) {
    *status = kBlacklisted;
    rc = query_request(context, token, customer, &built);
  }
  tarvex_async_op *op = nullptr;
  if (rc == TARVEX_OK) rc = tarvex_async_push(result, TARVEX_OP_QUERY_TOKEN_BLACKLIST, &op);
  if (rc == TARVEX_OK) {
    op->resume = continuation;
    *tarvex_op_data<QueryOp>(op) = QueryOp{key, status};
    tarvex_request *request = tarvex_async_take_request(result, &built);
    tarvex_log(context, TARVEX_LOG_DEBUG,
               "Async query of token blacklist from Trust [async result %p, op %p]: POST %s",
               static_cast<void *>(result), static_cast<void *>(op), request->url);
    rc = tarvex_async_exchange(result, queried);
    if (rc == TARVEX_OK) return;
  }
  tarvex_release_request(&built);
  tarvex_log(context, TARVEX_LOG_WARNING,
             "Could not asynchronously query token blacklist [result %p, error %d].",
             static_cast<void *>(result), static_cast<int>(rc));
  tarvex_async_abandon_lookup(result, op, TARVEX_OP_QUERY_TOKEN_BLACKLIST, rc, continuation);
}

// Completion of operation 19.
void queried(tarvex_async_result *result) {
  tarvex_async_op *op = tarvex_async_pop_step(result, TARVEX_OP_QUERY_TOKEN_BLACKLIST, nullptr);
  if (op == nullptr) {
    // Nothing to resume: the stack is not the one this exchange was made on.
    tarvex_async_exchange_drop(result);
    return;
  }
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Received response for query token blacklist [async result %p, op %p]: POST %s",
             static_cast<void *>(result), static_cast<void *>(op), or_empty(result->request.url));
  const QueryOp data = *tarvex_op_data<QueryOp>(op);
  tarvex_result rc = tarvex_async_expect_running(result, "complete query token blacklist");
  if (rc != TARVEX_OK) {
    tarvex_async_exchange_drop(result);
    tarvex_async_unwind(result, op, rc);
    return;
  }
  uint32_t http_status = 0;
  Ptr<char> body;
  rc = tarvex_async_exchange_end(result, &http_status, tarvex::out(body));
  rc = answer_query(result->context, data.key, rc, body.get(), data.status);
  tarvex_async_unwind(result, op, rc);
}

// Operation 6: a check that queries.
struct CheckOp {
  BlacklistLookup lookup;
  uint32_t *status;
};

// Completion of operation 6: the fallback.
void checked(tarvex_async_result *result) {
  tarvex_async_op *op = tarvex_async_pop_step(result, TARVEX_OP_CHECK_TOKEN_BLACKLIST, nullptr);
  if (op == nullptr) return;
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Completing check token blacklist [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(op));
  auto *data = tarvex_op_data<CheckOp>(op);
  tarvex_result code = op->error;
  tarvex_result running = tarvex_async_expect_running(result, "complete check token blacklist");
  if (code == TARVEX_OK) code = running;
  code = fall_back(result->context, data->lookup, code, data->status);
  release_lookup(&data->lookup);
  tarvex_async_unwind(result, op, code);
}

void log_not_checked(const tarvex_context *context, tarvex_async_result *result, tarvex_result rc) {
  tarvex_log(context, TARVEX_LOG_WARNING,
             "Could not asynchronously check token blacklist [result %p, error %d].",
             static_cast<void *>(result), static_cast<int>(rc));
}

// Base operation data of a background refresh (type 23): a copy of the key,
// released by the finisher, and the status the query writes.
struct RefreshBlacklist {
  char *key;
  uint32_t status;
};

// Completion of a background refresh: the query cached what it got.
void finish_refresh(tarvex_async_result *result) {
  tarvex_async_background_end(result, TARVEX_OP_BACKGROUND_BLACKLIST_REFRESH, "token blacklist",
                              [](tarvex_async_op *base) {
                                auto *data = tarvex_op_data<RefreshBlacklist>(base);
                                tarvex_free(data->key);
                                data->key = nullptr;
                              });
}

// Starts a query of the check's entry on a background result of its own,
// which releases itself. Returns TARVEX_OK once it runs; on failure
// (TARVEX_ERR_NO_REQUEST_CALLBACK without asynchronous request callback)
// nothing is left behind.
tarvex_result refresh_in_background(tarvex_context *context, const char *token,
                                    const char *customer, const BlacklistLookup &lookup) {
  tarvex_async_result *result = nullptr;
  tarvex_result rc =
      tarvex_async_background_begin(context, TARVEX_OP_BACKGROUND_BLACKLIST_REFRESH, &result);
  RefreshBlacklist *data = nullptr;
  if (rc == TARVEX_OK) {
    data = tarvex_op_data<RefreshBlacklist>(&result->base_operation);
    rc = tarvex_strdup(lookup.key, &data->key);
  }
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Could not start background token blacklist refresh [result %p, error %d].",
               static_cast<void *>(result), static_cast<int>(rc));
    if (result != nullptr) tarvex_async_background_finish(result, nullptr);
    return rc;
  }
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Beginning background token blacklist refresh [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(&result->base_operation));
  // The refresh may end and release its result before this returns.
  query_async(result, token, customer, data->key, &data->status, finish_refresh);
  return TARVEX_OK;
}

}  // namespace

tarvex_result tarvex_blacklist_cache_key(const tarvex_context *context, const char *signature,
                                         char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (context == nullptr || signature == nullptr || *signature == '\0') {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  // The Trust URL in a buffer of the stack when it fits, as nearly every one does.
  char small[192];
  size_t url_length = 0;
  char *text = small;
  Ptr<char> url;
  tarvex_result rc = tarvex_trust_url_lower_into(context, small, sizeof small, &url_length);
  if (rc == TARVEX_ERR_NO_MEMORY) {
    rc = tarvex_trust_url_lower(context, tarvex::out(url));
    text = url.get();
  }
  if (rc != TARVEX_OK) return rc;
  tarvex_rtrim(text, "/");
  const char *host = tarvex_url_host(text, nullptr);
  const size_t host_length = strlen(host);
  const size_t signature_length = strlen(signature);
  Ptr<char> key = tarvex::make_block<char>(host_length + 1 + signature_length + 1);
  if (!key) return TARVEX_ERR_NO_MEMORY;
  memcpy(key.get(), host, host_length);
  key.get()[host_length] = ':';
  char *fill = key.get() + host_length + 1;
  for (size_t i = 0; i < signature_length; ++i) *fill++ = tarvex_ascii_lower(signature[i]);
  *fill = '\0';
  *out = key.release();
  return TARVEX_OK;
}

tarvex_result tarvex_blacklist_body(const char *token, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (token == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  Ptr<char> escaped;
  tarvex_result rc = tarvex_json_escape(token, TARVEX_NUL_TERMINATED, tarvex::out(escaped));
  if (rc != TARVEX_OK) return rc;
  static constexpr char kOpen[] = "{\"bearerToken\":\"";
  static constexpr char kClose[] = "\"}";
  const size_t open_length = sizeof(kOpen) - 1;
  const size_t escaped_length = strlen(escaped.get());
  Ptr<char> body = tarvex::make_block<char>(open_length + escaped_length + sizeof(kClose));
  if (!body) return TARVEX_ERR_NO_MEMORY;
  memcpy(body.get(), kOpen, open_length);
  memcpy(body.get() + open_length, escaped.get(), escaped_length);
  memcpy(body.get() + open_length + escaped_length, kClose, sizeof(kClose));
  *out = body.release();
  return TARVEX_OK;
}

tarvex_result tarvex_blacklist_headers(tarvex_context *context, const tarvex_request *request,
                                       tarvex_kvpair **headers, size_t *count) {
  if (headers == nullptr || count == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *headers = nullptr;
  *count = 0;
  if (context == nullptr || request == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  constexpr size_t kHeaders = 3;
  auto *array = static_cast<tarvex_kvpair *>(tarvex_zero_alloc(kHeaders * sizeof(tarvex_kvpair)));
  if (array == nullptr) return TARVEX_ERR_NO_MEMORY;
  size_t filled = 0;
  tarvex_result rc = tarvex_make_auth_header(context, request, &array[filled]);
  if (rc == TARVEX_OK) {
    ++filled;
    array[filled].key = const_cast<char *>(tarvex_content_type_name);
    array[filled].value = const_cast<char *>(tarvex_content_type_json);
    ++filled;
    if (tarvex_version_header(context, &array[filled]) == TARVEX_OK) {
      ++filled;
    } else {
      rc = TARVEX_ERR_FAILED;
    }
  }
  if (rc != TARVEX_OK) {
    tarvex_release_headers(&array, &filled);
    return rc;
  }
  *headers = array;
  *count = filled;
  return TARVEX_OK;
}

tarvex_result tarvex_check_token_blacklist(tarvex_context *context, const char *token,
                                           const char *signature, const char *customer,
                                           uint32_t *status) {
  if (status == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *status = kBlacklisted;
  if (context == nullptr || token == nullptr || signature == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  if (customer == nullptr || *customer == '\0') {
    tarvex_log_blacklist_outcome(context, TARVEX_ERR_MISSING_DATA, *status);
    return TARVEX_ERR_MISSING_DATA;
  }
  BlacklistLookup lookup;
  Ptr<char> live(open_lookup(context, signature, &lookup));
  LookupScope scope{&lookup};
  tarvex_result rc = TARVEX_OK;
  if (live) {
    rc = read_answer(live.get(), status);
  } else if (tarvex_refresh_stale(context, lookup.stale, lookup.stale_until,
                                  context->blacklist_lifetime, stale_window(context)) &&
             refresh_in_background(context, token, customer, lookup) == TARVEX_OK) {
    rc = read_answer(lookup.stale, status);
  } else {
    rc = query_sync(context, token, customer, lookup.key, status);
    rc = fall_back(context, lookup, rc, status);
  }
  tarvex_log_blacklist_outcome(context, rc, *status);
  return rc;
}

void tarvex_async_check_token_blacklist(tarvex_async_result *result, const char *token,
                                        const char *signature, const char *customer,
                                        uint32_t *status, tarvex_async_step continuation) {
  if (result == nullptr || result->context == nullptr) return;
  tarvex_context *context = result->context;
  tarvex_log(context, TARVEX_LOG_DEBUG, "Beginning async check token blacklist [async result %p]",
             static_cast<void *>(result));
  if (status != nullptr) *status = kBlacklisted;
  tarvex_result rc = TARVEX_OK;
  if (status == nullptr || token == nullptr || signature == nullptr) {
    rc = TARVEX_ERR_BAD_ARGUMENT;
  } else if (context->async_request_callback == nullptr) {
    rc = TARVEX_ERR_NO_REQUEST_CALLBACK;
  } else if (customer == nullptr || *customer == '\0') {
    rc = TARVEX_ERR_MISSING_DATA;
  } else {
    rc = tarvex_async_result_status_expect(result, TARVEX_ASYNC_RUNNING);
  }
  BlacklistLookup lookup{nullptr, nullptr, 0};
  if (rc == TARVEX_OK) {
    Ptr<char> live(open_lookup(context, signature, &lookup));
    if (live) {
      release_lookup(&lookup);
      rc = read_answer(live.get(), status);
      if (rc != TARVEX_OK) log_not_checked(context, result, rc);
      tarvex_log(context, TARVEX_LOG_DEBUG,
                 "Using cached result for check token blacklist [result %p].",
                 static_cast<void *>(result));
      tarvex_async_record_error(result, rc);
      if (continuation != nullptr) continuation(result);
      return;
    }
  }
  tarvex_async_op *op = nullptr;
  if (rc == TARVEX_OK) rc = tarvex_async_push(result, TARVEX_OP_CHECK_TOKEN_BLACKLIST, &op);
  if (rc != TARVEX_OK) {
    release_lookup(&lookup);
    log_not_checked(context, result, rc);
    tarvex_async_record_error(result, rc);
    if (continuation != nullptr) continuation(result);
    return;
  }
  op->resume = continuation;
  auto *data = tarvex_op_data<CheckOp>(op);
  *data = CheckOp{lookup, status};
  query_async(result, token, customer, data->lookup.key, status, checked);
}

void tarvex_log_blacklist_outcome(const tarvex_context *context, tarvex_result code,
                                  uint32_t status) {
  if (code != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_ERROR, "Could not check whether the token was blacklisted.");
  } else if (status != kNotBlacklisted) {
    tarvex_log(context, TARVEX_LOG_WARNING, "Rejecting blacklisted bearer token.");
  }
}
