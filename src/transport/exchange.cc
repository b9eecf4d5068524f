// The exchange with the host's request callbacks, body reading and the stale decision.
#include "transport/exchange.h"

#include <math.h>
#include <string.h>

#include "async/internal.h"
#include "transport/circuit.h"

namespace {

// Supplies the first word of the failure lines. request->method indexes the table directly, so the
// bound check must come first; a NULL request or a value above 6 gives "Request".
const char *method_word(const tarvex_request *request) {
  static constexpr const char *kMethods[] = {"GET",     "POST", "PUT",  "DELETE",
                                             "OPTIONS", "HEAD", "TRACE"};
  if (request == nullptr || request->method >= sizeof kMethods / sizeof kMethods[0]) {
    return "Request";
  }
  return kMethods[request->method];
}

// Step 2 and 3 of both sends: TARVEX_OK when the request may go out.
tarvex_result check_circuit(const tarvex_context *context, const tarvex_request *request,
                            tarvex_response *response) {
  // Starting at 1 means that the request goes out only if tarvex_circuit_state has set an explicit
  // 0.
  uint32_t state = 1;
  tarvex_result rc = tarvex_circuit_state(context, request, &state);
  if (rc != TARVEX_OK) return rc;
  if (state == 0) return TARVEX_OK;
  // The host is not called, so the 503 is filled in here for callers that report the status. Both
  // sends return before any tarvex_read_body, so this refusal is not counted as another failure of
  // the host.
  response->status = 503;
  tarvex_log_request_failure(context, request, response, TARVEX_ERR_CIRCUIT_OPEN);
  return TARVEX_ERR_CIRCUIT_OPEN;
}

int32_t context_timeout(const tarvex_context *context) {
  return static_cast<int32_t>(context->request_timeout);
}

}  // namespace

tarvex_result tarvex_send(tarvex_context *context, tarvex_request *request,
                          tarvex_response *response) {
  if (context == nullptr || request == nullptr || response == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  if (context->request_callback == nullptr) return TARVEX_ERR_NO_REQUEST_CALLBACK;
  tarvex_result rc = check_circuit(context, request, response);
  if (rc != TARVEX_OK) return rc;

  // Lives on this stack frame, which is enough because the synchronous callback has finished with
  // the request when it returns.
  int32_t local_timeout = context_timeout(context);
  const bool borrowed_timeout = request->timeout == nullptr;
  if (borrowed_timeout) {
    request->timeout = &local_timeout;
  } else if (*request->timeout <= 0) {
    *request->timeout = context_timeout(context);
  }
  // The callback returns nothing; its outcome is in response. TARVEX_OK from this function
  // therefore means only that the callback ran, and a status left at 0 shows up later in
  // tarvex_read_body.
  context->request_callback(context, request, response);
  // Takes the pointer to local_timeout out again; otherwise the caller's request would keep a
  // dangling pointer after the return.
  if (borrowed_timeout) request->timeout = nullptr;
  return TARVEX_OK;
}

// Each path that fails before the callback clears next, so no continuation stays attached to a
// request that was not sent. The callback is the last step that uses result.
tarvex_result tarvex_async_send(tarvex_async_result *result) {
  if (result == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex_context *context = result->context;
  if (context == nullptr) {
    result->next = nullptr;
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  tarvex_async_request_callback callback = context->async_request_callback;
  if (callback == nullptr) {
    result->next = nullptr;
    return TARVEX_ERR_NO_REQUEST_CALLBACK;
  }
  tarvex_request *request = &result->request;
  tarvex_response *response = &result->response;
  tarvex_result rc = check_circuit(context, request, response);
  if (rc != TARVEX_OK) {
    result->next = nullptr;
    return rc;
  }
  // The host may keep the pointer until it answers, so it must live in the result.
  if (request->timeout == nullptr) request->timeout = &result->timeout_storage;
  // Also covers timeout_storage: a positive value already there is kept, while 0 or below becomes
  // the context's timeout.
  if (*request->timeout <= 0) *request->timeout = context_timeout(context);
  int32_t *timeout = request->timeout;
  int32_t timeout_seconds = *timeout;
  // The continuation may run, complete and release the result inside the
  // callback or on another thread at any time after this call starts.
  callback(result, request, timeout, timeout_seconds);
  return TARVEX_OK;
}

tarvex_result tarvex_read_body(const tarvex_context *context, const tarvex_request *request,
                               const tarvex_response *response, char **body) {
  if (body == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *body = nullptr;
  if (response == nullptr) return TARVEX_ERR_BAD_RESPONSE;
  // Recorded before the status check, so that a 503 or a missing answer (status 0) reaches the
  // circuit breaker although the function then returns an error.
  tarvex_result rc = tarvex_circuit_record(context, request, response);
  if (rc != TARVEX_OK) return rc;
  if (response->status < 200 || response->status > 299) return TARVEX_ERR_HTTP_STATUS;
  // Success with *body still NULL, so callers must allow for TARVEX_OK without a body.
  if (response->read == nullptr) return TARVEX_OK;

  const size_t limit = context->max_response_size;
  // The full limit is reserved at once, with one byte more for the NUL, so the loop never has to
  // grow the block.
  tarvex::Ptr<char> buffer = tarvex::make_block<char>(limit + 1);
  if (!buffer) return TARVEX_ERR_NO_MEMORY;
  size_t filled = 0;
  for (;;) {
    // Falls to 0 once the buffer is full, and the reader is asked once more. With a limit of 10
    // and reads of 6 and 4, a final 0 accepts the 10 bytes, while a count of 1 exceeds the
    // capacity and gives TARVEX_ERR_BAD_RESPONSE.
    const size_t capacity = limit - filled;
    size_t count = response->read(buffer.get() + filled, capacity, response->read_userdata);
    if (count == 0) break;
    // Tested before the range check, so that an abort keeps its own code instead of being taken
    // for an oversized count.
    if (count == TARVEX_READ_ABORTED) return TARVEX_ERR_ABORTED;
    if (count == TARVEX_READ_ERROR || count > capacity) return TARVEX_ERR_BAD_RESPONSE;
    filled += count;
  }
  // Shrinks the block to the bytes read plus the NUL. A full buffer already has that size. If the
  // resize fails, the body read so far is dropped.
  if (filled < limit && !tarvex::resize(buffer, filled + 1)) return TARVEX_ERR_NO_MEMORY;
  buffer.get()[filled] = '\0';
  *body = buffer.release();
  return TARVEX_OK;
}

void tarvex_log_request_failure(const tarvex_context *context, const tarvex_request *request,
                                const tarvex_response *response, tarvex_result result) {
  if (result == TARVEX_OK) return;
  const char *method = method_word(request);
  const char *url = request != nullptr && request->url != nullptr && request->url[0] != '\0'
                        ? request->url
                        : "UNKNOWN_URL";
  const uint32_t status = response != nullptr ? response->status : 0;
  switch (result) {
    case TARVEX_ERR_HTTP_STATUS:
      // Status 0 means there was no answer to quote, so the case leaves the switch for the general
      // line at the end.
      if (status != 0) {
        tarvex_log(context, TARVEX_LOG_ERROR, "%s %s responded with error code %d.", method, url,
                   static_cast<int>(status));
        return;
      }
      break;
    case TARVEX_ERR_ABORTED:
      tarvex_log(context, TARVEX_LOG_ERROR, "%s %s was aborted.", method, url);
      return;
    case TARVEX_ERR_BAD_RESPONSE:
      tarvex_log(context, TARVEX_LOG_ERROR, "%s %s responded with invalid data.", method, url);
      return;
    case TARVEX_ERR_CIRCUIT_OPEN:
      tarvex_log(context, TARVEX_LOG_ERROR, "%s %s failed with a broken circuit error.", method,
                 url);
      return;
    default:
      break;
  }
  tarvex_log(context, TARVEX_LOG_ERROR, "%s %s failed.", method, url);
}

// Turns the expiry into an age and compares it with a window built from the limit and the entry's
// lifetime.
bool tarvex_refresh_stale(const tarvex_context *context, const char *entry,
                          int64_t seconds_until_expiry, int32_t lifetime,
                          int32_t stale_limit_override) {
  if (context == nullptr || !context->use_stale || entry == nullptr) return false;
  // A positive value means the entry has not expired yet, so there is nothing stale to serve.
  // Exactly 0 counts as expired, with age 0.
  if (seconds_until_expiry > 0 || lifetime <= 0) return false;
  double age = fabs(static_cast<double>(seconds_until_expiry));
  double limit = stale_limit_override > 0 ? stale_limit_override : context->stale_limit;
  // With neither a positive override nor a positive context limit, 86400 seconds apply.
  if (limit <= 0) limit = 86400;
  if (age >= limit) return false;
  // The window is 300 seconds, stretched to the lifetime for longer-lived entries but to no more
  // than 1800, and it never exceeds the limit. With a limit of 86400, a lifetime of 3600 gives
  // 1800 and a lifetime of 60 stays at 300; a limit of 100 gives 100 for both. An age equal to the
  // window is already too old.
  double window = fmin(limit, 300);
  if (window < lifetime) window = fmin(fmin(lifetime, limit), 1800);
  return age < window;
}
