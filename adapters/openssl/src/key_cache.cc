// The process-wide cache of prepared public keys.
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal.h"

namespace tarvex::openssl {
namespace {

struct Entry {
  std::string text;
  std::shared_ptr<const PreparedKey> key;
};
using EntryList = std::list<Entry>;

class KeyCache {
 public:
  // OpenSSL registers its clean-up at exit when it initialises; doing that
  // first makes it run after this cache's destructor has freed its keys.
  KeyCache() noexcept { OPENSSL_init_crypto(0, nullptr); }

  std::shared_ptr<const PreparedKey> find(std::string_view text) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = index_.find(text);
    if (found == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->key;
  }

  void store(std::string_view text, std::shared_ptr<const PreparedKey> key) noexcept {
    EntryList evicted;  // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(mutex_);
    if (capacity_ == 0 || index_.count(text) != 0) return;
    try {
      entries_.push_front(Entry{std::string(text), std::move(key)});
    } catch (...) {
      return;
    }
    try {
      index_.emplace(entries_.front().text, entries_.begin());
    } catch (...) {
      evicted.splice(evicted.begin(), entries_, entries_.begin());
      return;
    }
    trim(&evicted);
  }

  void set_capacity(size_t capacity) noexcept {
    EntryList evicted;
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = capacity;
    trim(&evicted);
  }

  size_t size() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  // Moves the least recently used entries beyond the capacity into evicted.
  // Assumes mutex_ is held.
  void trim(EntryList *evicted) noexcept {
    while (entries_.size() > capacity_) {
      index_.erase(entries_.back().text);
      evicted->splice(evicted->begin(), entries_, std::prev(entries_.end()));
    }
  }

  // mutex_ protects capacity_, entries_ and index_.
  std::mutex mutex_;
  size_t capacity_ = TARVEX_OPENSSL_DEFAULT_KEY_CACHE_CAPACITY;
  EntryList entries_;  // most recently used first
  // Views of the texts in entries_, whose nodes never move.
  std::unordered_map<std::string_view, EntryList::iterator> index_;
};

KeyCache &cache() noexcept {
  static KeyCache instance;
  return instance;
}

}  // namespace

std::shared_ptr<const PreparedKey> cache_find(std::string_view text) noexcept {
  return cache().find(text);
}

void cache_store(std::string_view text, std::shared_ptr<const PreparedKey> key) noexcept {
  cache().store(text, std::move(key));
}

}  // namespace tarvex::openssl

extern "C" {

void tarvex_openssl_set_key_cache_capacity(size_t capacity) {
  tarvex::openssl::cache().set_capacity(capacity);
}

size_t tarvex_openssl_key_cache_size(void) { return tarvex::openssl::cache().size(); }

}  // extern "C"
