// The tool's key reader, linked in with the library and the adapter, with the
// global allocation functions watched: no buffer it releases holds the key.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cli.h"
#include "released.h"
#include "tarvex/openssl.h"

using tarvex::test::ReleasedBlocks;

// The global allocation functions report to the recorder while one watches,
// so that the standard library's strings are seen as they go. They sit on
// malloc and free, which the compiler would otherwise take for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t size) {
  void *block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  if (ReleasedBlocks *recorder = ReleasedBlocks::active()) {
    size_t usable = malloc_usable_size(block);
    std::memset(block, tarvex::testing::kFreshByte, usable);
    recorder->allocated(block, usable);
  }
  return block;
}

void operator delete(void *block) noexcept {
  if (block == nullptr) return;
  if (ReleasedBlocks *recorder = ReleasedBlocks::active()) {
    recorder->releasing(block, malloc_usable_size(block), "operator delete");
  }
  std::free(block);
}

void operator delete(void *block, size_t) noexcept { operator delete(block); }
#pragma GCC diagnostic pop

namespace {

std::string scratch_file(const std::string &contents) {
  char path[] = "/tmp/tarvex-key-reader-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ::close(fd);
  return path;
}

std::string generated_key() {
  tarvex::SecretPtr<char> key;
  EXPECT_EQ(tarvex_openssl_generate_rsakey(2048, tarvex::out(key)), TARVEX_OK);
  return key ? key.get() : "";
}

// The reader trimmed leading blanks in place and then wiped only the trimmed
// length, which left the end of the key in the released buffer.
TEST(CliKeyReader, ReleasedBuffersHoldNoKeyWhateverBlanksSurroundIt) {
  const std::string key = generated_key();
  const tarvex::test::KeyMaterial material(key);
  const struct {
    const char *reason;
    std::string contents;
  } rows[] = {
      {"the key alone", key},
      {"blank lines and spaces before the key", std::string(300, ' ') + "\n\n\t" + key},
      {"blanks after the key", key + "\r\n\n" + std::string(300, ' ')},
      {"blanks on both sides", std::string(100, '\n') + key + std::string(100, ' ')},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.reason);
    const std::string path = scratch_file(row.contents);
    ReleasedBlocks blocks;
    {
      tarvex_cli::Secret loaded;
      tarvex_cli::load_private_key(path, loaded);
      EXPECT_EQ(loaded.value(), key);
    }
    blocks.stop();
    ::unlink(path.c_str());
    EXPECT_GT(blocks.released(), 0u);
    EXPECT_EQ(blocks.holding(material), std::vector<std::string>{});
  }
}

}  // namespace
