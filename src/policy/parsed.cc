// Sets parsed from cached answers, kept for the next check that reads the same
// answer. The policy cache holds answer texts, and a check reads the text of
// its query on every call; parsing it again each time would cost more than
// the check itself. A slot gives its set out only for a byte-equal text, so a
// replaced answer is always parsed afresh.
#include <string.h>

#include <atomic>

#include "codec/strings.h"
#include "policy/internal.h"

namespace {

// Answers longer than this are parsed on every read: about a hundred policies fit.
constexpr size_t kMaxParsedText = 16384;
constexpr size_t kSlots = 32;

struct Slot {
  // Guards key, text, length and set. A leaf: nothing else is locked under it.
  tarvex_mutex lock = PTHREAD_MUTEX_INITIALIZER;
  char *key TARVEX_GUARDED_BY(lock) = nullptr;
  char *text TARVEX_GUARDED_BY(lock) = nullptr;
  size_t length TARVEX_GUARDED_BY(lock) = 0;
  tarvex_policy_set *set TARVEX_GUARDED_BY(lock) = nullptr;  // one share belongs to the slot
};

constinit Slot slots[kSlots];

Slot &slot_of(const char *key) {
  uint32_t hash = 2166136261u;
  for (const char *p = key; *p != '\0'; ++p) {
    hash = (hash ^ static_cast<unsigned char>(tarvex_ascii_lower(*p))) * 16777619u;
  }
  return slots[hash % kSlots];
}

tarvex_policy_set *share(tarvex_policy_set *set) {
  std::atomic_ref<uint32_t>(set->shares).fetch_add(1, std::memory_order_relaxed);
  return set;
}

// What a slot held, released once its lock is let go.
struct Emptied {
  tarvex::Ptr<char> key;
  tarvex::Ptr<char> text;
  tarvex::Ptr<tarvex_policy_set> set;
};

Emptied empty_slot(Slot &slot) TARVEX_REQUIRES(slot.lock) {
  Emptied emptied{tarvex::Ptr<char>(slot.key), tarvex::Ptr<char>(slot.text),
                  tarvex::Ptr<tarvex_policy_set>(slot.set)};
  slot.key = slot.text = nullptr;
  slot.set = nullptr;
  slot.length = 0;
  return emptied;
}

}  // namespace

tarvex_result tarvex_parse_cached_policies(const char *key, const char *text,
                                           tarvex_policy_set **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (key == nullptr || text == nullptr) return tarvex_parse_policies(text, out);
  const size_t length = strlen(text);
  if (length > kMaxParsedText) return tarvex_parse_policies(text, out);
  Slot &slot = slot_of(key);
  {
    tarvex::MutexLock lock(&slot.lock);
    if (slot.set != nullptr && slot.length == length && strcmp(slot.key, key) == 0 &&
        memcmp(slot.text, text, length) == 0) {
      *out = share(slot.set);
      return TARVEX_OK;
    }
  }
  tarvex_policy_set *set = nullptr;
  tarvex_result rc = tarvex_parse_policies(text, &set);
  if (rc != TARVEX_OK || set == nullptr) return rc;
  *out = set;
  tarvex::Ptr<char> key_copy;
  tarvex::Ptr<char> text_copy;
  // Without room to keep it the set is still good for this caller.
  if (tarvex_strdup(key, tarvex::out(key_copy)) != TARVEX_OK ||
      tarvex_strdup(text, tarvex::out(text_copy)) != TARVEX_OK) {
    return TARVEX_OK;
  }
  Emptied old;
  {
    tarvex::MutexLock lock(&slot.lock);
    old = empty_slot(slot);
    slot.key = key_copy.release();
    slot.text = text_copy.release();
    slot.length = length;
    slot.set = share(set);
  }
  return TARVEX_OK;
}

void tarvex_parsed_policies_clear() {
  for (Slot &slot : slots) {
    Emptied old;
    tarvex::MutexLock lock(&slot.lock);
    old = empty_slot(slot);
  }
}
