// Keys generated once per test process.
#ifndef TARVEX_TESTS_INTEGRATION_OPENSSL_TEST_KEYS_H
#define TARVEX_TESTS_INTEGRATION_OPENSSL_TEST_KEYS_H

#include <string>

#include "core/ptr.h"
#include "tarvex.h"
#include "tarvex/openssl.h"

namespace tarvex_openssl_test {

struct KeyPair {
  std::string private_text;
  std::string public_text;
};

// Two 2048-bit key pairs, made on first use.
const KeyPair &main_key();
const KeyPair &other_key();

// Small keys for the cache tests, which need more distinct public keys than
// a thread keeps verification contexts for.
const KeyPair &small_key(size_t index);
inline constexpr size_t kSmallKeys = 10;

KeyPair make_key(uint32_t bits);

// A context with the adapter installed and, when given, its signing key.
tarvex::Ptr<tarvex_context> make_signing_context(const char *private_text);

}  // namespace tarvex_openssl_test

#endif
