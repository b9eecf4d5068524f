/*
 * Builds one RS256 token and a context whose caches already hold what validating it needs, then
 * checks that token in three ways: full identity validation, the adapter's signature check alone
 * and a plain OpenSSL verify. The constructor works in a fixed order: key pair, token, context,
 * cache entries, then one run of each way. The three methods share the strings and handles it
 * leaves behind. reference() reuses a single digest context even though it is const, so two
 * threads must not call it at once.
 */
#include "bearer_fixture.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdlib>

#include "bearer/blacklist.h"
#include "cache/cache.h"
#include "cache/registry.h"
#include "codec/base64.h"
#include "core/ptr.h"
#include "servicekey/trustkeys.h"
#include "tarvex/openssl.h"

namespace tarvex::bench {
namespace {

// Unlike assert, this stays in release builds, so the setup calls written inside its argument
// still run there.
void check(bool ok) {
  if (!ok) std::abort();
}

// Installed as the context's request callback, so a cache miss ends the process instead of timing
// a network exchange.
int refuse_request(tarvex_context *, const tarvex_request *, tarvex_response *) {
  // The warm path asks no remote service.
  std::abort();
}

// JWT segments use the URL alphabet without padding. A 256-byte RSA-2048 signature becomes 344
// base64 characters ending in "==", and 342 here.
std::string base64url(const std::string &bytes) {
  tarvex::Ptr<char> text;
  check(tarvex_base64_encode(bytes.data(), bytes.size(), tarvex::out(text)) == TARVEX_OK);
  std::string out = text.get();
  // With no character to keep, find_last_not_of gives npos, and npos + 1 wraps to 0, so the text
  // is simply emptied.
  out.erase(out.find_last_not_of('=') + 1);
  for (char &c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// A member of acme, with the claims a directory sign-in carries.
constexpr char kPayload[] =
    "{\"user_id\":\"u-1042\",\"principal\":\"jane@acme.example\",\"name\":\"Jane Doe\","
    "\"sub\":\"s-1042\",\"amr\":[\"pwd\",\"mfa\"],\"iat\":1767000000,"
    "\"ctx_user\":\"{\\\"oid\\\":\\\"o-1042\\\",\\\"upn\\\":\\\"jane@acme.example\\\","
    "\\\"customers\\\":[\\\"cust:/vmq/acme\\\"]}\",\"exp\":4102444800}";

}  // namespace

BearerFixture::BearerFixture() {
  check(tarvex_global_init() == TARVEX_OK);
  tarvex::SecretPtr<char> private_text;
  tarvex::Ptr<char> public_text;
  tarvex::Ptr<char> pem;
  check(tarvex_openssl_generate_rsakey(2048, tarvex::out(private_text)) == TARVEX_OK);
  check(tarvex_openssl_public_rsakey(private_text.get(), tarvex::out(public_text)) == TARVEX_OK);
  check(tarvex_openssl_rsakey_to_pem(public_text.get(), TARVEX_OPENSSL_SPKI, tarvex::out(pem)) ==
        TARVEX_OK);
  public_pem_ = pem.get();
  public_text_ = public_text.get();
  // The BIO reads public_pem_ in place, so the string must not change before BIO_free; the parsed
  // key does not depend on it afterwards.
  BIO *bio = BIO_new_mem_buf(public_pem_.data(), static_cast<int>(public_pem_.size()));
  check(bio != nullptr);
  key_ = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  verify_md_ = EVP_MD_CTX_new();
  check(key_ != nullptr && verify_md_ != nullptr);

  // The signature covers these encoded characters, dot included, not the JSON itself.
  signed_text_ = base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(kPayload);
  unsigned char *signature = nullptr;
  size_t signature_length = 0;
  check(tarvex_openssl_sign_rsakey(private_text.get(), signed_text_.data(), signed_text_.size(),
                                   &signature, &signature_length) == TARVEX_OK);
  signature_.assign(reinterpret_cast<char *>(signature), signature_length);
  tarvex_free(signature);
  // The same spelling serves as the token's third part and as input to the blacklist cache key
  // below, so both must come from this one string.
  const std::string segment = base64url(signature_);
  token_ = signed_text_ + "." + segment;
  header_ = "Bearer " + token_;

  check(tarvex_init(&ctx_) == TARVEX_OK &&
        tarvex_config_string(ctx_, TARVEX_CONFIG_SERVICE_URL, "https://[service].example.net") ==
            TARVEX_OK &&
        tarvex_config_string(ctx_, TARVEX_CONFIG_SERVICE_NAME, "billing") == TARVEX_OK &&
        tarvex_config_request_callback(ctx_, refuse_request) == TARVEX_OK &&
        tarvex_openssl_install(ctx_) == TARVEX_OK);
  requirement_.customer = "acme";
  requirement_.customer_checks = 2;  // members
  requirement_.include_user = 1;

  // What the Trust service answered before.
  tarvex::Ptr<char> keys_key;
  tarvex::Ptr<char> blacklist_key;
  check(tarvex_keyset_cache_key(ctx_, "trust", nullptr, "acme", tarvex::out(keys_key)) ==
            TARVEX_OK &&
        tarvex_blacklist_cache_key(ctx_, segment.c_str(), tarvex::out(blacklist_key)) == TARVEX_OK);
  // The cached set carries the public half of the key that signed the token; another key here
  // would make validate() fail.
  const std::string set = std::string("{\"isMultiTenantService\":true,") +
                          "\"serviceProfile\":null,\"items\":[\"" + public_text.get() + "\"]}";
  check(tarvex_cache_put(tarvex_publickey_cache, keys_key.get(), set.c_str(), -1, 1, 0) ==
            TARVEX_OK &&
        tarvex_cache_put(tarvex_blacklist_cache, blacklist_key.get(), "false", -1, 1, 0) ==
            TARVEX_OK);
  // Fails early if any path is broken, and leaves the adapter's key cache warm before anything is
  // timed.
  check(validate() && reference() == 1 && adapter_verify() == 1);
}

BearerFixture::~BearerFixture() {
  tarvex_deinit(ctx_);
  EVP_MD_CTX_free(verify_md_);
  EVP_PKEY_free(key_);
}

// A refused token can still return TARVEX_OK, with the refusal in the identity's status, so both
// are tested.
bool BearerFixture::validate() const {
  tarvex::Ptr<tarvex_identity> identity;
  tarvex_result rc = tarvex_validate_identity(ctx_, header_.c_str(), nullptr, &requirement_,
                                              tarvex::out(identity));
  return rc == TARVEX_OK && identity && identity->status == TARVEX_STATUS_ACCEPTED &&
         identity->customer != nullptr && std::string_view(identity->customer) == "acme";
}

int BearerFixture::reference() const {
  // The one-shot verify finishes the digest, so each call has to initialise the context again.
  if (EVP_DigestVerifyInit(verify_md_, nullptr, EVP_sha256(), nullptr, key_) != 1) return -1;
  return EVP_DigestVerify(
      verify_md_, reinterpret_cast<const unsigned char *>(signature_.data()), signature_.size(),
      reinterpret_cast<const unsigned char *>(signed_text_.data()), signed_text_.size());
}

int32_t BearerFixture::adapter_verify() const {
  // Stays 0 for a signature that does not match; -1 is kept for a call that failed.
  int32_t valid = 0;
  if (tarvex_openssl_verify_rsakey(public_text_.c_str(), signed_text_.data(), signed_text_.size(),
                                   reinterpret_cast<const unsigned char *>(signature_.data()),
                                   signature_.size(), &valid) != TARVEX_OK) {
    return -1;
  }
  return valid;
}

const BearerFixture &bearer_fixture() {
  static const BearerFixture instance;
  return instance;
}

}  // namespace tarvex::bench
