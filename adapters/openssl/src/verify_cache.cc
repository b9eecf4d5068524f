// Verification through the process-wide cache of prepared public keys.
//
// Each thread keeps its own verification contexts for the few keys it used
// last, so that a verification with a known key writes no memory that other
// threads share: no lock, no reference count, no list move. The process-wide
// cache is reached when a thread meets a key it holds no context for, or when
// the key has fallen into the less recently used half of the cache and is
// moved back to the front.
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "internal.h"

namespace tarvex::openssl {
namespace {

// Passed instead of NULL for empty data, which OpenSSL's digests dislike.
const unsigned char kEmpty[1] = {0};

// Keys for which each thread keeps a verification context of its own.
constexpr size_t kThreadSlots = 8;

// A public key ready for verification: `verify_template` was initialised
// once for PKCS#1 v1.5 with SHA-256 and is only ever duplicated from, which
// is safe from several threads and much cheaper than initialising a context.
struct PreparedKey {
  Ptr<EVP_PKEY> key;
  Ptr<EVP_PKEY_CTX> verify_template;
};

struct CachedKey {
  std::string text;
  PreparedKey prepared;
  // Set once when the entry leaves the cache; threads then let go of it.
  std::atomic<bool> retired{false};
  // The cache's move count when the entry last came to the front.
  std::atomic<uint64_t> stamp{0};
};
using CachedKeyPtr = std::shared_ptr<CachedKey>;

// Above 3072 modulus bits OpenSSL refuses exponents longer than 64 bits and
// then answers "not valid" even for a right signature.
bool exponent_usable(const EVP_PKEY *key) noexcept {
  if (EVP_PKEY_get_bits(key) <= OPENSSL_RSA_SMALL_MODULUS_BITS) return true;
  Ptr<BIGNUM> exponent;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, tarvex::out(exponent)) != 1) return false;
  return BN_num_bits(exponent.get()) <= OPENSSL_RSA_MAX_PUBEXP_BITS;
}

// Parses the public part of a key text and initialises its verification
// template. Returns TARVEX_OK, the code of key_from_text,
// TARVEX_ERR_BAD_ARGUMENT when OpenSSL cannot verify with the key,
// TARVEX_ERR_FAILED.
tarvex_result prepare(const char *key_text, PreparedKey *out) noexcept {
  tarvex_result rc = key_from_text(key_text, KeyPart::kPublic, &out->key);
  if (rc != TARVEX_OK) return rc;
  if (!exponent_usable(out->key.get())) return TARVEX_ERR_BAD_ARGUMENT;
  out->verify_template.reset(EVP_PKEY_CTX_new(out->key.get(), nullptr));
  if (!out->verify_template) return TARVEX_ERR_FAILED;
  EVP_PKEY_CTX *context = out->verify_template.get();
  if (EVP_PKEY_verify_init(context) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) != 1) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  return TARVEX_OK;
}

class VerifyCache {
 public:
  // OpenSSL registers its clean-up at exit when it initialises; doing that
  // first makes it run after this cache's destructor has freed its keys.
  VerifyCache() noexcept {
    OPENSSL_init_crypto(0, nullptr);
    sha256_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  }
  ~VerifyCache() { EVP_MD_free(sha256_); }
  VerifyCache(const VerifyCache &) = delete;
  VerifyCache &operator=(const VerifyCache &) = delete;

  // SHA-256 fetched once, so that digests skip the implicit fetch.
  const EVP_MD *sha256() const noexcept { return sha256_ != nullptr ? sha256_ : EVP_sha256(); }

  size_t capacity() const noexcept { return capacity_.load(std::memory_order_relaxed); }

  CachedKeyPtr find(std::string_view text) noexcept {
    CachedKeyPtr found;
    {
      std::shared_lock<std::shared_mutex> lock(mutex_);
      auto it = index_.find(text);
      if (it == index_.end()) return nullptr;
      found = *it->second;
    }
    touch(*found);
    return found;
  }

  // Moves a used entry to the front unless it is in the more recently used
  // half, which is where nearly every hit finds it: only such moves lock.
  void touch(CachedKey &entry) noexcept {
    uint64_t moves = moves_.load(std::memory_order_relaxed);
    size_t keep = std::max<size_t>(1, capacity() / 2);
    if (moves - entry.stamp.load(std::memory_order_relaxed) < keep) return;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // Another thread may have moved it meanwhile.
    if (entry.retired.load(std::memory_order_relaxed) ||
        moves_.load(std::memory_order_relaxed) - entry.stamp.load(std::memory_order_relaxed) <
            keep) {
      return;
    }
    auto it = index_.find(entry.text);
    if (it == index_.end()) return;
    entries_.splice(entries_.begin(), entries_, it->second);
    stamp_front();
  }

  // Keeps a prepared key under text and hands out the entry the cache holds
  // for text, which is an earlier one when another thread was first. NULL
  // when the cache is disabled or memory ran out. *prepared is taken only
  // when a new entry is made.
  CachedKeyPtr store(std::string_view text, PreparedKey *prepared) noexcept {
    EntryList evicted;  // released after the lock
    CachedKeyPtr entry;
    try {
      entry = std::make_shared<CachedKey>();
      entry->text.assign(text);
    } catch (...) {
      return nullptr;
    }
    std::unique_lock<std::shared_mutex> lock(mutex_);
    if (capacity() == 0) return nullptr;
    if (auto it = index_.find(text); it != index_.end()) return *it->second;
    try {
      entries_.push_front(entry);
    } catch (...) {
      return nullptr;
    }
    try {
      index_.emplace(entry->text, entries_.begin());
    } catch (...) {
      entries_.pop_front();
      return nullptr;
    }
    entry->prepared = std::move(*prepared);
    stamp_front();
    trim(&evicted);
    return entry;
  }

  void set_capacity(size_t capacity) noexcept {
    EntryList evicted;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    capacity_.store(capacity, std::memory_order_relaxed);
    trim(&evicted);
  }

  void clear() noexcept {
    EntryList evicted;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    size_t capacity = capacity_.load(std::memory_order_relaxed);
    capacity_.store(0, std::memory_order_relaxed);
    trim(&evicted);
    capacity_.store(capacity, std::memory_order_relaxed);
  }

  size_t size() noexcept {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return entries_.size();
  }

  bool holds(std::string_view text) noexcept {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return index_.count(text) != 0;
  }

 private:
  using EntryList = std::list<CachedKeyPtr>;

  // Gives the front entry the next move count. Assumes mutex_ is held exclusively.
  void stamp_front() noexcept {
    uint64_t moves = moves_.load(std::memory_order_relaxed) + 1;
    moves_.store(moves, std::memory_order_relaxed);
    entries_.front()->stamp.store(moves, std::memory_order_relaxed);
  }

  // Moves the entries beyond the capacity, from the back, into evicted.
  // Assumes mutex_ is held exclusively.
  void trim(EntryList *evicted) noexcept {
    while (entries_.size() > capacity_.load(std::memory_order_relaxed)) {
      CachedKey &last = *entries_.back();
      last.retired.store(true, std::memory_order_release);
      index_.erase(last.text);
      evicted->splice(evicted->begin(), entries_, std::prev(entries_.end()));
    }
  }

  // mutex_ protects entries_ and index_; capacity_, moves_ and the entries'
  // stamps are written only while it is held exclusively and may be read
  // without it.
  std::shared_mutex mutex_;
  std::atomic<size_t> capacity_{TARVEX_OPENSSL_DEFAULT_KEY_CACHE_CAPACITY};
  std::atomic<uint64_t> moves_{0};  // insertions and moves to the front
  EntryList entries_;               // most recently moved first
  // Views of the texts of the entries, which never change.
  std::unordered_map<std::string_view, EntryList::iterator> index_;
  EVP_MD *sha256_ = nullptr;
};

VerifyCache &cache() noexcept {
  static VerifyCache instance;
  return instance;
}

// One thread's verification contexts for the keys it used last, and its
// digest context. Touched only by its own thread.
class ThreadVerifier {
 public:
  ThreadVerifier() = default;
  ThreadVerifier(const ThreadVerifier &) = delete;
  ThreadVerifier &operator=(const ThreadVerifier &) = delete;

  // This thread's context for the key of text, or NULL.
  EVP_PKEY_CTX *find(std::string_view text) noexcept {
    for (size_t i = 0; i < used_; ++i) {
      Slot &slot = slots_[i];
      if (slot.entry->text != text) continue;
      if (slot.entry->retired.load(std::memory_order_acquire)) {
        drop(i);
        return nullptr;
      }
      cache().touch(*slot.entry);
      to_front(i);
      return slots_[0].context.get();
    }
    return nullptr;
  }

  // A context of this thread's own for a cached key, kept for the next use.
  EVP_PKEY_CTX *adopt(CachedKeyPtr entry) noexcept {
    Ptr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_dup(entry->prepared.verify_template.get()));
    if (!context) return nullptr;
    if (used_ == kThreadSlots) drop(used_ - 1);
    slots_[used_] = Slot{std::move(entry), std::move(context)};
    to_front(used_++);
    return slots_[0].context.get();
  }

  // SHA-256 of data into digest (32 bytes). False when OpenSSL failed.
  bool digest(const unsigned char *data, size_t length, unsigned char *digest) noexcept {
    if (!digest_context_) digest_context_.reset(EVP_MD_CTX_new());
    unsigned int written = 0;
    return digest_context_ &&
           EVP_DigestInit_ex2(digest_context_.get(), cache().sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(digest_context_.get(), data, length) == 1 &&
           EVP_DigestFinal_ex(digest_context_.get(), digest, &written) == 1 && written == 32;
  }

  void clear() noexcept {
    while (used_ > 0) drop(used_ - 1);
  }

 private:
  struct Slot {
    CachedKeyPtr entry;
    Ptr<EVP_PKEY_CTX> context;
  };

  void to_front(size_t i) noexcept {
    for (; i > 0; --i) std::swap(slots_[i], slots_[i - 1]);
  }

  void drop(size_t i) noexcept {
    for (; i + 1 < used_; ++i) std::swap(slots_[i], slots_[i + 1]);
    slots_[--used_] = Slot{};
  }

  std::array<Slot, kThreadSlots> slots_;  // most recently used first
  size_t used_ = 0;
  Ptr<EVP_MD_CTX> digest_context_;
};

thread_local ThreadVerifier t_verifier;

int32_t verify_digest(EVP_PKEY_CTX *context, const unsigned char *signature,
                      size_t signature_length, const unsigned char *digest) noexcept {
  int verified = EVP_PKEY_verify(context, signature != nullptr ? signature : kEmpty,
                                 signature_length, digest, 32);
  // OpenSSL answers 0 for signatures of the wrong length or out of range too.
  if (verified == 1) return 1;
  return verified == 0 ? 0 : -1;
}

}  // namespace

int32_t verify_with_text(const char *key_text, const unsigned char *signature,
                         size_t signature_length, const unsigned char *data,
                         size_t data_length) noexcept {
  if (key_text == nullptr || *key_text == '\0') return -1;
  if ((signature == nullptr && signature_length != 0) || (data == nullptr && data_length != 0)) {
    return -1;
  }
  ErrorScope errors;
  ThreadVerifier &verifier = t_verifier;
  unsigned char digest[32];
  if (!verifier.digest(data != nullptr ? data : kEmpty, data_length, digest)) return -1;
  std::string_view text(key_text);
  if (EVP_PKEY_CTX *context = verifier.find(text)) {
    return verify_digest(context, signature, signature_length, digest);
  }
  if (CachedKeyPtr entry = cache().find(text)) {
    EVP_PKEY_CTX *context = verifier.adopt(entry);
    if (context == nullptr) return -1;
    return verify_digest(context, signature, signature_length, digest);
  }

  PreparedKey prepared;
  tarvex_result rc = prepare(key_text, &prepared);
  if (rc == TARVEX_ERR_NO_MEMORY) return kVerifyNoMemory;
  if (rc != TARVEX_OK) return -1;
  // A text with private elements is verified with its public part but never
  // kept, so that the cache holds no secrets.
  rc = TARVEX_OK;
  bool cacheable = cache().capacity() != 0 && !has_private_element(key_text, &rc);
  if (rc == TARVEX_ERR_NO_MEMORY) return kVerifyNoMemory;
  if (cacheable) {
    if (CachedKeyPtr entry = cache().store(text, &prepared)) {
      if (EVP_PKEY_CTX *context = verifier.adopt(std::move(entry))) {
        return verify_digest(context, signature, signature_length, digest);
      }
      if (!prepared.verify_template) return -1;
    }
  }
  return verify_digest(prepared.verify_template.get(), signature, signature_length, digest);
}

void clear_verify_cache() noexcept {
  cache().clear();
  t_verifier.clear();
}

namespace testing {
bool verify_cache_holds(std::string_view text) noexcept { return cache().holds(text); }
}  // namespace testing

}  // namespace tarvex::openssl

extern "C" {

void tarvex_openssl_set_key_cache_capacity(size_t capacity) {
  tarvex::openssl::cache().set_capacity(capacity);
}

size_t tarvex_openssl_key_cache_size(void) { return tarvex::openssl::cache().size(); }

}  // extern "C"
