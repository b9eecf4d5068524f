// OpenSSL's memory functions, set before OpenSSL allocates anything, report
// to the released-block recorder while one watches: blocks that OpenSSL
// allocates are filled with the fresh byte and seen again as they go.
#include "openssl_memory.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "released.h"

namespace tarvex_openssl_test {
namespace {

using tarvex::test::ReleasedBlocks;

void *watched_malloc(size_t size, const char *, int) {
  void *block = std::malloc(size);
  ReleasedBlocks *recorder = ReleasedBlocks::active();
  if (block != nullptr && recorder != nullptr) {
    size_t usable = malloc_usable_size(block);
    std::memset(block, tarvex::testing::kFreshByte, usable);
    recorder->allocated(block, usable);
  }
  return block;
}

void watched_free(void *block, const char *file, int line) {
  if (block == nullptr) return;
  if (ReleasedBlocks *recorder = ReleasedBlocks::active()) {
    // The releasing place, for the failure message.
    char where[256];
    std::snprintf(where, sizeof where, "OpenSSL %s:%d", file ? file : "?", line);
    recorder->releasing(block, malloc_usable_size(block), where);
  }
  std::free(block);
}

// While watched, always moves, so that the old block is seen as it goes.
void *watched_realloc(void *block, size_t size, const char *file, int line) {
  if (ReleasedBlocks::active() == nullptr) return std::realloc(block, size);
  if (block == nullptr) return watched_malloc(size, file, line);
  if (size == 0) {
    watched_free(block, file, line);
    return nullptr;
  }
  void *moved = watched_malloc(size, file, line);
  if (moved == nullptr) return nullptr;
  size_t old = malloc_usable_size(block);
  std::memcpy(moved, block, old < size ? old : size);
  watched_free(block, file, line);
  return moved;
}

const bool g_watched = CRYPTO_set_mem_functions(watched_malloc, watched_realloc, watched_free) == 1;

}  // namespace

bool openssl_memory_watched() { return g_watched; }

}  // namespace tarvex_openssl_test
