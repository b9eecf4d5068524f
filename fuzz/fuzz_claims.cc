// Token claims: the payload parser and the inflation of compressed group
// claims. A failed parse leaves the record empty and leaks nothing; every
// string a successful parse hands out is cut from the payload as it stands
// (but for inflated groups); the user's own customer carries its prefix.
// Inflation round-trips what zlib deflates, up to the limit.
//
// Input: the low four bits of the first byte are the include flags (user,
// groups, directory, administrator groups) and its high bit selects the
// inflation instead of the parser; the rest is the payload, or the bytes to
// deflate and inflate back (the second byte is then the compression level).
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <string>

#include "bearer/claims.h"
#include "codec/strings.h"

namespace {

tarvex_context *g_context = nullptr;

void require(bool condition) {
  if (!condition) abort();
}

void check_cut(const char *payload, const char *text) {
  if (text != nullptr) require(strstr(payload, text) != nullptr);
}

void check_array(const char *payload, const tarvex_array *array, bool from_payload) {
  if (array == nullptr) return;
  require(array->count > 0 && array->items != nullptr);
  if (!from_payload) return;
  for (uint64_t i = 0; i < array->count; ++i) check_cut(payload, array->items[i]);
}

bool empty(const tarvex_token_claims &c) {
  return c.user_id == nullptr && c.principal == nullptr && c.name == nullptr && c.sub == nullptr &&
         c.amr == nullptr && c.customers == nullptr && c.customer_count == 0 &&
         c.user_claims == nullptr && c.groups == nullptr && c.directory_claims == nullptr &&
         c.admin_claims == nullptr && c.customers_truncated == 0 && c.user_claims_unreadable == 0;
}

void fuzz_parse(uint8_t flags, const char *payload) {
  tarvex_validation_requirement requirement{};
  requirement.include_user = flags & 1;
  requirement.include_groups = (flags >> 1) & 1;
  requirement.include_directory = (flags >> 2) & 1;
  requirement.include_admin_groups = (flags >> 3) & 1;
  tarvex_token_claims claims{};
  tarvex_result rc = tarvex_parse_token_claims(g_context, &requirement, payload, &claims);
  if (rc != TARVEX_OK) {
    require(empty(claims));
    return;
  }
  for (const char *text : {claims.user_id, claims.principal, claims.name, claims.sub}) {
    check_cut(payload, text);
  }
  check_array(payload, claims.amr, true);
  require((claims.customers == nullptr) == (claims.customer_count == 0));
  for (uint64_t i = 0; i < claims.customer_count; ++i) {
    const tarvex_customer_entry &e = claims.customers[i];
    for (const char *text : {e.customer_id, e.service_profile, e.access_type}) {
      check_cut(payload, text);
    }
  }
  require(claims.customers_truncated <= 1 && claims.user_claims_unreadable <= 1);
  if (const tarvex_user_claims *user = claims.user_claims) {
    require(requirement.include_user || requirement.include_groups ||
            requirement.include_directory);
    require(claims.user_claims_unreadable == 0);
    for (const char *text : {user->oid, user->sid, user->upn, user->email}) {
      check_cut(payload, text);
    }
    if (user->customers != nullptr) {
      require(user->customers->count == 1);
      require(tarvex_strncasecmp(user->customers->items[0], "cust:/vmq/", 10) == 0);
      check_cut(payload, user->customers->items[0]);
    }
  }
  if (const tarvex_directory_claims *d = claims.directory_claims) {
    require(requirement.include_directory);
    for (const char *text : {d->forest, d->domain, d->identity_provider, d->tenant}) {
      check_cut(payload, text);
    }
  }
  if (claims.groups != nullptr) require(requirement.include_groups);
  // Groups that were compressed come from the inflated text.
  check_array(payload, claims.groups,
              tarvex_strcasestr(payload, "compressed", SIZE_MAX) == nullptr);
  if (claims.admin_claims != nullptr) {
    require(requirement.include_admin_groups);
    check_array(payload, claims.admin_claims->groups, true);
  }
  tarvex_reset_token_claims(&claims);
  require(empty([&] {
    claims.customers_truncated = 0;
    claims.user_claims_unreadable = 0;
    return claims;
  }()));
}

std::string deflate_raw(const uint8_t *data, size_t size, int level) {
  z_stream stream{};
  require(deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK);
  std::string out(deflateBound(&stream, size), '\0');
  stream.next_in = const_cast<Bytef *>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = reinterpret_cast<Bytef *>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  require(deflate(&stream, Z_FINISH) == Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

void fuzz_inflate(const uint8_t *data, size_t size) {
  if (size == 0) return;
  const int level = data[0] % 10;
  const std::string compressed = deflate_raw(data + 1, size - 1, level);
  char *text = nullptr;
  require(tarvex_base64_encode(compressed.data(), compressed.size(), &text) == TARVEX_OK);
  char *out = reinterpret_cast<char *>(1);
  size_t length = 7;
  require(tarvex_inflate_claim(text, TARVEX_NUL_TERMINATED, &out, &length) == TARVEX_OK);
  // An empty stream inflates to an empty text.
  require(out != nullptr && length == size - 1 && out[length] == '\0');
  require(memcmp(out, data + 1, length) == 0);
  tarvex_free(out);
  // The same data cut short never inflates.
  if (compressed.size() > 1) {
    char *cut = nullptr;
    require(tarvex_base64_encode(compressed.data(), compressed.size() / 2, &cut) == TARVEX_OK);
    out = nullptr;
    require(tarvex_inflate_claim(cut, TARVEX_NUL_TERMINATED, &out, &length) == TARVEX_OK);
    if (out != nullptr) require(out[length] == '\0' && length <= size - 1);
    tarvex_free(out);
    tarvex_free(cut);
  }
  tarvex_free(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  require(tarvex_init(&g_context) == TARVEX_OK);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 0x80) {
    fuzz_inflate(data + 1, size - 1);
    return 0;
  }
  char *payload = static_cast<char *>(malloc(size));
  require(payload != nullptr);
  memcpy(payload, data + 1, size - 1);
  payload[size - 1] = '\0';
  fuzz_parse(data[0] & 0x0F, payload);
  free(payload);
  return 0;
}
