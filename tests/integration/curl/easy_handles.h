// The easy handles that the adapter has created so far in this program.
#ifndef TARVEX_TESTS_INTEGRATION_CURL_EASY_HANDLES_H
#define TARVEX_TESTS_INTEGRATION_CURL_EASY_HANDLES_H

#include <cstddef>

namespace curl_test {

size_t easy_handles_created();

}  // namespace curl_test

#endif
