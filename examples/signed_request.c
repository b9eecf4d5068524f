/* A host that signs its own outgoing request with a service key and sends it
 * through the libcurl adapter, in plain C.
 *
 *   tarvex-signed-request KEY_FILE SERVICE URL [JSON_BODY]
 *
 * KEY_FILE holds the calling service's private key, as an RSA key text or in
 * PEM. Without JSON_BODY the request is a GET, with it a POST of that body.
 * Prints "HTTP <status>" and the response body; exits 0 for a 2xx answer.
 * Plain "http" URLs are accepted only on loopback, for the stub services. */
#include <stdio.h>
#include <string.h>

#include <tarvex.h>
#include <tarvex/curl.h>
#include <tarvex/openssl.h>

/* Key files are small; anything larger is not a key. */
#define KEY_FILE_LIMIT (1u << 20)

static int fail(const char *what, tarvex_result rc) {
  fprintf(stderr, "tarvex-signed-request: %s (result code %u)\n", what, (unsigned)rc);
  return 1;
}

/* A new NUL-terminated copy of text, released with tarvex_free. */
static char *copy_text(const char *text) {
  size_t length = strlen(text);
  char *copy = tarvex_alloc(length + 1);
  if (copy != NULL) memcpy(copy, text, length + 1);
  return copy;
}

/* Reads the key file into *key_text: an RSA key text as it is, a PEM key
 * converted to one. Returns TARVEX_OK or the code of what failed. */
static tarvex_result load_key(const char *path, char **key_text) {
  *key_text = NULL;
  FILE *file = fopen(path, "rb");
  if (file == NULL) return TARVEX_ERR_BAD_ARGUMENT;
  char *text = tarvex_alloc(KEY_FILE_LIMIT + 1);
  if (text == NULL) {
    fclose(file);
    return TARVEX_ERR_NO_MEMORY;
  }
  size_t length = fread(text, 1, KEY_FILE_LIMIT + 1, file);
  fclose(file);
  if (length == 0 || length > KEY_FILE_LIMIT) {
    tarvex_free(text);
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  text[length] = '\0';
  tarvex_result rc = TARVEX_OK;
  if (strstr(text, "-----BEGIN") != NULL) {
    rc = tarvex_openssl_pem_to_rsakey(text, length, key_text);
  } else {
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
      text[--length] = '\0';
    }
    *key_text = copy_text(text);
    if (*key_text == NULL) rc = TARVEX_ERR_NO_MEMORY;
  }
  /* The buffer held a private key. */
  memset(text, 0, KEY_FILE_LIMIT + 1);
  tarvex_free(text);
  return rc;
}

/* Prints the response body as the adapter's reader hands it out. */
static int print_body(const tarvex_response *response) {
  if (response->read == NULL) return 0;
  char buffer[4096];
  for (;;) {
    size_t n = response->read(buffer, sizeof buffer, response->read_userdata);
    if (n == 0) return 0;
    if (n == TARVEX_READ_ABORTED || n == TARVEX_READ_ERROR) {
      fprintf(stderr, "tarvex-signed-request: the body broke off\n");
      return 1;
    }
    fwrite(buffer, 1, n, stdout);
  }
}

/* Builds the request record, signs its URL and sends it. The host owns every
 * string of a record that it fills for its own request. */
static int send_signed(tarvex_context *ctx, char *url, char *body) {
  tarvex_request request = {0};
  request.method = body != NULL ? TARVEX_METHOD_POST : TARVEX_METHOD_GET;
  request.url = url;

  /* The signature covers the URL exactly as it is sent. */
  char *servicekey = NULL, *authorization = NULL;
  tarvex_result rc = tarvex_create_servicekey(ctx, 0, &request, &servicekey);
  if (rc != TARVEX_OK) return fail("cannot create the service key", rc);
  rc = tarvex_create_autheader(NULL, servicekey, 1, &authorization);
  tarvex_free(servicekey);
  if (rc != TARVEX_OK) return fail("cannot create the Authorization value", rc);

  char authorization_name[] = "Authorization";
  char content_type_name[] = "Content-Type";
  char json[] = "application/json";
  tarvex_kvpair headers[2] = {{authorization_name, authorization}, {content_type_name, json}};
  request.headers = headers;
  request.header_count = 1;
  if (body != NULL) {
    request.body = body;
    request.body_length = strlen(body);
    request.header_count = 2;
  }
  int32_t timeout = 10;
  request.timeout = &timeout;

  tarvex_response response = {0};
  tarvex_curl_request_callback(ctx, &request, &response);
  tarvex_free(authorization);
  if (response.status == 0) {
    fprintf(stderr, "tarvex-signed-request: no answer from %s\n", url);
    return 1;
  }
  printf("HTTP %u\n", (unsigned)response.status);
  int broken = print_body(&response);
  printf("\n");
  return broken || response.status < 200 || response.status > 299;
}

static int is_loopback_http(const char *url) {
  static const char *const prefixes[] = {"http://127.0.0.1:", "http://127.0.0.1/",
                                         "http://localhost:", "http://localhost/",
                                         "http://[::1]:",     "http://[::1]/"};
  for (size_t i = 0; i < sizeof prefixes / sizeof prefixes[0]; ++i) {
    if (strncmp(url, prefixes[i], strlen(prefixes[i])) == 0) return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: tarvex-signed-request KEY_FILE SERVICE URL [JSON_BODY]\n");
    return 2;
  }
  char *url = argv[3];
  char *body = argc == 5 ? argv[4] : NULL;

  tarvex_result rc = tarvex_global_init();
  if (rc != TARVEX_OK) return fail("cannot initialise tarvex", rc);
  tarvex_curl_options options = {0};
  options.allow_plain_http = (uint32_t)is_loopback_http(url);
  rc = tarvex_curl_global_init(&options);
  if (rc != TARVEX_OK) {
    tarvex_global_deinit();
    return fail("cannot start the libcurl adapter", rc);
  }

  int status = 1;
  tarvex_context *ctx = NULL;
  char *key = NULL;
  if ((rc = tarvex_init(&ctx)) != TARVEX_OK) {
    fail("cannot create a context", rc);
  } else if ((rc = load_key(argv[1], &key)) != TARVEX_OK) {
    fail("cannot read the key file", rc);
  } else if ((rc = tarvex_config(ctx, TARVEX_CONFIG_SERVICE_NAME, argv[2])) != TARVEX_OK) {
    fail("bad service name", rc);
  } else if ((rc = tarvex_config(ctx, TARVEX_CONFIG_RSAKEY, key)) != TARVEX_OK) {
    fail("the key file holds no usable RSA key", rc);
  } else if ((rc = tarvex_openssl_install(ctx)) != TARVEX_OK) {
    fail("cannot install the OpenSSL callbacks", rc);
  } else {
    status = send_signed(ctx, url, body);
  }
  if (key != NULL) {
    memset(key, 0, strlen(key));
    tarvex_free(key);
  }
  tarvex_curl_global_deinit();
  tarvex_deinit(ctx);
  tarvex_global_deinit();
  return status;
}
