// The exchanges of the remote-data flows: request headers, the synchronous
// and asynchronous exchange with its failure line, and the stale fallback test.
#include "transport/fetch.h"

namespace {

// Size of the header array of a Trust GET: version and metadata.
constexpr size_t kMaxGetHeaders = 2;

}  // namespace

// Fills the array from the front, with filled as the number of finished headers; the outputs are
// set only when all of them succeeded.
tarvex_result tarvex_get_headers(const tarvex_context *context, const tarvex_metadata *metadata,
                                 tarvex_kvpair **headers, size_t *count) {
  if (headers == nullptr || count == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *headers = nullptr;
  *count = 0;
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // The zeroing is needed: both header builders release the slot's previous value before they fill
  // it, and would otherwise work on indeterminate pointers.
  auto *array =
      static_cast<tarvex_kvpair *>(tarvex_zero_alloc(kMaxGetHeaders * sizeof(tarvex_kvpair)));
  if (array == nullptr) return TARVEX_ERR_NO_MEMORY;
  size_t filled = 0;
  tarvex_result rc = tarvex_version_header(context, &array[filled]);
  if (rc == TARVEX_OK) ++filled;
  if (rc == TARVEX_OK && metadata != nullptr) {
    rc = tarvex_metadata_header(context, metadata, &array[filled]);
    if (rc == TARVEX_OK) ++filled;
  }
  // filled counts only headers that were completed, so a version header built before a failed
  // metadata header is released here too.
  if (rc != TARVEX_OK) {
    tarvex_release_headers(&array, &filled);
    return rc;
  }
  *headers = array;
  *count = filled;
  return TARVEX_OK;
}

// Clears the pointers along with the memory, so that the record keeps none to freed blocks. The
// timeout pointer is left alone, as it is not owned.
void tarvex_release_request(tarvex_request *request) {
  if (request == nullptr) return;
  tarvex_release_headers(&request->headers, &request->header_count);
  tarvex_free(request->url);
  request->url = nullptr;
  tarvex_free(request->body);
  request->body = nullptr;
  request->body_length = 0;
}

tarvex_result tarvex_exchange(tarvex_context *context, tarvex_request *request, uint32_t *status,
                              char **body) {
  if (status == nullptr || body == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *status = 0;
  *body = nullptr;
  // Zeroed so that *status reads 0 when the send fails early or the callback leaves the status
  // unset.
  tarvex_response response{};
  tarvex_result rc = tarvex_send(context, request, &response);
  *status = response.status;
  if (rc != TARVEX_OK) return rc;
  rc = tarvex_read_body(context, request, &response, body);
  if (rc != TARVEX_OK) tarvex_log_request_failure(context, request, &response, rc);
  return rc;
}

// Copies field by field, so the timeout pointer of the result's record stays as it is and one set
// in built is not carried over. Emptying built afterwards leaves a single owner: a later
// tarvex_release_request on it cannot free what the result now holds.
tarvex_request *tarvex_async_take_request(tarvex_async_result *result, tarvex_request *built) {
  tarvex_request *request = nullptr;
  tarvex_async_get_request(result, &request);
  request->method = built->method;
  request->url = built->url;
  request->body = built->body;
  request->body_length = built->body_length;
  request->headers = built->headers;
  request->header_count = built->header_count;
  *built = tarvex_request{};
  return request;
}

void tarvex_async_abandon_lookup(tarvex_async_result *result, const tarvex_async_op *op,
                                 uint32_t type, tarvex_result rc, tarvex_async_step continuation) {
  if (op != nullptr) {
    tarvex_async_op *popped = tarvex_async_pop(result, type);
    if (popped != nullptr) {
      tarvex_async_unwind(result, popped, rc);
      return;
    }
    // An operation was pushed but could not be popped, so it cannot be unwound here. The error
    // still has to reach the flow, hence the fall through to recording it.
    tarvex_log(result->context, TARVEX_LOG_WARNING, "Potential memory leak.");
  }
  tarvex_async_record_error(result, rc);
  if (continuation != nullptr) continuation(result);
}

tarvex_result tarvex_async_exchange(tarvex_async_result *result, tarvex_async_step next) {
  if (result == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // Must be set before the send, because the callback may run the continuation before
  // tarvex_async_send returns.
  result->next = next;
  tarvex_result rc = tarvex_async_send(result);
  // From here on a successful send belongs to the continuation.
  if (rc == TARVEX_OK) return TARVEX_OK;
  // The result still belongs to the caller here. Clearing the response also removes the 503 of an
  // open circuit, so the return code is what tells the caller about it.
  tarvex_async_release_request(result);
  tarvex_async_clear_response(result);
  return rc;
}

tarvex_result tarvex_async_exchange_end(tarvex_async_result *result, uint32_t *status,
                                        char **body) {
  if (status == nullptr || body == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *status = 0;
  *body = nullptr;
  if (result == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  const tarvex_context *context = result->context;
  *status = result->response.status;
  tarvex_result rc = tarvex_read_body(context, &result->request, &result->response, body);
  if (rc != TARVEX_OK) {
    tarvex_log_request_failure(context, &result->request, &result->response, rc);
  }
  // Comes last because the failure line needs the request's method and URL, and *status had to be
  // copied before the response is cleared.
  tarvex_async_exchange_drop(result);
  return rc;
}

void tarvex_async_exchange_drop(tarvex_async_result *result) {
  tarvex_async_release_request(result);
  tarvex_async_clear_response(result);
}

// Works on the distance from expiry in either direction: with a stale_limit of 60, both -59 and 59
// are usable and -60 is not. Unlike tarvex_refresh_stale, it applies no shorter window and no
// default, so a limit of 0 makes nothing usable.
bool tarvex_stale_usable(const tarvex_context *context, int64_t seconds_until_expiry) {
  if (context == nullptr) return false;
  const int64_t age = seconds_until_expiry < 0 ? -seconds_until_expiry : seconds_until_expiry;
  return age < static_cast<int64_t>(context->stale_limit);
}
