/* The adapter's header compiles as C. */
#include "tarvex/curl.h"

int curl_header_install_from_c(tarvex_context *ctx) {
  tarvex_curl_options options = {0};
  options.max_transfers = TARVEX_CURL_DEFAULT_MAX_TRANSFERS;
  (void)options;
  return (int)tarvex_curl_install(ctx);
}
