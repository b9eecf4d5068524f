// The one-time load of preconfigured Trust keys and capability.
#include "servicekey/preconfigured.h"

#include <string.h>

#include "cache/registry.h"
#include "codec/strings.h"
#include "servicekey/capabilities.h"

namespace {

// {"isMultiTenantService":true,"serviceProfile":null,"items":["k1","k2"]},
// built at whatever length the keys need.
tarvex_result keyset_text(const tarvex_array &keys, char **out) {
  static constexpr char kHead[] =
      "{\"isMultiTenantService\":true,\"serviceProfile\":null,\"items\":[";
  static constexpr char kTail[] = "]}";
  size_t length = sizeof kHead - 1 + sizeof kTail - 1;
  for (uint64_t i = 0; i < keys.count; ++i) length += strlen(keys.items[i]) + 3;
  tarvex::Ptr<char> text = tarvex::make_block<char>(length + 1);
  if (!text) return TARVEX_ERR_NO_MEMORY;
  char *fill = text.get();
  memcpy(fill, kHead, sizeof kHead - 1);
  fill += sizeof kHead - 1;
  for (uint64_t i = 0; i < keys.count; ++i) {
    if (i > 0) *fill++ = ',';
    const size_t key_length = strlen(keys.items[i]);
    *fill++ = '"';
    memcpy(fill, keys.items[i], key_length);
    fill += key_length;
    *fill++ = '"';
  }
  memcpy(fill, kTail, sizeof kTail);
  *out = text.release();
  return TARVEX_OK;
}

// The Trust keys are RSA key texts (base64), checked when they were set, so
// they need no escaping inside the JSON strings. Returns TARVEX_ERR_NO_MEMORY
// when the keys could not be stored for want of memory, else TARVEX_OK (other
// failures are logged).
tarvex_result store_trust_keys(const tarvex_context *context) {
  tarvex::Ptr<tarvex_array> keys = tarvex::make_record<tarvex_array>();
  tarvex::Ptr<char> text;
  tarvex_result rc =
      keys ? tarvex_split(context->trust_publickeys, ";", keys.get()) : TARVEX_ERR_NO_MEMORY;
  if (rc == TARVEX_OK) rc = keyset_text(*keys, tarvex::out(text));
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING, "Could not create cache payload for trust public keys");
    return rc == TARVEX_ERR_NO_MEMORY ? rc : TARVEX_OK;
  }
  tarvex::Ptr<char> key;
  rc = tarvex_keyset_cache_key(context, tarvex_service_trust, nullptr, nullptr, tarvex::out(key));
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Could not create cache keys for public keys: service='%s'", tarvex_service_trust);
    return rc == TARVEX_ERR_NO_MEMORY ? rc : TARVEX_OK;
  }
  rc = tarvex_cache_put(tarvex_publickey_cache, key.get(), text.get(), 0, 0,
                        static_cast<double>(context->stale_limit));
  if (rc != TARVEX_OK) {
    tarvex_log(context, TARVEX_LOG_WARNING,
               "Could not cache preconfigured Trust public keys, error=%d", static_cast<int>(rc));
  }
  return rc == TARVEX_ERR_NO_MEMORY ? rc : TARVEX_OK;
}

}  // namespace

void tarvex_load_trust_keys(const tarvex_context *context) {
  if (context == nullptr || context->trust_publickeys == nullptr) return;
  if (tarvex_trustkeys_loaded.load(std::memory_order_acquire)) return;
  if (tarvex_trustkeys_mutex == nullptr) return;
  tarvex::MutexLock lock(tarvex_trustkeys_mutex);
  if (tarvex_trustkeys_loaded.load(std::memory_order_relaxed)) return;
  // Both are stored without replace, so a load that ran out of memory is
  // simply made again by the next validation: the stand-ins are not lost.
  tarvex_result keys = store_trust_keys(context);
  tarvex_result capability = tarvex_store_preconfigured_capability(context);
  if (keys == TARVEX_ERR_NO_MEMORY || capability == TARVEX_ERR_NO_MEMORY) return;
  tarvex_trustkeys_loaded.store(true, std::memory_order_release);
}
