// Trust public key sets: parsing, cache keys, storing, the synchronous and
// asynchronous lookups, the background refresh and proofs.
#include "servicekey/trustkeys.h"

#include <stdio.h>
#include <string.h>

#include "cache/registry.h"
#include "codec/base64.h"
#include "codec/json.h"
#include "codec/strings.h"
#include "transport/fetch.h"

namespace {

using tarvex::Ptr;

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

// An error status (TARVEX_ERR_HTTP_STATUS) and an open circuit
// (TARVEX_ERR_CIRCUIT_OPEN) end a lookup with no set, not with a failure.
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

// The lower-case Trust URL, in a buffer of its own that goes to the heap only
// for a long template: every lookup makes one.
class TrustUrl {
 public:
  tarvex_result build(const tarvex_context *context) {
    size_t length = 0;
    tarvex_result rc = tarvex_trust_url_lower_into(context, small_, sizeof small_, &length);
    text_ = small_;
    if (rc == TARVEX_ERR_NO_MEMORY && length > 0) {
      large_ = tarvex::make_block<char>(length + 1);
      if (!large_) return TARVEX_ERR_NO_MEMORY;
      rc = tarvex_trust_url_lower_into(context, large_.get(), length + 1, &length);
      text_ = large_.get();
    }
    if (rc != TARVEX_OK) return rc;
    length_ = length;
    return TARVEX_OK;
  }
  const char *text() const { return text_; }
  size_t length() const { return length_; }

 private:
  char small_[192];
  Ptr<char> large_;
  char *text_ = nullptr;
  size_t length_ = 0;
};

// The Trust URL's host part that every key starts with: the URL without its
// scheme and its trailing "/" characters.
struct KeyPrefix {
  TrustUrl url;
  const char *start = nullptr;
  size_t length = 0;
};

tarvex_result key_prefix(const tarvex_context *context, KeyPrefix *prefix) {
  tarvex_result rc = prefix->url.build(context);
  if (rc != TARVEX_OK) return rc;
  prefix->start = tarvex_url_host(prefix->url.text(), nullptr);
  prefix->length = prefix->url.length() - size_t(prefix->start - prefix->url.text());
  while (prefix->length > 0 && prefix->start[prefix->length - 1] == '/') --prefix->length;
  return TARVEX_OK;
}

size_t key_length(const KeyPrefix &prefix, const char *service, const char *instance,
                  const char *customer) {
  return prefix.length + 1 + part_length(service) + 1 + part_length(instance) + 1 +
         part_length(customer);
}

// Writes prefix, service, instance and customer joined with "/", and a NUL.
char *write_key(char *fill, const KeyPrefix &prefix, const char *service, const char *instance,
                const char *customer) {
  memcpy(fill, prefix.start, prefix.length);
  fill += prefix.length;
  *fill++ = '/';
  fill = write_part(fill, service);
  *fill++ = '/';
  fill = write_part(fill, instance);
  *fill++ = '/';
  fill = write_part(fill, customer);
  *fill++ = '\0';
  return fill;
}

// K1 (the customer's key) and K2 (every customer's key) in one block: K1,
// its NUL, K2, its NUL. The block is the caller's buffer when it fits there,
// else owned. A plain record, so that it can live in an operation's data; an
// empty one (block NULL) means no cache.
struct KeyPair {
  char *block;
  bool owned;
  size_t size;
  const char *k1;
  const char *k2;
};

constexpr KeyPair kNoKeys{nullptr, false, 0, nullptr, nullptr};

void release_keys(KeyPair *keys) {
  if (keys->owned) tarvex_free(keys->block);
  *keys = kNoKeys;
}

tarvex_result make_keys(const tarvex_context *context, const char *service, const char *instance,
                        const char *customer, char *buffer, size_t capacity, KeyPair *keys) {
  *keys = kNoKeys;
  if (service == nullptr || *service == '\0') return TARVEX_ERR_BAD_ARGUMENT;
  KeyPrefix prefix;
  tarvex_result rc = key_prefix(context, &prefix);
  if (rc != TARVEX_OK) return rc;
  const size_t k1_size = key_length(prefix, service, instance, customer) + 1;
  const size_t size = k1_size + key_length(prefix, service, instance, nullptr) + 1;
  Ptr<char> owned;
  char *block = buffer;
  if (size > capacity) {
    owned = tarvex::make_block<char>(size);
    if (!owned) return TARVEX_ERR_NO_MEMORY;
    block = owned.get();
  }
  char *k2 = write_key(block, prefix, service, instance, customer);
  write_key(k2, prefix, service, instance, nullptr);
  *keys = KeyPair{block, owned != nullptr, size, block, k2};
  (void)owned.release();
  return TARVEX_OK;
}

// An owned copy of keys, which may live in a buffer of the caller's.
tarvex_result copy_keys(const KeyPair &from, KeyPair *to) {
  *to = kNoKeys;
  if (from.block == nullptr) return TARVEX_OK;
  Ptr<char> block = tarvex::make_block<char>(from.size);
  if (!block) return TARVEX_ERR_NO_MEMORY;
  memcpy(block.get(), from.block, from.size);
  *to = KeyPair{block.get(), true, from.size, block.get() + (from.k1 - from.block),
                block.get() + (from.k2 - from.block)};
  (void)block.release();
  return TARVEX_OK;
}

// What one lookup knows besides its output: the names it looks up (not
// owned), its cache keys and the expired entry it keeps as fallback. A plain
// record, so that it can live in an operation's data.
struct KeyLookup {
  const char *service;
  const char *instance;
  const char *customer;
  KeyPair keys;         // owned; empty when the lookup goes without the cache
  char *stale;          // owned expired key set text, or NULL
  int64_t stale_until;  // its seconds until expiry (0 or below)
};

void release_lookup(KeyLookup *lookup) {
  release_keys(&lookup->keys);
  tarvex_free(lookup->stale);
  lookup->stale = nullptr;
}

// Releases a lookup made on the stack at the end of the scope.
struct LookupScope {
  KeyLookup *lookup;
  ~LookupScope() { release_lookup(lookup); }
};

void log_no_keys(const tarvex_context *context, const char *service, const char *instance) {
  tarvex_log(context, TARVEX_LOG_WARNING,
             "Could not create cache keys for public keys: service='%s', instance='%s'",
             or_empty(service), or_empty(instance));
}

// Peeks K2, then K1 when K2 holds nothing. Returns a fresh entry (owned by
// the caller) or NULL; an expired entry becomes the stale candidate.
char *peek(const tarvex_context *context, const KeyPair &keys, KeyLookup *lookup) {
  for (const char *key : {keys.k2, keys.k1}) {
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

// Makes the cache keys when the cache is in use and, unless refetching,
// peeks them. Returns a fresh entry (owned by the caller) or NULL. The keys
// are made in a buffer here and copied into the lookup only when it goes on
// to fetch, so that a fresh entry costs no copy of them; without keys the
// lookup goes on without the cache.
char *open_lookup(const tarvex_context *context, KeyLookup *lookup, const char *service,
                  const char *instance, const char *customer, int refetch) {
  *lookup = KeyLookup{service, instance, customer, kNoKeys, nullptr, 0};
  if (context->publickey_lifetime < 1) return nullptr;
  char buffer[256];
  KeyPair keys;
  if (make_keys(context, service, instance, customer, buffer, sizeof buffer, &keys) != TARVEX_OK) {
    log_no_keys(context, service, instance);
    return nullptr;
  }
  if (!refetch) {
    char *fresh = peek(context, keys, lookup);
    if (fresh != nullptr) {
      release_keys(&keys);
      return fresh;
    }
  }
  if (keys.owned) {
    lookup->keys = keys;
  } else if (copy_keys(keys, &lookup->keys) != TARVEX_OK) {
    log_no_keys(context, service, instance);
  }
  return nullptr;
}

void drop_cached(const KeyLookup &lookup) {
  for (const char *key : {lookup.keys.k1, lookup.keys.k2}) {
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
                             lookup.keys.k1, lookup.keys.k2, -1);
}

// A failed fetch falls back to a stale candidate younger than stale_limit;
// an older one is dropped. Without a candidate nothing is dropped: a refetch
// did not look, and a copy that ran out of memory leaves a set that may still
// stand in (the preconfigured Trust keys would never come back). A cancelled
// run wants no set. Error statuses and an open circuit then end the lookup
// with no set.
tarvex_result fall_back(const tarvex_context *context, const KeyLookup &lookup, tarvex_result code,
                        tarvex_keyset **slot) {
  if (code == TARVEX_OK || code == TARVEX_ERR_CANCELLED) return code;
  if (lookup.stale != nullptr) {
    if (tarvex_stale_usable(context, lookup.stale_until)) {
      code = tarvex_parse_keyset(lookup.stale, slot);
    } else {
      drop_cached(lookup);
    }
  }
  return without_status_failures(code);
}

// URL of the lookup's GET: the Trust URL, the customer, "publickeys", the
// service and, when given, the instance, each outside value one encoded segment.
tarvex_result lookup_url(const tarvex_context *context, const KeyLookup &lookup, char **url) {
  *url = nullptr;
  Ptr<char> customer, service, instance;
  tarvex_result rc = tarvex_percent_encode(or_empty(lookup.customer), TARVEX_NUL_TERMINATED,
                                           tarvex::out(customer));
  if (rc == TARVEX_OK) {
    rc = tarvex_percent_encode(or_empty(lookup.service), TARVEX_NUL_TERMINATED,
                               tarvex::out(service));
  }
  if (rc == TARVEX_OK && lookup.instance != nullptr) {
    rc = tarvex_percent_encode(lookup.instance, TARVEX_NUL_TERMINATED, tarvex::out(instance));
  }
  Ptr<char> path;
  if (rc == TARVEX_OK) {
    rc = instance ? tarvex_join(tarvex::out(path), "/", "publickeys", service.get(), instance.get())
                  : tarvex_join(tarvex::out(path), "/", "publickeys", service.get());
  }
  if (rc == TARVEX_OK) {
    rc = tarvex_service_url(context, tarvex_service_trust, customer.get(), path.get(), url);
  }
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
  Ptr<char> held(body);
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
    tarvex_request *request = tarvex_async_take_request(result, &built);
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
  Ptr<char> held(body);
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

// Completion of a background refresh: the fetch stored what it got.
void finish_refresh(tarvex_async_result *result) {
  tarvex_async_background_end(
      result, TARVEX_OP_BACKGROUND_PUBLIC_KEYS_REFRESH, "public keys",
      [](tarvex_async_op *base) { release_refresh(tarvex_op_data<RefreshKeys>(base)); });
}

tarvex_result copy_refresh(const KeyLookup &lookup, RefreshKeys *data) {
  tarvex_result rc = tarvex_strdup(lookup.service, &data->service);
  if (rc == TARVEX_OK) rc = tarvex_strdup(lookup.instance, &data->instance);
  if (rc == TARVEX_OK) rc = tarvex_strdup(lookup.customer, &data->customer);
  KeyLookup &copy = data->lookup;
  copy = KeyLookup{data->service, data->instance, data->customer, kNoKeys, nullptr, 0};
  if (rc == TARVEX_OK) rc = copy_keys(lookup.keys, &copy.keys);
  return rc;
}

// Starts a refresh of the lookup's entry on a background result of its own,
// which releases itself. Returns TARVEX_OK once it runs; on failure
// (TARVEX_ERR_NO_REQUEST_CALLBACK without asynchronous request callback)
// nothing is left behind.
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

// The members of a proof.
struct Proof {
  Ptr<char> service;
  Ptr<char> instance;
  Ptr<char> profile;
  Ptr<char> signature;
  Ptr<char> thumbprint;
  double expiration = 0;
  uint64_t expiration_seconds = 0;  // as the signed text holds it
  Ptr<char> keys_text;              // the "publicKeys" object as it stands
  Ptr<tarvex_keyset> keys;
};

tarvex_result read_proof(const char *proof, Proof *out) {
  Ptr<char> text;
  tarvex_result rc = tarvex_base64_decode(proof, TARVEX_NUL_TERMINATED, tarvex::out(text), nullptr);
  if (rc != TARVEX_OK) return rc;
  if (!text) return TARVEX_ERR_BAD_ARGUMENT;
  const char *json = text.get();
  rc = tarvex_json_get_string(json, "service", tarvex::out(out->service));
  if (rc == TARVEX_OK) rc = tarvex_json_get_string(json, "instanceId", tarvex::out(out->instance));
  if (rc == TARVEX_OK) {
    rc = tarvex_json_get_string(json, "serviceProfile", tarvex::out(out->profile));
  }
  if (rc == TARVEX_OK) rc = tarvex_json_get_finite_number(json, "expiration", &out->expiration);
  if (rc == TARVEX_OK) rc = tarvex_json_get_string(json, "signature", tarvex::out(out->signature));
  if (rc == TARVEX_OK) {
    rc = tarvex_json_get_string(json, "thumbprint", tarvex::out(out->thumbprint));
  }
  if (rc == TARVEX_OK) {
    rc = tarvex_json_get_object(json, "publicKeys", tarvex::out(out->keys_text));
  }
  if (rc != TARVEX_OK) return rc;
  if (!out->thumbprint || !out->service || !out->keys_text || !out->signature) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  // The signed text holds it as an unsigned 64-bit number.
  rc = tarvex_json_number_to_uint64(out->expiration, &out->expiration_seconds);
  if (rc != TARVEX_OK) return rc;
  return tarvex_parse_keyset(out->keys_text.get(), tarvex::out(out->keys));
}

// The text the Trust service signed, built at whatever length it needs.
tarvex_result proof_signed_text(const Proof &proof, char **out) {
  *out = nullptr;
  const tarvex_keyset &set = *proof.keys;
  const char *format = "%s;%s;%s;%llu;%s;%d;%s";
  const auto expiration = static_cast<unsigned long long>(proof.expiration_seconds);
  const char *instance = or_empty(proof.instance.get());
  const char *profile = or_empty(proof.profile.get());
  const char *set_profile = or_empty(set.service_profile);
  const auto multi_tenant = static_cast<int>(set.multi_tenant);
  int head = snprintf(nullptr, 0, format, proof.service.get(), instance, profile, expiration,
                      proof.thumbprint.get(), multi_tenant, set_profile);
  if (head < 0) return TARVEX_ERR_NO_MEMORY;
  size_t length = static_cast<size_t>(head);
  for (uint64_t i = 0; i < set.keys.count; ++i) length += 1 + strlen(or_empty(set.keys.items[i]));
  Ptr<char> text = tarvex::make_block<char>(length + 1);
  if (!text) return TARVEX_ERR_NO_MEMORY;
  snprintf(text.get(), static_cast<size_t>(head) + 1, format, proof.service.get(), instance,
           profile, expiration, proof.thumbprint.get(), multi_tenant, set_profile);
  char *fill = text.get() + head;
  for (uint64_t i = 0; i < set.keys.count; ++i) {
    const char *key = or_empty(set.keys.items[i]);
    const size_t key_length = strlen(key);
    *fill++ = ';';
    memcpy(fill, key, key_length);
    fill += key_length;
  }
  *fill = '\0';
  *out = text.release();
  return TARVEX_OK;
}

// Whether a Trust key whose text holds the thumbprint verifies the proof.
tarvex_result verify_proof(tarvex_context *context, const Proof &proof, const char *signed_text,
                           const tarvex_keyset &trust) {
  for (uint64_t i = 0; i < trust.keys.count; ++i) {
    const char *key = trust.keys.items[i];
    if (key == nullptr || tarvex_strcasestr(key, proof.thumbprint.get(), SIZE_MAX) == nullptr) {
      continue;
    }
    int32_t valid = 0;
    tarvex_result rc = tarvex_base64_verify(context, proof.signature.get(), TARVEX_NUL_TERMINATED,
                                            signed_text, TARVEX_NUL_TERMINATED, key, &valid);
    if (rc != TARVEX_OK) return rc;
    if (valid) return TARVEX_OK;
  }
  return TARVEX_ERR_PROOF_SIGNATURE;
}

// Caches an accepted proof's set for the rest of its validity (lifetime).
void cache_proof(const tarvex_context *context, const Proof &proof, const char *customer,
                 int32_t lifetime) {
  char buffer[256];
  KeyPair keys;
  if (make_keys(context, proof.service.get(), proof.instance.get(), customer, buffer, sizeof buffer,
                &keys) != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Could not create cache keys for public keys: service='%s', instance='%s'",
               proof.service.get(), or_empty(proof.instance.get()));
    return;
  }
  // The store parses its own copy; the set handed out stays the proof's.
  tarvex_store_keyset(context, proof.keys_text.get(), proof.service.get(), proof.instance.get(),
                      customer, nullptr, keys.k1, keys.k2, lifetime);
  release_keys(&keys);
}

// Checks a proof and hands out its key set; TARVEX_ERR_PROOF_EXPIRED sends
// the caller to the normal lookup.
tarvex_result take_proof(tarvex_context *context, const char *text, const tarvex_servicekey &key,
                         const char *customer, tarvex_keyset **out) {
  Proof proof;
  tarvex_result rc = read_proof(text, &proof);
  if (rc != TARVEX_OK) return rc;
  Ptr<char> signed_text;
  rc = proof_signed_text(proof, tarvex::out(signed_text));
  if (rc != TARVEX_OK) return rc;

  Ptr<tarvex_keyset> trust;
  rc = tarvex_get_public_keys(context, tarvex_service_trust, nullptr, customer, 0, nullptr,
                              tarvex::out(trust));
  if (rc != TARVEX_OK) return rc;
  if (!trust) return TARVEX_ERR_PROOF_SIGNATURE;
  rc = verify_proof(context, proof, signed_text.get(), *trust);
  if (rc != TARVEX_OK) return rc;

  if (tarvex_compare_nocase(proof.service.get(), key.service, SIZE_MAX) != 0 ||
      tarvex_compare_nocase(proof.instance.get(), key.instance, SIZE_MAX) != 0) {
    return TARVEX_ERR_PROOF_MISMATCH;
  }
  // An unreadable clock cannot tell that the proof is still valid.
  const double now = tarvex_now();
  if (now < 0 || proof.expiration < now) return TARVEX_ERR_PROOF_EXPIRED;

  const double remaining = proof.expiration - now;
  const auto lifetime = static_cast<int32_t>(remaining < INT32_MAX ? remaining : INT32_MAX);
  // A proof in its last second is not cached: the store reads a lifetime
  // below 1 as no limit.
  if (context->publickey_lifetime >= 1 && lifetime >= 1)
    cache_proof(context, proof, customer, lifetime);
  *out = proof.keys.release();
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
  tarvex::JsonIndex index(text);
  int multi_tenant = -1;
  tarvex_result rc = tarvex_json_get_bool(text, "isMultiTenantService", &multi_tenant);
  if (rc != TARVEX_OK) return rc;
  Ptr<tarvex_keyset> set = tarvex::make_record<tarvex_keyset>();
  if (!set) return TARVEX_ERR_NO_MEMORY;
  set->multi_tenant = multi_tenant == 1 ? 1 : 0;
  rc = tarvex_json_get_string(text, "serviceProfile", &set->service_profile);
  if (rc == TARVEX_OK) rc = tarvex_json_get_array(text, "items", &set->keys);
  if (rc != TARVEX_OK) return rc;
  *out = set.release();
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
  Ptr<char> key = tarvex::make_block<char>(key_length(prefix, service, instance, customer) + 1);
  if (!key) return TARVEX_ERR_NO_MEMORY;
  write_key(key.get(), prefix, service, instance, customer);
  *out = key.release();
  return TARVEX_OK;
}

tarvex_result tarvex_trust_url_lower_into(const tarvex_context *context, char *buffer,
                                          size_t capacity, size_t *length) {
  tarvex_result rc =
      tarvex_service_url_into(context, tarvex_service_trust, "", "", buffer, capacity, length);
  if (rc != TARVEX_OK) return rc;
  for (size_t i = 0; i < *length; ++i) buffer[i] = tarvex_ascii_lower(buffer[i]);
  return TARVEX_OK;
}

tarvex_result tarvex_trust_url_lower(const tarvex_context *context, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  TrustUrl url;
  tarvex_result rc = url.build(context);
  if (rc != TARVEX_OK) return rc;
  return tarvex_strndup(url.text(), url.length(), out);
}

tarvex_result tarvex_store_keyset(const tarvex_context *context, const char *text,
                                  const char *service, const char *instance, const char *customer,
                                  tarvex_keyset **out, const char *k1, const char *k2,
                                  int32_t lifetime) {
  if (out != nullptr) *out = nullptr;
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  Ptr<tarvex_keyset> set;
  tarvex_result rc = tarvex_parse_keyset(text, tarvex::out(set));
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_ERROR,
               "Could not parse public keys: customer='%s', service='%s', instance='%s'",
               or_empty(customer), or_empty(service), or_empty(instance));
    return rc;
  }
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
  Ptr<char> fresh(open_lookup(context, &lookup, service, instance, customer, refetch));
  LookupScope scope{&lookup};
  if (fresh) return tarvex_parse_keyset(fresh.get(), out);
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
  Ptr<char> fresh(open_lookup(context, &lookup, service, instance, customer, refetch));
  if (fresh) {
    release_lookup(&lookup);
    rc = without_status_failures(tarvex_parse_keyset(fresh.get(), slot));
    if (rc != TARVEX_OK) log_not_got(context, result, rc);
    tarvex_async_record_error(result, rc);
    if (continuation != nullptr) continuation(result);
    return;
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
