// The one owning pointer of the project's C++ code. tarvex::Ptr<T> releases
// its record with the function registered for T, once, by TARVEX_DELETER;
// tarvex::SecretPtr<T> wipes what it holds first. Only the public interface is
// used here, so the library, the adapters, the tools and the tests share it.
// C++ objects made with new keep std::unique_ptr<T> and its plain delete.
#ifndef TARVEX_SRC_CORE_PTR_H
#define TARVEX_SRC_CORE_PTR_H

#include <memory>
#include <utility>

#include "tarvex/async.h"
#include "tarvex/codec.h"
#include "tarvex/common.h"
#include "tarvex/context.h"
#include "tarvex/identity.h"
#include "tarvex/policy.h"
#include "tarvex/servicekey.h"

namespace tarvex {

// Specialised once per owned type (TARVEX_DELETER); a Ptr of a type that was
// never registered does not compile.
template <typename T>
struct Deleter;

template <typename T>
using Ptr = std::unique_ptr<T, Deleter<T>>;

}  // namespace tarvex

// Registers release as the function that frees a Type record. Use it at global
// scope, in the header that declares the type (or its release function).
#define TARVEX_DELETER(Type, release)                             \
  template <>                                                     \
  struct tarvex::Deleter<Type> {                                  \
    void operator()(Type *p) const noexcept { (void)release(p); } \
  }

// Plain memory from the library's allocator.
TARVEX_DELETER(void, tarvex_free);
TARVEX_DELETER(char, tarvex_free);
TARVEX_DELETER(unsigned char, tarvex_free);

// The records of the public interface.
TARVEX_DELETER(tarvex_context, tarvex_deinit);
TARVEX_DELETER(tarvex_array, tarvex_free_array);
TARVEX_DELETER(tarvex_kvpair, tarvex_free_kvpair);
TARVEX_DELETER(tarvex_rsaparams, tarvex_free_rsaparams);
TARVEX_DELETER(tarvex_servicekey, tarvex_free_servicekey);
TARVEX_DELETER(tarvex_identity, tarvex_free_identity);
TARVEX_DELETER(tarvex_user_claims, tarvex_free_user_claims);
TARVEX_DELETER(tarvex_directory_claims, tarvex_free_directory_claims);
TARVEX_DELETER(tarvex_admin_claims, tarvex_free_admin_claims);
TARVEX_DELETER(tarvex_policy, tarvex_free_policy);
TARVEX_DELETER(tarvex_async_result, tarvex_async_result_deinit);

namespace tarvex {

// Overwrites length bytes through a volatile pointer, which the compiler may
// not drop as a dead store before the memory is freed.
inline void wipe(void *p, size_t length) noexcept {
  volatile unsigned char *bytes = static_cast<volatile unsigned char *>(p);
  for (size_t i = 0; i < length; ++i) bytes[i] = 0;
}

// Like Deleter, for memory that held secret material (a private key text or
// its numbers): wiped before it is released.
template <typename T>
struct SecretDeleter;

template <typename T>
using SecretPtr = std::unique_ptr<T, SecretDeleter<T>>;

// A NUL-terminated text.
template <>
struct SecretDeleter<char> {
  void operator()(char *text) const noexcept {
    if (text == nullptr) return;
    size_t length = 0;
    while (text[length] != '\0') ++length;
    wipe(text, length);
    tarvex_free(text);
  }
};

// A block whose length is set in the deleter once it is known:
//   holder.get_deleter().length = length;
template <>
struct SecretDeleter<unsigned char> {
  size_t length = 0;
  void operator()(unsigned char *bytes) const noexcept {
    if (bytes == nullptr) return;
    wipe(bytes, length);
    tarvex_free(bytes);
  }
};

// A parameter record: the private numbers are wiped, then the record is freed.
template <>
struct SecretDeleter<tarvex_rsaparams> {
  void operator()(tarvex_rsaparams *params) const noexcept {
    if (params == nullptr) return;
    wipe_number(params->d, params->d_length);
    wipe_number(params->p, params->p_length);
    wipe_number(params->q, params->q_length);
    wipe_number(params->dp, params->dp_length);
    wipe_number(params->dq, params->dq_length);
    wipe_number(params->inverse_q, params->inverse_q_length);
    tarvex_free_rsaparams(params);
  }

 private:
  static void wipe_number(unsigned char *bytes, uint64_t length) noexcept {
    if (bytes != nullptr) wipe(bytes, static_cast<size_t>(length));
  }
};

// A zero-filled record of T from the library's allocator (empty when memory ran out).
template <typename T>
Ptr<T> make_record() noexcept {
  return Ptr<T>(static_cast<T *>(tarvex_zero_alloc(sizeof(T))));
}

// As make_record, for a record that will hold secret material.
template <typename T>
SecretPtr<T> make_secret_record() noexcept {
  return SecretPtr<T>(static_cast<T *>(tarvex_zero_alloc(sizeof(T))));
}

// An uninitialised block of count Ts (empty when memory ran out or count * sizeof(T)
// does not fit in a size_t).
template <typename T>
Ptr<T> make_block(size_t count) noexcept {
  if (count > SIZE_MAX / sizeof(T)) return Ptr<T>();
  return Ptr<T>(static_cast<T *>(tarvex_alloc(count * sizeof(T))));
}

// As make_block, zero-filled.
template <typename T>
Ptr<T> make_zeroed_block(size_t count) noexcept {
  if (count > SIZE_MAX / sizeof(T)) return Ptr<T>();
  return Ptr<T>(static_cast<T *>(tarvex_zero_alloc(count * sizeof(T))));
}

// Moves a holder's block to count Ts with tarvex_realloc. False when count is
// 0 or memory ran out; the holder then keeps its block as it was.
template <typename T>
bool resize(Ptr<T> &block, size_t count) noexcept {
  if (count == 0 || count > SIZE_MAX / sizeof(T)) return false;
  void *moved = tarvex_realloc(block.get(), count * sizeof(T));
  if (moved == nullptr) return false;
  (void)block.release();
  block.reset(static_cast<T *>(moved));
  return true;
}

// Lets a function that hands out a T through a T** out-parameter fill a holder:
//   rc = tarvex_base64_decode(text, length, tarvex::out(decoded), nullptr);
// At the end of the full expression the holder owns what the call handed out,
// and nothing when it handed out nothing; what it held before is released.
// Until then the holder is unchanged: read it in a later statement only.
template <typename Holder>
class OutPtr {
 public:
  using pointer = typename Holder::pointer;

  explicit OutPtr(Holder &holder) noexcept : holder_(holder) {}
  ~OutPtr() { holder_.reset(raw_); }
  OutPtr(const OutPtr &) = delete;
  OutPtr &operator=(const OutPtr &) = delete;

  operator pointer *() noexcept { return &raw_; }

 private:
  Holder &holder_;
  pointer raw_ = nullptr;
};

template <typename Holder>
OutPtr<Holder> out(Holder &holder) noexcept {
  return OutPtr<Holder>(holder);
}

}  // namespace tarvex

#endif
