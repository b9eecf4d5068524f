/* Host with the OpenSSL adapter: installs its callbacks and draws random bytes. */
#include <tarvex.h>
#include <tarvex/openssl.h>

int main(void) {
  tarvex_context *ctx = NULL;
  unsigned char bytes[16];
  if (tarvex_init(&ctx) != TARVEX_OK) return 1;
  if (tarvex_openssl_install(ctx) != TARVEX_OK) return 2;
  if (tarvex_rand_bytes(ctx, bytes, sizeof bytes) != TARVEX_OK) return 3;
  tarvex_deinit(ctx);
  return 0;
}
