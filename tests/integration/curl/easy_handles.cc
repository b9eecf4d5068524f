// Counts libcurl's easy handles: the test program exports its own
// curl_easy_init, to which the adapter's calls bind, and passes each call on.
#include "easy_handles.h"

#include <dlfcn.h>

#include <atomic>

namespace curl_test {
namespace {
std::atomic<size_t> created{0};
}  // namespace

size_t easy_handles_created() { return created.load(); }

}  // namespace curl_test

// Default visibility: the program is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) void *curl_easy_init(void) {
  using Init = void *(*)();
  static const Init real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "curl_easy_init"));
  ++curl_test::created;
  return real();
}
