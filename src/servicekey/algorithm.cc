// The names of the service key signing algorithms.
#include "servicekey/algorithm.h"

#include "codec/strings.h"

// Translates between algorithm numbers and the names used in metadata and capabilities texts,
// giving NULL or TARVEX_ALGORITHM_DEFAULT for what it does not know.
const char *tarvex_algorithm_name(uint32_t algorithm) {
  switch (algorithm) {
    case TARVEX_ALGORITHM_QX_RSA_SHA256:
      return tarvex_algorithm_legacy_name;
    case TARVEX_ALGORITHM_QX_RSA_SHA256_2:
      return tarvex_algorithm_current_name;
    default:
      return nullptr;
  }
}

uint32_t tarvex_algorithm_number(const char *name) {
  if (name == nullptr) return TARVEX_ALGORITHM_DEFAULT;
  // SIZE_MAX sets no length limit, so "QX-RSA-SHA256-2" is not taken for the legacy name it begins
  // with.
  if (tarvex_compare_nocase(name, tarvex_algorithm_legacy_name, SIZE_MAX) == 0) {
    return TARVEX_ALGORITHM_QX_RSA_SHA256;
  }
  if (tarvex_compare_nocase(name, tarvex_algorithm_current_name, SIZE_MAX) == 0) {
    return TARVEX_ALGORITHM_QX_RSA_SHA256_2;
  }
  return TARVEX_ALGORITHM_DEFAULT;
}
