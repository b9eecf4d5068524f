// Looking for private key material in memory that was released: the forms a
// key's secrets take, and a recorder of the blocks released while it watches.
#ifndef TARVEX_TESTS_SUPPORT_RELEASED_H
#define TARVEX_TESTS_SUPPORT_RELEASED_H

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/internal.h"

namespace tarvex::test {

// The forms in which the secrets of one private key can sit in memory. A
// block holds key material when it holds kWindow consecutive bytes of any form.
class KeyMaterial {
 public:
  static constexpr size_t kWindow = 24;

  // From a private key text: each private number big-endian, byte-reversed
  // (as OpenSSL's BIGNUM words lie in memory) and in base64, the decoded
  // document from its first private element on, and the key text's
  // characters that encode that part.
  explicit KeyMaterial(const std::string &private_key_text);

  // Another form, for example the base64 of a DER encoding.
  void add(const std::string &name, const std::string &bytes);

  // Where block holds key material: "form at offset", empty when nowhere.
  std::vector<std::string> found_in(const unsigned char *block, size_t size) const;

 private:
  struct Form {
    std::string name;
    std::string bytes;
  };
  std::vector<Form> forms_;
  // The first eight bytes of every window, with its form and offset.
  std::unordered_multimap<uint64_t, std::pair<size_t, size_t>> windows_;
};

// While it lives, keeps a copy of each block that is allocated and then
// released through the library's allocation functions, and of blocks that
// another allocator hook reports (see allocated / releasing). One at a time.
class ReleasedBlocks {
 public:
  ReleasedBlocks();
  ~ReleasedBlocks();
  ReleasedBlocks(const ReleasedBlocks &) = delete;
  ReleasedBlocks &operator=(const ReleasedBlocks &) = delete;

  // Stops watching; the copies stay.
  void stop();
  size_t released() const;
  // One line per released block that holds key material.
  std::vector<std::string> holding(const KeyMaterial &material) const;

  // The recorder that watches now, or NULL; for other allocators' hooks,
  // which report their blocks here. What the recorder allocates and releases
  // itself while it notes a block is not reported.
  static ReleasedBlocks *active() noexcept;
  void allocated(const void *block, size_t usable) noexcept;
  void releasing(const void *block, size_t usable, const char *source) noexcept;

 private:
  struct Block {
    std::string source;
    std::string bytes;
  };
  mutable std::mutex mutex_;
  std::unordered_set<const void *> live_;  // allocated while watching
  std::vector<Block> released_;
  tarvex::testing::BlockObserver observer_{};
  bool watching_ = false;
};

}  // namespace tarvex::test

#endif
