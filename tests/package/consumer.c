/* Smallest host: creates a context, builds a header value and releases both. */
#include <stdio.h>
#include <string.h>
#include <tarvex.h>

int main(void) {
  tarvex_context *ctx = NULL;
  char *value = NULL;
  if (tarvex_init(&ctx) != TARVEX_OK) return 1;
  if (tarvex_create_autheader("token", NULL, 0, &value) != TARVEX_OK) return 2;
  int ok = strcmp(value, "DravoAuth bearer=token") == 0;
  printf("%s\n", value);
  tarvex_free(value);
  tarvex_deinit(ctx);
  return ok ? 0 : 3;
}
