// JSON Web Tokens: splitting, the header check, the spelling and
// verification of the signature, the signature check with one refetch in both
// forms, and the expiry.
#include "bearer/jwt.h"

#include <string.h>

#include "codec/base64.h"
#include "codec/json.h"
#include "codec/strings.h"

namespace {

using tarvex::Ptr;

constexpr uint32_t kAccepted = TARVEX_STATUS_ACCEPTED;
constexpr uint32_t kRejected = TARVEX_STATUS_BAD_BEARER_TOKEN;

// The Trust key set of a token is the one published for its customer.
const char *trust_customer(const char *customer) {
  return customer != nullptr && *customer != '\0' ? customer : "root";
}

void log_not_validated(const tarvex_context *context) {
  tarvex_log(context, TARVEX_LOG_ERROR, "Could not validate the bearer token signature.");
}

// The checks before any key is needed: the header, then the spelling of the
// signature. When both pass, *signed_text holds the text to verify.
tarvex_result prepare_signature(const tarvex_context *context, const char *header,
                                const char *payload, const char *signature, bool *accepted,
                                char **signed_text) {
  *signed_text = nullptr;
  tarvex_result rc = tarvex_jwt_check_header(context, header, accepted);
  if (rc != TARVEX_OK || !*accepted) return rc;
  // A respelled signature is refused before the keys are fetched: it would
  // never verify with the keys fetched once more either.
  if (!tarvex_jwt_signature_canonical(signature)) {
    *accepted = false;
    return TARVEX_OK;
  }
  rc = tarvex_jwt_signed_text(header, payload, signed_text);
  if (rc != TARVEX_OK) *accepted = false;
  return rc;
}

// One more lookup, bypassing the cache, when no key verified a set in hand
// and public keys are cached and may be refetched.
bool wants_refetch(const tarvex_context *context, uint32_t status, const tarvex_keyset *keys) {
  return status != kAccepted && keys != nullptr && context->publickey_lifetime >= 1 &&
         context->publickey_refetch != 0;
}

// Operation 5: the signature check of one token.
struct SignatureOp {
  const char *signature;  // not owned
  char *signed_text;      // owned
  const char *customer;   // not owned: the Trust key set's customer
  tarvex_keyset *keys;    // owned slot of the key lookups
  uint32_t *status;
};

void release_signature_op(SignatureOp *data) {
  tarvex_free(data->signed_text);
  data->signed_text = nullptr;
  tarvex_free_keyset(data->keys);
  data->keys = nullptr;
}

void log_not_begun(const tarvex_context *context, tarvex_async_result *result, tarvex_result rc) {
  tarvex_log(context, TARVEX_LOG_WARNING,
             "Could not asynchronously validate JWT token signature [result %p, error %d].",
             static_cast<void *>(result), static_cast<int>(rc));
}

// The code of a result that no longer runs.
tarvex_result not_running_code(tarvex_async_result *result) {
  const uint32_t status = tarvex_async_status(result);
  if (status == TARVEX_ASYNC_RUNNING) return TARVEX_OK;
  return status == TARVEX_ASYNC_CANCELLED ? TARVEX_ERR_CANCELLED : TARVEX_ERR_FAILED;
}

// The top operation when it is operation 5 with a resume; otherwise logs,
// records TARVEX_ERR_BAD_ARGUMENT and gives NULL.
tarvex_async_op *signature_on_top(tarvex_async_result *result) {
  tarvex_async_op *top = tarvex_async_top(result);
  if (tarvex_async_type_check(top, TARVEX_OP_VALIDATE_JWT_SIGNATURE) == TARVEX_OK &&
      top->resume != nullptr) {
    return top;
  }
  tarvex_log(result->context, TARVEX_LOG_ERROR, "Error with active operation or its next method.");
  tarvex_async_record_error(result, TARVEX_ERR_BAD_ARGUMENT);
  return nullptr;
}

// Ends operation 5 with code.
void end_signature(tarvex_async_result *result, tarvex_async_op *op, tarvex_result code) {
  release_signature_op(tarvex_op_data<SignatureOp>(op));
  tarvex_async_op *popped = tarvex_async_pop_step(result, TARVEX_OP_VALIDATE_JWT_SIGNATURE, op);
  if (popped != nullptr) tarvex_async_unwind(result, popped, code);
}

void refetched_keys(tarvex_async_result *result);

// After the first key lookup: verify, and look the keys up once more when wanted.
void keys_arrived(tarvex_async_result *result) {
  tarvex_async_op *top = tarvex_async_top(result);
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Continuing async validate JWT token signature [async result %p, op %p, error %d]",
             static_cast<void *>(result), static_cast<void *>(top),
             static_cast<int>(top != nullptr ? top->error : 0));
  tarvex_async_op *op = signature_on_top(result);
  if (op == nullptr) return;
  auto *data = tarvex_op_data<SignatureOp>(op);
  tarvex_result code = op->error;
  if (code == TARVEX_OK) code = not_running_code(result);
  if (code == TARVEX_OK) {
    code = tarvex_jwt_verify_signature(result->context, data->signature, data->signed_text,
                                       data->keys, data->status);
    if (code != TARVEX_OK) {
      tarvex_log(result->context, TARVEX_LOG_ERROR, "Could not validate the JWT token signature.");
    } else if (wants_refetch(result->context, *data->status, data->keys)) {
      tarvex_free_keyset(data->keys);
      data->keys = nullptr;
      tarvex_async_get_public_keys(result, tarvex_service_trust, nullptr, data->customer, 1,
                                   &data->keys, nullptr, refetched_keys);
      return;
    }
  } else {
    tarvex_log(result->context, TARVEX_LOG_WARNING,
               "Validating JWT token signature bad status or error %d [result %p].",
               static_cast<int>(code), static_cast<void *>(result));
  }
  end_signature(result, op, code);
}

// After the refetch: the second verification is final.
void refetched_keys(tarvex_async_result *result) {
  tarvex_async_op *op = signature_on_top(result);
  if (op == nullptr) return;
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Completing JWT token signature validation [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(op));
  auto *data = tarvex_op_data<SignatureOp>(op);
  tarvex_result code = op->error;
  if (code == TARVEX_OK) code = not_running_code(result);
  if (code == TARVEX_OK) {
    code = tarvex_jwt_verify_signature(result->context, data->signature, data->signed_text,
                                       data->keys, data->status);
  }
  if (code != TARVEX_OK) {
    tarvex_log(result->context, TARVEX_LOG_WARNING,
               "Could not complete validate JWT token signature [result %p, error %d].",
               static_cast<void *>(result), static_cast<int>(code));
  }
  end_signature(result, op, code);
}

}  // namespace

tarvex_result tarvex_jwt_split(const char *token, tarvex_array *segments) {
  return tarvex_split_at_most(token, ".", 4, segments);
}

tarvex_result tarvex_jwt_signed_text(const char *header, const char *payload, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (header == nullptr || payload == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  const size_t header_length = strlen(header);
  const size_t payload_length = strlen(payload);
  Ptr<char> text = tarvex::make_block<char>(header_length + payload_length + 2);
  if (!text) return TARVEX_ERR_NO_MEMORY;
  memcpy(text.get(), header, header_length);
  text.get()[header_length] = '.';
  memcpy(text.get() + header_length + 1, payload, payload_length + 1);
  *out = text.release();
  return TARVEX_OK;
}

tarvex_result tarvex_jwt_check_header(const tarvex_context *context, const char *header,
                                      bool *accepted) {
  if (accepted == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *accepted = false;
  if (context == nullptr || header == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  Ptr<char> decoded;
  tarvex_result rc =
      tarvex_jwt_decode_segment(header, TARVEX_NUL_TERMINATED, tarvex::out(decoded), nullptr);
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_ERROR, "Could not decode the token header.");
    return rc;
  }
  if (!decoded) {
    tarvex_log(context, TARVEX_LOG_ERROR, "Could not read the token signing algorithm.");
    return TARVEX_OK;
  }
  Ptr<char> alg;
  rc = tarvex_json_get_string(decoded.get(), "alg", tarvex::out(alg));
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_ERROR, "Could not read the token signing algorithm.");
    return rc;
  }
  const char *configured = context->bearertoken_requirement.algorithm;
  if (!alg || configured == nullptr ||
      tarvex_compare_nocase(alg.get(), configured, SIZE_MAX) != 0) {
    tarvex_log(context, TARVEX_LOG_ERROR,
               "Could not validate the bearer token signing algorithm: %s.", alg ? alg.get() : "");
    return TARVEX_OK;
  }
  *accepted = true;
  return TARVEX_OK;
}

bool tarvex_jwt_signature_canonical(const char *segment) {
  if (segment == nullptr) return true;
  const size_t length = strcspn(segment, "=+/");
  if (segment[length] != '\0') return false;
  if (length == 0) return true;
  const char last = segment[length - 1];
  const int value = tarvex_base64_decode_value(last == '-' ? '+' : last == '_' ? '/' : last);
  if (value < 0) return true;
  // The last character of a group of two carries 4 unused bits, of a group of three 2.
  switch (length % 4) {
    case 2:
      return (value & 0x0F) == 0;
    case 3:
      return (value & 0x03) == 0;
    default:
      return true;
  }
}

tarvex_result tarvex_jwt_verify_signature(tarvex_context *context, const char *signature,
                                          const char *signed_text, const tarvex_keyset *keys,
                                          uint32_t *status) {
  if (status == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *status = kRejected;
  if (signature == nullptr) {
    tarvex_log(context, TARVEX_LOG_ERROR, "Could not validate bearer token signature.");
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  if (!tarvex_jwt_signature_canonical(signature)) return TARVEX_OK;
  Ptr<char> bytes;
  size_t count = 0;
  tarvex_result rc =
      tarvex_jwt_decode_segment(signature, TARVEX_NUL_TERMINATED, tarvex::out(bytes), &count);
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_ERROR, "Could not validate bearer token signature.");
    return rc;
  }
  const uint64_t key_count = keys != nullptr ? keys->keys.count : 0;
  for (uint64_t i = 0; i < key_count; ++i) {
    int32_t valid = 0;
    rc = tarvex_verify(context, reinterpret_cast<const unsigned char *>(bytes.get()), count,
                       signed_text, TARVEX_NUL_TERMINATED, keys->keys.items[i], &valid);
    if (rc != TARVEX_OK) {
      tarvex_log(context, TARVEX_LOG_ERROR, "Could not validate bearer token signature.");
      return rc;
    }
    if (valid) {
      *status = kAccepted;
      return TARVEX_OK;
    }
  }
  tarvex_log(context, TARVEX_LOG_INFO,
             "Could not find matching public key for bearer token: %d public key(s) tried.",
             static_cast<int>(key_count));
  return TARVEX_OK;
}

tarvex_result tarvex_validate_jwt_signature(tarvex_context *context, const char *header,
                                            const char *payload, const char *signature,
                                            const char *customer, uint32_t *status) {
  if (status == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *status = kRejected;
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  bool accepted = false;
  Ptr<char> signed_text;
  tarvex_result rc =
      prepare_signature(context, header, payload, signature, &accepted, tarvex::out(signed_text));
  if (rc != TARVEX_OK) log_not_validated(context);
  if (rc != TARVEX_OK || !accepted) return rc;

  const char *keys_customer = trust_customer(customer);
  for (int refetch = 0; refetch <= 1; ++refetch) {
    Ptr<tarvex_keyset> keys;
    rc = tarvex_get_public_keys(context, tarvex_service_trust, nullptr, keys_customer, refetch,
                                nullptr, tarvex::out(keys));
    if (rc == TARVEX_OK) {
      rc = tarvex_jwt_verify_signature(context, signature, signed_text.get(), keys.get(), status);
    }
    if (rc != TARVEX_OK) {
      log_not_validated(context);
      return rc;
    }
    if (refetch || !wants_refetch(context, *status, keys.get())) break;
  }
  return TARVEX_OK;
}

void tarvex_async_validate_jwt_signature(tarvex_async_result *result, const char *header,
                                         const char *payload, const char *signature,
                                         const char *customer, uint32_t *status,
                                         tarvex_async_step continuation) {
  if (result == nullptr || result->context == nullptr) return;
  const tarvex_context *context = result->context;
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Beginning async validate JWT token signature [async result %p]",
             static_cast<void *>(result));
  if (status != nullptr) *status = kRejected;
  bool accepted = false;
  Ptr<char> signed_text;
  tarvex_result rc = TARVEX_ERR_BAD_ARGUMENT;
  if (status != nullptr) {
    rc =
        prepare_signature(context, header, payload, signature, &accepted, tarvex::out(signed_text));
  }
  tarvex_async_op *op = nullptr;
  if (rc == TARVEX_OK && accepted) {
    rc = tarvex_async_push(result, TARVEX_OP_VALIDATE_JWT_SIGNATURE, &op);
  }
  if (rc != TARVEX_OK || !accepted) {
    // A rejected header records nothing: the caller sees the status.
    tarvex_async_record_error(result, rc);
    log_not_begun(context, result, rc);
    if (continuation != nullptr) continuation(result);
    return;
  }
  op->resume = continuation;
  auto *data = tarvex_op_data<SignatureOp>(op);
  *data = SignatureOp{signature, signed_text.release(), trust_customer(customer), nullptr, status};
  tarvex_async_get_public_keys(result, tarvex_service_trust, nullptr, data->customer, 0,
                               &data->keys, nullptr, keys_arrived);
}

tarvex_result tarvex_check_token_expiry(const tarvex_context *context, const char *payload,
                                        bool detailed, uint32_t *status) {
  if (status == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *status = kRejected;
  if (context == nullptr || payload == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  const tarvex_bearertoken_requirement &requirement = context->bearertoken_requirement;
  if (!requirement.check_expiry) {
    *status = kAccepted;
    return TARVEX_OK;
  }
  // A NaN or an infinity would compare as never expired.
  double expiration = 0;
  tarvex_result rc = tarvex_json_get_finite_number(payload, "exp", &expiration);
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_ERROR, "Could not read the token expiration timestamp.");
    return rc;
  }
  const double now = tarvex_now();
  const double skew = static_cast<double>(requirement.clock_skew);
  // A clock that cannot be read cannot tell that the token is still valid.
  if (expiration > 0 && (now < 0 || now - skew > expiration)) {
    if (detailed) {
      tarvex_log(context, TARVEX_LOG_WARNING,
                 "Rejecting expired bearer token. now=%f, expiration=%f, clock_skew=%f", now,
                 expiration, skew);
    } else {
      tarvex_log(context, TARVEX_LOG_WARNING, "Rejecting expired bearer token.");
    }
    return TARVEX_OK;
  }
  *status = kAccepted;
  return TARVEX_OK;
}
