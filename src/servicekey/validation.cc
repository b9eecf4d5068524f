// Validation of a decoded service key: the signed text, the signature against
// the caller's public keys with one refetch, age and nonce, and the hand-over
// to the service profile check, in both forms.
#include "servicekey/validation.h"

#include <math.h>
#include <string.h>

#include "cache/registry.h"
#include "codec/strings.h"
#include "servicekey/capabilities.h"
#include "servicekey/profile.h"
#include "servicekey/trustkeys.h"

namespace {

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

constexpr size_t kTimestampSize = 25;

// Releases a key set held on the stack at the end of the scope.
struct KeysScope {
  tarvex_keyset *keys = nullptr;
  ~KeysScope() { tarvex_free_keyset(keys); }
};

void reject(const tarvex_context *context, tarvex_identity *identity, const char *line) {
  identity->status = TARVEX_STATUS_BAD_SERVICEKEY;
  tarvex_log(context, TARVEX_LOG_WARNING, "%s", line);
}

constexpr char kInvalidSignature[] = "Rejecting service key with invalid signature.";

// No key this library makes signs a URL holding a control byte: a line feed
// would let a legacy signature over the URL pass for a current one over URL,
// time stamp and nonce. Such a key is refused before anything is fetched.
bool refuse_unsigned_url(const tarvex_context *context, const tarvex_request *signed_request,
                         tarvex_identity *identity) {
  for (const char *p = signed_request->url; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) {
      reject(context, identity, kInvalidSignature);
      return true;
    }
  }
  return false;
}

// The identity takes over the profile of a set that came back.
void take_keyset(tarvex_identity *identity, tarvex_keyset *keys) {
  if (keys == nullptr) return;
  tarvex_free(identity->service_profile);
  identity->service_profile = keys->service_profile;
  keys->service_profile = nullptr;
  identity->multi_tenant = keys->multi_tenant;
}

// What follows the public keys.
enum class Next { kDone, kRefetch, kReplayStore, kProfile };

// The nonce that the age check put into the process's own cache, if any.
struct NonceRecord {
  bool recorded = false;
  int32_t lifetime = 0;  // seconds
};

tarvex_result check_age(const tarvex_context *context, int *stop, tarvex_identity *identity,
                        const tarvex_servicekey *key, uint32_t *status, NonceRecord *record);

// An accepted key goes to the profile check when its caller's key set names
// a profile and the requirement wants the check; otherwise it is accepted.
Next profile_or_accept(const tarvex_validation_requirement &requirement,
                       tarvex_identity *identity) {
  if (!requirement.skip_service_profile && identity->service_profile != nullptr) {
    return Next::kProfile;
  }
  // A caller whose key set names no profile is accepted without the check.
  identity->status = TARVEX_STATUS_ACCEPTED;
  return Next::kDone;
}

constexpr char kInvalidNonce[] = "Rejecting service key with invalid nonce.";

// The shared replay store's answer about a nonce that the process's own
// cache accepted: recorded now goes on as a local acceptance does, recorded
// before is a replay, and a store that could not answer fails closed, so that
// an outage is never taken for a first use.
tarvex_result after_replay_answer(const tarvex_context *context,
                                  const tarvex_validation_requirement &requirement,
                                  tarvex_identity *identity, int32_t answer, Next *next) {
  *next = Next::kDone;
  if (answer > 0) {
    *next = profile_or_accept(requirement, identity);
    return TARVEX_OK;
  }
  if (answer == TARVEX_REPLAY_SEEN) {
    reject(context, identity, kInvalidNonce);
    return TARVEX_OK;
  }
  identity->status = TARVEX_STATUS_INCOMPLETE;
  tarvex_log(context, TARVEX_LOG_WARNING,
             "Could not record nonce in the shared replay store. (error code %d)",
             static_cast<int>(answer));
  return TARVEX_ERR_FAILED;
}

// The store keeps a record at least one second, however short the local one.
uint32_t store_lifetime(const NonceRecord &record) {
  return record.lifetime >= 1 ? static_cast<uint32_t>(record.lifetime) : 1;
}

// The synchronous store callback, through which every synchronous question goes.
int32_t ask_replay_store(tarvex_context *context, const char *nonce, uint32_t lifetime) {
  const tarvex_replay_store &store = context->replay_store;
  return store.record(context, nonce, strlen(nonce), lifetime, store.userdata);
}

// Steps 2 to 7 of a validation once the caller's key set (or none) is in
// *keys: the signature, the one refetch (*keys is then released), age and
// nonce, and whether the shared replay store is asked (for *lifetime
// seconds) or the profile check follows. A verdict is in the identity when
// *next is kDone.
tarvex_result after_keys(tarvex_context *context, const tarvex_servicekey &key,
                         const tarvex_request *signed_request,
                         const tarvex_validation_requirement &requirement,
                         tarvex_identity *identity, tarvex_keyset **keys, bool refetched,
                         uint32_t *lifetime, Next *next) {
  *next = Next::kDone;
  *lifetime = 0;
  take_keyset(identity, *keys);
  uint32_t status = TARVEX_STATUS_BAD_SERVICEKEY;
  tarvex_result rc = tarvex_verify_servicekey(context, &key, signed_request, *keys, &status);
  if (rc != TARVEX_OK) return rc;
  if (status != TARVEX_STATUS_ACCEPTED && !refetched && *keys != nullptr &&
      context->publickey_lifetime >= 1 && context->publickey_refetch) {
    identity->status = TARVEX_STATUS_BAD_SERVICEKEY;
    tarvex_free_keyset(*keys);
    *keys = nullptr;
    tarvex_free(identity->service_profile);
    identity->service_profile = nullptr;
    *next = Next::kRefetch;
    return TARVEX_OK;
  }
  if (status != TARVEX_STATUS_ACCEPTED) {
    reject(context, identity, kInvalidSignature);
    return TARVEX_OK;
  }
  int stop = 0;
  NonceRecord record;
  rc = check_age(context, &stop, identity, &key, &status, &record);
  if (rc != TARVEX_OK || stop) return rc;
  if (record.recorded && context->replay_store.record != nullptr) {
    *lifetime = store_lifetime(record);
    *next = Next::kReplayStore;
    return TARVEX_OK;
  }
  *next = profile_or_accept(requirement, identity);
  return TARVEX_OK;
}

tarvex_metadata key_metadata(const tarvex_servicekey &key) {
  return tarvex_metadata{TARVEX_METADATA_VALIDATE_SERVICEKEY, &key.algorithm};
}

// Operation 12.
struct ValidateOp {
  tarvex_servicekey *key;  // owned
  const tarvex_request *signed_request;
  const tarvex_validation_requirement *requirement;
  tarvex_identity *identity;
  tarvex_keyset *keys;  // owned: the caller's key set
  uint32_t algorithm_status;
  uint32_t profile_status;
  tarvex_metadata metadata;  // refers to key
};

void log_not_validated(const tarvex_context *context, tarvex_async_result *result,
                       tarvex_result rc) {
  tarvex_log(context, TARVEX_LOG_WARNING,
             "Could not asynchronously validate service key [result %p, error %d].",
             static_cast<void *>(result), static_cast<int>(rc));
}

// The top operation when it is operation 12 with a resume; otherwise logs,
// records TARVEX_ERR_BAD_ARGUMENT and gives NULL.
tarvex_async_op *validation_on_top(tarvex_async_result *result) {
  tarvex_async_op *top = tarvex_async_top(result);
  if (tarvex_async_type_check(top, TARVEX_OP_VALIDATE_SERVICEKEY) == TARVEX_OK &&
      top->resume != nullptr) {
    return top;
  }
  tarvex_log(result->context, TARVEX_LOG_ERROR, "Error with active operation or its next method.");
  tarvex_async_record_error(result, TARVEX_ERR_BAD_ARGUMENT);
  return nullptr;
}

// Records the status code of a result that no longer runs; true when it runs.
bool still_running(tarvex_async_result *result) {
  tarvex_result rc = tarvex_async_result_status_expect(result, TARVEX_ASYNC_RUNNING);
  tarvex_async_record_error(result, rc);
  return rc == TARVEX_OK;
}

// Ends operation 12 with what it recorded and resumes the operation below.
void clean_up(tarvex_async_result *result) {
  tarvex_async_op *top = tarvex_async_top(result);
  tarvex_log(result->context, TARVEX_LOG_DEBUG, "Cleaning up service key [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(top));
  tarvex_async_op *op = tarvex_async_pop_step(result, TARVEX_OP_VALIDATE_SERVICEKEY, top);
  if (op == nullptr) return;
  auto *data = tarvex_op_data<ValidateOp>(op);
  tarvex_free_servicekey(data->key);
  data->key = nullptr;
  tarvex_free_keyset(data->keys);
  data->keys = nullptr;
  tarvex_async_unwind(result, op, op->error);
}

void got_keys(tarvex_async_result *result);
void got_refetched(tarvex_async_result *result);
void replay_answered(tarvex_async_result *result);
void profiled(tarvex_async_result *result);

// Hands the nonce to the host's asynchronous replay store, which answers
// through tarvex_async_set_replay_answer and tarvex_async_next.
void ask_replay_store_async(tarvex_async_result *result, tarvex_async_op *op, uint32_t lifetime) {
  tarvex_context *context = result->context;
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Asking the shared replay store about the nonce [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(op));
  const char *nonce = tarvex_op_data<ValidateOp>(op)->key->nonce;
  const tarvex_replay_store &store = context->replay_store;
  result->replay_answer = TARVEX_REPLAY_NO_ANSWER;
  result->next = replay_answered;
  store.async_record(result, nonce, strlen(nonce), lifetime, store.userdata);
  // From here on the result belongs to the host and the continuation.
}

// Goes on as the shared decisions said.
void go_on(tarvex_async_result *result, tarvex_async_op *op, tarvex_result rc, Next next,
           uint32_t lifetime) {
  auto *data = tarvex_op_data<ValidateOp>(op);
  if (rc != TARVEX_OK) {
    tarvex_async_record_error(result, rc);
    clean_up(result);
    return;
  }
  switch (next) {
    case Next::kRefetch:
      tarvex_async_get_public_keys(result, data->key->service, data->key->instance,
                                   data->requirement->customer, 1, &data->keys, &data->metadata,
                                   got_refetched);
      return;
    case Next::kReplayStore:
      ask_replay_store_async(result, op, lifetime);
      return;
    case Next::kProfile:
      tarvex_async_validate_service_profile(result, data->identity, data->requirement,
                                            &data->profile_status, profiled);
      return;
    case Next::kDone:
      clean_up(result);
      return;
  }
}

// Runs what follows the public keys and goes on as it says.
void continue_after_keys(tarvex_async_result *result, tarvex_async_op *op, bool refetched) {
  auto *data = tarvex_op_data<ValidateOp>(op);
  Next next = Next::kDone;
  uint32_t lifetime = 0;
  tarvex_result rc =
      after_keys(result->context, *data->key, data->signed_request, *data->requirement,
                 data->identity, &data->keys, refetched, &lifetime, &next);
  go_on(result, op, rc, next, lifetime);
}

// After the shared replay store answered.
void replay_answered(tarvex_async_result *result) {
  tarvex_async_op *op = validation_on_top(result);
  if (op == nullptr) return;
  const int32_t answer = result->replay_answer;
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Continuing async validate service key after the replay store [async result %p, op "
             "%p, answer %d]",
             static_cast<void *>(result), static_cast<void *>(op), static_cast<int>(answer));
  if (!still_running(result)) {
    clean_up(result);
    return;
  }
  auto *data = tarvex_op_data<ValidateOp>(op);
  Next next = Next::kDone;
  tarvex_result rc =
      after_replay_answer(result->context, *data->requirement, data->identity, answer, &next);
  go_on(result, op, rc, next, 0);
}

// After the signing-algorithm verdict: the caller's public keys.
void after_algorithm(tarvex_async_result *result) {
  tarvex_async_op *op = validation_on_top(result);
  if (op == nullptr) return;
  const tarvex_context *context = result->context;
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Continuing async validate service key after validate signing algorithm[async result "
             "%p, op %p, error %d]",
             static_cast<void *>(result), static_cast<void *>(op), static_cast<int>(op->error));
  auto *data = tarvex_op_data<ValidateOp>(op);
  if (!still_running(result) || op->error != TARVEX_OK) {
    clean_up(result);
    return;
  }
  if (data->algorithm_status != TARVEX_STATUS_ACCEPTED) {
    data->identity->status = data->algorithm_status;
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Rejecting service key with invalid signing algorithm.");
    clean_up(result);
    return;
  }
  tarvex_async_get_public_keys(result, data->key->service, data->key->instance,
                               data->requirement->customer, 0, &data->keys, &data->metadata,
                               got_keys);
}

void got_keys(tarvex_async_result *result) {
  tarvex_async_op *op = validation_on_top(result);
  if (op == nullptr) return;
  tarvex_log(result->context, TARVEX_LOG_DEBUG,
             "Continuing async validate service key [async result %p, op %p, error %d]",
             static_cast<void *>(result), static_cast<void *>(op), static_cast<int>(op->error));
  if (!still_running(result) || op->error != TARVEX_OK) {
    tarvex_op_data<ValidateOp>(op)->identity->status = TARVEX_STATUS_INCOMPLETE;
    clean_up(result);
    return;
  }
  continue_after_keys(result, op, false);
}

void got_refetched(tarvex_async_result *result) {
  tarvex_async_op *op = validation_on_top(result);
  if (op == nullptr) return;
  // A failed second lookup ends the validation with the status still 2.
  if (!still_running(result) || op->error != TARVEX_OK) {
    clean_up(result);
    return;
  }
  continue_after_keys(result, op, true);
}

// After the service profile check (the resume of operation 15).
void profiled(tarvex_async_result *result) {
  tarvex_async_op *op = validation_on_top(result);
  if (op == nullptr) return;
  const tarvex_context *context = result->context;
  tarvex_log(context, TARVEX_LOG_DEBUG,
             "Completing validating service key [async result %p, op %p]",
             static_cast<void *>(result), static_cast<void *>(op));
  auto *data = tarvex_op_data<ValidateOp>(op);
  const tarvex_result profile_error = op->error;
  tarvex_result running = tarvex_async_expect_running(result, "complete validate service key");
  if (profile_error != TARVEX_OK || running == TARVEX_OK) {
    tarvex_apply_service_profile(context, data->identity, data->requirement, profile_error,
                                 data->profile_status);
  }
  tarvex_async_record_error(result, running);
  clean_up(result);
}

}  // namespace

tarvex_result tarvex_servicekey_signed_text(const tarvex_servicekey *key,
                                            const tarvex_request *signed_request, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (key == nullptr || signed_request == nullptr || signed_request->url == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  const char *url = signed_request->url;
  if (key->algorithm == TARVEX_ALGORITHM_QX_RSA_SHA256) return tarvex_strdup(url, out);
  if (key->algorithm != TARVEX_ALGORITHM_QX_RSA_SHA256_2) return TARVEX_ERR_FAILED;
  char timestamp[kTimestampSize];
  tarvex_result rc = tarvex_format_seconds(timestamp, sizeof timestamp, key->timestamp);
  if (rc != TARVEX_OK) return rc;
  return tarvex_join(out, "\n", url, timestamp, or_empty(key->nonce));
}

tarvex_result tarvex_verify_servicekey(tarvex_context *context, const tarvex_servicekey *key,
                                       const tarvex_request *signed_request,
                                       const tarvex_keyset *keys, uint32_t *status) {
  if (status == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *status = TARVEX_STATUS_BAD_SERVICEKEY;
  if (context == nullptr || key == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  char *text = nullptr;
  tarvex_result rc = tarvex_servicekey_signed_text(key, signed_request, &text);
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_ERROR, "Could not validate service key signature.");
    return rc;
  }
  tarvex::Ptr<char> signed_text(text);
  const char *signature = or_empty(key->signature);
  const uint64_t count = keys != nullptr ? keys->keys.count : 0;
  for (uint64_t i = 0; i < count; ++i) {
    int32_t valid = 0;
    rc = tarvex_base64_verify(context, signature, strlen(signature), text, strlen(text),
                              keys->keys.items[i], &valid);
    if (rc != TARVEX_OK) {
      tarvex_log(context, TARVEX_LOG_ERROR, "Could not validate service key signature.");
      return rc;
    }
    if (valid) {
      *status = TARVEX_STATUS_ACCEPTED;
      return TARVEX_OK;
    }
  }
  tarvex_log(context, TARVEX_LOG_INFO,
             "Could not find matching public key for service key: %d public key(s) tried.",
             static_cast<int>(count));
  return TARVEX_OK;
}

tarvex_result tarvex_check_servicekey_age(const tarvex_context *context, int *stop,
                                          tarvex_identity *identity, const tarvex_servicekey *key,
                                          uint32_t *status) {
  NonceRecord record;
  return check_age(context, stop, identity, key, status, &record);
}

namespace {

tarvex_result check_age(const tarvex_context *context, int *stop, tarvex_identity *identity,
                        const tarvex_servicekey *key, uint32_t *status, NonceRecord *record) {
  if (status == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *status = TARVEX_STATUS_ACCEPTED;
  if (context == nullptr || stop == nullptr || identity == nullptr || key == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  const double max_age = context->servicekey_requirement.max_age;
  const double skew = context->servicekey_requirement.clock_skew;
  // Seconds by which the key's time stamp lies ahead of the clock.
  double ahead = 0;
  const double stamp = key->timestamp;
  if (stamp > 0) {
    // An unreadable clock (-1) puts every key in the future.
    const double now = tarvex_now();
    const bool future = stamp > now && stamp - now > skew;
    const bool too_old = now > stamp + max_age && now - (stamp + max_age) > skew;
    if (future || too_old) {
      *status = TARVEX_STATUS_BAD_SERVICEKEY;
      reject(context, identity, "Rejecting service key with expired signature.");
      *stop = 1;
      return TARVEX_OK;
    }
    double age = now - stamp;
    if (age >= max_age) age -= max_age;
    if (age > TARVEX_SKEW_NOTE_SECONDS) {
      const auto seconds = static_cast<int64_t>(age);
      tarvex_log(context, TARVEX_LOG_WARNING,
                 "Validating service key with a clock skew of %d minutes and %d seconds.",
                 static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
    }
    if (stamp > now) ahead = ceil(stamp - now);
  }
  const char *nonce = key->nonce;
  if (nonce == nullptr || *nonce == '\0') return TARVEX_OK;
  // The record must outlive the last second at which the key is still
  // accepted, which for a key from ahead of the clock lies beyond
  // max_age + clock_skew from now. A cache entry is gone at its lifetime's
  // end, while the key is still accepted in that very second: one more.
  const auto lifetime = static_cast<int32_t>(max_age + skew + ahead + 1);
  tarvex_result rc = tarvex_cache_put(tarvex_nonce_cache, nonce, "true", lifetime, 0, 0);
  if (rc == TARVEX_OK) {
    *record = NonceRecord{true, lifetime};
    return TARVEX_OK;
  }
  tarvex_log(context, TARVEX_LOG_WARNING, "Could not cache nonce value %s. (error code %d)", nonce,
             static_cast<int>(rc));
  *stop = 1;
  if (rc == TARVEX_ERR_FAILED || rc == TARVEX_ERR_CACHE_FULL || rc == TARVEX_ERR_CACHE_EXISTS) {
    *status = TARVEX_STATUS_BAD_SERVICEKEY;
    reject(context, identity, kInvalidNonce);
    return TARVEX_OK;
  }
  tarvex_log(context, TARVEX_LOG_ERROR, "Could not validate signature nonce value: %s.", nonce);
  return rc;
}

}  // namespace

tarvex_result tarvex_validate_servicekey(tarvex_context *context, const char *proof,
                                         const tarvex_servicekey *key,
                                         const tarvex_request *signed_request,
                                         const tarvex_validation_requirement *requirement,
                                         tarvex_identity *identity) {
  if (context == nullptr || key == nullptr || signed_request == nullptr ||
      signed_request->url == nullptr || requirement == nullptr || identity == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  if (refuse_unsigned_url(context, signed_request, identity)) return TARVEX_OK;
  uint32_t algorithm_status = TARVEX_STATUS_BAD_SERVICEKEY;
  tarvex_result rc =
      tarvex_validate_signing_algorithm(context, requirement->customer, key, &algorithm_status);
  if (rc != TARVEX_OK) return rc;
  if (algorithm_status != TARVEX_STATUS_ACCEPTED) {
    identity->status = algorithm_status;
    return TARVEX_OK;
  }
  const tarvex_metadata metadata = key_metadata(*key);
  KeysScope scope;
  rc = tarvex_get_proof_keys(context, proof, key, requirement->customer, &metadata, &scope.keys);
  if (rc != TARVEX_OK) {
    identity->status = TARVEX_STATUS_INCOMPLETE;
    return rc;
  }
  Next next = Next::kDone;
  uint32_t lifetime = 0;
  rc = after_keys(context, *key, signed_request, *requirement, identity, &scope.keys, false,
                  &lifetime, &next);
  if (rc == TARVEX_OK && next == Next::kRefetch) {
    // Never through the proof: the Trust service is asked again.
    rc = tarvex_get_public_keys(context, key->service, key->instance, requirement->customer, 1,
                                &metadata, &scope.keys);
    if (rc != TARVEX_OK) return rc;
    rc = after_keys(context, *key, signed_request, *requirement, identity, &scope.keys, true,
                    &lifetime, &next);
  }
  if (rc == TARVEX_OK && next == Next::kReplayStore) {
    rc = after_replay_answer(context, *requirement, identity,
                             ask_replay_store(context, key->nonce, lifetime), &next);
  }
  if (rc != TARVEX_OK || next != Next::kProfile) return rc;
  uint32_t profile_status = TARVEX_PROFILE_NOT_ACCEPTABLE;
  return tarvex_validate_service_profile(context, identity, requirement, &profile_status);
}

void tarvex_async_validate_servicekey(tarvex_async_result *result, tarvex_servicekey *key,
                                      const tarvex_request *signed_request,
                                      const tarvex_validation_requirement *requirement,
                                      tarvex_identity *identity, tarvex_async_step resume) {
  if (result == nullptr || result->context == nullptr) {
    tarvex_free_servicekey(key);
    return;
  }
  const tarvex_context *context = result->context;
  tarvex_result rc = key != nullptr && signed_request != nullptr &&
                             signed_request->url != nullptr && requirement != nullptr &&
                             identity != nullptr
                         ? TARVEX_OK
                         : TARVEX_ERR_BAD_ARGUMENT;
  tarvex_async_op *op = nullptr;
  if (rc == TARVEX_OK) rc = tarvex_async_push(result, TARVEX_OP_VALIDATE_SERVICEKEY, &op);
  if (rc != TARVEX_OK) {
    tarvex_free_servicekey(key);
    tarvex_async_record_error(result, rc);
    log_not_validated(context, result, rc);
    if (resume != nullptr) resume(result);
    return;
  }
  op->resume = resume;
  auto *data = tarvex_op_data<ValidateOp>(op);
  *data = ValidateOp{key,
                     signed_request,
                     requirement,
                     identity,
                     nullptr,
                     TARVEX_STATUS_BAD_SERVICEKEY,
                     TARVEX_PROFILE_NOT_ACCEPTABLE,
                     key_metadata(*key)};
  if (refuse_unsigned_url(context, signed_request, identity)) {
    clean_up(result);
    return;
  }
  tarvex_async_validate_signing_algorithm(result, requirement->customer, key,
                                          &data->algorithm_status, after_algorithm);
}
