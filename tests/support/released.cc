/*
 * Finds out whether released memory still holds parts of a private key. KeyMaterial turns the key
 * into several byte forms and indexes each 24-byte window of them by its first eight bytes.
 * ReleasedBlocks notes the addresses allocated while it watches and copies such a block's bytes
 * when it is released. holding then runs found_in over the copies, so the search happens after the
 * fact and does not slow the hooks.
 */
#include "released.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "support.h"

namespace tarvex::test {
namespace {

// Atomic because allocator hooks on other threads may read it while a recorder starts or stops.
std::atomic<ReleasedBlocks *> g_active{nullptr};

// Set while a thread is inside the recorder, whose own allocations (from
// allocation hooks that report here) it must not see.
thread_local bool t_inside = false;

class Inside {
 public:
  // Only the outermost guard on a thread gets entered_ true, and only that one clears the flag; a
  // nested guard leaves it set for the outer one.
  Inside() noexcept : entered_(!t_inside) { t_inside = true; }
  ~Inside() {
    if (entered_) t_inside = false;
  }
  bool entered() const noexcept { return entered_; }

 private:
  bool entered_;
};

// memcpy allows an unaligned p. The byte order of the result does not matter, since the index and
// the search both use this function.
uint64_t first_eight(const unsigned char *p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The length stays the same, so a position found in the folded text also fits the original.
std::string lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string bytes_of(const unsigned char *bytes, uint64_t length) {
  return bytes != nullptr ? std::string(reinterpret_cast<const char *>(bytes), length) : "";
}

}  // namespace

KeyMaterial::KeyMaterial(const std::string &private_key_text) {
  tarvex_rsaparams *params = nullptr;
  EXPECT_EQ(tarvex_decode_rsakey(private_key_text.c_str(), &params), TARVEX_OK);
  // The failed expectation above is already reported; with no forms, found_in finds nothing.
  if (params == nullptr) return;
  EXPECT_NE(params->d_length, 0u) << "not a private key text";
  const struct {
    const char *name;
    const unsigned char *bytes;
    uint64_t length;
  } numbers[] = {
      {"D", params->d, params->d_length},
      {"P", params->p, params->p_length},
      {"Q", params->q, params->q_length},
      {"DP", params->dp, params->dp_length},
      {"DQ", params->dq, params->dq_length},
      {"InverseQ", params->inverse_q, params->inverse_q_length},
  };
  for (const auto &n : numbers) {
    std::string raw = bytes_of(n.bytes, n.length);
    add(std::string(n.name) + " bytes", raw);
    add(std::string(n.name) + " reversed", std::string(raw.rbegin(), raw.rend()));
    add(std::string(n.name) + " base64", base64(raw));
  }
  tarvex_free_rsaparams(params);

  // Whatever follows the public numbers in the document is private.
  std::string document = unbase64(private_key_text);
  std::string folded = lower(document);
  // npos is the largest size_t, so min drops the tags that are absent and keeps the earliest one
  // present.
  size_t first = std::string::npos;
  for (const char *tag : {"<p>", "<q>", "<dp>", "<dq>", "<inverseq>", "<d>"}) {
    first = std::min(first, folded.find(tag));
  }
  EXPECT_NE(first, std::string::npos) << "no private element";
  if (first == std::string::npos) return;
  // For the key text below, three document bytes make four characters. With first = 400, (400 / 3
  // + 1) * 4 = 536, and character 536 starts the group of bytes 402 to 404. The group holding byte
  // 400 is skipped because it also encodes public byte 399. The min keeps substr from throwing
  // when nothing is left.
  add("document", document.substr(first));
  // Key text characters from the first group that encodes only private bytes.
  add("key text", private_key_text.substr(std::min(private_key_text.size(), (first / 3 + 1) * 4)));
}

void KeyMaterial::add(const std::string &name, const std::string &bytes) {
  EXPECT_GE(bytes.size(), kWindow) << name << " is too short to be looked for";
  // A form shorter than one window could never match, so it is reported and left out.
  if (bytes.size() < kWindow) return;
  forms_.push_back({name, bytes});
  // The index stores form number and offset, not pointers, because forms_ may move its elements
  // when it grows.
  const size_t form = forms_.size() - 1;
  const auto *data = reinterpret_cast<const unsigned char *>(forms_.back().bytes.data());
  // A form of n bytes gives n - 23 windows: 24 bytes give one, 128 give 105.
  for (size_t offset = 0; offset + kWindow <= bytes.size(); ++offset) {
    windows_.emplace(first_eight(data + offset), std::make_pair(form, offset));
  }
}

std::vector<std::string> KeyMaterial::found_in(const unsigned char *block, size_t size) const {
  std::vector<std::string> found;
  std::vector<bool> reported(forms_.size(), false);
  for (size_t at = 0; at + kWindow <= size; ++at) {
    // Several windows can share their first eight bytes, so each candidate is compared over all
    // 24. A block shorter than 24 bytes never gets here.
    auto [begin, end] = windows_.equal_range(first_eight(block + at));
    for (auto it = begin; it != end; ++it) {
      const size_t form = it->second.first;
      if (!reported[form] &&
          std::memcmp(block + at, forms_[form].bytes.data() + it->second.second, kWindow) == 0) {
        reported[form] = true;  // the first place only
        found.push_back(forms_[form].name + " at offset " + std::to_string(at));
      }
    }
  }
  return found;
}

ReleasedBlocks::ReleasedBlocks() {
  // Lambdas without captures convert to plain function pointers; the recorder comes back through
  // userdata.
  observer_.allocated = [](const void *block, size_t usable, void *self) {
    static_cast<ReleasedBlocks *>(self)->allocated(block, usable);
  };
  observer_.releasing = [](const void *block, size_t usable, void *self) {
    static_cast<ReleasedBlocks *>(self)->releasing(block, usable, "tarvex_free");
  };
  observer_.userdata = this;
  ReleasedBlocks *expected = nullptr;
  EXPECT_TRUE(g_active.compare_exchange_strong(expected, this)) << "one recorder at a time";
  watching_ = true;
  tarvex::testing::observe_blocks(&observer_);
}

ReleasedBlocks::~ReleasedBlocks() { stop(); }

void ReleasedBlocks::stop() {
  // Makes a second call harmless, as when the destructor follows an explicit stop.
  if (!watching_) return;
  watching_ = false;
  tarvex::testing::observe_blocks(nullptr);
  ReleasedBlocks *expected = this;
  // Clears the slot only if it still holds this recorder.
  g_active.compare_exchange_strong(expected, nullptr);
}

ReleasedBlocks *ReleasedBlocks::active() noexcept { return g_active.load(); }

void ReleasedBlocks::allocated(const void *block, size_t) noexcept {
  Inside inside;
  // live_.insert may allocate and so re-enter through a hook on this thread; returning before the
  // lock avoids locking mutex_ twice.
  if (!inside.entered()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  live_.insert(block);
}

void ReleasedBlocks::releasing(const void *block, size_t usable, const char *source) noexcept {
  Inside inside;
  if (!inside.entered()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Erasing also lets a later allocation at the same address count as a new block.
  if (live_.erase(block) == 0) return;  // allocated before the recorder watched
  // Copies all usable bytes by length, so zero bytes inside the block do not cut it short.
  released_.push_back({source, std::string(static_cast<const char *>(block), usable)});
}

size_t ReleasedBlocks::released() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return released_.size();
}

// Blocks are numbered from 0 in order of release, and one block gives a line for each form found
// in it.
std::vector<std::string> ReleasedBlocks::holding(const KeyMaterial &material) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (size_t i = 0; i < released_.size(); ++i) {
    const Block &b = released_[i];
    for (const std::string &where : material.found_in(
             reinterpret_cast<const unsigned char *>(b.bytes.data()), b.bytes.size())) {
      lines.push_back("block " + std::to_string(i) + " of " + std::to_string(b.bytes.size()) +
                      " bytes released by " + b.source + " holds " + where);
    }
  }
  return lines;
}

}  // namespace tarvex::test
