// The pieces of a policy retrieval that the synchronous and asynchronous forms
// share: the cache key and lookup, the request, and reading, parsing and
// caching the answer.
#include <string.h>

#include "cache/registry.h"
#include "codec/json.h"
#include "codec/strings.h"
#include "policy/internal.h"
#include "transport/endpoints.h"
#include "transport/records.h"

namespace {

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }
bool present(const char *text) { return text != nullptr && text[0] != '\0'; }

// Key parts are lower-cased, and the separator and the escape character are
// percent-encoded inside them, so that no two queries share a key by accident.
size_t key_part_length(const char *part) {
  size_t length = 0;
  for (const char *p = part; *p != '\0'; ++p) length += (*p == ':' || *p == '%') ? 3 : 1;
  return length;
}

// Returns the position after the last byte written, so that the caller can go on from there. No
// NUL is added and no bound is checked; the room comes from key_part_length.
char *write_key_part(char *to, const char *part) {
  for (const char *p = part; *p != '\0'; ++p) {
    if (*p == ':') {
      memcpy(to, "%3a", 3);
      to += 3;
    } else if (*p == '%') {
      memcpy(to, "%25", 3);
      to += 3;
    } else {
      *to++ = tarvex_ascii_lower(*p);
    }
  }
  // An empty part leaves the position unchanged, which is how a missing user or service becomes an
  // empty field between two separators.
  return to;
}

tarvex_result make_cache_key(const tarvex_context *context, const tarvex_access_query *query,
                             char **out) {
  *out = nullptr;
  char *url = nullptr;
  tarvex_result rc = tarvex_service_url(context, tarvex_service_policysets, "", "", &url);
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<char> base(url);
  tarvex_rtrim(url, "/");
  // The order of the parts is fixed, and absent ones become empty strings instead of being left
  // out, so a user and a service of the same name land in different fields. An instance counts
  // only together with a service.
  const char *parts[] = {tarvex_url_host(url, nullptr), query->customer, or_empty(query->user),
                         or_empty(query->service),
                         query->service != nullptr ? or_empty(query->instance) : ""};
  size_t length = 0;
  // The extra byte per part pays for the separators and the final NUL. Host "h", customer "c", no
  // user, service "s" and no instance need 2 + 2 + 1 + 2 + 1 = 8 bytes: the seven of "h:c::s:" and
  // the NUL.
  for (const char *part : parts) length += key_part_length(part) + 1;
  auto *key = static_cast<char *>(tarvex_alloc(length));
  if (key == nullptr) return TARVEX_ERR_NO_MEMORY;
  char *fill = key;
  for (const char *part : parts) {
    if (fill != key) *fill++ = ':';
    fill = write_key_part(fill, part);
  }
  *fill = '\0';
  *out = key;
  return TARVEX_OK;
}

// A text that grows as it is written and refuses to reach limit bytes.
class BoundedText {
 public:
  explicit BoundedText(size_t limit) : limit_(limit) {}
  ~BoundedText() { tarvex_free(buffer_); }
  BoundedText(const BoundedText &) = delete;
  BoundedText &operator=(const BoundedText &) = delete;

  tarvex_result append(const char *text) {
    const size_t n = strlen(text);
    // Since length_ stays below a nonzero limit_, the subtraction cannot wrap, and refusing
    // equality keeps a byte for the NUL. With a limit of 256 and 250 bytes written, 5 more fit and
    // 6 are refused.
    if (n >= limit_ - length_) return TARVEX_ERR_NO_MEMORY;
    if (length_ + n + 1 > capacity_) {
      size_t capacity = capacity_ != 0 ? capacity_ : 256;
      while (capacity < length_ + n + 1) capacity *= 2;
      // Capping cannot make the buffer too small, as the test above guarantees length_ + n + 1 <=
      // limit_. With 200 bytes held, 400 to add and a limit of 1000, 256 doubles to 1024 and is
      // cut to 1000, enough for the 601 needed.
      if (capacity > limit_) capacity = limit_;
      auto *grown = static_cast<char *>(tarvex_realloc(buffer_, capacity));
      // buffer_ is replaced only after success, so on failure the old block is still owned and the
      // destructor frees it.
      if (grown == nullptr) return TARVEX_ERR_NO_MEMORY;
      buffer_ = grown;
      capacity_ = capacity;
    }
    // Copying n + 1 bytes brings the NUL along, so the text is terminated after each append;
    // length_ leaves it out, and the next append overwrites it.
    memcpy(buffer_ + length_, text, n + 1);
    length_ += n;
    return TARVEX_OK;
  }
  // A value between the quotes of a JSON string.
  tarvex_result append_string_value(const char *value) {
    char *escaped = nullptr;
    tarvex_result rc = tarvex_json_escape(value, TARVEX_NUL_TERMINATED, &escaped);
    if (rc != TARVEX_OK) return rc;
    tarvex::Ptr<char> held(escaped);
    return append(escaped);
  }
  size_t length() const { return length_; }
  // Passes the buffer to the caller, who must free it. length_ and capacity_ keep their values, so
  // length() still answers, but nothing may be appended afterwards.
  char *release() {
    char *text = buffer_;
    buffer_ = nullptr;
    return text;
  }

 private:
  size_t limit_;
  char *buffer_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

// The identities and the bearer token of the request body. An empty id counts
// as none, as it does in the cache key.
tarvex_result write_body(BoundedText &json, const tarvex_access_query *query) {
  bool first = true;
  // Writes one identity object and puts a comma before each but the first. Service "s1" with
  // instance "i1" gives {"type":"service","id":"s1/i1"}; the slash is added between the two
  // separately escaped values.
  auto identity = [&](const char *type, const char *id, const char *instance) {
    tarvex_result rc = json.append(first ? "{\"type\":\"" : ",{\"type\":\"");
    first = false;
    if (rc == TARVEX_OK) rc = json.append(type);
    if (rc == TARVEX_OK) rc = json.append("\",\"id\":\"");
    if (rc == TARVEX_OK) rc = json.append_string_value(id);
    if (rc == TARVEX_OK && instance != nullptr) {
      rc = json.append("/");
      if (rc == TARVEX_OK) rc = json.append_string_value(instance);
    }
    if (rc == TARVEX_OK) rc = json.append("\"}");
    return rc;
  };
  tarvex_result rc = json.append("{\"identities\":[");
  if (rc == TARVEX_OK && present(query->service)) {
    rc = identity("service", query->service, present(query->instance) ? query->instance : nullptr);
  }
  if (rc == TARVEX_OK && present(query->user)) rc = identity("admin", query->user, nullptr);
  const tarvex_array *groups =
      query->admin_claims != nullptr ? query->admin_claims->groups : nullptr;
  if (groups != nullptr && groups->items != nullptr) {
    // The loop condition includes rc, so a failed append ends the list at once and the code
    // reaches the caller. Null entries are skipped without using up the comma state.
    for (uint64_t i = 0; rc == TARVEX_OK && i < groups->count; ++i) {
      if (groups->items[i] != nullptr) rc = identity("group", groups->items[i], nullptr);
    }
  }
  if (rc == TARVEX_OK) rc = json.append("],\"bearerToken\": \"");
  if (rc == TARVEX_OK) rc = json.append_string_value(or_empty(query->bearer_token));
  if (rc == TARVEX_OK) rc = json.append("\"}");
  return rc;
}

// The body must stay shorter than the largest response the context accepts.
tarvex_result make_body(const tarvex_context *context, const tarvex_access_query *query,
                        char **body, size_t *length) {
  BoundedText json(context->max_response_size);
  tarvex_result rc = write_body(json, query);
  if (rc != TARVEX_OK) return rc;
  *length = json.length();
  *body = json.release();
  return TARVEX_OK;
}

// Creates a service key for a POST to url and wraps it in the header value. header is written only
// on success, and its value is then a new string while its key is a literal.
tarvex_result authorization_header(tarvex_context *context, const char *url,
                                   tarvex_kvpair *header) {
  tarvex_request signed_request{};
  signed_request.method = TARVEX_METHOD_POST;
  signed_request.url = const_cast<char *>(url);
  char *key = nullptr;
  tarvex_result rc =
      tarvex_create_servicekey(context, TARVEX_ALGORITHM_DEFAULT, &signed_request, &key);
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<char> servicekey(key);
  char *value = nullptr;
  rc = tarvex_join(&value, "", "DravoAuth service=", key);
  if (rc != TARVEX_OK) return rc;
  header->key = const_cast<char *>("Authorization");
  header->value = value;
  return TARVEX_OK;
}

void take_from_cache(const tarvex_context *context, const char *key) {
  if (key == nullptr) return;
  // The argument 1 removes the entry, where the lookup passes 0 to leave it in place. The text
  // handed back is not needed and is freed at once.
  tarvex_free(
      tarvex_cache_get(tarvex_policy_cache, key, context->policy_lifetime, 1, nullptr, nullptr));
}

// Reads a "permissions" or "scopes" list of one policy into a new array record,
// empty when the member is missing.
tarvex_result read_list(const char *policy, const char *name, tarvex_array **out) {
  tarvex::Ptr<tarvex_array> list = tarvex::make_record<tarvex_array>();
  if (!list) return TARVEX_ERR_NO_MEMORY;
  tarvex_result rc = tarvex_json_get_array(policy, name, list.get());
  if (rc != TARVEX_OK) return rc;
  *out = list.release();
  return TARVEX_OK;
}

}  // namespace

void tarvex_policy_lookup_release(tarvex_policy_lookup *lookup) {
  if (lookup == nullptr) return;
  tarvex_free(lookup->key);
  // Resetting the record after the frees leaves no stale pointers behind, and a later lookup can
  // fill it again.
  tarvex_free(lookup->text);
  *lookup = {};
}

void tarvex_policy_cache_lookup(const tarvex_context *context, const tarvex_access_query *query,
                                tarvex_policy_lookup *lookup) {
  if (lookup == nullptr) return;
  *lookup = {};
  if (context == nullptr || query == nullptr) return;
  // Starting from an error lets a query without customer or identity share the warning below with
  // a key that could not be built. The test is for null pointers, so an empty user string still
  // gets a key.
  tarvex_result rc = TARVEX_ERR_MISSING_DATA;
  if (query->customer != nullptr && (query->user != nullptr || query->service != nullptr)) {
    rc = make_cache_key(context, query, &lookup->key);
  }
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Could not create cache key for access request: customer='%s', user='%s', "
               "service='%s', instance='%s'",
               or_empty(query->customer), or_empty(query->user), or_empty(query->service),
               or_empty(query->instance));
    return;
  }
  lookup->text = tarvex_cache_get(tarvex_policy_cache, lookup->key, context->policy_lifetime, 0,
                                  &lookup->expired, &lookup->seconds_until_expiry);
}

tarvex_result tarvex_policy_request(tarvex_context *context, const tarvex_access_query *query,
                                    tarvex_request *request, tarvex_response *response) {
  if (context == nullptr || query == nullptr || request == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  if (response != nullptr) *response = {};
  if (query->customer == nullptr) return TARVEX_ERR_MISSING_DATA;
  // text receives the result of three calls in turn. Each result is moved into its own holder
  // before the next call overwrites the pointer, so an early return frees what was made so far.
  char *text = nullptr;
  tarvex_result rc = tarvex_percent_encode(query->customer, TARVEX_NUL_TERMINATED, &text);
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<char> customer(text);
  rc = tarvex_service_url(context, tarvex_service_policysets, customer.get(), "policysets/query",
                          &text);
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<char> url(text);

  size_t body_length = 0;
  rc = make_body(context, query, &text, &body_length);
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<char> body(text);

  constexpr size_t kHeaders = 3;
  // The table is zeroed because a failure while filling it releases all three entries, including
  // those not yet written.
  auto *headers = static_cast<tarvex_kvpair *>(tarvex_zero_alloc(kHeaders * sizeof(tarvex_kvpair)));
  if (headers == nullptr) return TARVEX_ERR_NO_MEMORY;
  headers[1].key = const_cast<char *>(tarvex_content_type_name);
  headers[1].value = const_cast<char *>(tarvex_content_type_json);
  // The URL has to be finished by now, since the service key is created from it.
  rc = authorization_header(context, url.get(), &headers[0]);
  if (rc == TARVEX_OK) rc = tarvex_version_header(context, &headers[2]);
  if (rc != TARVEX_OK) {
    size_t count = kHeaders;
    tarvex_release_headers(&headers, &count);
    return rc;
  }
  // Nothing below can fail, so request is either filled completely or left untouched, and the
  // holders give up the URL and body only here.
  request->method = TARVEX_METHOD_POST;
  request->url = url.release();
  request->body = body.release();
  request->body_length = body_length;
  request->headers = headers;
  request->header_count = kHeaders;
  return TARVEX_OK;
}

tarvex_result tarvex_parse_policies(const char *text, tarvex_policy_set **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (text == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex_array elements{nullptr, 0};
  tarvex_result rc = tarvex_json_get_array(text, "policies", &elements);
  // Running out of memory is kept apart from an unreadable answer; other reader codes become
  // TARVEX_ERR_BAD_RESPONSE.
  if (rc != TARVEX_OK) return rc == TARVEX_ERR_NO_MEMORY ? rc : TARVEX_ERR_BAD_RESPONSE;
  if (elements.count == 0) return TARVEX_OK;
  struct Elements {
    tarvex_array *array;
    ~Elements() { tarvex_reset_array(array); }
  } held{&elements};

  tarvex::Ptr<tarvex_policy_set> set = tarvex::make_record<tarvex_policy_set>();
  // The division keeps the size passed to the allocation below from wrapping around and yielding
  // an array shorter than the count.
  if (!set || elements.count > SIZE_MAX / sizeof(tarvex_policy)) return TARVEX_ERR_NO_MEMORY;
  set->policies = static_cast<tarvex_policy *>(
      tarvex_zero_alloc(size_t(elements.count) * sizeof(tarvex_policy)));
  if (set->policies == nullptr) return TARVEX_ERR_NO_MEMORY;
  // The count is set before the lists are read, so that when a later element fails, the set's
  // release covers the policies already filled. Those not reached are still zeroed.
  set->count = elements.count;
  for (uint64_t i = 0; i < elements.count; ++i) {
    const char *element = elements.items[i];
    // A null where a policy belongs is an answer the reader cannot use.
    if (element == nullptr) return TARVEX_ERR_BAD_RESPONSE;
    tarvex_policy &policy = set->policies[i];
    rc = read_list(element, "permissions", &policy.permissions);
    if (rc == TARVEX_OK) rc = read_list(element, "scopes", &policy.scopes);
    if (rc != TARVEX_OK) return rc;
  }
  *out = set.release();
  return TARVEX_OK;
}

tarvex_result tarvex_policy_receive(const tarvex_context *context, const tarvex_access_query *query,
                                    tarvex_policy_set **out, const char *key,
                                    tarvex_result exchanged, uint32_t status, const char *body) {
  if (out != nullptr) *out = nullptr;
  if (context == nullptr || query == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // Failures other than a 404 leave the cached entry alone, so an expired answer remains available
  // as a fallback.
  if (exchanged != TARVEX_OK) {
    // Not found: the identities hold no policies for this customer.
    if (exchanged == TARVEX_ERR_HTTP_STATUS && status == 404) {
      take_from_cache(context, key);
      return TARVEX_OK;
    }
    return exchanged;
  }
  // A response without a body reads like one without policies.
  const char *answer = body != nullptr ? body : "";
  tarvex_policy_set *set = nullptr;
  tarvex_result rc = tarvex_parse_policies(answer, &set);
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_ERROR,
               "Could not parse access policies: customer='%s', user='%s', service='%s', "
               "instance='%s'",
               or_empty(query->customer), or_empty(query->user), or_empty(query->service),
               or_empty(query->instance));
    return rc;
  }
  tarvex::Ptr<tarvex_policy_set> granted(set);
  // An answer that parses but grants nothing also removes the entry; otherwise later lookups would
  // go on finding the older policies.
  if (!granted) {
    tarvex_log(context, TARVEX_LOG_ERROR,
               "Received empty policy set: customer='%s', user='%s', service='%s', instance='%s'",
               or_empty(query->customer), or_empty(query->user), or_empty(query->service),
               or_empty(query->instance));
    take_from_cache(context, key);
    return TARVEX_OK;
  }
  // The answer is stored as text, not as the parsed set, and only after it parsed. With a lifetime
  // below 1 nothing is stored.
  if (context->policy_lifetime >= 1) {
    // Without a key the put is refused, which is logged like any other failure.
    rc = tarvex_cache_put(tarvex_policy_cache, key, answer, context->policy_lifetime, 1,
                          static_cast<double>(context->stale_limit));
    // A failed put costs only the caching: rc is not returned, and the caller still receives the
    // set.
    if (rc != TARVEX_OK) {
      tarvex_log(context, TARVEX_LOG_WARNING,
                 "Could not cache access policies: customer='%s', user='%s', service='%s', "
                 "instance='%s', error=%d",
                 or_empty(query->customer), or_empty(query->user), or_empty(query->service),
                 or_empty(query->instance), static_cast<int>(rc));
    }
  }
  // When out is null the set stays with granted, which releases it on return; the call then serves
  // only to update the cache.
  if (out != nullptr) *out = granted.release();
  return TARVEX_OK;
}
