#include "test_keys.h"

#include <gtest/gtest.h>

#include <array>

namespace tarvex_openssl_test {

KeyPair make_key(uint32_t bits) {
  char *raw = nullptr;
  EXPECT_EQ(tarvex_openssl_generate_rsakey(bits, &raw), TARVEX_OK);
  tarvex::Ptr<char> private_text(raw);
  raw = nullptr;
  EXPECT_EQ(tarvex_openssl_public_rsakey(private_text.get(), &raw), TARVEX_OK);
  tarvex::Ptr<char> public_text(raw);
  if (!private_text || !public_text) return {};
  return {private_text.get(), public_text.get()};
}

const KeyPair &main_key() {
  static const KeyPair key = make_key(0);
  return key;
}

const KeyPair &other_key() {
  static const KeyPair key = make_key(2048);
  return key;
}

const KeyPair &small_key(size_t index) {
  static const std::array<KeyPair, kSmallKeys> keys = [] {
    std::array<KeyPair, kSmallKeys> made;
    for (KeyPair &key : made) key = make_key(1024);
    return made;
  }();
  return keys.at(index);
}

tarvex::Ptr<tarvex_context> make_signing_context(const char *private_text) {
  tarvex_context *raw = nullptr;
  EXPECT_EQ(tarvex_init(&raw), TARVEX_OK);
  tarvex::Ptr<tarvex_context> ctx(raw);
  if (!ctx) return ctx;
  EXPECT_EQ(tarvex_openssl_install(ctx.get()), TARVEX_OK);
  if (private_text != nullptr) {
    EXPECT_EQ(tarvex_config(ctx.get(), TARVEX_CONFIG_RSAKEY, private_text), TARVEX_OK);
  }
  return ctx;
}

}  // namespace tarvex_openssl_test
