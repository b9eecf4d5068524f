// tarvex demonstration host: configures a context with the OpenSSL adapter and
// a log callback, then walks through what a service does with the library,
// printing each step. Only the public C interface is used.
#include <stdio.h>
#include <string.h>

#include <tarvex.h>
#include <tarvex/openssl.h>

namespace {

int print_log(tarvex_context *, uint32_t level, const char *message, size_t length, void *) {
  static const char *const names[] = {"debug", "info", "warning", "error"};
  printf("    [log %s] %.*s\n", level < 4 ? names[level] : "?", static_cast<int>(length), message);
  return 0;
}

bool check(const char *what, tarvex_result rc) {
  if (rc != TARVEX_OK) {
    fprintf(stderr, "FAILED: %s (result code %u)\n", what, rc);
    return false;
  }
  return true;
}

// Holds a string handed out by the library.
struct Text {
  char *p = nullptr;
  ~Text() { tarvex_free(p); }
  const char *c_str() const { return p != nullptr ? p : "(none)"; }
};

int run() {
  printf("tarvex demonstration host (%s)\n\n", TARVEX_VERSION);
  if (!check("global initialisation", tarvex_global_init())) return 1;

  tarvex_context *ctx = nullptr;
  if (!check("context", tarvex_init(&ctx))) return 1;
  struct Release {
    tarvex_context *c;
    ~Release() {
      tarvex_deinit(c);
      tarvex_global_deinit();
    }
  } release{ctx};

  printf("1. Configure a context: service name, instance, callbacks, logging\n");
  Text private_key, public_key;
  if (!check("key generation", tarvex_openssl_generate_rsakey(2048, &private_key.p))) return 1;
  if (!check("public key", tarvex_openssl_public_rsakey(private_key.p, &public_key.p))) return 1;
  if (!check("service name", tarvex_config(ctx, TARVEX_CONFIG_SERVICE_NAME, "demo-service")) ||
      !check("instance", tarvex_config(ctx, TARVEX_CONFIG_INSTANCE_NAME, "demo-1")) ||
      !check("log callback", tarvex_config(ctx, TARVEX_CONFIG_LOG_CALLBACK, print_log,
                                           TARVEX_LOG_INFO, nullptr)) ||
      !check("signing key", tarvex_config(ctx, TARVEX_CONFIG_RSAKEY, private_key.p)) ||
      !check("OpenSSL callbacks", tarvex_openssl_install(ctx))) {
    return 1;
  }
  printf("   generated a 2048-bit RSA key; its key text has %zu characters\n\n",
         strlen(private_key.p));

  printf("2. Convert the public key text to its numbers and back\n");
  tarvex_rsaparams *params = nullptr;
  if (!check("decode key", tarvex_decode_rsakey(public_key.p, &params))) return 1;
  printf("   modulus %llu bytes, exponent %llu bytes\n",
         static_cast<unsigned long long>(params->modulus_length),
         static_cast<unsigned long long>(params->exponent_length));
  Text again;
  tarvex_result rc = tarvex_encode_rsakey(params, &again.p);
  tarvex_free_rsaparams(params);
  if (!check("encode key", rc)) return 1;
  printf("   encoded again: %s\n\n", strcmp(again.p, public_key.p) == 0 ? "identical" : "DIFFERENT");

  printf("3. Sign and verify through the host callbacks\n");
  const char *message = "GET https://example.test/resource";
  Text signature;
  if (!check("sign", tarvex_base64_sign(ctx, message, TARVEX_NUL_TERMINATED, &signature.p))) {
    return 1;
  }
  int32_t valid = 0;
  if (!check("verify", tarvex_base64_verify(ctx, signature.p, TARVEX_NUL_TERMINATED, message,
                                            TARVEX_NUL_TERMINATED, public_key.p, &valid))) {
    return 1;
  }
  printf("   signature %.24s... verifies: %s\n", signature.p, valid == 1 ? "yes" : "NO");
  if (!check("verify changed", tarvex_base64_verify(ctx, signature.p, TARVEX_NUL_TERMINATED,
                                                    "GET https://example.test/other",
                                                    TARVEX_NUL_TERMINATED, public_key.p, &valid))) {
    return 1;
  }
  printf("   over a changed message: %s\n\n", valid == 1 ? "VERIFIES" : "does not verify");

  printf("4. Create a service key for an outgoing request and its Authorization value\n");
  tarvex_request request{};
  request.method = TARVEX_METHOD_GET;
  char url[] = "https://orders.example.test/v1/orders?limit=10";
  request.url = url;
  Text servicekey, header;
  if (!check("service key", tarvex_create_servicekey(ctx, 0, &request, &servicekey.p)) ||
      !check("header", tarvex_create_autheader(nullptr, servicekey.p, 1, &header.p))) {
    return 1;
  }
  printf("   Authorization: %.60s...\n", header.p);

  printf("5. Receive it: split the header and decode the service key\n");
  Text bearer, received;
  if (!check("parse header", tarvex_parse_autheader(header.p, &bearer.p, &received.p))) return 1;
  tarvex_servicekey *decoded = nullptr;
  if (!check("decode service key", tarvex_decode_servicekey(received.p, &decoded))) return 1;
  printf("   algorithm %u, service %s, instance %s, nonce %s\n", decoded->algorithm,
         decoded->service, decoded->instance != nullptr ? decoded->instance : "(none)",
         decoded->nonce != nullptr ? decoded->nonce : "(none)");
  char stamp[25];
  tarvex_format_seconds(stamp, sizeof stamp, decoded->timestamp);
  printf("   signed at %s (now %.0f)\n", stamp, tarvex_now());
  // The current layout signs the URL, the time stamp and the nonce.
  char signed_text[512];
  snprintf(signed_text, sizeof signed_text, "%s\n%s\n%s", url, stamp,
           decoded->nonce != nullptr ? decoded->nonce : "");
  rc = tarvex_base64_verify(ctx, decoded->signature, TARVEX_NUL_TERMINATED, signed_text,
                            TARVEX_NUL_TERMINATED, public_key.p, &valid);
  tarvex_free_servicekey(decoded);
  if (!check("verify service key", rc)) return 1;
  printf("   its signature verifies with the service's public key: %s\n\n",
         valid == 1 ? "yes" : "NO");

  printf("6. A bearer header value\n");
  Text token;
  if (!check("parse bearer", tarvex_parse_autheader("Bearer eyJhbGciOiJSUzI1NiJ9.e30.c2ln  ",
                                                    &token.p, nullptr))) {
    return 1;
  }
  printf("   bearer token: %s\n", token.c_str());
  printf("\nDone.\n");
  return 0;
}

}  // namespace

int main() { return run(); }
