/* The adapter's header compiles as C. */
#include "tarvex/redis.h"

/* Assigning both callbacks to the library's typedefs and both default macros to option fields lets
   a C compiler check their types; tarvex_redis_install alone acts. */
int redis_header_install_from_c(tarvex_context *ctx) {
  tarvex_redis_options options = {0};
  tarvex_replay_store_callback record = tarvex_redis_replay_callback;
  tarvex_async_replay_store_callback async_record = tarvex_redis_async_replay_callback;
  options.port = TARVEX_REDIS_DEFAULT_PORT;
  options.key_prefix = TARVEX_REDIS_DEFAULT_KEY_PREFIX;
  (void)options;
  (void)record;
  (void)async_record;
  return (int)tarvex_redis_install(ctx);
}
