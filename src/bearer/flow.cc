// The bearer token flow: the token split, its header and signature checked,
// its expiry, its claims read, its customer decided, the blacklist asked, and
// the customer or administrator decision that fills the identity.
//
// Both forms run the same steps in the same functions (the checks of the
// payload, the administrator path of bearer/customer.h) and differ only in
// how the Trust keys, the blacklist answer, the DA answer and the policies
// arrive. The asynchronous form keeps its working state in operation 3
// (validate bearer token); operation 4 (validate JWT token) holds the
// token's segments while the signature and the blacklist are checked.
#include "bearer/flow.h"

#include "bearer/blacklist.h"
#include "bearer/claims.h"
#include "bearer/customer.h"
#include "bearer/jwt.h"
#include "codec/base64.h"
#include "codec/json.h"

namespace {

constexpr uint32_t kAccepted = TARVEX_STATUS_ACCEPTED;
constexpr uint32_t kBadToken = TARVEX_STATUS_BAD_BEARER_TOKEN;

// What one validation works on besides the segments. A plain record, so that
// it can live in operation 3's data.
struct BearerState {
  const char *token;
  const tarvex_validation_requirement *requirement;
  tarvex_identity **identity;
  tarvex_token_claims claims;
  uint32_t status;                // of the signature and the token, from 3
  const char *customer;           // decided; borrowed
  tarvex_customer_entry *entry;   // borrowed: in claims or fetched
  tarvex_customer_entry fetched;  // the DA's entry, owned
  bool custom;
};

void release_state(BearerState *state) {
  tarvex_reset_token_claims(&state->claims);
  tarvex_reset_customer_entry(&state->fetched);
  state->entry = nullptr;
  state->customer = nullptr;
}

// The checks between the signature and the blacklist: the payload decoded,
// its expiry, its claims and the customer. state->status becomes 0 when the
// token goes on, 3 when it expired, 4 when its user's own customer is not the
// one required. The expiry line carries its values when detailed is set.
tarvex_result check_payload(const tarvex_context *context, BearerState *state,
                            const char *payload_segment, bool detailed) {
  char *decoded = nullptr;
  tarvex_result rc =
      tarvex_jwt_decode_segment(payload_segment, TARVEX_NUL_TERMINATED, &decoded, nullptr);
  if (rc != TARVEX_OK) return rc;
  tarvex::Ptr<char> payload(decoded);
  // An empty payload is an object without members.
  const char *text = decoded != nullptr ? decoded : "";
  // The expiry and every claim are members of this one text.
  tarvex::JsonIndex index(text);
  uint32_t expiry = kBadToken;
  rc = tarvex_check_token_expiry(context, text, detailed, &expiry);
  if (rc != TARVEX_OK) return rc;
  if (expiry != kAccepted) {
    state->status = kBadToken;
    return TARVEX_OK;
  }
  rc = tarvex_parse_token_claims(context, state->requirement, text, &state->claims);
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_ERROR, "Could not parse JWT token claims.");
    return rc;
  }
  uint32_t decided = TARVEX_STATUS_NOT_AUTHORIZED;
  rc = tarvex_resolve_customer(state->requirement, &state->claims, &decided, &state->customer);
  if (rc != TARVEX_OK) return rc;
  state->status = decided;
  return TARVEX_OK;
}

// The customer the blacklist is asked for.
const char *blacklist_customer(const BearerState &state) {
  return state.customer != nullptr ? state.customer : state.requirement->customer;
}

void log_rejected_signature(const tarvex_context *context) {
  tarvex_log(context, TARVEX_LOG_WARNING, "Rejecting bearer token with invalid signature.");
}

// Makes the identity when there is none yet; its status starts at 3.
tarvex_result open_identity(tarvex_identity **identity) {
  if (*identity == nullptr) {
    auto made = tarvex::make_record<tarvex_identity>();
    if (!made) return TARVEX_ERR_NO_MEMORY;
    *identity = made.release();
  }
  (*identity)->status = kBadToken;
  return TARVEX_OK;
}

// The synchronous administrator path, after the blacklist.
tarvex_result admin_path(tarvex_context *context, BearerState *state, tarvex_identity *identity) {
  const tarvex_validation_requirement *requirement = state->requirement;
  bool ask_da = false;
  state->entry = tarvex_admin_entry(&state->claims, requirement, &ask_da);
  if (ask_da) {
    tarvex_result rc =
        tarvex_get_customer(context, requirement->customer, state->claims.user_id, &state->fetched);
    if (rc != TARVEX_OK) {
      identity->status = TARVEX_STATUS_INCOMPLETE;
      return rc;
    }
    state->entry = tarvex_admin_fetched_entry(&state->fetched, requirement->customer);
  }
  bool check_activity = false;
  tarvex_result rc = tarvex_admin_decide(context, identity, &state->claims, state->entry,
                                         requirement, &state->custom, &check_activity);
  if (rc != TARVEX_OK) return rc;
  if (check_activity) {
    rc = tarvex_check_active_admin(context, identity, requirement->customer, state->token);
    if (rc != TARVEX_OK) return rc;
  }
  tarvex_admin_finish(identity, state->entry, state->custom, check_activity);
  return TARVEX_OK;
}

tarvex_result validate(tarvex_context *context, BearerState *state, tarvex_array *segments,
                       tarvex_identity *identity) {
  tarvex_result rc = tarvex_jwt_split(state->token, segments);
  if (rc != TARVEX_OK) return rc;
  if (segments->count != 3) return TARVEX_OK;
  const char *header = segments->items[0];
  const char *payload = segments->items[1];
  const char *signature = segments->items[2];

  rc = tarvex_validate_jwt_signature(context, header, payload, signature,
                                     state->requirement->customer, &state->status);
  if (rc != TARVEX_OK) return rc;
  if (state->status != kAccepted) {
    log_rejected_signature(context);
    return TARVEX_OK;
  }
  rc = check_payload(context, state, payload, true);
  if (rc != TARVEX_OK || state->status != kAccepted) {
    if (rc == TARVEX_OK) identity->status = state->status;
    return rc;
  }
  rc = tarvex_check_token_blacklist(context, state->token, signature, blacklist_customer(*state),
                                    &state->status);
  if (rc != TARVEX_OK || state->status != kAccepted) return rc;
  return admin_path(context, state, identity);
}

// The asynchronous form.

// Operation 4's data: the segments, owned, and the state of operation 3.
struct JwtOp {
  BearerState *state;
  tarvex_array segments;
};

void log_not_validated(tarvex_async_result *result, tarvex_result rc) {
  tarvex_log(result->context, TARVEX_LOG_WARNING,
             "Could not asynchronously validate bearer token [result %p, error %d].",
             static_cast<void *>(result), static_cast<int>(rc));
}

void log_not_continued(tarvex_async_result *result, tarvex_result rc) {
  tarvex_log(result->context, TARVEX_LOG_WARNING,
             "Could not continue asynchronously validate bearer token [result %p, error %d].",
             static_cast<void *>(result), static_cast<int>(rc));
}

// The top operation when it is of type with a resume; otherwise logs,
// records TARVEX_ERR_BAD_ARGUMENT and gives NULL.
tarvex_async_op *on_top(tarvex_async_result *result, uint32_t type) {
  tarvex_async_op *top = tarvex_async_top(result);
  if (tarvex_async_type_check(top, type) == TARVEX_OK && top->resume != nullptr) return top;
  tarvex_log(result->context, TARVEX_LOG_ERROR, "Error with active operation or its next method.");
  tarvex_async_record_error(result, TARVEX_ERR_BAD_ARGUMENT);
  return nullptr;
}

BearerState *state_of(tarvex_async_op *op) { return tarvex_op_data<BearerState>(op); }

// Releases the working state and ends operation 3 with code (its recorded
// code when code is 0), which calls the caller's continuation.
void clean_up(tarvex_async_result *result, tarvex_async_op *op, tarvex_result code) {
  tarvex_log(result->context, TARVEX_LOG_DEBUG, "Cleaning up bearer token [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(op));
  if (code == TARVEX_OK) code = op->error;
  release_state(state_of(op));
  tarvex_async_op *popped = tarvex_async_pop_step(result, TARVEX_OP_VALIDATE_BEARER_TOKEN, op);
  if (popped != nullptr) tarvex_async_unwind(result, popped, code);
}

// Completion of the activity check (operation 11).
void admin_checked(tarvex_async_result *result) {
  tarvex_async_op *op = on_top(result, TARVEX_OP_VALIDATE_BEARER_TOKEN);
  if (op == nullptr) return;
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Completing validating bearer token [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(op));
  BearerState *state = state_of(op);
  tarvex_identity *identity = *state->identity;
  const bool stands = op->error == TARVEX_OK &&
                      tarvex_async_result_status_expect(result, TARVEX_ASYNC_RUNNING) == TARVEX_OK;
  if (!stands) identity->status = TARVEX_STATUS_NOT_AUTHORIZED;
  tarvex_admin_finish(identity, state->entry, state->custom, true);
  clean_up(result, op, TARVEX_OK);
}

// The customer or administrator decision, which fills the identity.
void check_admin(tarvex_async_result *result) {
  tarvex_async_op *op = on_top(result, TARVEX_OP_VALIDATE_BEARER_TOKEN);
  if (op == nullptr) return;
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Continuing (checking active admin) async validate bearer token [async result %p, op "
             "%p, error %d]",
             static_cast<void *>(result), static_cast<void *>(op), static_cast<int>(op->error));
  if (op->error != TARVEX_OK) {
    log_not_continued(result, op->error);
    clean_up(result, op, TARVEX_OK);
    return;
  }
  BearerState *state = state_of(op);
  tarvex_identity *identity = *state->identity;
  bool check_activity = false;
  tarvex_result rc = tarvex_admin_decide(result->context, identity, &state->claims, state->entry,
                                         state->requirement, &state->custom, &check_activity);
  if (rc == TARVEX_OK && check_activity) {
    tarvex_async_check_active_admin(result, identity, state->requirement->customer, state->token,
                                    admin_checked);
    return;
  }
  if (rc == TARVEX_OK) tarvex_admin_finish(identity, state->entry, state->custom, false);
  clean_up(result, op, rc);
}

// After the DA lookup.
void customer_fetched(tarvex_async_result *result) {
  tarvex_async_op *op = on_top(result, TARVEX_OP_VALIDATE_BEARER_TOKEN);
  if (op == nullptr) return;
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Continuing (after get customer) async validate bearer token [async result %p, op "
             "%p, error %d]",
             static_cast<void *>(result), static_cast<void *>(op), static_cast<int>(op->error));
  BearerState *state = state_of(op);
  if (op->error != TARVEX_OK) {
    log_not_continued(result, op->error);
    (*state->identity)->status = TARVEX_STATUS_INCOMPLETE;
    clean_up(result, op, TARVEX_OK);
    return;
  }
  state->entry = tarvex_admin_fetched_entry(&state->fetched, state->requirement->customer);
  check_admin(result);
}

// After the JWT validation (the resume of operation 4): the administrator
// path, unless the token was rejected or the run failed.
void continue_bearer(tarvex_async_result *result) {
  tarvex_async_op *op = on_top(result, TARVEX_OP_VALIDATE_BEARER_TOKEN);
  if (op == nullptr) return;
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Continuing async validate bearer token after validating JWT token [async result %p, "
             "op %p, error %d]",
             static_cast<void *>(result), static_cast<void *>(op), static_cast<int>(op->error));
  tarvex_async_record_error(result,
                            tarvex_async_expect_running(result, "complete validate bearer token"));
  if (op->error != TARVEX_OK) {
    log_not_validated(result, op->error);
    clean_up(result, op, TARVEX_OK);
    return;
  }
  BearerState *state = state_of(op);
  if (state->status != kAccepted) {
    (*state->identity)->status = state->status;
    clean_up(result, op, TARVEX_OK);
    return;
  }
  bool ask_da = false;
  state->entry = tarvex_admin_entry(&state->claims, state->requirement, &ask_da);
  if (ask_da) {
    tarvex_async_get_customer(result, state->requirement->customer, state->claims.user_id,
                              &state->fetched, customer_fetched);
    return;
  }
  check_admin(result);
}

// Ends operation 4 with code: its segments are released and the bearer
// validation goes on.
void end_jwt(tarvex_async_result *result, tarvex_async_op *op, tarvex_result code) {
  tarvex_reset_array(&tarvex_op_data<JwtOp>(op)->segments);
  tarvex_async_op *popped = tarvex_async_pop_step(result, TARVEX_OP_VALIDATE_JWT_TOKEN, op);
  if (popped != nullptr) tarvex_async_unwind(result, popped, code);
}

// A failure of the JWT validation: the token is not valid and its claims are dropped.
void fail_jwt(tarvex_async_result *result, tarvex_async_op *op, tarvex_result code) {
  tarvex_log(result->context, TARVEX_LOG_WARNING,
             "Could not continue asynchronously validating JWT token [result %p, error %d].",
             static_cast<void *>(result), static_cast<int>(code));
  BearerState *state = tarvex_op_data<JwtOp>(op)->state;
  tarvex_reset_token_claims(&state->claims);
  if (state->status == kAccepted) state->status = kBadToken;
  end_jwt(result, op, code);
}

// The JWT completion, after the blacklist check.
void jwt_checked(tarvex_async_result *result) {
  tarvex_async_op *op = on_top(result, TARVEX_OP_VALIDATE_JWT_TOKEN);
  if (op == nullptr) return;
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Completing async validate JWT token [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(op));
  BearerState *state = tarvex_op_data<JwtOp>(op)->state;
  tarvex_result code = op->error;
  tarvex_log_blacklist_outcome(result->context, code, state->status);
  if (code != TARVEX_OK) {
    tarvex_reset_token_claims(&state->claims);
    if (state->status == kAccepted) state->status = kBadToken;
  }
  const tarvex_result running = tarvex_async_expect_running(result, "complete validate jwt token");
  if (code == TARVEX_OK) code = running;
  end_jwt(result, op, code);
}

// After the signature: the payload's checks, then the blacklist.
void continue_jwt(tarvex_async_result *result) {
  tarvex_async_op *top = tarvex_async_top(result);
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Continuing async validate JWT token [async result %p, op %p, error %d",
             static_cast<void *>(result), static_cast<void *>(top),
             static_cast<int>(top != nullptr ? top->error : 0));
  tarvex_async_op *op = on_top(result, TARVEX_OP_VALIDATE_JWT_TOKEN);
  if (op == nullptr) return;
  JwtOp *data = tarvex_op_data<JwtOp>(op);
  BearerState *state = data->state;
  tarvex_result code = op->error;
  if (code == TARVEX_OK) code = tarvex_async_result_status_expect(result, TARVEX_ASYNC_RUNNING);
  if (code == TARVEX_OK && state->status != kAccepted) {
    log_rejected_signature(result->context);
    end_jwt(result, op, TARVEX_OK);
    return;
  }
  if (code == TARVEX_OK) {
    code = check_payload(result->context, state, data->segments.items[1], false);
  }
  if (code != TARVEX_OK) {
    fail_jwt(result, op, code);
    return;
  }
  if (state->status != kAccepted) {
    end_jwt(result, op, TARVEX_OK);
    return;
  }
  tarvex_async_check_token_blacklist(result, state->token, data->segments.items[2],
                                     blacklist_customer(*state), &state->status, jwt_checked);
}

// The split and the signature.
void begin_jwt(tarvex_async_result *result, BearerState *state) {
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Starting async validate JWT token [async result %p]", static_cast<void *>(result));
  tarvex_reset_token_claims(&state->claims);
  state->status = kBadToken;
  tarvex_array segments{nullptr, 0};
  tarvex_result rc = tarvex_async_result_status_expect(result, TARVEX_ASYNC_RUNNING);
  if (rc == TARVEX_OK) rc = tarvex_jwt_split(state->token, &segments);
  tarvex_async_op *op = nullptr;
  if (rc == TARVEX_OK && segments.count == 3) {
    rc = tarvex_async_push(result, TARVEX_OP_VALIDATE_JWT_TOKEN, &op);
  }
  if (op == nullptr) {
    tarvex_reset_array(&segments);
    tarvex_async_record_error(result, rc);
    tarvex_log(result->context, TARVEX_LOG_WARNING,
               "Could not begin asynchronously validating JWT token [result %p, error %d].",
               static_cast<void *>(result), static_cast<int>(rc));
    tarvex_reset_token_claims(&state->claims);
    continue_bearer(result);
    return;
  }
  op->resume = continue_bearer;
  JwtOp *data = tarvex_op_data<JwtOp>(op);
  *data = JwtOp{state, segments};
  tarvex_async_validate_jwt_signature(result, data->segments.items[0], data->segments.items[1],
                                      data->segments.items[2], state->requirement->customer,
                                      &state->status, continue_jwt);
}

}  // namespace

tarvex_result tarvex_validate_bearer_token(tarvex_context *context, const char *token,
                                           const tarvex_validation_requirement *requirement,
                                           tarvex_identity **identity) {
  if (token == nullptr) return TARVEX_OK;
  if (context == nullptr || requirement == nullptr || identity == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  tarvex_result rc = open_identity(identity);
  if (rc != TARVEX_OK) return rc;
  BearerState state{};
  state.token = token;
  state.requirement = requirement;
  state.identity = identity;
  state.status = kBadToken;
  tarvex_array segments{nullptr, 0};
  rc = validate(context, &state, &segments, *identity);
  tarvex_reset_array(&segments);
  release_state(&state);
  return rc;
}

void tarvex_async_validate_bearer_token(tarvex_async_result *result, const char *token,
                                        const tarvex_validation_requirement *requirement,
                                        tarvex_identity **identity,
                                        tarvex_async_step continuation) {
  if (result == nullptr || result->context == nullptr) return;
  tarvex_log(result->context, TARVEX_LOG_DEBUG, "In async validate bearer token [async result %p]",
             static_cast<void *>(result));
  tarvex_result rc = TARVEX_OK;
  if (continuation == nullptr || requirement == nullptr || identity == nullptr) {
    rc = TARVEX_ERR_BAD_ARGUMENT;
  } else if (tarvex_async_status(result) != TARVEX_ASYNC_RUNNING) {
    rc = tarvex_async_expect_running(result, "start validate bearer token");
  } else if (token == nullptr) {
    continuation(result);
    return;
  } else {
    rc = open_identity(identity);
  }
  tarvex_async_op *op = nullptr;
  if (rc == TARVEX_OK) rc = tarvex_async_push(result, TARVEX_OP_VALIDATE_BEARER_TOKEN, &op);
  if (rc != TARVEX_OK) {
    log_not_validated(result, rc);
    tarvex_async_record_error(result, rc);
    if (continuation != nullptr) continuation(result);
    return;
  }
  op->resume = continuation;
  BearerState *state = state_of(op);
  *state = BearerState{};
  state->token = token;
  state->requirement = requirement;
  state->identity = identity;
  state->status = kBadToken;
  begin_jwt(result, state);
}
