/* What the README's C fragments take as given: the headers, a context and the
 * values that a host would have at hand. Each fragment becomes the body of a
 * function after this, compiled and linked with warnings as errors. */
/* explicit_bzero, which wipes a key before it is released, is a glibc extension. */
#define _DEFAULT_SOURCE 1
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tarvex.h>
#include <tarvex/curl.h>
#include <tarvex/openssl.h>
#include <tarvex/redis.h>

tarvex_context *ctx = NULL;
const char *pem_text = "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n";
const char *public_key_text = "";
const char *incoming_value = "Bearer abc";
const char *value = "DravoAuth service=\"abc\"";
const char *url = "https://orders.example.net/v1/orders";
const char *caller_key = "";
void *my_log_data = NULL;

int my_log(tarvex_context *context, uint32_t level, const char *message, size_t length,
           void *userdata) {
  (void)context;
  (void)userdata;
  return fprintf(stderr, "%u %.*s\n", (unsigned)level, (int)length, message);
}
