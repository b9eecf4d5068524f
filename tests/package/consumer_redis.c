/* Host with the Redis adapter: starts it, installs its callbacks and stops it. */
#include <tarvex.h>
#include <tarvex/redis.h>

int main(void) {
  tarvex_context *ctx = NULL;
  tarvex_redis_options options = {0};
  if (tarvex_init(&ctx) != TARVEX_OK) return 1;
  if (tarvex_redis_global_init(&options) != TARVEX_OK) return 2;
  if (tarvex_redis_install(ctx) != TARVEX_OK) return 3;
  tarvex_redis_global_deinit();
  tarvex_deinit(ctx);
  return 0;
}
