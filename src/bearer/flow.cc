// Bearer token validation is not part of this build yet: every bearer token
// is refused, so that no Authorization value carrying one is ever accepted.
#include "bearer/flow.h"

namespace {

// Makes the identity when there is none yet and marks the token refused.
tarvex_result refuse(const tarvex_context *context, tarvex_identity **identity) {
  if (*identity == nullptr) {
    auto made = tarvex::make_record<tarvex_identity>();
    if (!made) return TARVEX_ERR_NO_MEMORY;
    *identity = made.release();
  }
  (*identity)->status = TARVEX_STATUS_BAD_BEARER_TOKEN;
  tarvex_log(context, TARVEX_LOG_WARNING,
             "Rejecting bearer token: bearer token validation is not available.");
  return TARVEX_OK;
}

}  // namespace

tarvex_result tarvex_validate_bearer_token(tarvex_context *context, const char *token,
                                           const tarvex_validation_requirement *requirement,
                                           tarvex_identity **identity) {
  if (token == nullptr) return TARVEX_OK;
  if (context == nullptr || requirement == nullptr || identity == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  return refuse(context, identity);
}

void tarvex_async_validate_bearer_token(tarvex_async_result *result, const char *token,
                                        const tarvex_validation_requirement *requirement,
                                        tarvex_identity **identity,
                                        tarvex_async_step continuation) {
  if (result == nullptr || result->context == nullptr) return;
  const tarvex_context *context = result->context;
  tarvex_log(context, TARVEX_LOG_DEBUG, "In async validate bearer token [async result %p]",
             static_cast<void *>(result));
  tarvex_result rc = TARVEX_OK;
  if (continuation == nullptr || requirement == nullptr || identity == nullptr) {
    rc = TARVEX_ERR_BAD_ARGUMENT;
  } else if (token != nullptr) {
    rc = tarvex_async_result_status_expect(result, TARVEX_ASYNC_RUNNING);
    if (rc == TARVEX_OK) rc = refuse(context, identity);
  }
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Could not asynchronously validate bearer token [result %p, error %d].",
               static_cast<void *>(result), static_cast<int>(rc));
    tarvex_async_record_error(result, rc);
  }
  if (continuation != nullptr) continuation(result);
}
