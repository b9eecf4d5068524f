// Customer and administrator checks: the customer a token acts for, the
// identity its claims are moved into, the delegated administration lookup
// and the administrator activity check, in both forms.
#include "bearer/customer.h"

#include <string.h>

#include "cache/registry.h"
#include "codec/json.h"
#include "codec/strings.h"
#include "policy/internal.h"
#include "servicekey/internal.h"
#include "transport/endpoints.h"
#include "transport/fetch.h"

namespace {

constexpr char kOwnCustomerPrefix[] = "cust:/vmq/";
// The terminator is left out of the length, so the prefix counts 10 characters and a value such as
// "cust:/vmq/c1" yields "c1" when the count is added to it.
constexpr size_t kOwnCustomerPrefixLength = sizeof(kOwnCustomerPrefix) - 1;
constexpr char kDaPath[] = "administrators/customers/?id=";

bool present(const char *text) { return text != nullptr && *text != '\0'; }

// Transfers ownership: whatever the target held is released first, then the source is cleared so
// that the claims and the identity do not both free the same object. The two fields must not hold
// the same pointer beforehand, or the moved value would already be released.
template <typename T>
void move_field(T **to, T **from, void (*release)(T *)) {
  release(*to);
  *to = *from;
  *from = nullptr;
}

// Gives move_field a release function whose parameter type matches a char field, as its template
// argument requires.
void free_string(char *text) { tarvex_free(text); }

// Whether the context allows administrators whose access is custom, as the
// requirement asks (-1: as the context says).
bool custom_allowed(const tarvex_context *context,
                    const tarvex_validation_requirement &requirement) {
  // The requirement overrides the context in both directions: 1 allows custom administrators even
  // when the context does not, 0 refuses them even when it does, and a negative value falls back
  // to the context.
  if (requirement.allow_custom_admin < 0) return context->allow_custom_admin != 0;
  return requirement.allow_custom_admin > 0;
}

// The DA's answer for user from the cache, or NULL.
char *da_cached(const tarvex_context *context, const char *user) {
  // A lifetime below 1 switches the cache off for reading here and for writing in da_store, so
  // both have to test the same limit.
  if (context->customer_lifetime < 1) return nullptr;
  // The cache call takes these two outputs, but the lookup makes no use of them: a returned answer
  // is simply a hit.
  int expired = 0;
  int64_t until = 0;
  return tarvex_cache_get(tarvex_customer_cache, user, context->customer_lifetime, 1, &expired,
                          &until);
}

void da_store(const tarvex_context *context, const char *user, const char *answer) {
  if (context->customer_lifetime < 1 || answer == nullptr) return;
  tarvex_result rc =
      tarvex_cache_put(tarvex_customer_cache, user, answer, context->customer_lifetime, 1, 0);
  // A failed store is logged and goes no further, because the caller already holds the answer and
  // can finish the lookup without the cache.
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING, "Could not cache customer list. Error=%d",
               static_cast<int>(rc));
  }
}

// Each encoded piece is handed to a holder as soon as it exists, so an early return after a later
// failure still releases the earlier ones. The customer becomes a path segment and the user a
// query value: a user "a&b" has to arrive as "a%26b", or the "&" would start another parameter.
tarvex_result da_url(const tarvex_context *context, const char *customer, const char *user,
                     char **url) {
  char *segment = nullptr;
  tarvex_result rc = tarvex_percent_encode(customer, TARVEX_NUL_TERMINATED, &segment);
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<char> held_segment(segment);
  char *value = nullptr;
  rc = tarvex_percent_encode(user, TARVEX_NUL_TERMINATED, &value);
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<char> held_value(value);
  char *path = nullptr;
  rc = tarvex_join(&path, nullptr, kDaPath, value);
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<char> held_path(path);
  return tarvex_service_url(context, tarvex_service_da, segment, path, url);
}

// The "Authorization" and version headers of a DA request for request's URL.
tarvex_result da_headers(tarvex_context *context, const tarvex_request *request,
                         tarvex_kvpair **headers, size_t *count) {
  constexpr size_t kHeaders = 2;
  tarvex_kvpair *array =
      static_cast<tarvex_kvpair *>(tarvex_zero_alloc(kHeaders * sizeof(tarvex_kvpair)));
  if (array == nullptr) return TARVEX_ERR_NO_MEMORY;
  // Counts the headers built so far, so that the failure path releases just those: 0 when the
  // authorization header failed, 1 when the version header did. The outputs are written only once
  // both are in place.
  size_t filled = 0;
  tarvex_result rc = tarvex_make_auth_header(context, request, &array[filled]);
  if (rc == TARVEX_OK) {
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

// The position of the quoted value "customer" after a "customerId" member
// (name in any case), or NULL.
const char *find_customer_value(const char *answer, const char *customer) {
  // The quotes belong to the pattern. Without the opening one, a longer name that merely ends in
  // "customerId" would match too.
  static constexpr char kMember[] = "\"customerId\"";
  const size_t length = strlen(customer);
  // Looks at every occurrence of the member name, since the answer may list several customers.
  // Restarting one character further on is enough to move past the current match.
  for (const char *at = tarvex_strcasestr(answer, kMember, SIZE_MAX); at != nullptr;
       at = tarvex_strcasestr(at + 1, kMember, SIZE_MAX)) {
    // Skips the 12 characters of the quoted name and takes the next quote as the start of the
    // value. For customer "c1" and the value "c10", the first two characters agree but quote[3] is
    // "0" instead of a quote, so the longer id is passed over.
    const char *quote = strchr(at + sizeof(kMember) - 1, '"');
    // With no quote left in the answer, no later member can match either, so the search ends.
    if (quote == nullptr) return nullptr;
    // strncmp stops at the answer's end, so the closing quote is inside it.
    if (strncmp(quote + 1, customer, length) == 0 && quote[1 + length] == '"') return quote;
  }
  return nullptr;
}

// Operation 11: one administrator activity check.
struct ActiveAdminOp {
  // The query is kept in the operation because the policy retrieval is given its address and
  // finishes after the starting function may have returned. Its strings are borrowed from the
  // identity and the caller.
  tarvex_access_query query;
  // Filled by the retrieval and released by active_admin_checked.
  tarvex_policy_set *set;
  tarvex_identity *identity;
};

// Copies pointers, not text. The user and admin claims come from the identity, so
// tarvex_fill_identity must already have moved them there from the token's claims.
tarvex_access_query activity_query(const tarvex_identity *identity, const char *customer,
                                   const char *token) {
  tarvex_access_query query{};
  query.customer = customer;
  query.user = identity->user_id;
  query.admin_claims = identity->admin_claims;
  query.bearer_token = token;
  return query;
}

// What a retrieval's outcome makes of the activity check: an administrator
// is active with at least one policy; a policy service that answers outside
// 2xx or cannot be reached leaves it inactive without failing the validation.
tarvex_result activity_verdict(tarvex_identity *identity, tarvex_result rc,
                               const tarvex_policy_set *set) {
  // Set before anything is tested, so an early return leaves the identity unauthorized.
  identity->status = TARVEX_STATUS_NOT_AUTHORIZED;
  if (rc != TARVEX_OK && rc != TARVEX_ERR_HTTP_STATUS && rc != TARVEX_ERR_CIRCUIT_OPEN) return rc;
  // The set may be NULL here, because two kinds of failure get this far. An open circuit without a
  // set, for example, ends as NOT_AUTHORIZED with TARVEX_OK, while a set of one policy ends as
  // ACCEPTED.
  if (set != nullptr && set->count >= 1) identity->status = TARVEX_STATUS_ACCEPTED;
  return TARVEX_OK;
}

void active_admin_checked(tarvex_async_result *result) {
  tarvex_async_op *op = tarvex_async_pop_step(result, TARVEX_OP_CHECK_ACTIVE_ADMIN, nullptr);
  if (op == nullptr) return;
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Completing async check active admin [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(op));
  auto *data = tarvex_op_data<ActiveAdminOp>(op);
  const tarvex_result running = tarvex_async_expect_running(result, "complete check active admin");
  tarvex_result code = op->error;
  // The verdict is applied only while the result is still running. Otherwise the identity is left
  // alone and the retrieval's own error takes precedence over the code that says why the result is
  // not running.
  if (running == TARVEX_OK) {
    code = activity_verdict(data->identity, code, data->set);
  } else if (code == TARVEX_OK) {
    code = running;
  }
  // Released after the verdict has counted the policies and before the unwinding passes control
  // on.
  tarvex_free_policy_set(data->set);
  data->set = nullptr;
  tarvex_async_unwind(result, op, code);
}

// Operation 10: one DA lookup; operation 9: its exchange.
struct GetCustomerOp {
  // The customer and user are borrowed from the caller of tarvex_async_get_customer and are read
  // again when the lookup completes.
  const char *customer;
  const char *user;
  char *answer;  // owned
  // The caller's entry, which got_customer fills through the search.
  tarvex_customer_entry *entry;
};

struct QueryCustomersOp {
  const char *user;
  // Points at the answer field of the GetCustomerOp that waits below this operation, which is how
  // the response body reaches the lookup.
  char **answer;
};

// Completes the lookup for all of its routes: called directly after a cache hit or an early error,
// and as the resume step once the exchange operation unwinds. The search runs only when neither
// the operation nor the result reports an error.
void got_customer(tarvex_async_result *result) {
  tarvex_async_op *op = tarvex_async_pop_step(result, TARVEX_OP_GET_CUSTOMER, nullptr);
  if (op == nullptr) return;
  tarvex_log(result->context, TARVEX_LOG_DEBUG, "Completing get customer [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(op));
  auto *data = tarvex_op_data<GetCustomerOp>(op);
  tarvex_result code = op->error;
  const tarvex_result running = tarvex_async_expect_running(result, "complete get customer");
  if (code == TARVEX_OK) code = running;
  if (code == TARVEX_OK) code = tarvex_da_find_entry(data->answer, data->customer, data->entry);
  // The search copies what it needs into the entry, so the answer can go whether or not it
  // succeeded.
  tarvex_free(data->answer);
  data->answer = nullptr;
  tarvex_async_unwind(result, op, code);
}

void queried_customers(tarvex_async_result *result) {
  tarvex_async_op *op = tarvex_async_pop_step(result, TARVEX_OP_QUERY_CUSTOMERS_CONTENT, nullptr);
  // Even without an operation to resume, the exchange still has to be discarded.
  if (op == nullptr) {
    tarvex_async_exchange_drop(result);
    return;
  }
  // Taken by value, so the fields remain usable independently of the operation's storage.
  const QueryCustomersOp data = *tarvex_op_data<QueryCustomersOp>(op);
  tarvex_result rc = tarvex_async_expect_running(result, "complete query customers content");
  if (rc != TARVEX_OK) {
    tarvex_async_exchange_drop(result);
    tarvex_async_unwind(result, op, rc);
    return;
  }
  uint32_t status = 0;
  char *body = nullptr;
  rc = tarvex_async_exchange_end(result, &status, &body);
  // Only a successful exchange is cached, so a failed response is not served to later lookups of
  // the same user. The store comes first; after it the body belongs to the waiting lookup, which
  // frees it. On failure the body is freed here.
  if (rc == TARVEX_OK) {
    da_store(result->context, data.user, body);
    *data.answer = body;
  } else {
    tarvex_free(body);
  }
  tarvex_async_unwind(result, op, rc);
}

// An asynchronous lookup after its operation was pushed: the cache, else the
// exchange.
void query_customers(tarvex_async_result *result, GetCustomerOp *lookup) {
  tarvex_context *context = result->context;
  tarvex_log(context, TARVEX_LOG_DEBUG, "In async query customers content [async result %p]",
             static_cast<void *>(result));
  // Tested before the cache, so an asynchronous lookup without a request callback fails even when
  // an answer for the user is cached.
  if (context->async_request_callback == nullptr) {
    tarvex_async_record_error(result, TARVEX_ERR_NO_REQUEST_CALLBACK);
    got_customer(result);
    return;
  }
  // A hit completes the lookup on the current call stack. The continuation may therefore have run
  // by the time got_customer returns, and the lookup must not be touched after that.
  lookup->answer = da_cached(context, lookup->user);
  if (lookup->answer != nullptr) {
    got_customer(result);
    return;
  }
  tarvex_request built{};
  tarvex_result rc = tarvex_da_request(context, lookup->customer, lookup->user, &built);
  tarvex_async_op *op = nullptr;
  if (rc == TARVEX_OK) rc = tarvex_async_push(result, TARVEX_OP_QUERY_CUSTOMERS_CONTENT, &op);
  if (rc == TARVEX_OK) {
    // The resume step and the data must be in place before the exchange starts, because
    // queried_customers relies on both when it finishes.
    op->resume = got_customer;
    *tarvex_op_data<QueryCustomersOp>(op) = QueryCustomersOp{lookup->user, &lookup->answer};
    tarvex_request *request = tarvex_async_take_request(result, &built);
    tarvex_log(context, TARVEX_LOG_DEBUG, "Querying customers list from DA: GET %s", request->url);
    rc = tarvex_async_exchange(result, queried_customers);
    if (rc == TARVEX_OK) return;
  }
  // Reached only on failure. When building the request failed, nothing was pushed and op is still
  // NULL; a later failure can leave an operation behind. tarvex_async_abandon_lookup is given op,
  // the error and got_customer to end the lookup in either case.
  tarvex_release_request(&built);
  tarvex_log(context, TARVEX_LOG_WARNING,
             "Could not asynchronously query customers content [result %p, error %d].",
             static_cast<void *>(result), static_cast<int>(rc));
  tarvex_async_abandon_lookup(result, op, TARVEX_OP_QUERY_CUSTOMERS_CONTENT, rc, got_customer);
}

}  // namespace

tarvex_customer_entry *tarvex_find_customer_entry(tarvex_token_claims *claims,
                                                  const char *customer) {
  if (claims == nullptr || customer == nullptr || claims->customers == nullptr) return nullptr;
  for (uint64_t i = 0; i < claims->customer_count; ++i) {
    tarvex_customer_entry &entry = claims->customers[i];
    // Entries without an id are skipped before the comparison. SIZE_MAX sets no practical length
    // limit, so "c1" does not match "c10".
    if (entry.customer_id != nullptr &&
        tarvex_compare_nocase(entry.customer_id, customer, SIZE_MAX) == 0) {
      return &entry;
    }
  }
  return nullptr;
}

const char *tarvex_own_customer(const tarvex_token_claims *claims) {
  if (claims == nullptr || claims->user_claims == nullptr) return nullptr;
  const tarvex_array *customers = claims->user_claims->customers;
  if (customers == nullptr) return nullptr;
  for (uint64_t i = 0; i < customers->count; ++i) {
    const char *item = customers->items[i];
    if (item != nullptr &&
        tarvex_strncasecmp(item, kOwnCustomerPrefix, kOwnCustomerPrefixLength) == 0) {
      // An element that consists of the prefix alone gives an empty string, not NULL.
      return item + kOwnCustomerPrefixLength;
    }
  }
  return nullptr;
}

tarvex_result tarvex_resolve_customer(const tarvex_validation_requirement *requirement,
                                      const tarvex_token_claims *claims, uint32_t *status,
                                      const char **customer) {
  if (status == nullptr || customer == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *status = TARVEX_STATUS_NOT_AUTHORIZED;
  *customer = nullptr;
  if (requirement == nullptr || claims == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // The mask is used raw here: with 0 neither check runs and the required customer is taken as it
  // is, whereas tarvex_customer_checks would turn 0 into the administrator check.
  const uint32_t checks = requirement->customer_checks;
  const char *required = requirement->customer;
  // The cast only satisfies the finder's signature; the entry is compared with NULL and not
  // changed.
  const bool named =
      (checks & 1) != 0 &&
      tarvex_find_customer_entry(const_cast<tarvex_token_claims *>(claims), required) != nullptr;
  const char *own = (checks & 2) != 0 ? tarvex_own_customer(claims) : nullptr;
  // Being named as an administrator wins over the user's own customer. With checks 3, required
  // "c1" and own "c2", a token that lists "c1" resolves to "c1" and is accepted; one that does not
  // list it resolves to "c2" with NOT_AUTHORIZED.
  if (own != nullptr) {
    if (named) {
      *customer = required;
      *status = TARVEX_STATUS_ACCEPTED;
      return TARVEX_OK;
    }
    *customer = own;
    *status = present(required) && tarvex_compare_nocase(required, own, SIZE_MAX) != 0
                  ? TARVEX_STATUS_NOT_AUTHORIZED
                  : TARVEX_STATUS_ACCEPTED;
    return TARVEX_OK;
  }
  // Without an own customer the required one is accepted whether or not the token names it. This
  // step only picks the customer; tarvex_admin_decide judges the access.
  if (required == nullptr) return TARVEX_ERR_MISSING_DATA;
  *customer = required;
  *status = TARVEX_STATUS_ACCEPTED;
  return TARVEX_OK;
}

uint32_t tarvex_customer_checks(const tarvex_validation_requirement *requirement) {
  return requirement->customer_checks != 0 ? requirement->customer_checks : 1;
}

tarvex_result tarvex_fill_identity(const tarvex_context *context, tarvex_identity *identity,
                                   tarvex_token_claims *claims, const tarvex_customer_entry *entry,
                                   const tarvex_validation_requirement *requirement, bool custom,
                                   uint32_t checks) {
  if (context == nullptr) return TARVEX_ERR_NO_CONTEXT;
  if (identity == nullptr || claims == nullptr || requirement == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  // Read before the move: the member check looks at the token's claims.
  const bool user_claims = claims->user_claims != nullptr;
  // Remembered separately, because user claims that are missing and user claims that could not be
  // read both show as NULL but lead to different results below.
  const bool user_claims_unreadable = claims->user_claims_unreadable != 0;
  const bool other_claims = claims->groups != nullptr || claims->directory_claims != nullptr;
  // Stays valid: the user claims are moved, or released with the claims later.
  const char *own = tarvex_own_customer(claims);

  move_field(&identity->user_id, &claims->user_id, free_string);
  move_field(&identity->principal, &claims->principal, free_string);
  move_field(&identity->name, &claims->name, free_string);
  move_field(&identity->sub, &claims->sub, free_string);
  move_field(&identity->amr, &claims->amr, tarvex_free_array);
  move_field(&identity->directory_claims, &claims->directory_claims, tarvex_free_directory_claims);
  move_field(&identity->groups, &claims->groups, tarvex_free_array);
  move_field(&identity->admin_claims, &claims->admin_claims, tarvex_free_admin_claims);
  if (requirement->include_user != 0) {
    move_field(&identity->user_claims, &claims->user_claims, tarvex_free_user_claims);
  }

  // An entry settles the matter before the member check. A custom administrator who is not allowed
  // is therefore refused even when bit 2 is set and the token has user claims.
  if (entry != nullptr) {
    identity->status = custom && !custom_allowed(context, *requirement)
                           ? TARVEX_STATUS_NOT_AUTHORIZED
                           : TARVEX_STATUS_ACCEPTED;
    return TARVEX_OK;
  }
  identity->status = TARVEX_STATUS_NOT_AUTHORIZED;
  if ((checks & 2) == 0) return TARVEX_OK;
  // Groups or directory claims can stand in for absent user claims, but no own customer is known
  // then, so the identity's customer stays as it was.
  if (!user_claims) {
    if (!user_claims_unreadable && other_claims) identity->status = TARVEX_STATUS_ACCEPTED;
    return TARVEX_OK;
  }
  identity->status = TARVEX_STATUS_ACCEPTED;
  if (own == nullptr) return TARVEX_OK;
  // The own customer points into the user claims, so the identity needs its own copy. The copy is
  // made before the old value is freed, which keeps the existing customer in place if it fails.
  char *copy = nullptr;
  tarvex_result rc = tarvex_strdup(own, &copy);
  if (rc != TARVEX_OK) return rc;
  tarvex_free(identity->customer);
  identity->customer = copy;
  return TARVEX_OK;
}

// The strings must be owned by the entry or NULL, since they are freed unconditionally. An entry
// therefore has to be initialized before its first use with any lookup here.
void tarvex_reset_customer_entry(tarvex_customer_entry *entry) {
  if (entry == nullptr) return;
  tarvex_free(entry->customer_id);
  tarvex_free(entry->service_profile);
  tarvex_free(entry->access_type);
  *entry = tarvex_customer_entry{};
}

tarvex_result tarvex_da_request(tarvex_context *context, const char *customer, const char *user,
                                tarvex_request *request) {
  if (context == nullptr || customer == nullptr || user == nullptr || request == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  tarvex_request built{};
  built.method = TARVEX_METHOD_GET;
  tarvex_result rc = da_url(context, customer, user, &built.url);
  // The URL has to come first, because the authorization header is made from the request that
  // carries it.
  if (rc == TARVEX_OK) rc = da_headers(context, &built, &built.headers, &built.header_count);
  if (rc != TARVEX_OK) {
    tarvex_release_request(&built);
    return rc;
  }
  *request = built;
  // The struct was copied whole, so the URL and headers now belong to the caller and the local
  // request must not be released.
  return TARVEX_OK;
}

tarvex_result tarvex_da_find_entry(const char *answer, const char *customer,
                                   tarvex_customer_entry *entry) {
  if (entry == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex_reset_customer_entry(entry);
  if (answer == nullptr || !present(customer)) return TARVEX_OK;
  const char *match = find_customer_value(answer, customer);
  if (match == nullptr) return TARVEX_OK;
  const char *open = match;
  while (open > answer && *open != '{') --open;
  // The backward walk also stops at the start of the answer, which need not be a brace.
  if (*open != '{') return TARVEX_OK;
  // Its own closing brace: a "}" inside a string value does not end it.
  const char *close = tarvex_json_object_end(open, false);
  if (close == nullptr) return TARVEX_OK;
  char *cut = nullptr;
  // The added 1 keeps the closing brace. Cutting the object out confines the readers below to this
  // customer, so a member it lacks is not taken from the next object in the list.
  tarvex_result rc = tarvex_strndup(open, size_t(close - open) + 1, &cut);
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<char> object(cut);
  // Members are collected here first, so a failure halfway through leaves the caller's entry empty
  // instead of partly filled.
  tarvex_customer_entry read{};
  rc = tarvex_json_get_string(cut, "CustomerId", &read.customer_id);
  if (rc == TARVEX_OK) rc = tarvex_json_get_string(cut, "ServiceProfile", &read.service_profile);
  // Starts at neither true nor false, so access_type is set to "custom" only by a value of 0. With
  // "FullAccess":true it stays NULL.
  int full_access = -1;
  if (rc == TARVEX_OK) rc = tarvex_json_get_bool(cut, "FullAccess", &full_access);
  if (rc == TARVEX_OK && full_access == 0) rc = tarvex_strdup("custom", &read.access_type);
  if (rc != TARVEX_OK) {
    tarvex_reset_customer_entry(&read);
    return rc;
  }
  *entry = read;
  return TARVEX_OK;
}

tarvex_result tarvex_get_customer(tarvex_context *context, const char *customer, const char *user,
                                  tarvex_customer_entry *entry) {
  if (entry == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex_reset_customer_entry(entry);
  if (context == nullptr || customer == nullptr || user == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  // The answer is looked up by user alone, so one cached list can serve lookups for several
  // customers; the customer is searched for at the end.
  tarvex::Ptr<char> answer(da_cached(context, user));
  if (!answer) {
    tarvex_request request{};
    tarvex_result rc = tarvex_da_request(context, customer, user, &request);
    if (rc != TARVEX_OK) return rc;
    tarvex_log(context, TARVEX_LOG_DEBUG, "Querying customers list from DA: GET %s", request.url);
    uint32_t status = 0;
    rc = tarvex_exchange(context, &request, &status, tarvex::out(answer));
    // Released before the code is tested, so a failed exchange does not leak the request.
    tarvex_release_request(&request);
    if (rc != TARVEX_OK) return rc;
    da_store(context, user, answer.get());
  }
  return tarvex_da_find_entry(answer.get(), customer, entry);
}

void tarvex_async_get_customer(tarvex_async_result *result, const char *customer, const char *user,
                               tarvex_customer_entry *entry, tarvex_async_step continuation) {
  // Without a result or its context there is nothing to record an error on, and the continuation
  // is not called.
  if (result == nullptr || result->context == nullptr) return;
  tarvex_log(result->context, TARVEX_LOG_DEBUG, "In async get customer [async result %p]",
             static_cast<void *>(result));
  tarvex_result rc = TARVEX_OK;
  if (customer == nullptr || user == nullptr || entry == nullptr || continuation == nullptr) {
    rc = TARVEX_ERR_BAD_ARGUMENT;
  } else {
    tarvex_reset_customer_entry(entry);
  }
  tarvex_async_op *op = nullptr;
  if (rc == TARVEX_OK) rc = tarvex_async_push(result, TARVEX_OP_GET_CUSTOMER, &op);
  // No lookup operation is there to unwind at this point, so the error goes to the operation on
  // top and the continuation is called directly.
  if (rc != TARVEX_OK) {
    tarvex_log(result->context, TARVEX_LOG_WARNING,
               "Could not asynchronously get customer [result %p, error %d].",
               static_cast<void *>(result), static_cast<int>(rc));
    tarvex_async_record_error(result, rc);
    if (continuation != nullptr) continuation(result);
    return;
  }
  op->resume = continuation;
  auto *data = tarvex_op_data<GetCustomerOp>(op);
  *data = GetCustomerOp{customer, user, nullptr, entry};
  query_customers(result, data);
}

tarvex_customer_entry *tarvex_admin_entry(tarvex_token_claims *claims,
                                          const tarvex_validation_requirement *requirement,
                                          bool *ask_da) {
  *ask_da = false;
  // The DA stands in for a truncated list only where the list is read: in
  // the administrator check.
  if ((tarvex_customer_checks(requirement) & 1) == 0) return nullptr;
  // The claims are read without a NULL test just below, so callers must pass real ones. A
  // requirement without a customer finds no entry and does not lead to a DA lookup either.
  tarvex_customer_entry *entry = tarvex_find_customer_entry(claims, requirement->customer);
  *ask_da = entry == nullptr && claims->customers_truncated == 1 && present(claims->user_id) &&
            present(requirement->customer);
  return entry;
}

tarvex_customer_entry *tarvex_admin_fetched_entry(tarvex_customer_entry *fetched,
                                                  const char *customer) {
  // A lookup that found nothing leaves customer_id NULL, which is how an empty entry is told from
  // a match. The result points into the caller's entry and is not a copy.
  if (fetched->customer_id == nullptr || customer == nullptr ||
      tarvex_compare_nocase(fetched->customer_id, customer, SIZE_MAX) != 0) {
    return nullptr;
  }
  return fetched;
}

tarvex_result tarvex_admin_decide(const tarvex_context *context, tarvex_identity *identity,
                                  tarvex_token_claims *claims, const tarvex_customer_entry *entry,
                                  const tarvex_validation_requirement *requirement, bool *custom,
                                  bool *check_activity) {
  *check_activity = false;
  *custom = entry != nullptr && tarvex_compare_nocase(entry->access_type, "custom", SIZE_MAX) == 0;
  // Here 0 does read as the administrator check, so an unset mask leads to the activity query when
  // an entry exists.
  const uint32_t checks = tarvex_customer_checks(requirement);
  tarvex_result rc =
      tarvex_fill_identity(context, identity, claims, entry, requirement, *custom, checks);
  if (rc != TARVEX_OK) return rc;
  // Acceptance is withdrawn until the activity check grants it again, so an identity whose check
  // does not complete stays unauthorized. A user accepted through the member check has no entry,
  // skips this and keeps ACCEPTED.
  if (identity->status == TARVEX_STATUS_ACCEPTED && (checks & 1) != 0 && entry != nullptr) {
    identity->status = TARVEX_STATUS_NOT_AUTHORIZED;
    *check_activity = true;
  }
  return TARVEX_OK;
}

void tarvex_admin_finish(tarvex_identity *identity, tarvex_customer_entry *entry, bool custom,
                         bool checked) {
  // checked must be passed as true only after the activity check has set the status. An accepted
  // custom administrator gets 2, an accepted full one 1 and a refused one 0; without a check
  // admin_access is not touched.
  if (checked) {
    identity->admin_access = identity->status == TARVEX_STATUS_ACCEPTED ? (custom ? 2u : 1u) : 0u;
  }
  // The pointer is moved and then cleared in the entry, so resetting the entry later does not free
  // the identity's profile.
  if (identity->service_profile == nullptr && entry != nullptr) {
    identity->service_profile = entry->service_profile;
    entry->service_profile = nullptr;
  }
}

tarvex_result tarvex_check_active_admin(tarvex_context *context, tarvex_identity *identity,
                                        const char *customer, const char *token) {
  if (context == nullptr || identity == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  identity->status = TARVEX_STATUS_NOT_AUTHORIZED;
  const tarvex_access_query query = activity_query(identity, customer, token);
  // Holds the set until the verdict has read it, then releases it on return.
  tarvex::Ptr<tarvex_policy_set> set;
  tarvex_result rc = tarvex_get_access_policies(context, &query, tarvex::out(set));
  return activity_verdict(identity, rc, set.get());
}

void tarvex_async_check_active_admin(tarvex_async_result *result, tarvex_identity *identity,
                                     const char *customer, const char *token,
                                     tarvex_async_step continuation) {
  if (result == nullptr || result->context == nullptr) return;
  tarvex_log(result->context, TARVEX_LOG_DEBUG, "In async check active admin [async result %p]",
             static_cast<void *>(result));
  tarvex_result rc =
      identity == nullptr || continuation == nullptr ? TARVEX_ERR_BAD_ARGUMENT : TARVEX_OK;
  // Set before the push, so the identity is already unauthorized if the operation cannot be
  // started.
  if (rc == TARVEX_OK) identity->status = TARVEX_STATUS_NOT_AUTHORIZED;
  tarvex_async_op *op = nullptr;
  if (rc == TARVEX_OK) rc = tarvex_async_push(result, TARVEX_OP_CHECK_ACTIVE_ADMIN, &op);
  if (rc != TARVEX_OK) {
    tarvex_async_record_error(result, rc);
    if (continuation != nullptr) continuation(result);
    return;
  }
  op->resume = continuation;
  auto *data = tarvex_op_data<ActiveAdminOp>(op);
  *data = ActiveAdminOp{activity_query(identity, customer, token), nullptr, identity};
  // Both addresses point into the operation's data, which has to stay in place until
  // active_admin_checked runs.
  tarvex_async_get_access_policies(result, &data->query, &data->set, active_admin_checked);
}
