/* Compiled as C11: the public headers must be valid C, and the interface
 * callable from C. Returns 0 when every call behaved, else the failing step. */
#include <string.h>
#include <tarvex.h>

/* The C++ test repeats these declarations as extern "C". C linkage carries no parameter types, so
   a signature changed here but not there still links. */
int tarvex_c_api_smoke(void);
int tarvex_c_api_policy(void);

/* Signing "hello" writes "olleh" and returns 5, the length of the signature. fake_verify undoes
   exactly this rule, so the two must change together. */
static size_t fake_sign(tarvex_context *ctx, const unsigned char *data, size_t length,
                        unsigned char *out, size_t capacity) {
  (void)ctx;
  (void)capacity;
  /* Not a real signature: the data reversed, enough to check the plumbing. */
  for (size_t i = 0; i < length; ++i) out[i] = data[length - 1 - i];
  return length;
}

/* Returns 1 for a match and 0 otherwise. For "hello", sig[0] must equal data[4], and so on
   inwards. */
static int32_t fake_verify(tarvex_context *ctx, const unsigned char *sig, size_t sig_length,
                           const unsigned char *data, size_t data_length, const char *key) {
  (void)ctx;
  (void)key;
  /* Equal lengths are what keep sig[i] in range below, since that loop counts up to data_length. */
  if (sig_length != data_length) return 0;
  for (size_t i = 0; i < data_length; ++i)
    if (sig[i] != data[data_length - 1 - i]) return 0;
  return 1;
}

static int32_t fake_record(tarvex_context *ctx, const char *nonce, size_t length, uint32_t lifetime,
                           void *userdata) {
  (void)ctx;
  (void)nonce;
  (void)length;
  (void)lifetime;
  (void)userdata;
  return TARVEX_REPLAY_RECORDED;
}

static int fake_async_record(tarvex_async_result *result, const char *nonce, size_t length,
                             uint32_t lifetime, void *userdata) {
  (void)nonce;
  (void)length;
  (void)lifetime;
  (void)userdata;
  /* Answers within the call itself instead of waiting: the answer is set first, then the result
     moves on. It says seen where fake_record says recorded. */
  tarvex_async_set_replay_answer(result, TARVEX_REPLAY_SEEN);
  tarvex_async_next(result);
  return 0;
}

/* The first failure puts its number in step. The later checks run only while step is 0, so the
   number survives and control still reaches the cleanup at the end. */
int tarvex_c_api_smoke(void) {
  tarvex_context *ctx = NULL;
  /* NULL from the start, because a skipped step leaves its pointer unset and the cleanup passes
     all four to tarvex_free. */
  char *header = NULL, *bearer = NULL, *service = NULL, *signature = NULL;
  int32_t valid = 0;
  int step = 0;

  /* Returns directly, as nothing has been created that would need the cleanup. */
  if (tarvex_init(&ctx) != TARVEX_OK) return 1;
  if (tarvex_config(ctx, TARVEX_CONFIG_SERVICE_NAME, "c-host") != TARVEX_OK) step = 2;
  if (!step && tarvex_config(ctx, TARVEX_CONFIG_POLICY_LIFETIME, 0) != TARVEX_OK) step = 3;
  if (!step && tarvex_config(ctx, TARVEX_CONFIG_SIGN_CALLBACK, fake_sign) != TARVEX_OK) step = 4;
  if (!step && tarvex_config(ctx, TARVEX_CONFIG_VERIFY_CALLBACK, fake_verify) != TARVEX_OK)
    step = 5;
  if (!step && tarvex_create_autheader("tok", "key", 1, &header) != TARVEX_OK) step = 6;
  if (!step && strcmp(header, "DravoAuth bearer=\"tok\", service=\"key\"") != 0) step = 7;
  if (!step && tarvex_parse_autheader(header, &bearer, &service) != TARVEX_OK) step = 8;
  if (!step && (strcmp(bearer, "tok") != 0 || strcmp(service, "key") != 0)) step = 9;
  /* Goes through fake_sign, and the verification below goes through fake_verify, so a correct
     round trip shows that both callbacks were reached. */
  if (!step && tarvex_base64_sign(ctx, "hello", TARVEX_NUL_TERMINATED, &signature) != TARVEX_OK)
    step = 10;
  if (!step && tarvex_base64_verify(ctx, signature, TARVEX_NUL_TERMINATED, "hello",
                                    TARVEX_NUL_TERMINATED, "key", &valid) != TARVEX_OK)
    step = 11;
  /* Checked apart from the result code: TARVEX_OK says that the check ran, valid says that the
     signature matched. */
  if (!step && valid != 1) step = 12;
  {
    tarvex_replay_store store = {fake_record, fake_async_record, NULL};
    if (!step && tarvex_config(ctx, TARVEX_CONFIG_REPLAY_STORE, &store) != TARVEX_OK) step = 16;
  }
  if (!step && strcmp(tarvex_result_name(TARVEX_ERR_NO_MEMORY), "TARVEX_ERR_NO_MEMORY") != 0)
    step = 13;
  {
    tarvex_validation_requirement requirement = {0};
    tarvex_identity *identity = NULL;
    requirement.customer = "acme";
    /* No request callback: refused before the header is read. */
    if (!step && tarvex_validate_identity(ctx, header, NULL, &requirement, &identity) !=
                     TARVEX_ERR_NO_REQUEST_CALLBACK)
      step = 14;
    /* A refused validation must leave the output pointer as it was, so the caller has no identity
       to free. */
    if (!step && identity != NULL) step = 15;
  }
  if (!step && tarvex_global_set_capacity(TARVEX_CACHE_NONCE, 0) != TARVEX_OK) step = 16;

  tarvex_free(header);
  tarvex_free(bearer);
  tarvex_free(service);
  tarvex_free(signature);
  tarvex_deinit(ctx);
  return step;
}

/* A required policy built from a template, and an access check refused before
 * any request because the context has no request callback. */
int tarvex_c_api_policy(void) {
  /* The placeholders are filled from the arguments of tarvex_required_policy: [customer] becomes
     "acme" and [service] "orders", giving "QX:acme:orders:read". The * in the scope below is kept
     as it stands. */
  const char *permissions[] = {"QX:[customer]:[service]:read"};
  const char *scopes[] = {"QX:[customer]:*"};
  tarvex_policy template_policy = {NULL, NULL};
  tarvex_policy *required = NULL;
  tarvex_access_query query = {"acme", NULL, "orders", "orders-1", NULL, NULL};
  tarvex_context *ctx = NULL;
  /* Starts as granted, so that the denied status expected in step 8 can only have been written by
     the call. */
  uint32_t status = TARVEX_ACCESS_GRANTED;
  int step = 0;

  if (tarvex_alloc_array(permissions, 1, &template_policy.permissions) != TARVEX_OK) step = 1;
  if (!step && tarvex_alloc_array(scopes, 1, &template_policy.scopes) != TARVEX_OK) step = 2;
  if (!step &&
      tarvex_required_policy(&template_policy, "acme", "orders", NULL, &required) != TARVEX_OK)
    step = 3;
  if (!step && strcmp(required->permissions->items[0], "QX:acme:orders:read") != 0) step = 4;
  if (!step && strcmp(required->scopes->items[0], "QX:acme:*") != 0) step = 5;
  if (!step && tarvex_init(&ctx) != TARVEX_OK) step = 6;
  if (!step &&
      tarvex_check_access(ctx, required, 1, &query, &status) != TARVEX_ERR_NO_REQUEST_CALLBACK)
    step = 7;
  if (!step && status != TARVEX_ACCESS_DENIED) step = 8;

  /* The library allocated required as a whole, while template_policy lives on the stack and only
     its two arrays are released. */
  tarvex_free_policy(required);
  tarvex_reset_policy(&template_policy);
  tarvex_deinit(ctx);
  return step;
}
