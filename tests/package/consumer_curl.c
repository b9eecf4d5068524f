/* Host with the libcurl adapter: starts it, installs its callbacks and stops it. */
#include <tarvex.h>
#include <tarvex/curl.h>

int main(void) {
  tarvex_context *ctx = NULL;
  tarvex_curl_options options = {0};
  if (tarvex_init(&ctx) != TARVEX_OK) return 1;
  if (tarvex_curl_global_init(&options) != TARVEX_OK) return 2;
  if (tarvex_curl_install(ctx) != TARVEX_OK) return 3;
  tarvex_curl_global_deinit();
  tarvex_deinit(ctx);
  return 0;
}
