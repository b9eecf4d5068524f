// OpenSSL's allocations seen by the released-block recorder.
#ifndef TARVEX_TESTS_INTEGRATION_OPENSSL_INTERNALS_OPENSSL_MEMORY_H
#define TARVEX_TESTS_INTEGRATION_OPENSSL_INTERNALS_OPENSSL_MEMORY_H

namespace tarvex_openssl_test {

// Whether OpenSSL took the watched memory functions (only possible before its
// first allocation).
bool openssl_memory_watched();

}  // namespace tarvex_openssl_test

#endif
