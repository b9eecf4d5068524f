// Trust public key sets: parsing, cache keys, storing, the synchronous and
// asynchronous lookups, the background refresh and proofs.
#include "servicekey/trustkeys.h"

#include <stdio.h>
#include <string.h>

#include "codec/base64.h"
#include "codec/json.h"
#include "codec/strings.h"
#include "core/global.h"
#include "transport/fetch.h"

namespace {

using tarvex::UniquePtr;
using KeysetPtr = tarvex::Owned<tarvex_keyset, tarvex_free_keyset>;

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

// 10 (an error status) and 17 (an open circuit) end a lookup with no set.
tarvex_result without_status_failures(tarvex_result rc) {
  return rc == TARVEX_ERR_HTTP_STATUS || rc == TARVEX_ERR_CIRCUIT_OPEN ? TARVEX_OK : rc;
}

// The characters of a key part that are percent-encoded: "/" would join two
// parts into one, "%" would read as an escape, "*" stands for every instance
// or customer.
bool escaped_in_key(char c) { return c == '/' || c == '%' || c == '*'; }

// Length of one key part: NULL or empty is "*".
size_t part_length(const char *text) {
  if (text == nullptr || *text == '\0') return 1;
  size_t length = 0;
  for (const char *p = text; *p != '\0'; ++p) length += escaped_in_key(*p) ? 3 : 1;
  return length;
}

char *write_part(char *fill, const char *text) {
  if (text == nullptr || *text == '\0') {
    *fill++ = '*';
    return fill;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char *p = text; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (escaped_in_key(*p)) {
      *fill++ = '%';
      *fill++ = kHex[c >> 4];
      *fill++ = kHex[c & 0x0F];
    } else {
      *fill++ = tarvex_ascii_lower(*p);
    }
  }
  return fill;
}

// The Trust URL's host part that every key starts with: a view into url,
// which holds the lower-case Trust URL.
struct KeyPrefix {
  char *url;  // owned
  const char *start;
  size_t length;
};

tarvex_result key_prefix(const tarvex_context *context, KeyPrefix *prefix) {
  *prefix = KeyPrefix{nullptr, nullptr, 0};
  tarvex_result rc = tarvex_trust_url_lower(context, &prefix->url);
  if (rc != TARVEX_OK) return rc;
  prefix->start = tarvex_url_host(prefix->url, nullptr);
  prefix->length = strlen(prefix->start);
  while (prefix->length > 0 && prefix->start[prefix->length - 1] == '/') --prefix->length;
  return TARVEX_OK;
}

// One key, in one allocation: prefix, service, instance and customer joined with "/".
tarvex_result join_key(const KeyPrefix &prefix, const char *service, const char *instance,
                       const char *customer, char **out) {
  const size_t length = prefix.length + 1 + part_length(service) + 1 + part_length(instance) + 1 +
                        part_length(customer);
  auto *key = static_cast<char *>(tarvex_alloc(length + 1));
  if (key == nullptr) return TARVEX_ERR_NO_MEMORY;
  memcpy(key, prefix.start, prefix.length);
  char *fill = key + prefix.length;
  *fill++ = '/';
  fill = write_part(fill, service);
  *fill++ = '/';
  fill = write_part(fill, instance);
  *fill++ = '/';
  fill = write_part(fill, customer);
  *fill = '\0';
  *out = key;
  return TARVEX_OK;
}

// K1 (the customer's key) and K2 (every customer's key), made from one prefix.
tarvex_result make_keys(const tarvex_context *context, const char *service, const char *instance,
                        const char *customer, char **k1, char **k2) {
  *k1 = nullptr;
  *k2 = nullptr;
  if (service == nullptr || *service == '\0') return TARVEX_ERR_BAD_ARGUMENT;
  KeyPrefix prefix;
  tarvex_result rc = key_prefix(context, &prefix);
  if (rc != TARVEX_OK) return rc;
  UniquePtr<char> held(prefix.url);
  rc = join_key(prefix, service, instance, customer, k1);
  if (rc == TARVEX_OK) rc = join_key(prefix, service, instance, nullptr, k2);
  if (rc != TARVEX_OK) {
    tarvex_free(*k1);
    *k1 = nullptr;
  }
  return rc;
}

// What one lookup knows besides its output: the names it looks up (not
// owned), its cache keys and the expired entry it keeps as fallback. A plain
// record, so that it can live in an operation's data.
struct KeyLookup {
  const char *service;
  const char *instance;
  const char *customer;
  char *k1;             // owned; NULL when the lookup goes without the cache
  char *k2;             // owned; NULL with k1
  char *stale;          // owned expired key set text, or NULL
  int64_t stale_until;  // its seconds until expiry (0 or below)
};

void release_lookup(KeyLookup *lookup) {
  tarvex_free(lookup->k1);
  tarvex_free(lookup->k2);
  tarvex_free(lookup->stale);
  lookup->k1 = lookup->k2 = lookup->stale = nullptr;
}

// Releases a lookup made on the stack at the end of the scope.
struct LookupScope {
  KeyLookup *lookup;
  ~LookupScope() { release_lookup(lookup); }
};

// Makes the cache keys when the cache is in use; without them the lookup
// goes on without the cache.
void prepare_lookup(const tarvex_context *context, KeyLookup *lookup, const char *service,
                    const char *instance, const char *customer) {
  *lookup = KeyLookup{service, instance, customer, nullptr, nullptr, nullptr, 0};
  if (context->publickey_lifetime < 1) return;
  if (make_keys(context, service, instance, customer, &lookup->k1, &lookup->k2) != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Could not create cache keys for public keys: service='%s', instance='%s'",
               or_empty(service), or_empty(instance));
  }
}

// Peeks K2, then K1 when K2 holds nothing. Returns a fresh entry (owned by
// the caller) or NULL; an expired entry becomes the stale candidate.
char *peek_lookup(const tarvex_context *context, KeyLookup *lookup) {
  for (const char *key : {lookup->k2, lookup->k1}) {
    if (key == nullptr) continue;
    int expired = 0;
    int64_t until = 0;
    char *value = tarvex_cache_get(tarvex_publickey_cache, key, context->publickey_lifetime, 0,
                                   &expired, &until);
    if (value == nullptr) continue;
    if (!expired) return value;
    lookup->stale = value;
    lookup->stale_until = until;
    return nullptr;
  }
  return nullptr;
}

void drop_cached(const KeyLookup &lookup) {
  for (const char *key : {lookup.k1, lookup.k2}) {
    if (key != nullptr) tarvex_cache_put(tarvex_publickey_cache, key, nullptr, 0, 1, 0);
  }
}

// What an exchange's outcome makes of the lookup, before any fallback: a 404
// drops the cached sets and is no failure; a body is stored and handed out;
// any other failure is passed on.
tarvex_result answer_lookup(const tarvex_context *context, const KeyLookup &lookup,
                            tarvex_result exchanged, uint32_t status, const char *body,
                            tarvex_keyset **slot) {
  if (exchanged != TARVEX_OK) {
    if (exchanged == TARVEX_ERR_HTTP_STATUS && status == 404) {
      drop_cached(lookup);
      return TARVEX_OK;
    }
    return exchanged;
  }
  return tarvex_store_keyset(context, body, lookup.service, lookup.instance, lookup.customer, slot,
                             lookup.k1, lookup.k2, -1);
}

// A failed fetch falls back to a stale candidate younger than stale_limit;
// without one the cached sets are dropped. A cancelled run wants no set.
// Error statuses and an open circuit then end the lookup with no set.
tarvex_result fall_back(const tarvex_context *context, const KeyLookup &lookup, tarvex_result code,
                        tarvex_keyset **slot) {
  if (code == TARVEX_OK || code == TARVEX_ERR_CANCELLED) return code;
  if (lookup.stale != nullptr && tarvex_stale_usable(context, lookup.stale_until)) {
    code = tarvex_parse_keyset(lookup.stale, slot);
  } else {
    drop_cached(lookup);
  }
  return without_status_failures(code);
}

// URL of the lookup's GET: the Trust URL, the customer, "publickeys", the
// service and, when given, the instance, each outside value one encoded segment.
tarvex_result lookup_url(const tarvex_context *context, const KeyLookup &lookup, char **url) {
  *url = nullptr;
  char *segments[3] = {};
  tarvex_result rc =
      tarvex_percent_encode(or_empty(lookup.customer), TARVEX_NUL_TERMINATED, &segments[0]);
  if (rc == TARVEX_OK) {
    rc = tarvex_percent_encode(or_empty(lookup.service), TARVEX_NUL_TERMINATED, &segments[1]);
  }
  if (rc == TARVEX_OK && lookup.instance != nullptr) {
    rc = tarvex_percent_encode(lookup.instance, TARVEX_NUL_TERMINATED, &segments[2]);
  }
  char *path = nullptr;
  if (rc == TARVEX_OK) {
    rc = lookup.instance != nullptr
             ? tarvex_join(&path, "/", "publickeys", segments[1], segments[2])
             : tarvex_join(&path, "/", "publickeys", segments[1]);
  }
  if (rc == TARVEX_OK)
    rc = tarvex_service_url(context, tarvex_service_trust, segments[0], path, url);
  tarvex_free(path);
  for (char *segment : segments) tarvex_free(segment);
  return rc;
}

// The GET of a lookup, URL and headers owned by the request.
tarvex_result lookup_request(const tarvex_context *context, const KeyLookup &lookup,
                             const tarvex_metadata *metadata, tarvex_request *request) {
  *request = tarvex_request{};
  request->method = TARVEX_METHOD_GET;
  tarvex_result rc = lookup_url(context, lookup, &request->url);
  if (rc == TARVEX_OK) {
    rc = tarvex_get_headers(context, metadata, &request->headers, &request->header_count);
  }
  if (rc != TARVEX_OK) tarvex_release_request(request);
  return rc;
}

void log_retrieving(const tarvex_context *context, const char *url) {
  tarvex_log(context, TARVEX_LOG_DEBUG, "Retrieving public keys from Trust: GET %s", url);
}

// The synchronous fetch, up to the fallback.
tarvex_result fetch_lookup(tarvex_context *context, const KeyLookup &lookup,
                           const tarvex_metadata *metadata, tarvex_keyset **out) {
  tarvex_request request{};
  tarvex_result rc = lookup_request(context, lookup, metadata, &request);
  if (rc != TARVEX_OK) return rc;
  log_retrieving(context, request.url);
  uint32_t status = 0;
  char *body = nullptr;
  rc = tarvex_exchange(context, &request, &status, &body);
  tarvex_release_request(&request);
  UniquePtr<char> held(body);
  return answer_lookup(context, lookup, rc, status, body, out);
}

// Operation 8: the exchange of a lookup. The lookup it refers to belongs to
// the operation below it (7, or the base operation of a refresh).
struct FetchOp {
  const KeyLookup *lookup;
  tarvex_keyset **slot;  // NULL for a background refresh
};

void fetched(tarvex_async_result *result);

// Pushes operation 8 and hands its GET to the host; continuation runs when it
// has ended. A failure before the host is called ends it at once.
void fetch_async(tarvex_async_result *result, const KeyLookup *lookup, tarvex_keyset **slot,
                 const tarvex_metadata *metadata, tarvex_async_step continuation) {
  const tarvex_context *context = result->context;
  tarvex_log(context, TARVEX_LOG_DEBUG, "Beginning async fetch public keys [async result %p]",
             static_cast<void *>(result));
  tarvex_request built{};
  tarvex_result rc = lookup_request(context, *lookup, metadata, &built);
  tarvex_async_op *op = nullptr;
  if (rc == TARVEX_OK) rc = tarvex_async_push(result, TARVEX_OP_FETCH_PUBLIC_KEYS, &op);
  if (rc == TARVEX_OK) {
    op->resume = continuation;
    *tarvex_op_data<FetchOp>(op) = FetchOp{lookup, slot};
    tarvex_request *request = nullptr;
    tarvex_async_get_request(result, &request);
    request->method = built.method;
    request->url = built.url;
    request->headers = built.headers;
    request->header_count = built.header_count;
    built = tarvex_request{};
    log_retrieving(context, request->url);
    rc = tarvex_async_exchange(result, fetched);
    if (rc == TARVEX_OK) return;
  }
  tarvex_release_request(&built);
  tarvex_log(context, TARVEX_LOG_WARNING,
             "Could not asynchronously fetch public keys [result %p, error %d].",
             static_cast<void *>(result), static_cast<int>(rc));
  if (op != nullptr) {
    tarvex_async_unwind(result, tarvex_async_pop(result, TARVEX_OP_FETCH_PUBLIC_KEYS), rc);
    return;
  }
  tarvex_async_record_error(result, rc);
  if (continuation != nullptr) continuation(result);
}

// Completion of operation 8.
void fetched(tarvex_async_result *result) {
  tarvex_async_op *op = tarvex_async_pop_step(result, TARVEX_OP_FETCH_PUBLIC_KEYS, nullptr);
  if (op == nullptr) {
    // Nothing to resume: the stack is not the one this exchange was made on.
    tarvex_async_exchange_drop(result);
    return;
  }
  const FetchOp data = *tarvex_op_data<FetchOp>(op);
  tarvex_result rc = tarvex_async_expect_running(result, "complete fetch publickeys");
  if (rc != TARVEX_OK) {
    tarvex_async_exchange_drop(result);
    tarvex_async_unwind(result, op, rc);
    return;
  }
  uint32_t status = 0;
  char *body = nullptr;
  rc = tarvex_async_exchange_end(result, &status, &body);
  UniquePtr<char> held(body);
  rc = answer_lookup(result->context, *data.lookup, rc, status, body, data.slot);
  tarvex_async_unwind(result, op, rc);
}

// Operation 7: a lookup that fetches.
struct GetKeysOp {
  KeyLookup lookup;
  tarvex_keyset **slot;
};

void log_not_got(const tarvex_context *context, tarvex_async_result *result, tarvex_result rc) {
  tarvex_log(context, TARVEX_LOG_WARNING, "Could not get public keys [result, %p, error %d].",
             static_cast<void *>(result), static_cast<int>(rc));
}

void log_not_finished(const tarvex_context *context, tarvex_async_result *result,
                      tarvex_result rc) {
  tarvex_log(context, TARVEX_LOG_WARNING,
             "Could not finish getting public keys [result %p, error %d].",
             static_cast<void *>(result), static_cast<int>(rc));
}

// Completion of operation 7: the fallback and the outcome for the caller.
void got_keys(tarvex_async_result *result) {
  const tarvex_context *context = result->context;
  tarvex_async_op *op = tarvex_async_pop(result, TARVEX_OP_GET_PUBLIC_KEYS);
  if (op == nullptr) {
    tarvex_async_record_error(result, TARVEX_ERR_FAILED);
    log_not_finished(context, result, TARVEX_ERR_FAILED);
    return;
  }
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Received callback for get public keys [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(op));
  auto *data = tarvex_op_data<GetKeysOp>(op);
  tarvex_result code = op->error;
  tarvex_result running = tarvex_async_expect_running(result, "complete get publickeys");
  if (code == TARVEX_OK) code = running;
  code = fall_back(context, data->lookup, code, data->slot);
  if (code != TARVEX_OK) log_not_finished(context, result, code);
  release_lookup(&data->lookup);
  tarvex_async_unwind(result, op, code);
}

// Base operation data of a background refresh (type 21): copies of what the
// fetch refers to, released by the finisher.
struct RefreshKeys {
  char *service;
  char *instance;
  char *customer;
  KeyLookup lookup;  // names point at the copies above
};

void release_refresh(RefreshKeys *data) {
  tarvex_free(data->service);
  tarvex_free(data->instance);
  tarvex_free(data->customer);
  data->service = data->instance = data->customer = nullptr;
  release_lookup(&data->lookup);
}

void log_refresh_failure(const tarvex_context *context, tarvex_async_result *result,
                         tarvex_result rc) {
  tarvex_log(context, TARVEX_LOG_WARNING,
             "Could not complete background public keys refresh [result %p, error %d].",
             static_cast<void *>(result), static_cast<int>(rc));
}

// Completion of a background refresh: the fetch stored what it got.
void finish_refresh(tarvex_async_result *result) {
  const tarvex_context *context = result->context;
  tarvex_async_op *base = &result->base_operation;
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Finishing background public keys refresh [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(base));
  if (tarvex_async_top(result) != base ||
      tarvex_async_type_check(base, TARVEX_OP_BACKGROUND_PUBLIC_KEYS_REFRESH) != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_ERROR, "Active operation in unexpected state");
  }
  release_refresh(tarvex_op_data<RefreshKeys>(base));
  if (base->error != TARVEX_OK) log_refresh_failure(context, result, base->error);
  // Completing releases the result; it is touched only when that failed.
  tarvex_result rc = tarvex_async_complete(result);
  if (rc != TARVEX_OK) log_refresh_failure(context, result, rc);
}

tarvex_result copy_refresh(const KeyLookup &lookup, RefreshKeys *data) {
  tarvex_result rc = tarvex_strdup(lookup.service, &data->service);
  if (rc == TARVEX_OK) rc = tarvex_strdup(lookup.instance, &data->instance);
  if (rc == TARVEX_OK) rc = tarvex_strdup(lookup.customer, &data->customer);
  KeyLookup &copy = data->lookup;
  copy = KeyLookup{data->service, data->instance, data->customer, nullptr, nullptr, nullptr, 0};
  if (rc == TARVEX_OK) rc = tarvex_strdup(lookup.k1, &copy.k1);
  if (rc == TARVEX_OK) rc = tarvex_strdup(lookup.k2, &copy.k2);
  return rc;
}

// Starts a refresh of the lookup's entry on a background result of its own,
// which releases itself. Returns TARVEX_OK once it runs; on failure (7
// without asynchronous request callback) nothing is left behind.
tarvex_result refresh_in_background(tarvex_context *context, const KeyLookup &lookup,
                                    const tarvex_metadata *metadata) {
  tarvex_async_result *result = nullptr;
  tarvex_result rc =
      tarvex_async_background_begin(context, TARVEX_OP_BACKGROUND_PUBLIC_KEYS_REFRESH, &result);
  RefreshKeys *data = nullptr;
  if (rc == TARVEX_OK) {
    data = tarvex_op_data<RefreshKeys>(&result->base_operation);
    rc = copy_refresh(lookup, data);
  }
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Could not start background public keys refresh [result %p, error %d].",
               static_cast<void *>(result), static_cast<int>(rc));
    if (result != nullptr) {
      release_refresh(data);
      tarvex_async_background_finish(result, nullptr);
    }
    return rc;
  }
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Beginning background public keys refresh [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(&result->base_operation));
  // The refresh may end and release its result before this returns.
  fetch_async(result, &data->lookup, nullptr, metadata, finish_refresh);
  return TARVEX_OK;
}

// The members of a proof, owned.
struct Proof {
  char *service = nullptr;
  char *instance = nullptr;
  char *profile = nullptr;
  char *signature = nullptr;
  char *thumbprint = nullptr;
  double expiration = 0;
  uint64_t expiration_seconds = 0;  // as the signed text holds it
  char *keys_text = nullptr;        // the "publicKeys" object as it stands
  tarvex_keyset *keys = nullptr;
  ~Proof() {
    tarvex_free(keys_text);
    tarvex_free(service);
    tarvex_free(instance);
    tarvex_free(profile);
    tarvex_free(signature);
    tarvex_free(thumbprint);
    tarvex_free_keyset(keys);
  }
};

tarvex_result read_proof(const char *proof, Proof *out) {
  char *decoded = nullptr;
  tarvex_result rc = tarvex_base64_decode(proof, TARVEX_NUL_TERMINATED, &decoded, nullptr);
  if (rc != TARVEX_OK) return rc;
  UniquePtr<char> text(decoded);
  if (decoded == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  rc = tarvex_json_get_string(decoded, "service", &out->service);
  if (rc == TARVEX_OK) rc = tarvex_json_get_string(decoded, "instanceId", &out->instance);
  if (rc == TARVEX_OK) rc = tarvex_json_get_string(decoded, "serviceProfile", &out->profile);
  if (rc == TARVEX_OK) rc = tarvex_json_get_finite_number(decoded, "expiration", &out->expiration);
  if (rc == TARVEX_OK) rc = tarvex_json_get_string(decoded, "signature", &out->signature);
  if (rc == TARVEX_OK) rc = tarvex_json_get_string(decoded, "thumbprint", &out->thumbprint);
  if (rc == TARVEX_OK) rc = tarvex_json_get_object(decoded, "publicKeys", &out->keys_text);
  if (rc != TARVEX_OK) return rc;
  if (out->thumbprint == nullptr || out->service == nullptr || out->keys_text == nullptr ||
      out->signature == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  // The signed text holds it as an unsigned 64-bit number.
  rc = tarvex_json_number_to_uint64(out->expiration, &out->expiration_seconds);
  if (rc != TARVEX_OK) return rc;
  return tarvex_parse_keyset(out->keys_text, &out->keys);
}

// The text the Trust service signed, built at whatever length it needs.
tarvex_result proof_signed_text(const Proof &proof, char **out) {
  *out = nullptr;
  const tarvex_keyset &set = *proof.keys;
  const char *format = "%s;%s;%s;%llu;%s;%d;%s";
  auto expiration = static_cast<unsigned long long>(proof.expiration_seconds);
  int head = snprintf(nullptr, 0, format, proof.service, or_empty(proof.instance),
                      or_empty(proof.profile), expiration, proof.thumbprint,
                      static_cast<int>(set.multi_tenant), or_empty(set.service_profile));
  if (head < 0) return TARVEX_ERR_NO_MEMORY;
  size_t length = static_cast<size_t>(head);
  for (uint64_t i = 0; i < set.keys.count; ++i) length += 1 + strlen(or_empty(set.keys.items[i]));
  auto *text = static_cast<char *>(tarvex_alloc(length + 1));
  if (text == nullptr) return TARVEX_ERR_NO_MEMORY;
  snprintf(text, static_cast<size_t>(head) + 1, format, proof.service, or_empty(proof.instance),
           or_empty(proof.profile), expiration, proof.thumbprint,
           static_cast<int>(set.multi_tenant), or_empty(set.service_profile));
  char *fill = text + head;
  for (uint64_t i = 0; i < set.keys.count; ++i) {
    const char *key = or_empty(set.keys.items[i]);
    size_t key_length = strlen(key);
    *fill++ = ';';
    memcpy(fill, key, key_length);
    fill += key_length;
  }
  *fill = '\0';
  *out = text;
  return TARVEX_OK;
}

// Whether a Trust key whose text holds the thumbprint verifies the proof.
tarvex_result verify_proof(tarvex_context *context, const Proof &proof, const char *signed_text,
                           const tarvex_keyset &trust) {
  for (uint64_t i = 0; i < trust.keys.count; ++i) {
    const char *key = trust.keys.items[i];
    if (key == nullptr || tarvex_strcasestr(key, proof.thumbprint, SIZE_MAX) == nullptr) continue;
    int32_t valid = 0;
    tarvex_result rc = tarvex_base64_verify(context, proof.signature, TARVEX_NUL_TERMINATED,
                                            signed_text, TARVEX_NUL_TERMINATED, key, &valid);
    if (rc != TARVEX_OK) return rc;
    if (valid) return TARVEX_OK;
  }
  return TARVEX_ERR_PROOF_SIGNATURE;
}

// Checks a proof and hands out its key set; TARVEX_ERR_PROOF_EXPIRED sends
// the caller to the normal lookup.
tarvex_result take_proof(tarvex_context *context, const char *text, const tarvex_servicekey &key,
                         const char *customer, tarvex_keyset **out) {
  Proof proof;
  tarvex_result rc = read_proof(text, &proof);
  if (rc != TARVEX_OK) return rc;
  char *signed_text = nullptr;
  rc = proof_signed_text(proof, &signed_text);
  if (rc != TARVEX_OK) return rc;
  UniquePtr<char> held(signed_text);

  tarvex_keyset *trust = nullptr;
  rc = tarvex_get_public_keys(context, tarvex_service_trust, nullptr, customer, 0, nullptr, &trust);
  if (rc != TARVEX_OK) return rc;
  KeysetPtr trust_keys(trust);
  if (trust == nullptr) return TARVEX_ERR_PROOF_SIGNATURE;
  rc = verify_proof(context, proof, signed_text, *trust);
  if (rc != TARVEX_OK) return rc;

  if (tarvex_compare_nocase(proof.service, key.service, SIZE_MAX) != 0 ||
      tarvex_compare_nocase(proof.instance, key.instance, SIZE_MAX) != 0) {
    return TARVEX_ERR_PROOF_MISMATCH;
  }
  // An unreadable clock cannot tell that the proof is still valid.
  const double now = tarvex_now();
  if (now < 0 || proof.expiration < now) return TARVEX_ERR_PROOF_EXPIRED;

  const double remaining = proof.expiration - now;
  const auto lifetime = static_cast<int32_t>(remaining < INT32_MAX ? remaining : INT32_MAX);
  // A proof in its last second is not cached: the store reads a lifetime
  // below 1 as no limit.
  if (context->publickey_lifetime >= 1 && lifetime >= 1) {
    char *k1 = nullptr;
    char *k2 = nullptr;
    if (make_keys(context, proof.service, proof.instance, customer, &k1, &k2) != TARVEX_OK) {
      tarvex_log(context, TARVEX_LOG_WARNING,
                 "Could not create cache keys for public keys: service='%s', instance='%s'",
                 proof.service, or_empty(proof.instance));
    } else {
      // The store parses its own copy; the set handed out stays the proof's.
      tarvex_store_keyset(context, proof.keys_text, proof.service, proof.instance, customer,
                          nullptr, k1, k2, lifetime);
    }
    tarvex_free(k1);
    tarvex_free(k2);
  }
  *out = proof.keys;
  proof.keys = nullptr;
  return TARVEX_OK;
}

}  // namespace

void tarvex_free_keyset(tarvex_keyset *keyset) {
  if (keyset == nullptr) return;
  tarvex_reset_array(&keyset->keys);
  tarvex_free(keyset->service_profile);
  tarvex_free(keyset);
}

tarvex_result tarvex_parse_keyset(const char *text, tarvex_keyset **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (text == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  int multi_tenant = -1;
  tarvex_result rc = tarvex_json_get_bool(text, "isMultiTenantService", &multi_tenant);
  if (rc != TARVEX_OK) return rc;
  char *profile = nullptr;
  rc = tarvex_json_get_string(text, "serviceProfile", &profile);
  if (rc != TARVEX_OK) return rc;
  UniquePtr<char> held_profile(profile);
  tarvex_array keys{nullptr, 0};
  rc = tarvex_json_get_array(text, "items", &keys);
  if (rc != TARVEX_OK) return rc;
  auto *set = tarvex::zero_new<tarvex_keyset>();
  if (set == nullptr) {
    tarvex_reset_array(&keys);
    return TARVEX_ERR_NO_MEMORY;
  }
  set->service_profile = held_profile.release();
  set->multi_tenant = multi_tenant == 1 ? 1 : 0;
  set->keys = keys;
  *out = set;
  return TARVEX_OK;
}

tarvex_result tarvex_keyset_cache_key(const tarvex_context *context, const char *service,
                                      const char *instance, const char *customer, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (context == nullptr || service == nullptr || *service == '\0') return TARVEX_ERR_BAD_ARGUMENT;
  KeyPrefix prefix;
  tarvex_result rc = key_prefix(context, &prefix);
  if (rc != TARVEX_OK) return rc;
  UniquePtr<char> held(prefix.url);
  return join_key(prefix, service, instance, customer, out);
}

tarvex_result tarvex_trust_url_lower(const tarvex_context *context, char **out) {
  tarvex_result rc = tarvex_service_url(context, tarvex_service_trust, "", "", out);
  if (rc != TARVEX_OK) return rc;
  for (char *p = *out; *p != '\0'; ++p) *p = tarvex_ascii_lower(*p);
  return TARVEX_OK;
}

tarvex_result tarvex_store_keyset(const tarvex_context *context, const char *text,
                                  const char *service, const char *instance, const char *customer,
                                  tarvex_keyset **out, const char *k1, const char *k2,
                                  int32_t lifetime) {
  if (out != nullptr) *out = nullptr;
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex_keyset *parsed = nullptr;
  tarvex_result rc = tarvex_parse_keyset(text, &parsed);
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_ERROR,
               "Could not parse public keys: customer='%s', service='%s', instance='%s'",
               or_empty(customer), or_empty(service), or_empty(instance));
    return rc;
  }
  KeysetPtr set(parsed);
  if (set->keys.count == 0) {
    tarvex_log(context, TARVEX_LOG_ERROR,
               "Received empty public keys: customer='%s', service='%s', instance='%s'",
               or_empty(customer), or_empty(service), or_empty(instance));
    return TARVEX_OK;
  }
  int32_t cache_lifetime = context->publickey_lifetime;
  if (lifetime >= 1 && lifetime < cache_lifetime) cache_lifetime = lifetime;
  const char *key = set->multi_tenant ? k2 : k1;
  if (cache_lifetime >= 1 && key != nullptr) {
    tarvex_result put = tarvex_cache_put(tarvex_publickey_cache, key, text, cache_lifetime, 1,
                                         static_cast<double>(context->stale_limit));
    if (put != TARVEX_OK) {
      tarvex_log(context, TARVEX_LOG_WARNING,
                 "Could not cache public keys: customer='%s', service='%s', instance='%s', "
                 "error=%d",
                 or_empty(customer), or_empty(service), or_empty(instance), static_cast<int>(put));
    }
  }
  if (out != nullptr) *out = set.release();
  return TARVEX_OK;
}

tarvex_result tarvex_get_public_keys(tarvex_context *context, const char *service,
                                     const char *instance, const char *customer, int refetch,
                                     const tarvex_metadata *metadata, tarvex_keyset **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (context == nullptr || service == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  if (context->request_callback == nullptr) return TARVEX_ERR_NO_REQUEST_CALLBACK;
  KeyLookup lookup;
  prepare_lookup(context, &lookup, service, instance, customer);
  LookupScope scope{&lookup};
  if (!refetch) {
    UniquePtr<char> fresh(peek_lookup(context, &lookup));
    if (fresh) return tarvex_parse_keyset(fresh.get(), out);
  }
  if (tarvex_refresh_stale(context, lookup.stale, lookup.stale_until, context->publickey_lifetime,
                           0) &&
      refresh_in_background(context, lookup, metadata) == TARVEX_OK) {
    if (tarvex_stale_usable(context, lookup.stale_until)) {
      return tarvex_parse_keyset(lookup.stale, out);
    }
    drop_cached(lookup);
    return TARVEX_OK;
  }
  tarvex_result rc = fetch_lookup(context, lookup, metadata, out);
  return fall_back(context, lookup, rc, out);
}

void tarvex_async_get_public_keys(tarvex_async_result *result, const char *service,
                                  const char *instance, const char *customer, int refetch,
                                  tarvex_keyset **slot, const tarvex_metadata *metadata,
                                  tarvex_async_step continuation) {
  if (result == nullptr || result->context == nullptr) return;
  const tarvex_context *context = result->context;
  if (slot != nullptr) *slot = nullptr;
  tarvex_log(context, TARVEX_LOG_DEBUG, "Starting async get public keys [async result %p]",
             static_cast<void *>(result));
  tarvex_result rc = TARVEX_OK;
  if (slot == nullptr || service == nullptr) {
    rc = TARVEX_ERR_BAD_ARGUMENT;
  } else if (context->async_request_callback == nullptr) {
    rc = TARVEX_ERR_NO_REQUEST_CALLBACK;
  } else {
    rc = tarvex_async_result_status_expect(result, TARVEX_ASYNC_RUNNING);
  }
  if (rc != TARVEX_OK) {
    tarvex_async_record_error(result, rc);
    log_not_got(context, result, rc);
    if (continuation != nullptr) continuation(result);
    return;
  }
  KeyLookup lookup;
  prepare_lookup(context, &lookup, service, instance, customer);
  if (!refetch) {
    UniquePtr<char> fresh(peek_lookup(context, &lookup));
    if (fresh) {
      release_lookup(&lookup);
      rc = without_status_failures(tarvex_parse_keyset(fresh.get(), slot));
      if (rc != TARVEX_OK) log_not_got(context, result, rc);
      tarvex_async_record_error(result, rc);
      if (continuation != nullptr) continuation(result);
      return;
    }
  }
  tarvex_async_op *op = nullptr;
  rc = tarvex_async_push(result, TARVEX_OP_GET_PUBLIC_KEYS, &op);
  if (rc != TARVEX_OK) {
    release_lookup(&lookup);
    tarvex_async_record_error(result, rc);
    log_not_got(context, result, rc);
    if (continuation != nullptr) continuation(result);
    return;
  }
  op->resume = continuation;
  auto *data = tarvex_op_data<GetKeysOp>(op);
  *data = GetKeysOp{lookup, slot};
  fetch_async(result, &data->lookup, slot, metadata, got_keys);
}

tarvex_result tarvex_get_proof_keys(tarvex_context *context, const char *proof,
                                    const tarvex_servicekey *key, const char *customer,
                                    const tarvex_metadata *metadata, tarvex_keyset **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (context == nullptr || key == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  if (proof != nullptr && *proof != '\0') {
    tarvex_result rc = take_proof(context, proof, *key, customer, out);
    if (rc != TARVEX_ERR_PROOF_EXPIRED) return rc;
  }
  return tarvex_get_public_keys(context, key->service, key->instance, customer, 0, metadata, out);
}
