// The configuration interface: the variadic entry point and the typed setters.
#include <string.h>

#include "codec/strings.h"
#include "core/internal.h"
#include "core/settings.h"
#include "tarvex/codec.h"

namespace {

// Checks the host's settings and stores them in a tarvex_context. tarvex_config wraps its variable
// arguments for tarvex_vconfig, which uses the option to decide the type of argument to read and
// passes it to the typed setter; hosts can also call those setters directly. Strings, key texts
// and the list of exempt services are copied and owned by the context, while callbacks and
// userdata pointers are stored as given. In the requirement records the selector value below asks
// for a default, whereas the integer options mostly use 0 for that. Only the RSA key can be read
// back.
constexpr uint32_t kDefaultSelector = 0xFFFFFFFFu;
// Inclusive upper end for set_lifetime: 14400 is stored, 14401 refused.
constexpr int32_t kMaxLifetime = 14400;
constexpr uint32_t kMaxResponseLimit = 262144;
constexpr uint32_t kMaxRequestTimeout = 100;
// This and the next limit must stay below kDefaultSelector, so that no accepted number can be
// mistaken for the request for a default.
constexpr uint32_t kMaxAge = 1800;
constexpr uint32_t kMaxClockSkew = 300;

bool is_empty(const char *text) { return text == nullptr || *text == '\0'; }

// Accepts min..max or the default selector.
bool in_range_or_default(uint32_t value, uint32_t min, uint32_t max) {
  // The selector is tested first because it lies above every max in use. With 10..300, the values
  // 10, 300 and 0xFFFFFFFF pass, while 9 and 301 do not.
  return value == kDefaultSelector || (value >= min && value <= max);
}

uint32_t or_default(uint32_t value, uint32_t fallback) {
  // Does no range check of its own, so callers run in_range_or_default first.
  return value == kDefaultSelector ? fallback : value;
}

// Replaces an owned string: the old value goes first, so a failed copy leaves NULL.
tarvex_result replace_string(char **field, const char *value) {
  // value must not point into the old string, which is gone before value is read.
  tarvex_free(*field);
  *field = nullptr;
  return tarvex_strdup(value, field);
}

// Replaces an owned string only once its copy exists.
tarvex_result swap_string(char **field, const char *value) {
  // On failure the old string stays in place. Since it is freed after the copy, value may even
  // point into it.
  char *copy = nullptr;
  tarvex_result rc = tarvex_strdup(value, &copy);
  if (rc != TARVEX_OK) return rc;
  tarvex_free(*field);
  *field = copy;
  return TARVEX_OK;
}

// The host callbacks: a NULL callback is refused and the old one kept.
template <typename Callback>
tarvex_result set_callback(tarvex_context *context, Callback tarvex_context::*field,
                           Callback callback) {
  // A callback can therefore be exchanged through this function but not removed.
  if (context == nullptr || callback == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  context->*field = callback;
  return TARVEX_OK;
}

tarvex_result check_rsakey(const char *text) {
  // The decoding serves only as a check, and params releases the numbers on return. A public key
  // passes too, since tarvex_decode_rsakey needs just the exponent and the modulus when it finds
  // no readable D.
  tarvex::Ptr<tarvex_rsaparams> params;
  return tarvex_decode_rsakey(text, tarvex::out(params));
}

tarvex_result check_rsakey_list(const char *text) {
  tarvex::ArrayParts parts;
  tarvex_result rc = tarvex_split(text, ";", parts.get());
  // Stops at the first key that fails and returns its code. One ";" at the end is accepted because
  // tarvex_split adds no part for it, but an empty part in the middle, as in "a;;b", is refused by
  // the decoder.
  for (uint64_t i = 0; rc == TARVEX_OK && i < parts.count(); ++i) rc = check_rsakey(parts[i]);
  return rc;
}

tarvex_result set_lifetime(int32_t *field, int32_t value, int32_t fallback) {
  // Refusal leaves the field untouched. 0 selects the fallback, while -1 is stored as it is, so
  // readers of a lifetime field must expect a negative value.
  if (value < -1 || value > kMaxLifetime) return TARVEX_ERR_BAD_ARGUMENT;
  *field = value == 0 ? fallback : value;
  return TARVEX_OK;
}

tarvex_result set_flag(uint32_t *field, int32_t value) {
  // Both -1 and 0 store 0; only 1 switches the flag on.
  if (value < -1 || value > 1) return TARVEX_ERR_BAD_ARGUMENT;
  *field = value == 1 ? 1 : 0;
  return TARVEX_OK;
}

tarvex_result set_limit(uint32_t *field, int32_t value, uint32_t max, uint32_t fallback) {
  // The sign is tested before the cast, which would turn a negative value into a huge one. 0
  // passes and selects the fallback, so a limit of zero cannot be set.
  if (value < 0 || static_cast<uint32_t>(value) > max) return TARVEX_ERR_BAD_ARGUMENT;
  *field = value == 0 ? fallback : static_cast<uint32_t>(value);
  return TARVEX_OK;
}

}  // namespace

extern "C" {

TARVEX_EXPORT tarvex_result tarvex_config(tarvex_context *context, uint32_t option, ...) {
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  va_list args;
  va_start(args, option);
  // tarvex_vconfig reads from args, so afterwards the list is good for nothing but va_end.
  tarvex_result rc = tarvex_vconfig(context, option, args);
  va_end(args);
  return rc;
}

TARVEX_EXPORT tarvex_result tarvex_vconfig(tarvex_context *context, uint32_t option, va_list args) {
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // Each va_arg type must match what the host passed for that option, since a mismatch is
  // undefined behaviour. A new option therefore needs a case here as well as in its typed setter.
  switch (option) {
    case TARVEX_CONFIG_SERVICE_URL:
    case TARVEX_CONFIG_SERVICE_NAME:
    case TARVEX_CONFIG_INSTANCE_NAME:
    case TARVEX_CONFIG_VERSION_SUFFIX:
    case TARVEX_CONFIG_RSAKEY:
    case TARVEX_CONFIG_TRUST_PUBLICKEYS:
      return tarvex_config_string(context, option, va_arg(args, const char *));
    case TARVEX_CONFIG_USERDATA:
      // The host passes a void pointer and it must be read as one; the string setter stores it
      // without looking at the bytes.
      return tarvex_config_string(context, option, static_cast<const char *>(va_arg(args, void *)));
    case TARVEX_CONFIG_POLICY_LIFETIME:
    case TARVEX_CONFIG_SIGNING_ALGORITHM:
    case TARVEX_CONFIG_PUBLICKEY_LIFETIME:
    case TARVEX_CONFIG_CAPABILITIES_LIFETIME:
    case TARVEX_CONFIG_BLACKLIST_LIFETIME:
    case TARVEX_CONFIG_PUBLICKEY_REFETCH:
    case TARVEX_CONFIG_ALLOW_CUSTOM_ADMIN:
    case TARVEX_CONFIG_CUSTOMER_LIFETIME:
    case TARVEX_CONFIG_STALE_LIMIT:
    case TARVEX_CONFIG_MAX_RESPONSE_SIZE:
    case TARVEX_CONFIG_REQUEST_TIMEOUT:
    case TARVEX_CONFIG_USE_STALE:
      return tarvex_config_int(context, option, va_arg(args, int32_t));
    case TARVEX_CONFIG_SIGN_CALLBACK:
      return tarvex_config_sign_callback(context, va_arg(args, tarvex_sign_callback));
    case TARVEX_CONFIG_REQUEST_CALLBACK:
      return tarvex_config_request_callback(context, va_arg(args, tarvex_request_callback));
    case TARVEX_CONFIG_LOG_CALLBACK: {
      // Read into locals one by one: C++ does not fix the order in which call arguments are
      // evaluated, so three va_arg uses inside the call could swap the values.
      auto callback = va_arg(args, tarvex_log_callback);
      uint32_t level = va_arg(args, uint32_t);
      void *userdata = va_arg(args, void *);
      return tarvex_config_log_callback(context, callback, level, userdata);
    }
    case TARVEX_CONFIG_RAND_CALLBACK:
      return tarvex_config_rand_callback(context, va_arg(args, tarvex_rand_callback));
    case TARVEX_CONFIG_VERIFY_CALLBACK:
      return tarvex_config_verify_callback(context, va_arg(args, tarvex_verify_callback));
    case TARVEX_CONFIG_ASYNC_REQUEST_CALLBACK:
      return tarvex_config_async_request_callback(context,
                                                  va_arg(args, tarvex_async_request_callback));
    case TARVEX_CONFIG_SERVICEKEY_REQUIREMENT:
      return tarvex_config_servicekey_requirement(
          context, va_arg(args, const tarvex_servicekey_requirement *));
    case TARVEX_CONFIG_BEARERTOKEN_REQUIREMENT:
      return tarvex_config_bearertoken_requirement(
          context, va_arg(args, const tarvex_bearertoken_requirement *));
    case TARVEX_CONFIG_CIRCUITBREAKER_REQUIREMENT:
      return tarvex_config_circuitbreaker_requirement(
          context, va_arg(args, const tarvex_circuitbreaker_requirement *));
    case TARVEX_CONFIG_REPLAY_STORE:
      return tarvex_config_replay_store(context, va_arg(args, const tarvex_replay_store *));
    default:
      // An unknown option succeeds without reading an argument or changing the context.
      return TARVEX_OK;
  }
}

TARVEX_EXPORT tarvex_result tarvex_config_string(tarvex_context *context, uint32_t option,
                                                 const char *value) {
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  switch (option) {
    case TARVEX_CONFIG_SERVICE_URL: {
      // The placeholder is matched with its exact letter case. It also ensures that the trimming
      // below leaves text behind, as that stops at the "]" at the latest.
      if (is_empty(value) || strstr(value, "[service]") == nullptr) {
        return TARVEX_ERR_BAD_ARGUMENT;
      }
      tarvex_result rc = replace_string(&context->service_url, value);
      if (rc != TARVEX_OK) return rc;
      // "host/[service]//" is stored as "host/[service]".
      tarvex_rtrim(context->service_url, "/");
      return TARVEX_OK;
    }
    case TARVEX_CONFIG_SERVICE_NAME:
    case TARVEX_CONFIG_INSTANCE_NAME:
    case TARVEX_CONFIG_VERSION_SUFFIX: {
      if (is_empty(value)) return TARVEX_ERR_BAD_ARGUMENT;
      char **field = option == TARVEX_CONFIG_SERVICE_NAME    ? &context->service_name
                     : option == TARVEX_CONFIG_INSTANCE_NAME ? &context->instance_name
                                                             : &context->version_suffix;
      // The old name is given up before the copy is made, so the field is NULL after
      // TARVEX_ERR_NO_MEMORY.
      return replace_string(field, value);
    }
    case TARVEX_CONFIG_USERDATA:
      // The pointer itself is kept, not a copy, so the host must keep what it points at alive
      // while the context may use it. NULL is accepted and clears it.
      context->userdata = const_cast<char *>(value);
      return TARVEX_OK;
    case TARVEX_CONFIG_RSAKEY: {
      // NULL or empty text removes the key, unlike the other text options, which refuse it.
      if (is_empty(value)) {
        tarvex_free_secret(context->rsakey);
        context->rsakey = nullptr;
        return TARVEX_OK;
      }
      // Checked and copied before the old key is touched, so a bad text or a lack of memory leaves
      // the current key in use.
      tarvex_result rc = check_rsakey(value);
      if (rc != TARVEX_OK) return rc;
      char *copy = nullptr;
      rc = tarvex_strdup(value, &copy);
      if (rc != TARVEX_OK) return rc;
      // The old key has to go through tarvex_free_secret, which is why swap_string with its plain
      // tarvex_free is not used here.
      tarvex_free_secret(context->rsakey);
      context->rsakey = copy;
      return TARVEX_OK;
    }
    case TARVEX_CONFIG_TRUST_PUBLICKEYS: {
      if (is_empty(value)) return TARVEX_ERR_BAD_ARGUMENT;
      // Every key in the list must decode before the list is replaced; one bad entry keeps the old
      // list whole.
      tarvex_result rc = check_rsakey_list(value);
      if (rc != TARVEX_OK) return rc;
      return swap_string(&context->trust_publickeys, value);
    }
    default:
      // An option that takes another type of value also ends here and changes nothing.
      return TARVEX_OK;
  }
}

TARVEX_EXPORT tarvex_result tarvex_config_int(tarvex_context *context, uint32_t option,
                                              int32_t value) {
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  namespace d = tarvex::defaults;
  switch (option) {
    case TARVEX_CONFIG_POLICY_LIFETIME:
      return set_lifetime(&context->policy_lifetime, value, d::kPolicyLifetime);
    case TARVEX_CONFIG_PUBLICKEY_LIFETIME:
      return set_lifetime(&context->publickey_lifetime, value, d::kPublickeyLifetime);
    case TARVEX_CONFIG_CAPABILITIES_LIFETIME:
      return set_lifetime(&context->capabilities_lifetime, value, d::kCapabilitiesLifetime);
    case TARVEX_CONFIG_BLACKLIST_LIFETIME:
      return set_lifetime(&context->blacklist_lifetime, value, d::kBlacklistLifetime);
    case TARVEX_CONFIG_CUSTOMER_LIFETIME:
      return set_lifetime(&context->customer_lifetime, value, d::kCustomerLifetime);
    case TARVEX_CONFIG_SIGNING_ALGORITHM:
      // 0 is refused here instead of selecting a default.
      if (value != 1 && value != 2) return TARVEX_ERR_BAD_ARGUMENT;
      context->signing_algorithm = static_cast<uint32_t>(value);
      return TARVEX_OK;
    case TARVEX_CONFIG_PUBLICKEY_REFETCH:
      return set_flag(&context->publickey_refetch, value);
    case TARVEX_CONFIG_ALLOW_CUSTOM_ADMIN:
      return set_flag(&context->allow_custom_admin, value);
    case TARVEX_CONFIG_USE_STALE:
      return set_flag(&context->use_stale, value);
    case TARVEX_CONFIG_STALE_LIMIT:
      // Maximum and fallback are the same number, so 0 gives the longest limit allowed.
      return set_limit(&context->stale_limit, value, d::kStaleLimit, d::kStaleLimit);
    case TARVEX_CONFIG_MAX_RESPONSE_SIZE:
      return set_limit(&context->max_response_size, value, kMaxResponseLimit, d::kMaxResponseSize);
    case TARVEX_CONFIG_REQUEST_TIMEOUT:
      return set_limit(&context->request_timeout, value, kMaxRequestTimeout, d::kRequestTimeout);
    default:
      // As in tarvex_config_string, options not handled above succeed without effect.
      return TARVEX_OK;
  }
}

TARVEX_EXPORT tarvex_result tarvex_config_sign_callback(tarvex_context *context,
                                                        tarvex_sign_callback callback) {
  return set_callback(context, &tarvex_context::sign_callback, callback);
}

TARVEX_EXPORT tarvex_result tarvex_config_verify_callback(tarvex_context *context,
                                                          tarvex_verify_callback callback) {
  return set_callback(context, &tarvex_context::verify_callback, callback);
}

TARVEX_EXPORT tarvex_result tarvex_config_rand_callback(tarvex_context *context,
                                                        tarvex_rand_callback callback) {
  return set_callback(context, &tarvex_context::rand_callback, callback);
}

TARVEX_EXPORT tarvex_result tarvex_config_request_callback(tarvex_context *context,
                                                           tarvex_request_callback callback) {
  return set_callback(context, &tarvex_context::request_callback, callback);
}

TARVEX_EXPORT tarvex_result tarvex_config_async_request_callback(
    tarvex_context *context, tarvex_async_request_callback callback) {
  return set_callback(context, &tarvex_context::async_request_callback, callback);
}

TARVEX_EXPORT tarvex_result tarvex_config_log_callback(tarvex_context *context,
                                                       tarvex_log_callback callback, uint32_t level,
                                                       void *userdata) {
  if (context == nullptr || callback == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // TARVEX_LOG_OFF is allowed by its own test; any other level above TARVEX_LOG_ERROR is refused.
  if (level > TARVEX_LOG_ERROR && level != TARVEX_LOG_OFF) return TARVEX_ERR_BAD_ARGUMENT;
  context->log_threshold = level;
  context->log_userdata = userdata;
  // Switching off stores NULL as the callback, yet the check above still wants a non-NULL callback
  // argument with TARVEX_LOG_OFF.
  context->log_callback = level == TARVEX_LOG_OFF ? nullptr : callback;
  return TARVEX_OK;
}

TARVEX_EXPORT tarvex_result tarvex_config_servicekey_requirement(
    tarvex_context *context, const tarvex_servicekey_requirement *requirement) {
  if (context == nullptr || requirement == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // Both numbers are checked before either is stored, so a refused record changes nothing. 0 is a
  // real value here and is stored as 0; the default needs the selector.
  if (!in_range_or_default(requirement->max_age, 0, kMaxAge) ||
      !in_range_or_default(requirement->clock_skew, 0, kMaxClockSkew)) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  namespace d = tarvex::defaults;
  context->servicekey_requirement.max_age = or_default(requirement->max_age, d::kServicekeyMaxAge);
  context->servicekey_requirement.clock_skew = or_default(requirement->clock_skew, d::kClockSkew);
  return TARVEX_OK;
}

TARVEX_EXPORT tarvex_result tarvex_config_bearertoken_requirement(
    tarvex_context *context, const tarvex_bearertoken_requirement *requirement) {
  if (context == nullptr || requirement == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  if (!in_range_or_default(requirement->check_expiry, 0, 1) ||
      !in_range_or_default(requirement->clock_skew, 0, kMaxClockSkew)) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  tarvex_bearertoken_requirement &current = context->bearertoken_requirement;
  tarvex_result rc = TARVEX_OK;
  // A NULL or empty name keeps the current algorithm, while the two numbers are replaced
  // regardless.
  if (!is_empty(requirement->algorithm)) {
    char *copy = nullptr;
    // A name that equals tarvex_rs256_name in any letter case is not copied; the field then points
    // at the shared constant.
    if (tarvex_compare_nocase(requirement->algorithm, tarvex_rs256_name, SIZE_MAX) != 0) {
      rc = tarvex_strdup(requirement->algorithm, &copy);
    }
    // Compares pointers, not text: the shared constant is not owned and must not be freed, whereas
    // any other pointer in this field is a copy made here.
    if (current.algorithm != tarvex_rs256_name) tarvex_free(const_cast<char *>(current.algorithm));
    // copy is NULL for the shared name and also after a failed copy, so in both cases the field
    // ends up at the constant and never at freed memory.
    current.algorithm = copy != nullptr ? copy : tarvex_rs256_name;
  }
  // The numbers are stored even when the name could not be copied: the caller
  // learns of the failed copy from the result, not from lost settings.
  namespace d = tarvex::defaults;
  current.check_expiry = or_default(requirement->check_expiry, d::kCheckExpiry);
  current.clock_skew = or_default(requirement->clock_skew, d::kClockSkew);
  return rc;
}

TARVEX_EXPORT tarvex_result tarvex_config_circuitbreaker_requirement(
    tarvex_context *context, const tarvex_circuitbreaker_requirement *requirement) {
  if (context == nullptr || requirement == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // A failure threshold of 0 is allowed, but the success threshold starts at 1 and the open time
  // at 10.
  if (!in_range_or_default(requirement->failure_threshold, 0, 100) ||
      !in_range_or_default(requirement->success_threshold, 1, 20) ||
      !in_range_or_default(requirement->open_seconds, 10, 300)) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  namespace d = tarvex::defaults;
  tarvex_circuitbreaker_requirement &current = context->circuitbreaker_requirement;
  current.failure_threshold = or_default(requirement->failure_threshold, d::kFailureThreshold);
  current.success_threshold = or_default(requirement->success_threshold, d::kSuccessThreshold);
  current.open_seconds = or_default(requirement->open_seconds, d::kOpenSeconds);
  // The old list goes before the new one is looked at, so the record passed in must not refer to
  // the context's own list. From here on an error leaves the new numbers stored and no list.
  tarvex_free_array(current.exempt_services);
  current.exempt_services = nullptr;
  const tarvex_array *exempt = requirement->exempt_services;
  // No list means no exempt services; a list that is present but empty is refused instead.
  if (exempt == nullptr) return TARVEX_OK;
  if (exempt->count == 0 || exempt->items == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  for (uint64_t i = 0; i < exempt->count; ++i) {
    // tarvex_alloc_array would copy a NULL entry as a NULL item, so such entries are stopped here.
    if (exempt->items[i] == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  }
  // Copies the strings as well as the table, so the host may release its own list after the call.
  return tarvex_alloc_array(exempt->items, exempt->count, &current.exempt_services);
}

TARVEX_EXPORT tarvex_result tarvex_config_replay_store(tarvex_context *context,
                                                       const tarvex_replay_store *store) {
  if (context == nullptr || store == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // A store that only one form could ask would let the other form skip it.
  if ((store->record == nullptr) != (store->async_record == nullptr)) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  // Copies the record but not what its userdata points at, which stays the host's.
  context->replay_store = *store;
  // Both callbacks are NULL at this point, which turns the store off, so the host's pointer is not
  // kept either.
  if (store->record == nullptr) context->replay_store.userdata = nullptr;
  return TARVEX_OK;
}

TARVEX_EXPORT tarvex_result tarvex_read_config(tarvex_context *context, uint32_t option,
                                               void *out) {
  // Only the key option says what out points at, so only it is emptied up front.
  if (option == TARVEX_CONFIG_RSAKEY && out != nullptr) *static_cast<char **>(out) = nullptr;
  if (context == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // Tested before out, so any other option gives TARVEX_ERR_UNSUPPORTED even when out is NULL.
  if (option != TARVEX_CONFIG_RSAKEY) return TARVEX_ERR_UNSUPPORTED;
  // With no key set, the copy below returns TARVEX_OK and leaves NULL in *out. Otherwise the
  // caller owns the new string, which holds the key text.
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  // A failed copy is reported, so that the host does not take it for "no key".
  return tarvex_strdup(context->rsakey, static_cast<char **>(out));
}

}  // extern "C"
