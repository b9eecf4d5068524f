// Initial values of the context's settings, shared by the context functions
// and the setters that map 0 or 0xFFFFFFFF to a default.
#ifndef TARVEX_SRC_CORE_SETTINGS_H
#define TARVEX_SRC_CORE_SETTINGS_H

#include <stdint.h>

namespace tarvex::defaults {

constexpr uint32_t kMaxResponseSize = 65536;
constexpr uint32_t kRequestTimeout = 10;
constexpr uint32_t kSigningAlgorithm = 2;
constexpr int32_t kPolicyLifetime = 600;
constexpr int32_t kPublickeyLifetime = 1800;
constexpr int32_t kCapabilitiesLifetime = 3600;
constexpr int32_t kBlacklistLifetime = 900;
constexpr int32_t kCustomerLifetime = 900;
constexpr uint32_t kStaleLimit = 86400;
constexpr uint32_t kServicekeyMaxAge = 1800;
constexpr uint32_t kClockSkew = 300;
constexpr uint32_t kCheckExpiry = 1;
constexpr uint32_t kFailureThreshold = 0;
constexpr uint32_t kSuccessThreshold = 2;
constexpr uint32_t kOpenSeconds = 30;

}  // namespace tarvex::defaults

// The constant bearer algorithm name; only other names are owned copies, so
// that a setting is released exactly when it does not point here.
inline constexpr char tarvex_rs256_name[] = "RS256";

#endif
