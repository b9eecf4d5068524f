// Signing-algorithm capabilities: parsing, verification, the verdict, the
// synchronous and asynchronous lookups, the background refresh and the
// preconfigured capability.
#include "servicekey/capabilities.h"

#include <stdio.h>
#include <string.h>

#include "cache/registry.h"
#include "codec/json.h"
#include "codec/strings.h"
#include "servicekey/algorithm.h"
#include "transport/fetch.h"

namespace {

using tarvex::Ptr;

// Decides whether a service key's signing algorithm lies within the range that the Trust service
// publishes in a signed text. A lookup tries the cache, then fetches the text, checks its
// signature with the Trust keys, caches it and hands out a record for the verdict; an expired
// entry can stand in when fetching fails. The synchronous calls do this in one chain, while the
// asynchronous ones stack operations 13, 14 and 17, each ended by its own completion step. Result
// codes tell whether the work could be done, and a separate status of 0 or 2 tells the outcome.
const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

// An unknown number gives "" instead of NULL, because the result goes straight into "%s" formats.
const char *algorithm_name(uint32_t algorithm) {
  return or_empty(tarvex_algorithm_name(algorithm));
}

// Reads a capabilities text; the signature only when it is to be verified.
tarvex_result read_capabilities(const char *text, bool with_signature, tarvex_capabilities **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (text == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  Ptr<char> min_name, max_name;
  // Both names must be readable. The second is read only after the first succeeded, so rc holds
  // the first failure.
  tarvex_result rc = tarvex_json_get_string(text, "minSigningAlgorithm", tarvex::out(min_name));
  if (rc == TARVEX_OK) {
    rc = tarvex_json_get_string(text, "maxSigningAlgorithm", tarvex::out(max_name));
  }
  if (rc != TARVEX_OK) return rc;
  Ptr<tarvex_capabilities> record = tarvex::make_record<tarvex_capabilities>();
  if (!record) return TARVEX_ERR_NO_MEMORY;
  // A name that is read but not recognised is no parse error; it becomes 0. A minimum of 0 is
  // refused later by tarvex_verify_capabilities and tarvex_judge_algorithm.
  record->min_algorithm = tarvex_algorithm_number(min_name.get());
  record->max_algorithm = tarvex_algorithm_number(max_name.get());
  // Without a wanted signature rc is still TARVEX_OK from the names, so the test below lets the
  // record through.
  if (with_signature) rc = tarvex_json_get_string(text, "signature", &record->signature);
  if (rc != TARVEX_OK) return rc;
  *out = record.release();
  return TARVEX_OK;
}

// A cached entry was verified before it was stored (or is the preconfigured
// capability): it is used as it stands, so its signature is not read.
tarvex_result read_cached(const char *text, tarvex_capabilities **out) {
  // The record made here lacks its signature, so it is fit for the verdict but not for
  // tarvex_verify_capabilities.
  return read_capabilities(text, false, out);
}

// What one lookup knows besides its output; a plain record, so that it can
// live in an operation's data.
struct CapsLookup {
  // Read again after the exchange, when the Trust keys are requested, so in an asynchronous lookup
  // the string must stay valid until the fetch has ended.
  const char *customer;  // not owned
  char *key;             // owned cache key; NULL when the lookup goes without the cache
  char *stale;           // owned expired capabilities text, or NULL
  int64_t stale_until;   // its seconds until expiry (0 or below)
};

// Both pointers are cleared after freeing, so releasing the same lookup again finds nothing left
// to free. The customer is left alone because it is not owned.
void release_lookup(CapsLookup *lookup) {
  tarvex_free(lookup->key);
  tarvex_free(lookup->stale);
  lookup->key = lookup->stale = nullptr;
}

// Frees the key and the stale text on each way out of tarvex_get_capabilities, after the return
// expression, and with it fall_back, has used them.
struct LookupScope {
  CapsLookup *lookup;
  ~LookupScope() { release_lookup(lookup); }
};

// Makes the cache key and peeks it. Returns a fresh entry (owned by the
// caller) or NULL; an expired entry becomes the stale candidate. The key is
// made in a buffer here and copied into the lookup only when it goes on to
// fetch, so that a fresh entry costs no copy of it.
char *open_lookup(const tarvex_context *context, CapsLookup *lookup, const char *customer) {
  *lookup = CapsLookup{customer, nullptr, nullptr, 0};
  // A lifetime below 1 switches the cache off: with no key and no stale text, the later steps
  // neither store the answer nor fall back.
  if (context->capabilities_lifetime < 1) return nullptr;
  char buffer[192];
  size_t length = 0;
  Ptr<char> long_key;
  const char *key = buffer;
  tarvex_result rc = tarvex_trust_url_lower_into(context, buffer, sizeof buffer, &length);
  // TARVEX_ERR_NO_MEMORY with a length set is taken to mean that the buffer is too short, and the
  // key is then made on the heap. With a length of 0 it stays a failure.
  if (rc == TARVEX_ERR_NO_MEMORY && length > 0) {
    rc = tarvex_capabilities_cache_key(context, tarvex::out(long_key));
    key = long_key.get();
  }
  // Failing to make a key does not fail the lookup. The key stays NULL and the caller goes on to
  // fetch without the cache.
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING, "Could not create cache key for Trust capabilities.");
    return nullptr;
  }
  int expired = 0;
  int64_t until = 0;
  char *value = tarvex_cache_get(tarvex_capabilities_cache, key, context->capabilities_lifetime, 0,
                                 &expired, &until);
  // A fresh value leaves the lookup without key or stale text, so the caller has just this one
  // string to free.
  if (value != nullptr && !expired) return value;
  // The value may be NULL here, when the cache had no entry; the lookup then has no stale
  // candidate.
  lookup->stale = value;
  lookup->stale_until = until;
  // A key from the heap is handed over as it is, while one in the buffer must be copied because
  // the buffer ends with this call.
  if (long_key) {
    lookup->key = long_key.release();
  } else if (tarvex_strdup(key, &lookup->key) != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING, "Could not create cache key for Trust capabilities.");
  }
  return nullptr;
}

// An answer that could not be had falls back to a stale candidate younger
// than stale_limit; otherwise the candidate is dropped and the failure stays.
// A cancelled run wants no capabilities.
tarvex_result fall_back(const tarvex_context *context, const CapsLookup &lookup, tarvex_result code,
                        tarvex_capabilities **slot) {
  // TARVEX_OK also covers an answer that arrived but did not verify. Such an answer leaves the
  // slot empty and does not bring back the stale text, so the verdict rejects the key.
  if (code == TARVEX_OK || code == TARVEX_ERR_CANCELLED) return code;
  if (lookup.stale == nullptr) return code;
  // A stale_until of -30 means that the entry ran out 30 seconds ago. When the age is acceptable,
  // the result of reading the stale text replaces the failure code, so the caller sees an ordinary
  // success.
  if (tarvex_stale_usable(context, lookup.stale_until)) return read_cached(lookup.stale, slot);
  tarvex_cache_put(tarvex_capabilities_cache, lookup.key, nullptr, 0, 1, 0);
  return code;
}

// Reads a fetched answer into a record.
tarvex_result read_answer(tarvex_result exchanged, const char *body, tarvex_capabilities **record) {
  *record = nullptr;
  // The exchange's own failure is passed on before the body is looked at, so both callers can hand
  // over their result code and body without testing them first.
  if (exchanged != TARVEX_OK) return exchanged;
  return tarvex_parse_capabilities(body, record);
}

// Verifies a fetched answer with the Trust keys. An unrecognised minimum
// leaves nothing to verify: the answer counts as no capabilities, which is no
// failure.
tarvex_result check_answer(tarvex_context *context, const tarvex_capabilities &record,
                           const tarvex_keyset *keys, uint32_t *status) {
  tarvex_result rc = tarvex_verify_capabilities(context, &record, keys, status);
  // Other causes give TARVEX_ERR_BAD_ARGUMENT too, hence the test of the minimum. The status is
  // still 2 at this point, so accept_answer discards the record, the slot stays NULL and the
  // verdict is 2.
  if (rc == TARVEX_ERR_BAD_ARGUMENT && record.min_algorithm == 0) return TARVEX_OK;
  return rc;
}

// One more try with freshly fetched Trust keys is made when a verification
// failed with keys in hand and the context asks for it.
bool wants_refetch(const tarvex_context *context, const tarvex_capabilities &record,
                   const tarvex_keyset *keys, uint32_t status) {
  // An unrecognised minimum fails whatever the keys are, so new keys could not change that
  // outcome. The limit of one retry is not kept here: fetch_lookup has a single retry in its flow,
  // and got_trust_keys uses the refetched flag.
  return status != 0 && keys != nullptr && record.min_algorithm != 0 &&
         context->publickey_lifetime >= 1 && context->publickey_refetch;
}

// A verified answer is cached as received and handed out; any other is
// discarded. A failed put is logged (in the form's words) and otherwise
// ignored: the answer itself was verified.
void accept_answer(const tarvex_context *context, const CapsLookup &lookup, const char *body,
                   Ptr<tarvex_capabilities> record, uint32_t status, tarvex_capabilities **slot,
                   const char *put_failure) {
  // The slot is not touched for an unverified answer. Callers therefore set it to NULL beforehand
  // and must read TARVEX_OK with an empty slot as "no capabilities".
  if (status != 0) return;
  // The key is NULL when the cache is off or no key could be made; the verified record is still
  // handed out below.
  if (context->capabilities_lifetime >= 1 && lookup.key != nullptr) {
    tarvex_result rc = tarvex_cache_put(tarvex_capabilities_cache, lookup.key, body,
                                        context->capabilities_lifetime, 1,
                                        static_cast<double>(context->stale_limit));
    // put_failure serves as the format string, so each caller's text must contain exactly one
    // conversion, a "%d" for the code.
    if (rc != TARVEX_OK) tarvex_log(context, TARVEX_LOG_WARNING, put_failure, static_cast<int>(rc));
  }
  // A background refresh passes no slot, as its result is the cache entry; the record is then
  // freed on return.
  if (slot != nullptr) *slot = record.release();
}

// The verdict once the lookup is done: 0 allowed, 2 rejected.
uint32_t verdict(const tarvex_context *context, const tarvex_capabilities *capabilities,
                 const tarvex_servicekey &key) {
  if (capabilities == nullptr) {
    tarvex_log(context, TARVEX_LOG_ERROR,
               "Could not retrieve the service keys capabilities from Trust.");
    return 2;
  }
  // The reason for a rejection is logged by tarvex_judge_algorithm. Its error codes are all folded
  // into 2 here, so a bad argument counts as a rejection as well.
  return tarvex_judge_algorithm(context, capabilities, &key) == TARVEX_OK ? 0 : 2;
}

// The customer goes into the URL percent-encoded as a segment of its own, and a NULL customer is
// treated like an empty one.
tarvex_result capabilities_url(const tarvex_context *context, const char *customer, char **url) {
  Ptr<char> segment;
  tarvex_result rc =
      tarvex_percent_encode(or_empty(customer), TARVEX_NUL_TERMINATED, tarvex::out(segment));
  if (rc != TARVEX_OK) return rc;
  return tarvex_service_url(context, tarvex_service_trust, segment.get(),
                            "capabilities/servicekeys", url);
}

// Builds the GET shared by the synchronous and asynchronous fetches. After success the caller owns
// the request and has to release it or pass it on.
tarvex_result capabilities_request(const tarvex_context *context, const char *customer,
                                   tarvex_request *request) {
  *request = tarvex_request{};
  request->method = TARVEX_METHOD_GET;
  tarvex_result rc = capabilities_url(context, customer, &request->url);
  if (rc == TARVEX_OK) {
    rc = tarvex_get_headers(context, nullptr, &request->headers, &request->header_count);
  }
  // The URL may already be set when making the headers fails, so the half-built request is
  // released here.
  if (rc != TARVEX_OK) tarvex_release_request(request);
  return rc;
}

// The synchronous fetch and verification, up to the fallback.
tarvex_result fetch_lookup(tarvex_context *context, const CapsLookup &lookup,
                           tarvex_capabilities **out) {
  tarvex_request request{};
  tarvex_result rc = capabilities_request(context, lookup.customer, &request);
  if (rc != TARVEX_OK) return rc;
  tarvex_log(context, TARVEX_LOG_DEBUG, "Retrieving service key capabilities from Trust: GET %s",
             request.url);
  uint32_t status = 0;
  Ptr<char> body;
  rc = tarvex_exchange(context, &request, &status, tarvex::out(body));
  // The request is no longer needed once the exchange is over, whether it succeeded or not. The
  // body is owned separately and is kept, since accept_answer caches it as received.
  tarvex_release_request(&request);
  Ptr<tarvex_capabilities> record;
  rc = read_answer(rc, body.get(), tarvex::out(record));
  if (rc != TARVEX_OK) return rc;

  Ptr<tarvex_keyset> keys;
  // The 0 accepts keys that are already at hand; the retry below passes 1 to have them fetched
  // anew.
  rc = tarvex_get_public_keys(context, tarvex_service_trust, nullptr, lookup.customer, 0, nullptr,
                              tarvex::out(keys));
  if (rc != TARVEX_OK) return rc;
  uint32_t verified = 2;
  rc = check_answer(context, *record, keys.get(), &verified);
  // For example, a text signed with a new key gives 2 with the old keys. The keys are fetched
  // again, and the second check gives 0 if the new key is among them. If it gives 2 again,
  // accept_answer drops the record and the function returns TARVEX_OK with nothing in *out.
  if (rc == TARVEX_OK && wants_refetch(context, *record, keys.get(), verified)) {
    rc = tarvex_get_public_keys(context, tarvex_service_trust, nullptr, lookup.customer, 1, nullptr,
                                tarvex::out(keys));
    if (rc == TARVEX_OK) rc = check_answer(context, *record, keys.get(), &verified);
  }
  // A failed refetch comes back as an error, so fall_back may still use the stale text, unlike
  // after a signature that simply did not match.
  if (rc != TARVEX_OK) return rc;
  accept_answer(context, lookup, body.get(), std::move(record), verified, out,
                "Could not cache Trust capabilities. Error=%d");
  return TARVEX_OK;
}

// Operation 17: the exchange of a lookup and the verification of its answer.
// The lookup it refers to belongs to the operation below it (14, or the base
// operation of a refresh).
struct FetchOp {
  // Points into the data of the operation below, so that operation must not be popped or its
  // lookup released before operation 17 has ended.
  const CapsLookup *lookup;
  tarvex_capabilities **slot;   // NULL for a background refresh
  char *body;                   // owned answer, kept to be cached
  tarvex_capabilities *record;  // owned parsed answer
  tarvex_keyset *keys;          // owned Trust keys
  // Set before the second request for keys, because that request returns to got_trust_keys, which
  // would otherwise ask again each time the check fails.
  uint32_t refetched;
};

// FetchOp is plain data without a destructor, so its three owned pointers have to be freed by hand
// before the operation is popped. The record is NULL here when accept_answer has already taken it.
void release_fetch(FetchOp *data) {
  tarvex_free(data->body);
  tarvex_free_capabilities(data->record);
  tarvex_free_keyset(data->keys);
  data->body = nullptr;
  data->record = nullptr;
  data->keys = nullptr;
}

// Logs and nothing more; the caller still has to end or abandon the operation with the same code.
void log_fetch_failure(const tarvex_context *context, tarvex_async_result *result,
                       tarvex_result rc) {
  tarvex_log(context, TARVEX_LOG_WARNING,
             "Could not asynchronously fetch service key capabilities [result %p, error %d].",
             static_cast<void *>(result), static_cast<int>(rc));
}

// The steps of operation 17 run in the order fetch_async, fetched, got_trust_keys and end_fetch,
// where got_trust_keys may run twice. They are declared here because fetch_async and fetched name
// a step defined further down.
void fetched(tarvex_async_result *result);
void got_trust_keys(tarvex_async_result *result);

// Pushes operation 17 and hands its GET to the host; continuation runs once
// the answer is verified (or the fetch failed).
void fetch_async(tarvex_async_result *result, const CapsLookup *lookup, tarvex_capabilities **slot,
                 tarvex_async_step continuation) {
  const tarvex_context *context = result->context;
  tarvex_request built{};
  // The request is built before the push, so a failure to build it leaves no operation on the
  // stack.
  tarvex_result rc = capabilities_request(context, lookup->customer, &built);
  tarvex_async_op *op = nullptr;
  if (rc == TARVEX_OK) rc = tarvex_async_push(result, TARVEX_OP_FETCH_SERVICEKEY_CAPABILITIES, &op);
  if (rc == TARVEX_OK) {
    // The resume step and the data must be in place before the exchange starts, because the host
    // may deliver the answer, and so run the later steps, inside that call.
    op->resume = continuation;
    *tarvex_op_data<FetchOp>(op) = FetchOp{lookup, slot, nullptr, nullptr, nullptr, 0};
    tarvex_request *request = tarvex_async_take_request(result, &built);
    tarvex_log(context, TARVEX_LOG_DEBUG,
               "Retrieving async service key capabilities from Trust: GET %s", request->url);
    rc = tarvex_async_exchange(result, fetched);
    // Once the exchange has started, neither result nor op may be used here, as the whole run may
    // already be over.
    if (rc == TARVEX_OK) return;
  }
  tarvex_release_request(&built);
  log_fetch_failure(context, result, rc);
  // Reached with op still NULL when building or pushing failed, and with op set when the exchange
  // could not start. The data owns no body, record or keys yet, so release_fetch is not needed.
  tarvex_async_abandon_lookup(result, op, TARVEX_OP_FETCH_SERVICEKEY_CAPABILITIES, rc,
                              continuation);
}

// The top operation when it is operation 17 with a resume; otherwise logs,
// records 3 and gives NULL.
tarvex_async_op *fetch_on_top(tarvex_async_result *result) {
  tarvex_async_op *top = tarvex_async_top(result);
  // Both later steps begin with this check, since they reinterpret the operation's data as a
  // FetchOp, which would be wrong for an operation of another type.
  if (tarvex_async_type_check(top, TARVEX_OP_FETCH_SERVICEKEY_CAPABILITIES) == TARVEX_OK &&
      top->resume != nullptr) {
    return top;
  }
  tarvex_log(result->context, TARVEX_LOG_ERROR, "Error with active operation or its next method.");
  tarvex_async_record_error(result, TARVEX_ERR_BAD_ARGUMENT);
  return nullptr;
}

// Ends operation 17 with code.
void end_fetch(tarvex_async_result *result, tarvex_async_op *op, tarvex_result code) {
  // The owned data goes first, because the operation is given up by the pop and the unwind.
  // Anything the caller still needs, such as the body for the cache, must have been used before
  // this.
  release_fetch(tarvex_op_data<FetchOp>(op));
  tarvex_async_op *popped =
      tarvex_async_pop_step(result, TARVEX_OP_FETCH_SERVICEKEY_CAPABILITIES, op);
  // The code travels down with the unwind, and got_capabilities picks it up as op->error. When the
  // pop gives NULL there is no operation to unwind.
  if (popped != nullptr) tarvex_async_unwind(result, popped, code);
}

// After the exchange: read and parse the answer, then get the Trust keys.
void fetched(tarvex_async_result *result) {
  const tarvex_context *context = result->context;
  tarvex_async_op *top = tarvex_async_top(result);
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Continuing async fetch service key capabilities after async http request [async "
             "result %p, op %p, error %d]",
             static_cast<void *>(result), static_cast<void *>(top), static_cast<int>(top->error));
  tarvex_async_op *op = fetch_on_top(result);
  if (op == nullptr) {
    // Each path through this step closes the exchange once: dropped here or when the run is no
    // longer running, ended where the answer is read.
    tarvex_async_exchange_drop(result);
    return;
  }
  auto *data = tarvex_op_data<FetchOp>(op);
  tarvex_result rc = tarvex_async_expect_running(result, "complete fetch servicekey capabilities");
  if (rc != TARVEX_OK) {
    tarvex_async_exchange_drop(result);
  } else {
    uint32_t status = 0;
    // The body is written straight into the operation's data, so that end_fetch frees it even when
    // parsing fails.
    rc = tarvex_async_exchange_end(result, &status, &data->body);
    rc = read_answer(rc, data->body, &data->record);
  }
  if (rc != TARVEX_OK) {
    log_fetch_failure(context, result, rc);
    end_fetch(result, op, rc);
    return;
  }
  // The keys also land in the operation's data, and got_trust_keys takes over from here, so this
  // step does nothing more afterwards.
  tarvex_async_get_public_keys(result, tarvex_service_trust, nullptr, data->lookup->customer, 0,
                               &data->keys, nullptr, got_trust_keys);
}

// After the Trust keys: verify (once more with refetched keys when wanted),
// cache a verified answer and resume.
void got_trust_keys(tarvex_async_result *result) {
  const tarvex_context *context = result->context;
  tarvex_async_op *top = tarvex_async_top(result);
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Continuing async fetch service key capabilities after getting public keys [async "
             "result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(top));
  tarvex_async_op *op = fetch_on_top(result);
  if (op == nullptr) return;
  auto *data = tarvex_op_data<FetchOp>(op);
  // Holds the outcome of the request for keys. After a failure nothing is checked or cached, and
  // the code goes down to the operation below.
  tarvex_result code = op->error;
  uint32_t verified = 2;
  if (code == TARVEX_OK) {
    code = check_answer(result->context, *data->record, data->keys, &verified);
    if (code == TARVEX_OK && !data->refetched &&
        wants_refetch(context, *data->record, data->keys, verified)) {
      data->refetched = 1;
      // The old keys are freed and the pointer cleared first, because the new request writes to
      // the same field.
      tarvex_free_keyset(data->keys);
      data->keys = nullptr;
      // This function is entered again with the new keys. As refetched is now 1, the second pass
      // goes on to accept or discard the answer whatever the check says.
      tarvex_async_get_public_keys(result, tarvex_service_trust, nullptr, data->lookup->customer, 1,
                                   &data->keys, nullptr, got_trust_keys);
      return;
    }
  }
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Completing fetch service key capabilities [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(op));
  if (code == TARVEX_OK) {
    Ptr<tarvex_capabilities> record(data->record);
    // Ownership has moved to the local pointer; without clearing the field, release_fetch in
    // end_fetch would free the record a second time.
    data->record = nullptr;
    // Must come before end_fetch, which frees the body that is cached here and gives up the
    // lookup's user.
    accept_answer(context, *data->lookup, data->body, std::move(record), verified, data->slot,
                  "Could not cache service key capabilities. Error=%d");
  }
  end_fetch(result, op, code);
}

// Operation 14: a lookup that fetches.
struct GetCapsOp {
  // Held by value, since the FetchOp above it points here. It keeps the key and the stale text
  // alive until got_capabilities has tried the fallback.
  CapsLookup lookup;
  tarvex_capabilities **slot;
};

// Completion of operation 14: the fallback.
void got_capabilities(tarvex_async_result *result) {
  tarvex_async_op *op =
      tarvex_async_pop_step(result, TARVEX_OP_GET_SERVICEKEY_CAPABILITIES, nullptr);
  if (op == nullptr) return;
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Completing get service key capabilities [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(op));
  auto *data = tarvex_op_data<GetCapsOp>(op);
  // The fallback needs the key and the stale text, so it runs before release_lookup, and both run
  // before the unwind gives up the operation that holds them.
  tarvex_result code = fall_back(result->context, data->lookup, op->error, data->slot);
  release_lookup(&data->lookup);
  tarvex_async_unwind(result, op, code);
}

// The asynchronous lookup into *slot; continuation runs when it is done.
void get_capabilities_async(tarvex_async_result *result, const char *customer,
                            tarvex_capabilities **slot, tarvex_async_step continuation) {
  const tarvex_context *context = result->context;
  tarvex_log(context, TARVEX_LOG_DEBUG, "Beginning get service key capabilities [async result %p]",
             static_cast<void *>(result));
  // A missing request callback fails the lookup before the cache is consulted, as in
  // tarvex_get_capabilities, so even a fresh entry is not used then.
  tarvex_result rc =
      context->async_request_callback != nullptr ? TARVEX_OK : TARVEX_ERR_NO_REQUEST_CALLBACK;
  CapsLookup lookup{customer, nullptr, nullptr, 0};
  if (rc == TARVEX_OK) {
    Ptr<char> fresh(open_lookup(context, &lookup, customer));
    // A fresh entry needs no operation. The slot is filled and the continuation runs before this
    // function returns, so callers must have their own data ready before calling.
    if (fresh) {
      release_lookup(&lookup);
      tarvex_async_record_error(result, read_cached(fresh.get(), slot));
      continuation(result);
      return;
    }
    tarvex_async_op *op = nullptr;
    rc = tarvex_async_push(result, TARVEX_OP_GET_SERVICEKEY_CAPABILITIES, &op);
    if (rc == TARVEX_OK) {
      op->resume = continuation;
      auto *data = tarvex_op_data<GetCapsOp>(op);
      *data = GetCapsOp{lookup, slot};
      // The key and the stale text now belong to the operation, so the local lookup is not
      // released on this path, and the fetch gets the operation's copy because the local one ends
      // here. Unlike the synchronous lookup, this one starts no background refresh: a stale text
      // waits as the fallback.
      fetch_async(result, &data->lookup, slot, got_capabilities);
      return;
    }
  }
  // Reached without a callback or after a failed push, when the local lookup still owns its
  // strings.
  release_lookup(&lookup);
  tarvex_log(context, TARVEX_LOG_WARNING,
             "Could not asynchronously get service key capabilities [result %p, error %d].",
             static_cast<void *>(result), static_cast<int>(rc));
  tarvex_async_record_error(result, rc);
  continuation(result);
}

// Operation 13: the verdict.
struct VerdictOp {
  // The key and the status belong to the caller and are used when the lookup completes, so both
  // must stay valid until the resume step runs.
  const tarvex_servicekey *key;
  uint32_t *status;
  tarvex_capabilities *capabilities;  // owned; filled by the lookup
};

// Completion of operation 13.
void validated_algorithm(tarvex_async_result *result) {
  tarvex_async_op *op =
      tarvex_async_pop_step(result, TARVEX_OP_VALIDATE_SIGNING_ALGORITHM, nullptr);
  if (op == nullptr) return;
  const tarvex_context *context = result->context;
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Completing validating signing algorithm [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(op));
  auto *data = tarvex_op_data<VerdictOp>(op);
  // Taken out of the operation's data so that the record is freed on return, after the unwind.
  Ptr<tarvex_capabilities> capabilities(data->capabilities);
  data->capabilities = nullptr;
  tarvex_result code = op->error;
  tarvex_result running =
      tarvex_async_expect_running(result, "complete validate signing algorithm");
  // The lookup's own error takes precedence; the state of the run counts when the lookup itself
  // succeeded.
  if (code == TARVEX_OK) code = running;
  // Three cases meet here. With code TARVEX_OK the verdict is made and stored. After a failure
  // without a record it is run for its log line, and the status keeps the 2 set at the start.
  // After a failure with a record at hand it is skipped.
  if (capabilities == nullptr || code == TARVEX_OK) {
    // Without capabilities the verdict logs why; a failure is passed on.
    uint32_t status = verdict(context, capabilities.get(), *data->key);
    if (code == TARVEX_OK) *data->status = status;
  }
  tarvex_async_unwind(result, op, code);
}

// Base operation data of a background refresh (type 20).
struct RefreshCaps {
  // An own copy, because the refresh may outlast the call that started it and with it the caller's
  // string.
  char *customer;
  CapsLookup lookup;  // customer points at the copy above
};

// Completion of a background refresh: the fetch stored what it got.
void finish_refresh(tarvex_async_result *result) {
  // Hands the cleanup of the base operation's data to tarvex_async_background_end. The fallback is
  // not run for a refresh, so a fetch that failed or did not verify does not drop the stale entry
  // here.
  tarvex_async_background_end(result, TARVEX_OP_BACKGROUND_CAPABILITIES_REFRESH,
                              "service key capabilities", [](tarvex_async_op *base) {
                                auto *data = tarvex_op_data<RefreshCaps>(base);
                                tarvex_free(data->customer);
                                data->customer = nullptr;
                                release_lookup(&data->lookup);
                              });
}

// Gives the refresh its own copies of the customer and the key, since the caller releases its
// lookup on return. The stale text is not copied, as the caller answers with it itself.
tarvex_result refresh_in_background(tarvex_context *context, const CapsLookup &lookup) {
  tarvex_async_result *result = nullptr;
  tarvex_result rc =
      tarvex_async_background_begin(context, TARVEX_OP_BACKGROUND_CAPABILITIES_REFRESH, &result);
  RefreshCaps *data = nullptr;
  if (rc == TARVEX_OK) {
    data = tarvex_op_data<RefreshCaps>(&result->base_operation);
    rc = tarvex_strdup(lookup.customer, &data->customer);
    // Filled in even when copying the customer failed, so that release_lookup in the failure
    // branch below finds defined pointers.
    data->lookup = CapsLookup{data->customer, nullptr, nullptr, 0};
    if (rc == TARVEX_OK) rc = tarvex_strdup(lookup.key, &data->lookup.key);
  }
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Could not start background service key capabilities refresh [result %p, error "
               "%d].",
               static_cast<void *>(result), static_cast<int>(rc));
    if (result != nullptr) {
      tarvex_free(data->customer);
      release_lookup(&data->lookup);
      tarvex_async_background_finish(result, nullptr);
    }
    // The caller takes this code as a sign to fetch synchronously instead of answering with the
    // stale text.
    return rc;
  }
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Beginning background service key capabilities refresh [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(&result->base_operation));
  // The refresh may end and release its result before this returns.
  fetch_async(result, &data->lookup, nullptr, finish_refresh);
  return TARVEX_OK;
}

// Longest preconfigured capabilities text.
constexpr size_t kPreconfiguredSize = 2048;

}  // namespace

void tarvex_free_capabilities(tarvex_capabilities *capabilities) {
  if (capabilities == nullptr) return;
  tarvex_free(capabilities->signature);
  tarvex_free(capabilities);
}

// Meant for fetched answers: a signature that cannot be read fails the parse, whereas read_cached
// does not look for one.
tarvex_result tarvex_parse_capabilities(const char *text, tarvex_capabilities **out) {
  return read_capabilities(text, true, out);
}

// Tries the keys in order until one verifies the signature. A signature that fits no key is no
// error: the result is TARVEX_OK and *status stays 2, so callers must look at both.
tarvex_result tarvex_verify_capabilities(tarvex_context *context,
                                         const tarvex_capabilities *capabilities,
                                         const tarvex_keyset *keys, uint32_t *status) {
  if (status == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *status = 2;
  if (context == nullptr || capabilities == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  const char *min_name = tarvex_algorithm_name(capabilities->min_algorithm);
  if (min_name == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // Rebuilt from the numbers, so that the text is the one the names stand for.
  char text[40];
  // The longest text is the current name twice: 15 + 1 + 15 characters and the terminator make 32
  // bytes, which fit into 40. Longer names would need a larger buffer, as a truncated text would
  // no longer match its signature.
  snprintf(text, sizeof text, "%s\n%s", min_name, algorithm_name(capabilities->max_algorithm));
  const uint64_t count = keys != nullptr ? keys->keys.count : 0;
  // Without keys or without a signature the loop does not run and the status stays 2.
  for (uint64_t i = 0; i < count && capabilities->signature != nullptr; ++i) {
    int32_t valid = 0;
    tarvex_result rc =
        tarvex_base64_verify(context, capabilities->signature, TARVEX_NUL_TERMINATED, text,
                             TARVEX_NUL_TERMINATED, keys->keys.items[i], &valid);
    // An error while checking ends the search, so the remaining keys are not tried; a key that
    // merely does not match lets it go on.
    if (rc != TARVEX_OK) {
      tarvex_log(context, TARVEX_LOG_ERROR,
                 "Could not validate service key capabilities signature.");
      return rc;
    }
    if (valid) {
      *status = 0;
      return TARVEX_OK;
    }
  }
  tarvex_log(context, TARVEX_LOG_INFO,
             "Could not find matching public key for service key capabilities: %d public key(s) "
             "tried.",
             static_cast<int>(count));
  return TARVEX_OK;
}

// Gives TARVEX_OK for an algorithm within the range, both ends included, and TARVEX_ERR_FAILED for
// a rejection.
tarvex_result tarvex_judge_algorithm(const tarvex_context *context,
                                     const tarvex_capabilities *capabilities,
                                     const tarvex_servicekey *key) {
  if (context == nullptr || capabilities == nullptr || key == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  const uint32_t min = capabilities->min_algorithm;
  const uint32_t max = capabilities->max_algorithm;
  // Without the test of the minimum, a key with algorithm 0 would pass the range check below
  // against a minimum of 0.
  if (min == 0 || max > 2) {
    tarvex_log(context, TARVEX_LOG_ERROR, "Unsupported service keys capabilities: min=%s, max=%s",
               algorithm_name(min), algorithm_name(max));
    return TARVEX_ERR_FAILED;
  }
  const uint32_t algorithm = key->algorithm;
  // If the minimum lies above the maximum, no number satisfies both bounds and each key is
  // rejected. That also covers an unrecognised maximum, which is 0 and so below any minimum that
  // got this far.
  if (algorithm < min || algorithm > max) {
    tarvex_log(context, TARVEX_LOG_ERROR, "Unsupported signing algorithm: %s",
               algorithm_name(algorithm));
    return TARVEX_ERR_FAILED;
  }
  // The legacy algorithm is accepted here, with a warning when the range also allows a newer one.
  // If both bounds are the legacy algorithm, there is nothing better to use and no warning.
  if (algorithm == TARVEX_ALGORITHM_QX_RSA_SHA256 && min < max) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Validating legacy signature: algorithm=%s, service=%s, instance=%s",
               algorithm_name(algorithm), or_empty(key->service), or_empty(key->instance));
  }
  return TARVEX_OK;
}

// open_lookup builds the same key in its own buffer, so the two ways must keep giving the same
// text; otherwise an entry stored under this key, such as the preconfigured one, would not be
// found.
tarvex_result tarvex_capabilities_cache_key(const tarvex_context *context, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  return tarvex_trust_url_lower(context, out);
}

// TARVEX_OK does not promise a record: *out stays NULL when the fetched answer did not verify, so
// the caller has to test for it.
tarvex_result tarvex_get_capabilities(tarvex_context *context, const char *customer,
                                      tarvex_capabilities **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  if (context->request_callback == nullptr) return TARVEX_ERR_NO_REQUEST_CALLBACK;
  CapsLookup lookup;
  Ptr<char> fresh(open_lookup(context, &lookup, customer));
  LookupScope scope{&lookup};
  if (fresh) return read_cached(fresh.get(), out);
  // A refresh is started only if the stale text qualifies for one. Once it has started, the stale
  // text is returned at once without waiting; if it cannot start, the ordinary fetch below runs.
  if (tarvex_refresh_stale(context, lookup.stale, lookup.stale_until,
                           context->capabilities_lifetime, 0) &&
      refresh_in_background(context, lookup) == TARVEX_OK) {
    return read_cached(lookup.stale, out);
  }
  tarvex_result rc = fetch_lookup(context, lookup, out);
  // A failed fetch may still be answered from the stale text, so that text must not be released
  // before this call.
  return fall_back(context, lookup, rc, out);
}

// The result code tells whether the lookup worked and *status carries the decision. The status
// starts at 2, so each early return leaves the key rejected.
tarvex_result tarvex_validate_signing_algorithm(tarvex_context *context, const char *customer,
                                                const tarvex_servicekey *key, uint32_t *status) {
  if (status == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *status = 2;
  if (context == nullptr || key == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex_result rc = TARVEX_OK;
  // Any other algorithm is rejected without a lookup: the function returns TARVEX_OK and the
  // status stays 2.
  if (key->algorithm == TARVEX_ALGORITHM_QX_RSA_SHA256 ||
      key->algorithm == TARVEX_ALGORITHM_QX_RSA_SHA256_2) {
    Ptr<tarvex_capabilities> capabilities;
    rc = tarvex_get_capabilities(context, customer, tarvex::out(capabilities));
    if (rc != TARVEX_OK) {
      tarvex_log(context, TARVEX_LOG_ERROR,
                 "Could not retrieve the service keys capabilities from Trust.");
      tarvex_log(context, TARVEX_LOG_ERROR, "Could not validate signing algorithm: %s.",
                 algorithm_name(key->algorithm));
      return rc;
    }
    *status = verdict(context, capabilities.get(), *key);
  }
  if (*status != 0) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Rejecting service key with invalid signing algorithm.");
  }
  return TARVEX_OK;
}

void tarvex_async_validate_signing_algorithm(tarvex_async_result *result, const char *customer,
                                             const tarvex_servicekey *key, uint32_t *status,
                                             tarvex_async_step resume) {
  // Without a result or its context there is nothing to record an error on, so the function
  // returns without calling resume.
  if (result == nullptr || result->context == nullptr) return;
  const tarvex_context *context = result->context;
  if (status != nullptr) *status = 2;
  tarvex_log(context, TARVEX_LOG_DEBUG, "In async validate signing algorithm [async result %p]",
             static_cast<void *>(result));
  tarvex_result rc = key != nullptr && status != nullptr ? TARVEX_OK : TARVEX_ERR_BAD_ARGUMENT;
  // No error is recorded and no operation is pushed in this case; resume learns of the rejection
  // from the status alone.
  if (rc == TARVEX_OK && key->algorithm != TARVEX_ALGORITHM_QX_RSA_SHA256 &&
      key->algorithm != TARVEX_ALGORITHM_QX_RSA_SHA256_2) {
    // Rejected at once: the status stays 2.
    if (resume != nullptr) resume(result);
    return;
  }
  tarvex_async_op *op = nullptr;
  if (rc == TARVEX_OK) rc = tarvex_async_push(result, TARVEX_OP_VALIDATE_SIGNING_ALGORITHM, &op);
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Could not asynchronously validate signing algorithm: %s. [result %p, error %d].",
               key != nullptr ? algorithm_name(key->algorithm) : "", static_cast<void *>(result),
               static_cast<int>(rc));
    // The error is recorded before resume runs, so that the resumed step can see it.
    tarvex_async_record_error(result, rc);
    if (resume != nullptr) resume(result);
    return;
  }
  // Set before the lookup begins, since a fresh cache entry makes validated_algorithm run inside
  // the call below.
  op->resume = resume;
  auto *data = tarvex_op_data<VerdictOp>(op);
  *data = VerdictOp{key, status, nullptr};
  // The record is written into the operation's own data, where validated_algorithm takes it over.
  get_capabilities_async(result, customer, &data->capabilities, validated_algorithm);
}

// Puts the context's own signing algorithm into the cache, so that lookups can be answered without
// asking Trust. Apart from lack of memory, failures are logged and reported as TARVEX_OK, since a
// lookup can still fetch.
tarvex_result tarvex_store_preconfigured_capability(const tarvex_context *context) {
  if (context == nullptr) return TARVEX_OK;
  const char *name = algorithm_name(context->signing_algorithm);
  char text[kPreconfiguredSize];
  // Minimum and maximum are the same name, so the verdict accepts exactly that algorithm. The text
  // has the form of a fetched answer because read_cached parses both alike.
  int written = snprintf(text, sizeof text,
                         "{\"maxSigningAlgorithm\":\"%s\",\"minSigningAlgorithm\":\"%s\","
                         "\"signature\":\"\"}",
                         name, name);
  // snprintf returns the length the whole text would have, so a value equal to the size already
  // means that it was cut off and is not valid JSON.
  if (written < 0 || static_cast<size_t>(written) >= sizeof text) {
    tarvex_log(context, TARVEX_LOG_WARNING, "Could not create cache payload for capability");
    return TARVEX_OK;
  }
  Ptr<char> key;
  tarvex_result rc = tarvex_capabilities_cache_key(context, tarvex::out(key));
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING, "Could not create cache keys for capability");
    return rc == TARVEX_ERR_NO_MEMORY ? rc : TARVEX_OK;
  }
  rc = tarvex_cache_put(tarvex_capabilities_cache, key.get(), text, 0, 0,
                        static_cast<double>(context->stale_limit));
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Could not cache preconfigured Trust capability. Error=%d", static_cast<int>(rc));
  }
  return rc == TARVEX_ERR_NO_MEMORY ? rc : TARVEX_OK;
}
