// Key generation, the shared key pool and signing through the OpenSSL adapter.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include <zlib.h>

#include "core/ptr.h"
#include "internal.h"
#include "tarvex.h"
#include "tarvex/openssl.h"

namespace tarvex::stub {
namespace {

// The pool of generated keys by size, shared by every scenario of the process.
std::mutex pool_mutex;  // protects pool
// Only pooled_key touches it, and it only appends, so an index under a given size names the same
// key for the rest of the process.
std::map<uint32_t, std::vector<KeyPair>> pool;

}  // namespace

// Fills in the missing public half from the private one. A pair with only a public key passes
// through unchanged: it can be published and verified against, but sign() throws for it. A pair
// with both halves is returned as given, without either being parsed.
KeyPair complete_key(KeyPair pair) {
  if (pair.private_key.empty()) {
    if (pair.public_key.empty()) throw std::runtime_error("key pair without a key");
    return pair;
  }
  if (pair.public_key.empty()) {
    tarvex::Ptr<char> text;
    tarvex_result rc = tarvex_openssl_public_rsakey(pair.private_key.c_str(), tarvex::out(text));
    if (rc != TARVEX_OK || text == nullptr)
      throw std::runtime_error("not an RSA private key text (result " + std::to_string(rc) + ")");
    pair.public_key = text.get();
  }
  return pair;
}

// Only the private text comes from the adapter; complete_key derives the public half from it.
KeyPair generate_key(uint32_t bits) {
  tarvex::Ptr<char> text;
  tarvex_result rc = tarvex_openssl_generate_rsakey(bits, tarvex::out(text));
  if (rc != TARVEX_OK || text == nullptr)
    throw std::runtime_error("RSA key generation failed (result " + std::to_string(rc) + ")");
  return complete_key(KeyPair{text.get(), {}});
}

// Grows the pool up to the index asked for, so index 3 on an empty size generates four keys. The
// lock is held while generating, so two callers never make the same entry twice, but the second
// waits. Returns a copy, because a later push_back may move the vector's elements.
KeyPair pooled_key(uint32_t bits, size_t index) {
  // Mapped before the lookup, so that sizes 0 and 2048 share one pool entry.
  if (bits == 0) bits = 2048;
  std::lock_guard<std::mutex> lock(pool_mutex);
  std::vector<KeyPair> &keys = pool[bits];
  while (keys.size() <= index) keys.push_back(generate_key(bits));
  return keys[index];
}

void complete_keys(Scenario &scenario) {
  // Given keys first, so that a generated key never repeats one in use (a
  // service added later must not get a key that another role already has).
  std::set<std::string> used;
  auto complete = [&](std::vector<KeyPair> &keys) {
    for (KeyPair &k : keys) {
      k = complete_key(std::move(k));
      used.insert(k.public_key);
    }
  };
  complete(scenario.trust_keys);
  for (Service &s : scenario.services) {
    complete(s.keys);
    for (Instance &i : s.instances) complete(i.keys);
  }
  // Shared by every fill below, so no pool index is used twice in a scenario. With one Trust key
  // and a first service of two keys, and none of them given, they take indexes 0, 1 and 2.
  size_t next = 0;
  auto fill = [&](std::vector<KeyPair> &keys, size_t count) {
    // A role with at least one given key gets no generated ones, whatever its count says.
    if (!keys.empty()) return;
    while (keys.size() < count) {
      KeyPair k = pooled_key(scenario.key_bits, next++);
      // A pool key that the scenario already holds fails the insert; next has moved on by then, so
      // the loop tries the following index.
      if (used.insert(k.public_key).second) keys.push_back(std::move(k));
    }
  };
  fill(scenario.trust_keys, scenario.trust_key_count == 0 ? 1 : scenario.trust_key_count);
  for (Service &s : scenario.services) {
    fill(s.keys, s.key_count == 0 ? 1 : s.key_count);
    // Unlike the Trust service and services, an instance may keep a count of 0 and stay without
    // keys; find_keyset and service_keys then use its service's keys.
    for (Instance &i : s.instances) fill(i.keys, i.key_count);
  }
  // The result is dropped: the call is there to throw now for an unreadable override key, not
  // later when capabilities_text signs with it.
  if (!scenario.capabilities.signing_key.empty())
    complete_key(KeyPair{scenario.capabilities.signing_key, {}});
}

namespace detail {

// Folds ASCII letters only and ignores the locale; other bytes, including those of UTF-8
// sequences, must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string base64(std::string_view bytes) {
  if (bytes.empty()) return {};
  tarvex::Ptr<char> text;
  tarvex_result rc = tarvex_base64_encode(bytes.data(), bytes.size(), tarvex::out(text));
  if (rc != TARVEX_OK || text == nullptr) throw std::runtime_error("base64 encoding failed");
  return text.get();
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::optional<std::string> unbase64(std::string_view text) {
  if (text.empty()) return std::string();
  tarvex::Ptr<char> bytes;
  size_t count = 0;
  tarvex_result rc = tarvex_base64_decode(text.data(), text.size(), tarvex::out(bytes), &count);
  // Thrown, so that a caller does not take a lack of memory for malformed text, which is what
  // nullopt means.
  if (rc == TARVEX_ERR_NO_MEMORY) throw std::bad_alloc();
  if (rc != TARVEX_OK) return std::nullopt;
  // Built with the count, since decoded bytes may contain NULs.
  return std::string(bytes != nullptr ? bytes.get() : "", count);
}

std::string deflate_raw(std::string_view bytes) {
  z_stream z{};
  // Negative window bits: raw DEFLATE, without the zlib header and checksum.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  // deflateBound gives the worst-case size for this stream's settings, so the single Z_FINISH call
  // below can complete; anything but Z_STREAM_END is therefore an error.
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef *>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(produced);
  return out;
}

std::string sign(const std::string &private_key, std::string_view data) {
  if (private_key.empty()) throw std::runtime_error("signing key has no private part");
  tarvex::Ptr<unsigned char> signature;
  size_t length = 0;
  tarvex_result rc = tarvex_openssl_sign_rsakey(private_key.c_str(), data.data(), data.size(),
                                                tarvex::out(signature), &length);
  if (rc != TARVEX_OK || signature == nullptr)
    throw std::runtime_error("RSA signing failed (result " + std::to_string(rc) + ")");
  return std::string(reinterpret_cast<const char *>(signature.get()), length);
}

// A key that cannot be used and a signature that does not match both give false; unlike sign(),
// this does not throw.
bool verify(const std::string &public_key, std::string_view data, std::string_view signature) {
  int32_t valid = 0;
  tarvex_result rc = tarvex_openssl_verify_rsakey(
      public_key.c_str(), data.data(), data.size(),
      reinterpret_cast<const unsigned char *>(signature.data()), signature.size(), &valid);
  return rc == TARVEX_OK && valid == 1;
}

int64_t now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The first match wins. The pointer refers into the scenario, so it lasts only as long as the
// services vector is left unchanged.
const Service *find_service(const Scenario &scenario, std::string_view name) {
  for (const Service &s : scenario.services)
    if (iequals(s.name, name)) return &s;
  return nullptr;
}

const Instance *find_instance(const Service &service, std::string_view name) {
  for (const Instance &i : service.instances)
    if (iequals(i.name, name)) return &i;
  return nullptr;
}

const KeyPair &trust_key(const Scenario &scenario, size_t index) {
  if (index >= scenario.trust_keys.size())
    throw std::out_of_range("no Trust key " + std::to_string(index));
  return scenario.trust_keys[index];
}

// Texts of up to 80 characters are returned whole. A text of 400 gives the 40 characters from
// offset 180.
std::string thumbprint_of(const std::string &public_key) {
  constexpr size_t length = 40;
  if (public_key.size() <= 2 * length) return public_key;
  return public_key.substr(public_key.size() / 2 - length / 2, length);
}

// The view shares the token's storage. "a.b.c" gives "c", and a token ending in "." gives an empty
// view.
std::string_view signature_segment(std::string_view token) {
  size_t dot = token.rfind('.');
  return dot == std::string_view::npos ? token : token.substr(dot + 1);
}

}  // namespace detail
}  // namespace tarvex::stub
