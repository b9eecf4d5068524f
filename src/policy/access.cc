// The access check, synchronous and asynchronous (base operation 0).
#include "policy/internal.h"

namespace {

// Base operation of an asynchronous check. The required policies and the
// query are the host's; the granted set is owned until the end function.
struct CheckAccess {
  // The pointers are stored without copying what they refer to: query must stay valid until the
  // retrieval ends, and required until the end function returns, because the decision reads it
  // there.
  const tarvex_policy *required;
  uint64_t count;
  const tarvex_access_query *query;
  tarvex_policy_set *granted;
};

// The decision both forms take once the granted policies are known. Releases
// granted.
tarvex_result decide(const tarvex_context *context, const tarvex_policy *required, uint64_t count,
                     tarvex_policy_set *granted, uint32_t *status) {
  // Ownership is taken at once, so the set is released on the early return for a match as well as
  // at the bottom.
  tarvex::Ptr<tarvex_policy_set> held(granted);
  *status = TARVEX_ACCESS_DENIED;
  if (granted != nullptr) {
    for (uint64_t i = 0; i < count; ++i) {
      // Zero means a match. One satisfied policy is enough: with two required and only the second
      // granted, i = 0 yields 1, i = 1 yields 0, and access is granted.
      if (tarvex_policy_match(&required[i], granted) == 0) {
        *status = TARVEX_ACCESS_GRANTED;
        return TARVEX_OK;
      }
    }
  }
  tarvex_log(context, TARVEX_LOG_INFO, "Could not find matching policy: %d policies tried",
             granted != nullptr ? static_cast<int>(granted->count) : 0);
  // A denial is an answer, not a failure: the code stays TARVEX_OK and only status tells the two
  // outcomes apart.
  return TARVEX_OK;
}

// A retrieval that found nothing usable for the query goes on without policies.
bool ends_the_check(tarvex_result rc) { return rc != TARVEX_OK && rc != TARVEX_ERR_MISSING_DATA; }

void finish_check(tarvex_async_result *result) {
  tarvex_async_op *top = tarvex_async_top(result);
  tarvex_log(result->context, TARVEX_LOG_DEBUG, "Finishing check access [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(top));
  // A mismatch is only logged and completion still goes ahead; the end function repeats the type
  // check and turns a wrong type into an error code.
  if (top != &result->base_operation ||
      tarvex_async_type_check(top, TARVEX_OP_CHECK_ACCESS) != TARVEX_OK) {
    tarvex_log(result->context, TARVEX_LOG_ERROR, "Active operation in unexpected state");
  }
  tarvex_async_complete(result);
}

}  // namespace

extern "C" {

TARVEX_EXPORT tarvex_result tarvex_check_access(tarvex_context *context,
                                                const tarvex_policy *required, uint64_t count,
                                                const tarvex_access_query *query,
                                                uint32_t *status) {
  if (status == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *status = TARVEX_ACCESS_DENIED;
  if (context == nullptr || required == nullptr || query == nullptr || count == 0) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  // Of the required policies only the first is checked here. A later one without permissions or
  // scopes simply fails to match in decide.
  tarvex_result rc = tarvex_check_request(required, query);
  if (rc != TARVEX_OK) return rc;
  if (context->request_callback == nullptr) return TARVEX_ERR_NO_REQUEST_CALLBACK;
  tarvex_policy_set *granted = nullptr;
  rc = tarvex_get_access_policies(context, query, &granted);
  // TARVEX_ERR_MISSING_DATA passes this test, so decide runs with a null set and the caller gets
  // TARVEX_OK with a denial.
  if (ends_the_check(rc)) return rc;
  return decide(context, required, count, granted, status);
}

TARVEX_EXPORT tarvex_result tarvex_async_check_access_begin(
    tarvex_async_result *result, const tarvex_policy *required, uint64_t count,
    const tarvex_access_query *query, tarvex_async_done_callback done, void *userdata) {
  if (result == nullptr || done == nullptr || required == nullptr || query == nullptr ||
      count == 0) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  tarvex_result rc = tarvex_check_request(required, query);
  if (rc != TARVEX_OK) return rc;
  if (result->context == nullptr) return TARVEX_ERR_NO_CONTEXT;
  if (result->context->async_request_callback == nullptr) return TARVEX_ERR_NO_REQUEST_CALLBACK;
  rc = tarvex_async_start(result);
  if (rc != TARVEX_OK) return rc;
  tarvex_async_op *base = &result->base_operation;
  rc = tarvex_async_set_type(base, TARVEX_OP_CHECK_ACCESS);
  if (rc != TARVEX_OK) return rc;
  // The callback must be in place before the retrieval starts, since the retrieval can end at once
  // and run finish_check inside this call.
  tarvex_async_set_done(result, done, userdata);
  auto *check = tarvex_op_data<CheckAccess>(base);
  *check = {required, count, query, nullptr};
  tarvex_log(result->context, TARVEX_LOG_DEBUG, "Begin check access [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(base));
  // The check may complete, and the host release the result, before this returns.
  tarvex_async_get_access_policies(result, query, &check->granted, finish_check);
  return TARVEX_OK;
}

TARVEX_EXPORT tarvex_result tarvex_async_check_access_end(tarvex_async_result *result,
                                                          uint32_t *status) {
  if (status != nullptr) *status = TARVEX_ACCESS_DENIED;
  if (result == nullptr || result->context == nullptr || status == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  tarvex_async_op *base = &result->base_operation;
  // An operation above the base means a nested step has not finished, so the call is refused
  // before the granted set is touched.
  if (base->above != nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex_log(result->context, TARVEX_LOG_DEBUG, "Retrieving asynchronous check access result %p",
             static_cast<void *>(result));
  // Only a check's base operation holds a granted set to take.
  const bool is_check = tarvex_async_type_check(base, TARVEX_OP_CHECK_ACCESS) == TARVEX_OK;
  tarvex_policy_set *granted = nullptr;
  if (is_check) {
    auto *check = tarvex_op_data<CheckAccess>(base);
    granted = check->granted;
    // Clearing the field leaves held as the only owner. The set is taken before the status is
    // examined, so the error returns below release it too.
    check->granted = nullptr;
  }
  tarvex::Ptr<tarvex_policy_set> held(granted);
  tarvex_result rc = tarvex_async_result_status_expect(result, TARVEX_ASYNC_COMPLETE);
  if (rc != TARVEX_OK) return rc;
  if (!is_check) return TARVEX_ERR_BAD_ARGUMENT;
  if (ends_the_check(base->error)) return base->error;
  const CheckAccess *check = tarvex_op_data<CheckAccess>(base);
  // decide releases the set itself, so held has to give it up here or it would be freed twice.
  return decide(result->context, check->required, check->count, held.release(), status);
}

}  // extern "C"
