// Keys generated once per test process, and small owning holders.
#ifndef TARVEX_TESTS_INTEGRATION_OPENSSL_TEST_KEYS_H
#define TARVEX_TESTS_INTEGRATION_OPENSSL_TEST_KEYS_H

#include <memory>
#include <string>

#include "tarvex.h"
#include "tarvex/openssl.h"

namespace tarvex_openssl_test {

struct TarvexDeleter {
  void operator()(void *p) const noexcept { tarvex_free(p); }
};
using Text = std::unique_ptr<char, TarvexDeleter>;
using Bytes = std::unique_ptr<unsigned char, TarvexDeleter>;

struct ContextDeleter {
  void operator()(tarvex_context *ctx) const noexcept { tarvex_deinit(ctx); }
};
using Context = std::unique_ptr<tarvex_context, ContextDeleter>;

struct KeyPair {
  std::string private_text;
  std::string public_text;
};

// Two 2048-bit key pairs, made on first use.
const KeyPair &main_key();
const KeyPair &other_key();

// Small keys for the cache tests, which need many distinct public keys.
const KeyPair &small_key(size_t index);
inline constexpr size_t kSmallKeys = 6;

KeyPair make_key(uint32_t bits);

// A context with the adapter installed and, when given, its signing key.
Context make_signing_context(const char *private_text);

}  // namespace tarvex_openssl_test

#endif
