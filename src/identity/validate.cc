// Identity validation, the library's entry points: an Authorization value is
// split into its credentials, a service key is decoded and validated, a
// bearer token goes through the bearer flow when the service key (if any) was
// accepted, and the identity is finished. The asynchronous form runs the same
// steps on the result's base operation (type 2).
#include "bearer/flow.h"
#include "codec/strings.h"
#include "servicekey/preconfigured.h"
#include "servicekey/validation.h"

namespace {

using IdentityPtr = tarvex::Ptr<tarvex_identity>;
using KeyPtr = tarvex::Ptr<tarvex_servicekey>;

bool in_range(uint32_t value, uint32_t last) { return value <= last; }

// Values outside these ranges are refused, not clamped: allow_custom_admin takes -1, 0 or 1,
// customer_checks 0 to 3 and the include fields 0 or 1. in_range compares unsigned values, so only
// the upper end needs a test.
bool requirement_valid(const tarvex_validation_requirement &requirement) {
  return requirement.allow_custom_admin >= -1 && requirement.allow_custom_admin <= 1 &&
         in_range(requirement.customer_checks, 3) && in_range(requirement.include_user, 1) &&
         in_range(requirement.include_groups, 1) && in_range(requirement.include_directory, 1) &&
         in_range(requirement.include_admin_groups, 1);
}

// The two credentials split from the header, owned until the identity takes them.
struct Credentials {
  char *bearer_token;
  char *servicekey;
};

// Clearing the pointers lets this run again on the same credentials, or after finish_identity has
// moved them out, without releasing a text twice.
void release_credentials(Credentials *credentials) {
  tarvex_free(credentials->bearer_token);
  tarvex_free(credentials->servicekey);
  credentials->bearer_token = nullptr;
  credentials->servicekey = nullptr;
}

// A service key is checked for a customer against the URL it signed.
tarvex_result servicekey_inputs(const tarvex_validation_requirement &requirement,
                                const tarvex_request *signed_request) {
  // Both callers ask only when the header carried a service key, so a bearer token alone does not
  // need to pass this check. An empty text counts as missing.
  if (requirement.customer == nullptr || *requirement.customer == '\0' ||
      signed_request == nullptr || signed_request->url == nullptr || *signed_request->url == '\0') {
    return TARVEX_ERR_MISSING_DATA;
  }
  return TARVEX_OK;
}

// Makes the identity of a service key (status 2) and decodes the key, whose
// service and instance the identity copies. A key that cannot be decoded is
// no failure: *key stays NULL and the identity keeps status 2. Only running
// out of memory is (TARVEX_ERR_NO_MEMORY); *identity is then whatever was made.
tarvex_result open_servicekey(const char *text, tarvex_identity **identity,
                              tarvex_servicekey **key) {
  *key = nullptr;
  auto made = tarvex::make_record<tarvex_identity>();
  if (!made) return TARVEX_ERR_NO_MEMORY;
  // Set before decoding, so that an identity whose key gets no further already reads as rejected.
  made->status = TARVEX_STATUS_BAD_SERVICEKEY;
  *identity = made.release();
  KeyPtr decoded;
  tarvex_result rc = tarvex_decode_servicekey(text, tarvex::out(decoded));
  // Running out of memory must be singled out first, because the next line turns every other
  // decoding failure into OK with *key still NULL.
  if (rc == TARVEX_ERR_NO_MEMORY) return rc;
  if (rc != TARVEX_OK || !decoded) return TARVEX_OK;
  // If a copy fails, decoded is freed by its holder, while the half-filled identity stays with the
  // caller, who must release it.
  rc = tarvex_strdup(decoded->service, &(*identity)->service);
  if (rc == TARVEX_OK) rc = tarvex_strdup(decoded->instance, &(*identity)->instance);
  if (rc != TARVEX_OK) return rc;
  *key = decoded.release();
  return TARVEX_OK;
}

// The end of a validation that went through: the requirement's customer when
// the identity names none, and the raw credentials.
tarvex_result finish_identity(tarvex_identity *identity,
                              const tarvex_validation_requirement &requirement,
                              Credentials *credentials) {
  // The copy is the one step that can fail, so it comes before the moves: on failure the
  // credentials still belong to the caller.
  if (identity->customer == nullptr) {
    tarvex_result rc = tarvex_strdup(requirement.customer, &identity->customer);
    if (rc != TARVEX_OK) return rc;
  }
  // Texts already in the identity are released before their pointers are replaced. Clearing the
  // source afterwards leaves each text with one owner, so a later release_credentials does not
  // free what the identity now holds.
  tarvex_free(identity->bearer_token);
  identity->bearer_token = credentials->bearer_token;
  tarvex_free(identity->servicekey);
  identity->servicekey = credentials->servicekey;
  credentials->bearer_token = nullptr;
  credentials->servicekey = nullptr;
  return TARVEX_OK;
}

// OK alone does not mean accepted. A header with neither credential gives OK with *out NULL, and a
// service key that was turned down gives OK with an identity whose status says so. Once out itself
// is known to be valid, an error leaves *out NULL.
tarvex_result validate(tarvex_context *context, const char *authorization, const char *proof,
                       const tarvex_request *signed_request,
                       const tarvex_validation_requirement *requirement, tarvex_identity **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (context == nullptr || authorization == nullptr || requirement == nullptr ||
      !requirement_valid(*requirement)) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  if (context->request_callback == nullptr) return TARVEX_ERR_NO_REQUEST_CALLBACK;
  Credentials credentials{nullptr, nullptr};
  // Releases whatever credentials still holds on each return below; after finish_identity has
  // taken the texts, nothing is left to free.
  struct Scope {
    Credentials *credentials;
    ~Scope() { release_credentials(credentials); }
  } scope{&credentials};
  tarvex_result rc =
      tarvex_parse_autheader(authorization, &credentials.bearer_token, &credentials.servicekey);
  if (rc != TARVEX_OK) return rc;
  if (credentials.bearer_token == nullptr && credentials.servicekey == nullptr) return TARVEX_OK;
  tarvex_load_trust_keys(context);

  IdentityPtr identity;
  if (credentials.servicekey != nullptr) {
    rc = servicekey_inputs(*requirement, signed_request);
    if (rc != TARVEX_OK) return rc;
    tarvex_identity *made = nullptr;
    tarvex_servicekey *decoded = nullptr;
    rc = open_servicekey(credentials.servicekey, &made, &decoded);
    // The holder takes the identity before rc is tested, because open_servicekey may hand one out
    // even when it fails.
    identity.reset(made);
    KeyPtr key(decoded);
    if (rc != TARVEX_OK) return rc;
    // Without a decoded key the identity keeps status 2, which also keeps the bearer token from
    // being validated below.
    if (key) {
      rc = tarvex_validate_servicekey(context, proof, key.get(), signed_request, requirement,
                                      identity.get());
      if (rc != TARVEX_OK) return rc;
    }
  }
  // A service key that was not accepted ends the validation.
  if (credentials.bearer_token != nullptr &&
      (!identity || identity->status == TARVEX_STATUS_ACCEPTED)) {
    // The bearer step gets the identity by address: null when the header had no service key,
    // otherwise the accepted one. Whatever slot holds afterwards goes back to the holder before rc
    // is tested, so an error still frees it.
    tarvex_identity *slot = identity.release();
    rc = tarvex_validate_bearer_token(context, credentials.bearer_token, requirement, &slot);
    identity.reset(slot);
    if (rc != TARVEX_OK) return rc;
  }
  // Reached with a rejected service key too: with status 2 and a bearer token in the header, the
  // token is not validated but is still stored in the identity as raw text.
  rc = finish_identity(identity.get(), *requirement, &credentials);
  if (rc != TARVEX_OK) return rc;
  *out = identity.release();
  return TARVEX_OK;
}

// Base operation data of an asynchronous validation (type 2).
struct IdentityRun {
  Credentials credentials;
  // Borrowed, like requirement: the run keeps only the pointers and reads them in later steps, so
  // the caller must keep both objects alive until the run completes.
  const tarvex_request *signed_request;
  const tarvex_validation_requirement *requirement;
  tarvex_identity *identity;  // owned until end hands it out
};

IdentityRun *run_of(tarvex_async_result *result) {
  return tarvex_op_data<IdentityRun>(&result->base_operation);
}

bool is_identity_run(tarvex_async_result *result) {
  return tarvex_async_type_check(&result->base_operation, TARVEX_OP_VALIDATE_IDENTITY) == TARVEX_OK;
}

// Clears identity as well as freeing it, because end looks at the same field later.
void release_run(IdentityRun *run) {
  release_credentials(&run->credentials);
  tarvex_free_identity(run->identity);
  run->identity = nullptr;
}

// Completes the run; its completion callback may release the result.
void complete(tarvex_async_result *result) { tarvex_async_complete(result); }

void finish(tarvex_async_result *result) {
  tarvex_async_op *base = &result->base_operation;
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Finishing validate identity [async result %p, op %p]", static_cast<void *>(result),
             static_cast<void *>(base));
  if (tarvex_async_top(result) != base || !is_identity_run(result)) {
    tarvex_log(result->context, TARVEX_LOG_ERROR, "Active operation in unexpected state");
    if (is_identity_run(result)) release_run(run_of(result));
    complete(result);
    return;
  }
  IdentityRun *run = run_of(result);
  // finish_identity runs only when no step before it has failed. Its own result is recorded on the
  // operation, which is why base->error is tested a second time below.
  if (base->error == TARVEX_OK) {
    tarvex_async_record_error(result,
                              finish_identity(run->identity, *run->requirement, &run->credentials));
  }
  if (base->error != TARVEX_OK) release_run(run);
  // Must stay the last step: base points into result, which the completion callback may have
  // released.
  complete(result);
}

// The counterpart of the bearer step in validate. The operation works on run->identity through its
// address, so the run remains the owner and finish finds the identity there.
void begin_bearer(tarvex_async_result *result) {
  IdentityRun *run = run_of(result);
  tarvex_async_validate_bearer_token(result, run->credentials.bearer_token, run->requirement,
                                     &run->identity, finish);
}

// After the service key checks (the resume of operation 12).
void after_servicekey(tarvex_async_result *result) {
  tarvex_async_op *base = &result->base_operation;
  tarvex_async_op *top = tarvex_async_top(result);
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Continuing async validate identity after validate service key [async result %p, op "
             "%p, error %d",
             static_cast<void *>(result), static_cast<void *>(top), static_cast<int>(top->error));
  // The base operation must be on top again and of the identity type before the run goes on; the
  // type also decides whether its data may be read as an IdentityRun.
  const bool misplaced = top != base || !is_identity_run(result);
  if (misplaced) {
    tarvex_log(result->context, TARVEX_LOG_ERROR,
               "Error with active operation or its next method.");
    tarvex_async_record_error(result, TARVEX_ERR_BAD_ARGUMENT);
  } else {
    tarvex_async_record_error(result,
                              tarvex_async_result_status_expect(result, TARVEX_ASYNC_RUNNING));
  }
  if (misplaced || base->error != TARVEX_OK) {
    if (is_identity_run(result)) release_run(run_of(result));
    complete(result);
    return;
  }
  IdentityRun *run = run_of(result);
  // The same rule as in validate. A key that could not be decoded leaves status 2, so that run
  // goes straight to finish, without a bearer check and without an error.
  if (run->credentials.bearer_token != nullptr &&
      (run->identity == nullptr || run->identity->status == TARVEX_STATUS_ACCEPTED)) {
    begin_bearer(result);
    return;
  }
  finish(result);
}

// Decodes the service key and starts its validation; every failure here is
// recorded and the run goes on with after_servicekey.
void start_servicekey(tarvex_async_result *result) {
  IdentityRun *run = run_of(result);
  tarvex_result rc = tarvex_async_result_status_expect(result, TARVEX_ASYNC_RUNNING);
  if (rc == TARVEX_OK) rc = servicekey_inputs(*run->requirement, run->signed_request);
  tarvex_servicekey *key = nullptr;
  // Writes straight into the run, so an identity made before a failure is freed by release_run
  // once after_servicekey sees the recorded error.
  if (rc == TARVEX_OK) rc = open_servicekey(run->credentials.servicekey, &run->identity, &key);
  if (rc != TARVEX_OK) {
    tarvex_async_record_error(result, rc);
    tarvex_log(result->context, TARVEX_LOG_WARNING,
               "Could not asynchronously validate service key [result %p, error %d].",
               static_cast<void *>(result), static_cast<int>(rc));
    // Called directly, with no nested operation started, so the base operation is still on top as
    // after_servicekey expects.
    after_servicekey(result);
    return;
  }
  if (key == nullptr) {
    after_servicekey(result);
    return;
  }
  tarvex_async_validate_servicekey(result, key, run->signed_request, run->requirement,
                                   run->identity, after_servicekey);
}

}  // namespace

extern "C" {

TARVEX_EXPORT tarvex_result tarvex_validate_identity(
    tarvex_context *context, const char *authorization, const tarvex_request *signed_request,
    const tarvex_validation_requirement *requirement, tarvex_identity **out) {
  return validate(context, authorization, nullptr, signed_request, requirement, out);
}

TARVEX_EXPORT tarvex_result tarvex_validate_identity_with_proof(
    tarvex_context *context, const char *authorization, const char *proof,
    const tarvex_request *signed_request, const tarvex_validation_requirement *requirement,
    tarvex_identity **out) {
  return validate(context, authorization, proof, signed_request, requirement, out);
}

TARVEX_EXPORT tarvex_result tarvex_async_validate_identity_begin(
    tarvex_async_result *result, const char *authorization, const tarvex_request *signed_request,
    const tarvex_validation_requirement *requirement, tarvex_async_done_callback done,
    void *done_userdata) {
  if (result == nullptr || authorization == nullptr || requirement == nullptr || done == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  tarvex_context *context = result->context;
  if (context == nullptr) return TARVEX_ERR_NO_CONTEXT;
  if (!requirement_valid(*requirement)) return TARVEX_ERR_BAD_ARGUMENT;
  if (context->async_request_callback == nullptr) return TARVEX_ERR_NO_REQUEST_CALLBACK;
  // A return before this point leaves result untouched, and done is not called.
  tarvex_result rc = tarvex_async_start(result);
  if (rc != TARVEX_OK) return rc;
  // The type has to be in place before any later step, since finish, after_servicekey and end test
  // it before they use the run.
  tarvex_async_set_type(&result->base_operation, TARVEX_OP_VALIDATE_IDENTITY);
  tarvex_async_set_done(result, done, done_userdata);
  IdentityRun *run = run_of(result);
  *run = IdentityRun{{nullptr, nullptr}, signed_request, requirement, nullptr};
  rc = tarvex_parse_autheader(authorization, &run->credentials.bearer_token,
                              &run->credentials.servicekey);
  if (rc != TARVEX_OK) return rc;
  // With nothing to validate the run completes at once, and end then hands out NULL with OK, as
  // the synchronous form does. The callback may already have released result, so it is not touched
  // after complete.
  if (run->credentials.bearer_token == nullptr && run->credentials.servicekey == nullptr) {
    complete(result);
    return TARVEX_OK;
  }
  tarvex_load_trust_keys(context);
  tarvex_log(context, TARVEX_LOG_DEBUG, "Begin validate identity [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(&result->base_operation));
  if (run->credentials.servicekey == nullptr) {
    begin_bearer(result);
    return TARVEX_OK;
  }
  tarvex_log(context, TARVEX_LOG_DEBUG, "In async validate service key [async result %p]",
             static_cast<void *>(result));
  start_servicekey(result);
  return TARVEX_OK;
}

TARVEX_EXPORT tarvex_result tarvex_async_validate_identity_end(tarvex_async_result *result,
                                                               tarvex_identity **out) {
  if (result == nullptr || result->context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // An operation above the base means that a nested step is still in place. The type is tested
  // before run_of, whose result has meaning only for an identity run.
  if (result->base_operation.above != nullptr || !is_identity_run(result)) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  IdentityRun *run = run_of(result);
  if (out == nullptr) {
    tarvex_free_identity(run->identity);
    run->identity = nullptr;
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  *out = nullptr;
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Retrieving asynchronous validate identity result %p", static_cast<void *>(result));
  tarvex_result rc = tarvex_async_result_status_expect(result, TARVEX_ASYNC_COMPLETE);
  // A run that has not ended may still be filling its identity.
  if (rc == TARVEX_ERR_FAILED) return rc;
  // A completed run may still have failed; the error recorded on the base operation decides
  // whether an identity is handed out.
  if (rc == TARVEX_OK) rc = result->base_operation.error;
  if (rc != TARVEX_OK) {
    tarvex_free_identity(run->identity);
    run->identity = nullptr;
    return rc;
  }
  *out = run->identity;
  // Ownership passes to the caller, so the run must forget the pointer or a later release could
  // free the identity again.
  run->identity = nullptr;
  return TARVEX_OK;
}

}  // extern "C"
