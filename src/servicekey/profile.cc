// Service profiles: the customer's profile from the cache or the Customers
// service, the comparison with the caller's and the target's profiles, in
// both forms.
#include "servicekey/profile.h"

#include <string.h>

#include "cache/registry.h"
#include "codec/json.h"
#include "codec/strings.h"
#include "servicekey/internal.h"
#include "servicekey/trustkeys.h"
#include "transport/fetch.h"

namespace {

using KeysetPtr = tarvex::Ptr<tarvex_keyset>;

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

// Headers of the Customers GET: the library's own Authorization, then the version.
constexpr size_t kProfileHeaders = 2;

// SIZE_MAX lets the comparison run over the whole strings, so "Root" and "ROOT" count but "root2"
// does not. A NULL customer is not root and goes on to the ordinary lookup.
bool is_root(const char *customer) {
  return customer != nullptr && tarvex_compare_nocase(customer, "root", SIZE_MAX) == 0;
}

// Profiles match when both exist and are equal ignoring case.
bool profiles_match(const char *a, const char *b) {
  // A missing profile matches nothing, not even another missing one. The callers accept a caller
  // without profile before they get here, so NULL on the customer's or target's side means "no
  // match".
  return a != nullptr && b != nullptr && tarvex_compare_nocase(a, b, SIZE_MAX) == 0;
}

// The service whose key set's profile is the second chance: the requirement's
// target, or the context's own service. false when there is neither.
bool profile_target(const tarvex_context *context, const tarvex_validation_requirement *requirement,
                    const char **service, const char **instance) {
  *service = nullptr;
  *instance = nullptr;
  // Service and instance come from the same source. A requirement with an empty target_service and
  // target_instance "eu" yields the context's service and the context's instance; "eu" is not
  // used.
  if (requirement->target_service != nullptr && *requirement->target_service != '\0') {
    *service = requirement->target_service;
    *instance = requirement->target_instance;
  } else {
    *service = context->service_name;
    *instance = context->instance_name;
  }
  // An empty instance asks for the service's keys, as no instance does.
  if (*instance != nullptr && **instance == '\0') *instance = nullptr;
  return *service != nullptr && **service != '\0';
}

// What a lookup of the customer's profile knows besides its output.
struct ProfileLookup {
  const char *customer;  // not owned
  // Kept after a cache miss so that answer_lookup can store under it. While it is NULL,
  // answer_lookup stores nothing.
  char *key;             // owned cache key; NULL when the lookup goes without the cache
};

// Also called with a NULL key, for a lookup that went without the cache. Clearing the pointer
// keeps a second release from freeing the key twice.
void release_lookup(ProfileLookup *lookup) {
  tarvex_free(lookup->key);
  lookup->key = nullptr;
}

// Makes the cache key and takes the entry. Returns whether the cache answered;
// *profile is then the cached profile (NULL for a cached "none").
bool open_lookup(const tarvex_context *context, ProfileLookup *lookup, const char *customer,
                 char **profile) {
  *lookup = ProfileLookup{customer, nullptr};
  *profile = nullptr;
  // Leaving the key NULL here switches off the store as well as the read, so a lifetime of 0 means
  // a request for every lookup that is not for root.
  if (context->publickey_lifetime < 1 || customer == nullptr || *customer == '\0') return false;
  if (tarvex_service_profile_cache_key(context, customer, &lookup->key) != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Could not create cache key for service profile: customer=%s.", customer);
    // A key that could not be made costs the cache, not the lookup: the caller goes on to the
    // request.
    return false;
  }
  char *value = tarvex_cache_get(tarvex_serviceprofile_cache, lookup->key,
                                 context->publickey_lifetime, 1, nullptr, nullptr);
  // On a miss the key stays in the lookup, and the caller must release it.
  if (value == nullptr) return false;
  // The empty string is the stored form of "this customer has no profile". It is a hit with a NULL
  // *profile, which spares a new request for customers without one; a real profile passes to the
  // caller, who frees it.
  if (*value == '\0') {
    tarvex_free(value);
  } else {
    *profile = value;
  }
  return true;
}

// URL of the Customers GET: the customer, percent-encoded, names both the
// tenant and the record asked for.
tarvex_result profile_url(const tarvex_context *context, const char *customer, char **url) {
  *url = nullptr;
  char *segment = nullptr;
  // Encoding keeps a customer such as "a/b" within one path segment: the segment is "a%2Fb" and
  // the path "customers/a%2Fb". A NULL customer is treated as the empty one.
  tarvex_result rc = tarvex_percent_encode(or_empty(customer), TARVEX_NUL_TERMINATED, &segment);
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<char> held(segment);
  char *path = nullptr;
  rc = tarvex_join(&path, "", "customers/", segment);
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<char> held_path(path);
  return tarvex_service_url(context, tarvex_service_customers, segment, path, url);
}

// The Customers GET, URL and headers owned by the request.
tarvex_result profile_request(tarvex_context *context, const char *customer,
                              tarvex_request *request) {
  *request = tarvex_request{};
  request->method = TARVEX_METHOD_GET;
  tarvex_result rc = profile_url(context, customer, &request->url);
  if (rc != TARVEX_OK) return rc;
  // Zeroed because header_count is set to the full 2 before either header is made: when the first
  // one fails, tarvex_release_request still walks both and must find empty entries.
  auto *headers =
      static_cast<tarvex_kvpair *>(tarvex_zero_alloc(kProfileHeaders * sizeof(tarvex_kvpair)));
  if (headers == nullptr) {
    tarvex_release_request(request);
    return TARVEX_ERR_NO_MEMORY;
  }
  request->headers = headers;
  request->header_count = kProfileHeaders;
  // The URL and method must be in place before this call, since the Authorization header is made
  // from them.
  rc = tarvex_make_auth_header(context, request, &headers[0]);
  if (rc == TARVEX_OK) rc = tarvex_version_header(context, &headers[1]);
  // After a failure the caller has nothing to release; after success it owns the request with its
  // URL and headers.
  if (rc != TARVEX_OK) tarvex_release_request(request);
  return rc;
}

void log_retrieving(const tarvex_context *context, const char *url) {
  tarvex_log(context, TARVEX_LOG_DEBUG, "Retrieving customer info from Customers: GET %s", url);
}

// What an exchange's outcome makes of the lookup: a 403 or 404 is a customer
// without profile; a body is read and cached (put_failure, in the form's own
// words, when that fails: the lookup still succeeds).
tarvex_result answer_lookup(const tarvex_context *context, const ProfileLookup &lookup,
                            tarvex_result exchanged, uint32_t status, const char *body,
                            char **profile, const char *put_failure) {
  *profile = nullptr;
  if (exchanged != TARVEX_OK) {
    // These two statuses are answered without touching the cache, so the next lookup for the
    // customer asks the service again. Another status, say 500, is returned as the exchange's
    // failure.
    if (exchanged == TARVEX_ERR_HTTP_STATUS && (status == 403 || status == 404)) {
      return TARVEX_OK;
    }
    return exchanged;
  }
  char *read = nullptr;
  tarvex_result rc = tarvex_json_get_string(body, "serviceProfile", &read);
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<char> held(read);
  if (context->publickey_lifetime >= 1 && lookup.key != nullptr) {
    // A body without profile is stored as "", which open_lookup turns back into a hit with a NULL
    // profile.
    tarvex_result put = tarvex_cache_put(tarvex_serviceprofile_cache, lookup.key, or_empty(read),
                                         context->publickey_lifetime, 1, 0);
    if (put != TARVEX_OK) {
      tarvex_log(context, TARVEX_LOG_WARNING, put_failure, or_empty(read), static_cast<int>(put));
    }
  }
  *profile = held.release();
  return TARVEX_OK;
}

// Operation 15: the check.
struct CheckOp {
  // This pointer and the next two are borrowed: the caller must keep what they point to valid
  // until the check has completed.
  const tarvex_identity *identity;
  const tarvex_validation_requirement *requirement;
  // Holds TARVEX_PROFILE_NOT_ACCEPTABLE from the start and is raised to accepted only on a match,
  // so the failure paths need not write it.
  uint32_t *status;
  // Kept in the operation's data because the exchange may finish after get_profile_async has
  // returned, and fetched still needs the key.
  ProfileLookup lookup;
  char *customer_profile;  // owned
  tarvex_keyset *keys;     // owned: the target's key set
};

void release_check(CheckOp *data) {
  release_lookup(&data->lookup);
  tarvex_free(data->customer_profile);
  data->customer_profile = nullptr;
  tarvex_free_keyset(data->keys);
  data->keys = nullptr;
}

// Operation 16: the Customers exchange. The lookup and slot belong to operation 15.
struct FetchOp {
  // Both pointers lead into operation 15's data. They hold because operation 15 stays below
  // operation 16 on the result's stack until the exchange has been dealt with.
  const ProfileLookup *lookup;
  char **slot;
};

void log_not_got(const tarvex_context *context, tarvex_async_result *result, tarvex_result rc) {
  tarvex_log(context, TARVEX_LOG_WARNING,
             "Could not asynchronously get service profile [result %p, error %d].",
             static_cast<void *>(result), static_cast<int>(rc));
}

void checked(tarvex_async_result *result);

// Completion of operation 15: the target's verdict, then the caller's resume.
void checked(tarvex_async_result *result) {
  tarvex_async_op *op = tarvex_async_pop_step(result, TARVEX_OP_VALIDATE_SERVICE_PROFILE, nullptr);
  if (op == nullptr) return;
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Completing validating service profile [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(op));
  auto *data = tarvex_op_data<CheckOp>(op);
  // An error already recorded on the operation takes precedence over the check that the result is
  // still running.
  tarvex_result code = op->error;
  tarvex_result running = tarvex_async_expect_running(result, "complete validate service profile");
  if (code == TARVEX_OK) code = running;
  // keys is still NULL when this is reached straight from got_customer_profile: the profile was
  // already accepted, there was no target, or the lookup failed. *status then stays as it was.
  if (code == TARVEX_OK && data->keys != nullptr &&
      profiles_match(data->keys->service_profile, data->identity->service_profile)) {
    *data->status = TARVEX_PROFILE_ACCEPTED;
  }
  // Must come before the unwind, which takes over the operation that holds this data.
  release_check(data);
  tarvex_async_unwind(result, op, code);
}

// After the customer's profile: accepted at once, or the target's key set.
void got_customer_profile(tarvex_async_result *result) {
  // Reached from a cached or root answer, from the unwinding of operation 16, and from a request
  // that could not be started. In each case operation 15 must be on top, with a failed lookup's
  // code in its error.
  const tarvex_context *context = result->context;
  tarvex_async_op *op = tarvex_async_top(result);
  // The data is read as a CheckOp below, so an operation of another type must be turned away
  // first.
  if (tarvex_async_type_check(op, TARVEX_OP_VALIDATE_SERVICE_PROFILE) != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_ERROR, "Error with active operation or its next method.");
    tarvex_async_record_error(result, TARVEX_ERR_BAD_ARGUMENT);
    return;
  }
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Continuing async validate service profile after get service profile [async result "
             "%p, op %p, error %d]",
             static_cast<void *>(result), static_cast<void *>(op), static_cast<int>(op->error));
  auto *data = tarvex_op_data<CheckOp>(op);
  // After a failed lookup the target's key set is not asked for; checked passes the error on to
  // the caller.
  if (op->error == TARVEX_OK) {
    if (profiles_match(data->customer_profile, data->identity->service_profile)) {
      *data->status = TARVEX_PROFILE_ACCEPTED;
    } else {
      const char *service = nullptr;
      const char *instance = nullptr;
      // Example: the caller has "gold", the customer "basic" and the target's key set "Gold". The
      // first comparison fails, and checked then accepts on the second.
      if (profile_target(context, data->requirement, &service, &instance)) {
        tarvex_async_get_public_keys(result, service, instance, data->requirement->customer, 0,
                                     &data->keys, nullptr, checked);
        // checked is the key lookup's resume step, so falling through to the call below would
        // complete operation 15 twice.
        return;
      }
    }
  }
  checked(result);
}

// Completion of operation 16.
void fetched(tarvex_async_result *result) {
  tarvex_async_op *op = tarvex_async_pop_step(result, TARVEX_OP_GET_SERVICE_PROFILE, nullptr);
  if (op == nullptr) {
    tarvex_async_exchange_drop(result);
    return;
  }
  const FetchOp data = *tarvex_op_data<FetchOp>(op);
  tarvex_result rc = tarvex_async_result_status_expect(result, TARVEX_ASYNC_RUNNING);
  if (rc != TARVEX_OK) {
    tarvex_async_exchange_drop(result);
    tarvex_async_unwind(result, op, rc);
    return;
  }
  uint32_t status = 0;
  char *body = nullptr;
  rc = tarvex_async_exchange_end(result, &status, &body);
  tarvex::Ptr<char> held(body);
  // Called for a failed exchange too, because a 403 or 404 has to become a success with a NULL
  // profile in the slot.
  rc = answer_lookup(result->context, *data.lookup, rc, status, body, data.slot,
                     "Could not cache service profile info: profile=%s error=%d.");
  // Resumes got_customer_profile, which was set as operation 16's resume; a failure travels with
  // it.
  tarvex_async_unwind(result, op, rc);
}

// The customer's profile into operation 15's slot, then got_customer_profile.
void get_profile_async(tarvex_async_result *result, CheckOp *data) {
  tarvex_context *context = result->context;
  tarvex_log(context, TARVEX_LOG_DEBUG, "In async get service profile [async result %p]",
             static_cast<void *>(result));
  const char *customer = data->requirement->customer;
  tarvex_result rc = TARVEX_OK;
  // Tested before root and the cache, so without a callback this form fails even where no request
  // would be needed.
  if (context->async_request_callback == nullptr) {
    rc = TARVEX_ERR_NO_REQUEST_CALLBACK;
  } else if (is_root(customer) ||
             open_lookup(context, &data->lookup, customer, &data->customer_profile)) {
    tarvex_log(context, TARVEX_LOG_DEBUG, "Cached result for service profile.");
    got_customer_profile(result);
    return;
  }
  tarvex_request built{};
  // Built before the push, so that a failure here leaves no operation 16 to take down again.
  if (rc == TARVEX_OK) rc = profile_request(context, customer, &built);
  tarvex_async_op *op = nullptr;
  if (rc == TARVEX_OK) rc = tarvex_async_push(result, TARVEX_OP_GET_SERVICE_PROFILE, &op);
  if (rc == TARVEX_OK) {
    // Resume step and data must be complete before the exchange starts, since fetched reads the
    // data and its unwind runs the resume step.
    op->resume = got_customer_profile;
    *tarvex_op_data<FetchOp>(op) = FetchOp{&data->lookup, &data->customer_profile};
    // The request moves to the result, which is why the successful return below does not release
    // built.
    tarvex_request *request = tarvex_async_take_request(result, &built);
    log_retrieving(context, request->url);
    rc = tarvex_async_exchange(result, fetched);
    if (rc == TARVEX_OK) return;
  }
  tarvex_release_request(&built);
  log_not_got(context, result, rc);
  // Operation 16 was pushed, so it has to be popped and unwound with the code, which leads to
  // got_customer_profile by way of its resume step.
  if (op != nullptr) {
    tarvex_async_op *popped = tarvex_async_pop_step(result, TARVEX_OP_GET_SERVICE_PROFILE, op);
    if (popped != nullptr) tarvex_async_unwind(result, popped, rc);
    return;
  }
  // Without operation 16 the check itself is on top: the error lands there, and
  // got_customer_profile, called directly, finds it in op->error.
  tarvex_async_record_error(result, rc);
  got_customer_profile(result);
}

}  // namespace

// The service URL is built with empty paths, so the customer appears in the key only after the
// ":". Lower case on both parts lets "TenantA" and "tenanta" share one entry.
tarvex_result tarvex_service_profile_cache_key(const tarvex_context *context, const char *customer,
                                               char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (context == nullptr || customer == nullptr || *customer == '\0') {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  char *url = nullptr;
  tarvex_result rc = tarvex_service_url(context, tarvex_service_customers, "", "", &url);
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<char> held(url);
  char *lower = nullptr;
  rc = tarvex_strdup_lower(url, &lower);
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<char> lowered(lower);
  // Trimmed in place, so that no trailing slash ends up in front of the ":".
  tarvex_rtrim(lower, "/");
  char *lower_customer = nullptr;
  rc = tarvex_strdup_lower(customer, &lower_customer);
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<char> held_customer(lower_customer);
  return tarvex_join(out, ":", tarvex_url_host(lower, nullptr), lower_customer);
}

tarvex_result tarvex_get_service_profile(tarvex_context *context, const char *customer,
                                         char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // Root has no profile to fetch: the answer is TARVEX_OK with NULL in *out, before the callback
  // and the cache are considered.
  if (is_root(customer)) return TARVEX_OK;
  // Comes before the cache, so a customer whose profile is cached still needs a request callback.
  if (context->request_callback == nullptr) return TARVEX_ERR_NO_REQUEST_CALLBACK;
  ProfileLookup lookup;
  if (open_lookup(context, &lookup, customer, out)) {
    release_lookup(&lookup);
    return TARVEX_OK;
  }
  // Takes over the key that open_lookup left, which may be NULL, and frees it on each return
  // below. lookup.key stays readable for answer_lookup.
  tarvex::Ptr<char> held_key(lookup.key);
  tarvex_request request{};
  tarvex_result rc = profile_request(context, customer, &request);
  if (rc != TARVEX_OK) return rc;
  log_retrieving(context, request.url);
  uint32_t status = 0;
  char *body = nullptr;
  rc = tarvex_exchange(context, &request, &status, &body);
  tarvex_release_request(&request);
  tarvex::Ptr<char> held(body);
  return answer_lookup(context, lookup, rc, status, body, out,
                       "Could not cache service profile info: profile=%s. Error=%d");
}

// A failure code leaves identity->status untouched. A rejection is no failure: it returns
// TARVEX_OK, and the caller must look at the status. The asynchronous form holds a const identity
// and does not do this step itself.
tarvex_result tarvex_apply_service_profile(const tarvex_context *context, tarvex_identity *identity,
                                           const tarvex_validation_requirement *requirement,
                                           tarvex_result code, uint32_t status) {
  if (code != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Could not validate service profile: customer='%s', service='%s', instance='%s'",
               or_empty(requirement->customer), or_empty(identity->service),
               or_empty(identity->instance));
    return code;
  }
  identity->status = status;
  if (status != TARVEX_PROFILE_ACCEPTED) {
    tarvex_log(context, TARVEX_LOG_INFO,
               "Failing authorization due to invalid or unknown service profile.");
  }
  return TARVEX_OK;
}

tarvex_result tarvex_validate_service_profile(tarvex_context *context, tarvex_identity *identity,
                                              const tarvex_validation_requirement *requirement,
                                              uint32_t *status) {
  if (status == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *status = TARVEX_PROFILE_NOT_ACCEPTABLE;
  if (context == nullptr || identity == nullptr || requirement == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  const char *caller = identity->service_profile;
  // A caller without profile has nothing to compare, so it is accepted without any lookup or
  // request.
  if (caller == nullptr) {
    *status = TARVEX_PROFILE_ACCEPTED;
    return tarvex_apply_service_profile(context, identity, requirement, TARVEX_OK, *status);
  }
  char *found = nullptr;
  tarvex_result rc = tarvex_get_service_profile(context, requirement->customer, &found);
  tarvex::Ptr<char> customer_profile(found);
  if (rc == TARVEX_OK && profiles_match(found, caller)) {
    *status = TARVEX_PROFILE_ACCEPTED;
  } else if (rc == TARVEX_OK) {
    const char *service = nullptr;
    const char *instance = nullptr;
    // The target's key set is asked for only after the customer's profile was found not to match;
    // with no target the verdict stays "not acceptable".
    if (profile_target(context, requirement, &service, &instance)) {
      tarvex_keyset *keys = nullptr;
      rc = tarvex_get_public_keys(context, service, instance, requirement->customer, 0, nullptr,
                                  &keys);
      KeysetPtr target(keys);
      if (rc == TARVEX_OK && keys != nullptr && profiles_match(keys->service_profile, caller)) {
        *status = TARVEX_PROFILE_ACCEPTED;
      }
    }
  }
  // A failure of either lookup arrives here in rc with *status still "not acceptable", since
  // accepted is set only while rc is TARVEX_OK.
  return tarvex_apply_service_profile(context, identity, requirement, rc, *status);
}

void tarvex_async_validate_service_profile(tarvex_async_result *result,
                                           const tarvex_identity *identity,
                                           const tarvex_validation_requirement *requirement,
                                           uint32_t *status, tarvex_async_step resume) {
  if (result == nullptr || result->context == nullptr) return;
  const tarvex_context *context = result->context;
  tarvex_log(context, TARVEX_LOG_DEBUG, "In async validate service profile [async result %p]",
             static_cast<void *>(result));
  if (status != nullptr) *status = TARVEX_PROFILE_NOT_ACCEPTABLE;
  // Bad arguments and a result that is not running are not returned but recorded on the result
  // below, and resume still runs so that the caller's chain goes on.
  tarvex_result rc = identity != nullptr && requirement != nullptr && status != nullptr
                         ? tarvex_async_result_status_expect(result, TARVEX_ASYNC_RUNNING)
                         : TARVEX_ERR_BAD_ARGUMENT;
  if (rc == TARVEX_OK && identity->service_profile == nullptr) {
    *status = TARVEX_PROFILE_ACCEPTED;
    // No operation has been pushed yet, so resume runs directly, before this function returns.
    if (resume != nullptr) resume(result);
    return;
  }
  tarvex_async_op *op = nullptr;
  if (rc == TARVEX_OK) rc = tarvex_async_push(result, TARVEX_OP_VALIDATE_SERVICE_PROFILE, &op);
  if (rc != TARVEX_OK) {
    tarvex_async_record_error(result, rc);
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Could not asynchronously validate service profile [result %p, error %d].",
               static_cast<void *>(result), static_cast<int>(rc));
    if (resume != nullptr) resume(result);
    return;
  }
  // Set before the lookup starts: with a cached profile the whole check can complete inside
  // get_profile_async, and its unwind needs the resume step.
  op->resume = resume;
  auto *data = tarvex_op_data<CheckOp>(op);
  *data = CheckOp{identity, requirement, status, ProfileLookup{requirement->customer, nullptr},
                  nullptr,  nullptr};
  // The operation may already be finished when this returns, so neither op nor data may be used
  // after it.
  get_profile_async(result, data);
}
