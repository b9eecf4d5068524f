// The sign cache: the prepared private keys of the contexts that signed last,
// so that a signature costs one RSA operation and not the set-up of a key.
//
// An entry is found by the context's address and the SHA-256 of the key text
// it was made from; the text itself is never kept. The library does not tell
// the adapter when a context goes, so an entry outlives its context until it
// is evicted or tarvex_openssl_global_deinit runs; a new context at the same
// address with another key replaces it at its first signature.
#include <array>
#include <list>
#include <memory>
#include <mutex>

#include "internal.h"

namespace tarvex::openssl {
namespace {

constexpr size_t kSignCacheCapacity = 8;

using TextDigest = std::array<unsigned char, 32>;

// A private key prepared for one context. OpenSSL clears an RSA key's private
// numbers when it frees them, which happens when the last signer lets go.
struct SignKey {
  const tarvex_context *owner = nullptr;  // compared, never followed
  TextDigest text_digest{};
  Ptr<EVP_PKEY> key;

  SignKey() = default;
  SignKey(const SignKey &) = delete;
  SignKey &operator=(const SignKey &) = delete;
  ~SignKey() { OPENSSL_cleanse(text_digest.data(), text_digest.size()); }
};
using SignKeyPtr = std::shared_ptr<const SignKey>;
using EntryList = std::list<SignKeyPtr>;

class SignCache {
 public:
  // OpenSSL's clean-up at exit must run after this cache has freed its keys.
  SignCache() noexcept { OPENSSL_init_crypto(0, nullptr); }

  // The key of owner when it was made from a text with this digest. An entry
  // of owner made from another text goes into *stale.
  SignKeyPtr find(const tarvex_context *owner, const TextDigest &digest,
                  EntryList *stale) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = find_owner(owner);
    if (it == entries_.end()) return nullptr;
    if ((*it)->text_digest != digest) {
      stale->splice(stale->begin(), entries_, it);
      return nullptr;
    }
    entries_.splice(entries_.begin(), entries_, it);
    return entries_.front();
  }

  // Puts the key first, in the place of an earlier entry of its owner; the
  // entries beyond the capacity, least recently used first, go into *evicted.
  void put(SignKeyPtr key, EntryList *evicted) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto it = find_owner(key->owner); it != entries_.end()) {
      evicted->splice(evicted->begin(), entries_, it);
    }
    try {
      entries_.push_front(std::move(key));
    } catch (...) {
      return;  // not kept; the signer still holds it
    }
    while (entries_.size() > kSignCacheCapacity) {
      evicted->splice(evicted->begin(), entries_, std::prev(entries_.end()));
    }
  }

  void clear(EntryList *evicted) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    evicted->splice(evicted->begin(), entries_);
  }

  size_t size() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

  bool holds(const tarvex_context *owner) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return find_owner(owner) != entries_.end();
  }

 private:
  // Assumes mutex_ is held.
  EntryList::iterator find_owner(const tarvex_context *owner) noexcept {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if ((*it)->owner == owner) return it;
    }
    return entries_.end();
  }

  // mutex_ protects entries_ (at most kSignCacheCapacity, most recently used
  // first, one per context). Entries leave it into lists that are released
  // after the lock.
  std::mutex mutex_;
  EntryList entries_;
};

SignCache &cache() noexcept {
  static SignCache instance;
  return instance;
}

bool digest_text(const char *text, TextDigest *digest) noexcept {
  unsigned int written = 0;
  return EVP_Digest(text, std::strlen(text), digest->data(), &written, EVP_sha256(), nullptr) ==
             1 &&
         written == digest->size();
}

}  // namespace

size_t sign_for_context(tarvex_context *ctx, const unsigned char *data, size_t length,
                        unsigned char *signature, size_t capacity) noexcept {
  SecretPtr<char> key_text;
  if (tarvex_read_config(ctx, TARVEX_CONFIG_RSAKEY, tarvex::out(key_text)) != TARVEX_OK) return 0;
  if (!key_text) return 0;
  ErrorScope errors;
  SignKey made;  // the digest is wiped with it
  if (!digest_text(key_text.get(), &made.text_digest)) return 0;

  SignKeyPtr key;
  {
    EntryList stale;
    key = cache().find(ctx, made.text_digest, &stale);
  }
  if (!key) {
    Ptr<EVP_PKEY> fresh;
    if (key_from_text(key_text.get(), KeyPart::kPrivate, &fresh) != TARVEX_OK) return 0;
    try {
      auto entry = std::make_shared<SignKey>();
      entry->owner = ctx;
      entry->text_digest = made.text_digest;
      entry->key = std::move(fresh);
      key = entry;
      EntryList evicted;
      cache().put(std::move(entry), &evicted);
    } catch (...) {
      // Not kept: sign with the key made for this signature alone.
      made.key = std::move(fresh);
    }
  }
  EVP_PKEY *signer = key ? key->key.get() : made.key.get();
  size_t written = 0;
  if (sign_with_key(signer, data, length, signature, capacity, &written) != TARVEX_OK) return 0;
  return written;
}

void clear_sign_cache() noexcept {
  EntryList evicted;
  cache().clear(&evicted);
}

namespace testing {
size_t sign_cache_size() noexcept { return cache().size(); }
bool sign_cache_holds(const tarvex_context *ctx) noexcept { return cache().holds(ctx); }
}  // namespace testing

}  // namespace tarvex::openssl
