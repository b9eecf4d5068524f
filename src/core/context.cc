// The context handle: creation, reset, release and cloning.
#include <string.h>

#include "core/internal.h"
#include "core/settings.h"

namespace {

// Sets only the fields with a default of their own and frees nothing. Callbacks, userdata and the
// owned strings keep what they held, so the record must already be zeroed, and a used one must
// pass through release_owned first.
void apply_defaults(tarvex_context *context) {
  namespace d = tarvex::defaults;
  context->max_response_size = d::kMaxResponseSize;
  context->request_timeout = d::kRequestTimeout;
  context->signing_algorithm = d::kSigningAlgorithm;
  context->policy_lifetime = d::kPolicyLifetime;
  context->publickey_lifetime = d::kPublickeyLifetime;
  context->capabilities_lifetime = d::kCapabilitiesLifetime;
  context->blacklist_lifetime = d::kBlacklistLifetime;
  context->customer_lifetime = d::kCustomerLifetime;
  context->stale_limit = d::kStaleLimit;
  context->log_threshold = TARVEX_LOG_OFF;
  context->servicekey_requirement = {d::kServicekeyMaxAge, d::kClockSkew};
  context->bearertoken_requirement = {tarvex_rs256_name, d::kCheckExpiry, d::kClockSkew};
  context->circuitbreaker_requirement = {d::kFailureThreshold, d::kSuccessThreshold,
                                         d::kOpenSeconds, nullptr};
  context->version = TARVEX_VERSION;
}

// Leaves the freed pointers in place, so the caller must overwrite or discard the record at once;
// a second pass over it would free them twice.
void release_owned(tarvex_context *context) {
  tarvex_free(context->service_name);
  tarvex_free(context->instance_name);
  tarvex_free(context->service_url);
  tarvex_free(context->version_suffix);
  tarvex_free_secret(context->rsakey);
  tarvex_free(context->trust_publickeys);
  tarvex_free_array(context->circuitbreaker_requirement.exempt_services);
  // Compares addresses, not text: an owned copy that also spells the default name is still freed,
  // while the shared constant never is.
  if (context->bearertoken_requirement.algorithm != tarvex_rs256_name) {
    tarvex_free(const_cast<char *>(context->bearertoken_requirement.algorithm));
  }
}

// Gives the copy its own duplicates of the strings the source owns.
tarvex_result copy_owned(const tarvex_context *source, tarvex_context *copy) {
  const struct {
    uint32_t option;
    const char *value;
  } strings[] = {
      {TARVEX_CONFIG_SERVICE_URL, source->service_url},
      {TARVEX_CONFIG_SERVICE_NAME, source->service_name},
      {TARVEX_CONFIG_INSTANCE_NAME, source->instance_name},
      {TARVEX_CONFIG_VERSION_SUFFIX, source->version_suffix},
      {TARVEX_CONFIG_RSAKEY, source->rsakey},
      {TARVEX_CONFIG_TRUST_PUBLICKEYS, source->trust_publickeys},
  };
  for (const auto &s : strings) {
    // An unset string stays NULL in the copy, as tarvex_clone left it.
    if (s.value == nullptr) continue;
    tarvex_result rc = tarvex_config_string(copy, s.option, s.value);
    if (rc != TARVEX_OK) return rc;
  }
  tarvex_result rc = tarvex_config_bearertoken_requirement(copy, &source->bearertoken_requirement);
  if (rc != TARVEX_OK) return rc;
  return tarvex_config_circuitbreaker_requirement(copy, &source->circuitbreaker_requirement);
}

}  // namespace

extern "C" {

TARVEX_EXPORT tarvex_result tarvex_init(tarvex_context **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  auto context = tarvex::make_record<tarvex_context>();
  if (context == nullptr) return TARVEX_ERR_NO_MEMORY;
  apply_defaults(context.get());
  *out = context.release();
  return TARVEX_OK;
}

TARVEX_EXPORT void tarvex_reset(tarvex_context *context) {
  if (context == nullptr) return;
  release_owned(context);
  // Clears the pointers just freed, which makes a repeated reset harmless, and also drops the
  // callbacks, userdata and source link. The defaults have to be written after this.
  memset(context, 0, sizeof *context);
  apply_defaults(context);
}

TARVEX_EXPORT void tarvex_deinit(tarvex_context *context) {
  if (context == nullptr) return;
  tarvex_reset(context);
  tarvex_free(context);
}

TARVEX_EXPORT tarvex_result tarvex_clone(tarvex_context *context, tarvex_context **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex::Ptr<tarvex_context> copy;
  // A fresh record owns no strings yet, so the whole-struct assignment below overwrites nothing
  // that needs freeing.
  tarvex_result rc = tarvex_init(tarvex::out(copy));
  if (rc != TARVEX_OK) return rc;
  *copy = *context;
  // The copy must not release what the source owns.
  copy->service_name = nullptr;
  copy->instance_name = nullptr;
  copy->service_url = nullptr;
  copy->version_suffix = nullptr;
  // Goes back to the shared constant, the one value release_owned does not free. Until the last of
  // these pointers is replaced, both records refer to the same blocks, so no return may come in
  // between.
  copy->bearertoken_requirement.algorithm = tarvex_rs256_name;
  copy->circuitbreaker_requirement.exempt_services = nullptr;
  copy->rsakey = nullptr;
  copy->trust_publickeys = nullptr;
  rc = copy_owned(context, copy.get());
  // On failure the caller's out is still NULL and the partly filled copy is not handed out.
  if (rc != TARVEX_OK) return rc;
  // Replaces the link that the struct assignment brought along: if B was cloned from A, a clone of
  // B reports B, not A.
  copy->source = context;
  *out = copy.release();
  return TARVEX_OK;
}

TARVEX_EXPORT tarvex_result tarvex_source(tarvex_context *context, tarvex_context **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = context->source;
  return TARVEX_OK;
}

// A clone returns the same pointer as its source, since the struct assignment in tarvex_clone
// copies it without duplicating what it points to.
TARVEX_EXPORT tarvex_result tarvex_userdata(tarvex_context *context, void **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = context->userdata;
  return TARVEX_OK;
}

}  // extern "C"
