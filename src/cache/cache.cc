// The shared string cache. Each entry is one allocation holding its header,
// the key and the value, so that a nonce entry costs a single small block.
//
// The buckets are split into stripes of consecutive buckets, up to 1024 of
// them, each with its own mutex, so that threads working on different keys
// rarely meet on a lock. Every operation on one key runs under the lock of
// that key's stripe; sweeps and clearing visit the stripes one after the other.
//
// The capacity is shared out in small reservations: a stripe takes a few units
// at a time from the cache's unreserved count and spends them on new entries,
// so that most puts touch no shared counter. A put that finds nothing left
// has every stripe hand back its unused units; only when the entries then fill
// the cache are the expired ones swept before it is called full. Units of
// removed entries go straight back.
//
// Every group of 16 buckets, every stripe and the cache as a whole keep a
// second before which none of their entries expires. A full cache whose
// earliest expiry lies in the future refuses a new key without sweeping, so
// that a cache that stays full costs a refused put about what a lookup costs,
// and a sweep walks only the groups in which something can go. Stores only
// ever lower these marks; a sweep, which sees every entry of a group, raises
// them.
//
// Blocks are allocated before and released after the lock is held, and the
// chain head is fetched before it, so that a lock is held for little more
// than the walk of one short chain.
#include "cache/cache.h"

#include <errno.h>
#include <math.h>
#include <string.h>

#include <atomic>

#include "codec/strings.h"

// Chains are singly linked: every removal starts from a lookup or a walk that
// already holds the link pointing at the entry.
struct tarvex_cache_entry {
  tarvex_cache_entry *next;
  int64_t stored_at;
  int32_t lifetime;  // -1: never expires
  uint32_t hash;
  uint32_t key_length;
  uint32_t value_length;
  // The key, a NUL, the value and a NUL follow the header.
};

namespace {

// Releases the entry and every entry chained after it.
void free_chain(tarvex_cache_entry *entry) {
  while (entry != nullptr) {
    tarvex_cache_entry *next = entry->next;
    tarvex_free(entry);
    entry = next;
  }
}

}  // namespace

// A held entry heads a chain: removed entries are gathered under the lock and
// released together once it is let go.
TARVEX_DELETER(tarvex_cache_entry, free_chain);

namespace {

constexpr uint64_t kDefaultCapacity = 10000;
// A stripe covers at least 2^kMinStripeShift buckets; small caches have one.
constexpr uint64_t kMinStripeShift = 8;
constexpr uint64_t kMaxStripes = 1024;
// Values shorter than this are copied out onto the stack under the lock and
// into their allocation after it is released.
constexpr size_t kStackCopy = 256;
// Units of capacity a stripe takes at once: never more than this, and less
// when little is left, so that nearly all of it is in entries near the limit.
constexpr uint64_t kMostReserved = 32;
// Attempts to take a busy lock before sleeping on it; locks are held briefly.
constexpr int kLockSpins = 40;

// Blocks are only 16-byte aligned, so 128 bytes keep every group of fields
// below off the cache lines of the others.
constexpr size_t kSeparation = 128;

// The expiry mark of a group, stripe or cache that holds nothing that expires.
constexpr int64_t kNoExpiry = INT64_MAX;
// Buckets b with the same b >> kGroupShift share an expiry mark. A stripe
// covers whole groups.
constexpr uint64_t kGroupShift = 4;
static_assert(kGroupShift <= kMinStripeShift);

struct Stripe {
  // Protects the chains of the buckets b with b >> stripe_shift == this
  // stripe's index, and the three fields below.
  tarvex_mutex lock;
  // Entries in these chains; also read atomically without the lock.
  uint64_t entries TARVEX_GUARDED_BY(lock);
  uint64_t reserved TARVEX_GUARDED_BY(lock);  // units of capacity taken and not spent yet
  // No entry of these chains expires before this second (kNoExpiry: none
  // expires): the lowest mark of the stripe's groups.
  int64_t earliest_expiry TARVEX_GUARDED_BY(lock);
  char padding[kSeparation - sizeof(tarvex_mutex) - 3 * sizeof(uint64_t)];
};

}  // namespace

struct tarvex_cache {
  // Fixed at creation; read by every operation.
  tarvex_cache_entry **buckets;  // chain heads; written under their stripe's lock, atomically
  uint64_t bucket_count;
  uint64_t bucket_reciprocal;  // h mod bucket_count without a division; 0: divide
  uint64_t stripe_shift;       // bucket b belongs to stripe b >> stripe_shift
  uint64_t stripe_count;
  Stripe *stripes;
  // Per group of buckets, guarded by the lock of the stripe that holds the
  // group: no entry of its chains expires before this second.
  int64_t *group_expiry;
  uint64_t capacity;
  char padding1[kSeparation - 8 * sizeof(uint64_t)];
  // Read and written atomically: capacity neither held by entries nor
  // reserved by a stripe.
  uint64_t unreserved;
  // Read and written atomically: stripes holding reserved units. A stripe is
  // counted before it takes units and uncounted after it has spent or handed
  // back the last, so that a put which finds nothing unreserved and no stripe
  // counted knows that no capacity is left anywhere.
  uint64_t holders;
  char padding2[kSeparation - 2 * sizeof(uint64_t)];
  // Read and written atomically: clock seconds at the last sweep, creation or clear.
  int64_t last_sweep;
  // Read and written atomically: no entry of the cache expires before this
  // second. Lowered by stores; set by a sweep under sweep_lock and hint_lock.
  int64_t earliest_expiry;
  // Read atomically, written under hint_lock: a sweep is collecting the
  // expiries that are stored while it runs.
  uint32_t sweeping;
  char padding3[kSeparation - 2 * sizeof(int64_t) - sizeof(uint32_t)];
  // Lets one sweep or clear run at a time; stripe locks and hint_lock are
  // taken inside it.
  tarvex_mutex sweep_lock;
  // Protects stored_while_sweeping and the writes of sweeping and of the
  // earliest expiry by a sweep; taken inside a stripe lock, never around one.
  tarvex_mutex hint_lock;
  // The earliest expiry stored since the running sweep began.
  int64_t stored_while_sweeping TARVEX_GUARDED_BY(hint_lock);
  // The two cache-wide locks above are initialised; the stripes come after them.
  int cache_locks;
};

namespace {

using Count = std::atomic_ref<uint64_t>;
using Seconds = std::atomic_ref<int64_t>;
using Flag = std::atomic_ref<uint32_t>;
using Link = std::atomic_ref<tarvex_cache_entry *>;

// Buckets walked by sweeps since the process started, for the tests.
std::atomic<uint64_t> g_buckets_swept{0};
// Called by sweeps as they pass a stripe, for the tests.
std::atomic<void (*)(uint64_t)> g_sweep_hook{nullptr};

// Links are written atomically so that a chain head may be read for a
// prefetch without the lock; under the lock they are read plainly.
void set_link(tarvex_cache_entry **link, tarvex_cache_entry *entry) {
  Link(*link).store(entry, std::memory_order_relaxed);
}

// A scoped lock that tries a few times before sleeping.
class TARVEX_SCOPED_CAPABILITY StripeLock {
 public:
  explicit StripeLock(Stripe *stripe) noexcept
      TARVEX_ACQUIRE(stripe->lock) TARVEX_NO_THREAD_SAFETY_ANALYSIS : mutex_(&stripe->lock) {
    for (int i = 0; i < kLockSpins; ++i) {
      if (pthread_mutex_trylock(mutex_) == 0) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    tarvex_mutex_lock(mutex_);
  }
  ~StripeLock() TARVEX_RELEASE() TARVEX_NO_THREAD_SAFETY_ANALYSIS { tarvex_mutex_unlock(mutex_); }
  StripeLock(const StripeLock &) = delete;
  StripeLock &operator=(const StripeLock &) = delete;

 private:
  tarvex_mutex *mutex_;
};

// Adds up the counts without taking the locks: each is read atomically, and a
// count that is a moment old is good enough to decide on a sweep.
uint64_t entries_held(tarvex_cache *cache) TARVEX_NO_THREAD_SAFETY_ANALYSIS {
  uint64_t held = 0;
  for (uint64_t s = 0; s < cache->stripe_count; ++s) {
    held += Count(cache->stripes[s].entries).load(std::memory_order_relaxed);
  }
  return held;
}

// The unreserved count and the holders are read and written in one total
// order (seq_cst), which the reasoning about holders above relies on.
void give_back(tarvex_cache *cache, uint64_t units) {
  if (units > 0) Count(cache->unreserved).fetch_add(units);
}

// A stripe's reserve was handed back: uncounted only after its units are
// unreserved again.
void hand_back(tarvex_cache *cache, uint64_t units, bool was_holder) {
  give_back(cache, units);
  if (was_holder) Count(cache->holders).fetch_sub(1);
}

char *key_of(tarvex_cache_entry *entry) { return reinterpret_cast<char *>(entry + 1); }
char *value_of(tarvex_cache_entry *entry) { return key_of(entry) + entry->key_length + 1; }

// h = h * 31 + c over the key with A-Z lowered; other bytes count as signed.
uint32_t hash_key(const char *key, size_t *length) {
  auto term = [](char c) {
    return static_cast<uint32_t>(
        static_cast<int32_t>(static_cast<signed char>(tarvex_ascii_lower(c))));
  };
  const size_t n = strlen(key);
  // Four characters a step, h * 31^4 + c0 * 31^3 + c1 * 31^2 + c2 * 31 + c3,
  // the same sum without the chain of one multiplication per character
  // (cache keys hold whole token signatures).
  constexpr uint32_t k31_2 = 31u * 31u;
  constexpr uint32_t k31_3 = k31_2 * 31u;
  constexpr uint32_t k31_4 = k31_3 * 31u;
  uint32_t h = 0;
  size_t i = 0;
  for (; n - i >= 4; i += 4) {
    h = h * k31_4 + term(key[i]) * k31_3 + term(key[i + 1]) * k31_2 + term(key[i + 2]) * 31u +
        term(key[i + 3]);
  }
  for (; i < n; ++i) h = h * 31u + term(key[i]);
  *length = n;
  return h;
}

struct Now {
  int64_t seconds;
  bool readable;
};

Now read_clock() {
  time_t seconds = tarvex::clock_seconds();
  return {static_cast<int64_t>(seconds), seconds != static_cast<time_t>(-1)};
}

struct Expiry {
  bool expires;  // the entry has a lifetime
  bool expired;
  int64_t seconds;  // until expiry; negative once expired
};

// The second at which an entry expires (no maximum lifetime applied).
int64_t expires_at(const tarvex_cache_entry *entry) {
  return entry->lifetime < 0 ? kNoExpiry : entry->stored_at + entry->lifetime;
}

// Whether a sweep with this grace could remove anything from entries none of
// which expires before earliest: an entry goes once it expired grace or more
// seconds ago. With an unreadable clock every entry that expires counts as
// expired, so nothing can be ruled out.
bool may_remove(int64_t earliest, Now now, double grace) {
  if (!now.readable) return true;
  if (earliest > now.seconds) return false;
  return !(static_cast<double>(now.seconds) - static_cast<double>(earliest) < grace);
}

// Age against the effective lifetime; an unreadable clock makes the age equal to it.
Expiry expiry_of(const tarvex_cache_entry *entry, int32_t max_lifetime, Now now) {
  if (entry->lifetime < 0) return {false, false, 0};
  int64_t lifetime = entry->lifetime;
  if (max_lifetime >= 0 && max_lifetime < lifetime) lifetime = max_lifetime;
  int64_t age = now.readable ? now.seconds - entry->stored_at : lifetime;
  return {true, age >= lifetime, lifetime - age};
}

// h mod n for n below 2^32 as two multiplications, with reciprocal = 2^64 / n
// rounded up (Lemire's remainder by multiplication).
__extension__ typedef unsigned __int128 Wide;

uint64_t reciprocal_of(uint64_t n) { return n <= UINT32_MAX ? UINT64_MAX / n + 1 : 0; }

uint64_t bucket_index(const tarvex_cache *cache, uint32_t hash) {
  if (cache->bucket_reciprocal == 0) return hash % cache->bucket_count;
  uint64_t low = cache->bucket_reciprocal * hash;
  return static_cast<uint64_t>((static_cast<Wide>(low) * cache->bucket_count) >> 64);
}

// Where a key lives: its bucket, the stripe that guards it, its group's mark.
struct Slot {
  tarvex_cache_entry **bucket;
  Stripe *stripe;
  int64_t *group_expiry;
};

Slot slot_of(tarvex_cache *cache, uint32_t hash) {
  uint64_t index = bucket_index(cache, hash);
  Slot slot{&cache->buckets[index], &cache->stripes[index >> cache->stripe_shift],
            &cache->group_expiry[index >> kGroupShift]};
  // Start fetching the first entry before waiting for the lock; the head may
  // change meanwhile, which costs only the prefetch.
  tarvex_cache_entry *head = Link(*slot.bucket).load(std::memory_order_relaxed);
  if (head != nullptr) {
    __builtin_prefetch(head);
    __builtin_prefetch(reinterpret_cast<char *>(head) + 64);
  }
  return slot;
}

// The link that points at the entry named by key, or NULL. Needs the stripe's lock.
tarvex_cache_entry **find_locked(tarvex_cache_entry **bucket, const char *key, size_t key_length,
                                 uint32_t hash) {
  for (tarvex_cache_entry **link = bucket; *link != nullptr; link = &(*link)->next) {
    tarvex_cache_entry *entry = *link;
    // Keys are mostly looked up as they were stored: the exact compare first.
    if (entry->hash == hash && entry->key_length == key_length &&
        (memcmp(key_of(entry), key, key_length) == 0 ||
         tarvex_compare_nocase(key_of(entry), key, SIZE_MAX) == 0)) {
      return link;
    }
  }
  return nullptr;
}

// Unlinks the entry and pushes it onto garbage, released once the lock is let
// go. The caller gives its unit of capacity back.
void unlink_locked(Stripe *stripe, tarvex_cache_entry **link,
                   tarvex::Ptr<tarvex_cache_entry> *garbage) TARVEX_REQUIRES(stripe->lock) {
  tarvex_cache_entry *entry = *link;
  set_link(link, entry->next);
  entry->next = garbage->release();
  garbage->reset(entry);
  Count(stripe->entries).store(stripe->entries - 1, std::memory_order_relaxed);
}

// Lowers an expiry mark read and written atomically.
void lower_mark(int64_t *mark, int64_t expiry) {
  Seconds seconds(*mark);
  int64_t current = seconds.load(std::memory_order_relaxed);
  while (expiry < current &&
         !seconds.compare_exchange_weak(current, expiry, std::memory_order_relaxed)) {
  }
}

// Records the expiry of an entry just stored at the slot. While a sweep runs
// it is also noted for the sweep, which would otherwise raise the cache's mark
// past it.
void note_expiry(tarvex_cache *cache, const Slot &slot, int64_t expiry)
    TARVEX_REQUIRES(slot.stripe->lock) {
  if (expiry == kNoExpiry) return;
  if (expiry < *slot.group_expiry) *slot.group_expiry = expiry;
  if (expiry < slot.stripe->earliest_expiry) slot.stripe->earliest_expiry = expiry;
  if (Flag(cache->sweeping).load(std::memory_order_acquire) != 0) {
    tarvex::MutexLock hint(&cache->hint_lock);
    if (expiry < cache->stored_while_sweeping) cache->stored_while_sweeping = expiry;
    lower_mark(&cache->earliest_expiry, expiry);
    return;
  }
  lower_mark(&cache->earliest_expiry, expiry);
}

void begin_sweep(tarvex_cache *cache) TARVEX_REQUIRES(cache->sweep_lock) {
  tarvex::MutexLock hint(&cache->hint_lock);
  cache->stored_while_sweeping = kNoExpiry;
  Flag(cache->sweeping).store(1, std::memory_order_relaxed);
}

// earliest: the lowest mark of the stripes as the sweep left them. Stores made
// meanwhile into stripes it had already passed were noted on the side.
void end_sweep(tarvex_cache *cache, int64_t earliest) TARVEX_REQUIRES(cache->sweep_lock) {
  tarvex::MutexLock hint(&cache->hint_lock);
  if (cache->stored_while_sweeping < earliest) earliest = cache->stored_while_sweeping;
  Seconds(cache->earliest_expiry).store(earliest, std::memory_order_relaxed);
  Flag(cache->sweeping).store(0, std::memory_order_release);
}

void record_sweep_time(tarvex_cache *cache) {
  Seconds last(cache->last_sweep);
  int64_t now = read_clock().seconds;
  // Refusals of a full cache record their time too; most find it unchanged.
  if (last.load(std::memory_order_relaxed) != now) last.store(now, std::memory_order_relaxed);
}

// Removes the entries of buckets [first, end) that go (with all, every one),
// onto garbage. Returns how many, and sets *kept to the earliest expiry of
// those that stay.
uint64_t sweep_buckets(tarvex_cache *cache, Stripe *stripe, uint64_t first, uint64_t end, bool all,
                       double grace, Now now, tarvex::Ptr<tarvex_cache_entry> *garbage,
                       int64_t *kept) TARVEX_REQUIRES(stripe->lock) {
  uint64_t removed = 0;
  int64_t earliest = kNoExpiry;
  for (uint64_t b = first; b < end; ++b) {
    tarvex_cache_entry **link = &cache->buckets[b];
    while (*link != nullptr) {
      bool remove = all;
      if (!remove) {
        Expiry expiry = expiry_of(*link, -1, now);
        remove = expiry.expired && fabs(static_cast<double>(expiry.seconds)) >= grace;
      }
      if (remove) {
        unlink_locked(stripe, link, garbage);
        ++removed;
      } else {
        int64_t at = expires_at(*link);
        if (at < earliest) earliest = at;
        link = &(*link)->next;
      }
    }
  }
  g_buckets_swept.fetch_add(end - first, std::memory_order_relaxed);
  *kept = earliest;
  return removed;
}

// Visits every stripe in turn, each under its own lock. With all every entry
// goes; otherwise those that expired grace or more seconds ago, the chains of
// a group being walked only when its mark says that one of them may go.
// Every stripe also hands back the capacity it reserved.
uint64_t sweep_locked(tarvex_cache *cache, bool all, double grace)
    TARVEX_REQUIRES(cache->sweep_lock) {
  begin_sweep(cache);
  uint64_t removed = 0;
  int64_t earliest = kNoExpiry;
  uint64_t width = uint64_t{1} << cache->stripe_shift;
  for (uint64_t s = 0; s < cache->stripe_count; ++s) {
    uint64_t first = s * width;
    uint64_t end = cache->bucket_count - first < width ? cache->bucket_count : first + width;
    Stripe *stripe = &cache->stripes[s];
    tarvex::Ptr<tarvex_cache_entry> garbage;
    uint64_t units = 0;
    bool was_holder = false;
    {
      StripeLock lock(stripe);
      Now now = read_clock();
      if (all || may_remove(stripe->earliest_expiry, now, grace)) {
        int64_t stripe_kept = kNoExpiry;
        for (uint64_t g = first >> kGroupShift; g << kGroupShift < end; ++g) {
          int64_t *mark = &cache->group_expiry[g];
          if (all || may_remove(*mark, now, grace)) {
            uint64_t group_end = (g + 1) << kGroupShift;
            units +=
                sweep_buckets(cache, stripe, g << kGroupShift, group_end < end ? group_end : end,
                              all, grace, now, &garbage, mark);
          }
          if (*mark < stripe_kept) stripe_kept = *mark;
        }
        stripe->earliest_expiry = stripe_kept;
      }
      if (stripe->earliest_expiry < earliest) earliest = stripe->earliest_expiry;
      removed += units;
      was_holder = stripe->reserved > 0;
      units += stripe->reserved;
      stripe->reserved = 0;
    }
    hand_back(cache, units, was_holder);
    if (auto hook = g_sweep_hook.load(std::memory_order_relaxed)) hook(s);
  }
  end_sweep(cache, earliest);
  if (!all) record_sweep_time(cache);
  return removed;
}

uint64_t sweep_stripes(tarvex_cache *cache, bool all, double grace) {
  tarvex::MutexLock serial(&cache->sweep_lock);
  return sweep_locked(cache, all, grace);
}

// Whether some entry of the cache may have expired: the cache's mark is a
// lower bound of every expiry at all times, so it is read without a lock.
bool may_have_expired(tarvex_cache *cache) {
  int64_t earliest = Seconds(cache->earliest_expiry).load(std::memory_order_relaxed);
  return may_remove(earliest, read_clock(), 0);
}

// The sweep of a put that found the cache full, with grace 0. It runs only
// when some entry may have expired; otherwise it would remove nothing, and
// only its time is recorded, as the sweep would record it. True: it ran.
bool sweep_for_room(tarvex_cache *cache) {
  if (may_have_expired(cache)) {
    tarvex::MutexLock serial(&cache->sweep_lock);
    // A sweep that ran while this one waited may have removed them already.
    if (may_have_expired(cache)) {
      sweep_locked(cache, false, 0);
      return true;
    }
  }
  record_sweep_time(cache);
  return false;
}

// Has every stripe hand back the capacity it reserved and has not spent.
void reclaim_reservations(tarvex_cache *cache) {
  for (uint64_t s = 0; s < cache->stripe_count; ++s) {
    Stripe *stripe = &cache->stripes[s];
    uint64_t units = 0;
    bool was_holder = false;
    {
      StripeLock lock(stripe);
      units = stripe->reserved;
      was_holder = units > 0;
      stripe->reserved = 0;
    }
    hand_back(cache, units, was_holder);
  }
}

// The periodic sweep of a put: due when more than lifetime + grace seconds
// have passed since the last one. One of the threads that find it due runs it.
void sweep_if_due(tarvex_cache *cache, int32_t lifetime, double grace) {
  if (lifetime <= 0 || !(grace >= 0)) return;
  Now now = read_clock();
  int64_t last = Seconds(cache->last_sweep).load(std::memory_order_relaxed);
  if (now.readable &&
      !(static_cast<double>(now.seconds - last) > static_cast<double>(lifetime) + grace)) {
    return;
  }
  if (entries_held(cache) == 0) return;
  if (now.readable) {
    if (!Seconds(cache->last_sweep)
             .compare_exchange_strong(last, now.seconds, std::memory_order_relaxed)) {
      return;
    }
  }
  sweep_stripes(cache, false, grace);
}

// Spends one unit of capacity on a new entry of the stripe, taking more from
// the unreserved count when the stripe has none left. False: none left.
bool reserve_locked(tarvex_cache *cache, Stripe *stripe) TARVEX_REQUIRES(stripe->lock) {
  Count holders(cache->holders);
  if (stripe->reserved == 0) {
    holders.fetch_add(1);
    Count unreserved(cache->unreserved);
    uint64_t left = unreserved.load();
    uint64_t take = 0;
    do {
      if (left == 0) {
        holders.fetch_sub(1);
        return false;
      }
      take = left / (2 * cache->stripe_count);
      take = take < 1 ? 1 : take > kMostReserved ? kMostReserved : take;
    } while (!unreserved.compare_exchange_weak(left, left - take));
    stripe->reserved = take;
  }
  --stripe->reserved;
  if (stripe->reserved == 0) holders.fetch_sub(1);
  Count(stripe->entries).store(stripe->entries + 1, std::memory_order_relaxed);
  return true;
}

bool is_odd_prime(uint64_t n) {
  if (n % 2 == 0) return false;
  for (uint64_t d = 3; d <= n / d; d += 2) {
    if (n % d == 0) return false;
  }
  return true;
}

tarvex::Ptr<tarvex_cache_entry> new_entry(const char *key, size_t key_length, uint32_t hash,
                                          const char *value) {
  size_t value_length = strlen(value);
  // Lengths are kept in 32 bits; nothing that large can be held anyway.
  if (key_length > UINT32_MAX || value_length > UINT32_MAX) return nullptr;
  tarvex::Ptr<tarvex_cache_entry> entry(static_cast<tarvex_cache_entry *>(
      tarvex_alloc(sizeof(tarvex_cache_entry) + key_length + 1 + value_length + 1)));
  if (entry == nullptr) return nullptr;
  entry->next = nullptr;
  entry->hash = hash;
  entry->key_length = static_cast<uint32_t>(key_length);
  entry->value_length = static_cast<uint32_t>(value_length);
  memcpy(key_of(entry.get()), key, key_length + 1);
  memcpy(value_of(entry.get()), value, value_length + 1);
  return entry;
}

void destroy_stripes(Stripe *stripes, uint64_t count) {
  for (uint64_t s = 0; s < count; ++s) tarvex_mutex_destroy(&stripes[s].lock);
  tarvex_free(stripes);
}

enum class PutStep { kDone, kFull };

}  // namespace

namespace tarvex::testing {
uint64_t cache_buckets_swept() noexcept { return g_buckets_swept.load(std::memory_order_relaxed); }
void set_sweep_hook(void (*hook)(uint64_t stripe)) noexcept { g_sweep_hook.store(hook); }
}  // namespace tarvex::testing

uint64_t tarvex_cache_entries(tarvex_cache *cache) {
  return cache == nullptr ? 0 : entries_held(cache);
}

uint64_t tarvex_cache_bucket_count(uint64_t capacity) {
  if (capacity == 0 || capacity == UINT64_MAX) capacity = kDefaultCapacity;
  uint64_t candidate = capacity < 2 ? 2 : capacity;
  while (candidate > 3 && !is_odd_prime(candidate)) ++candidate;
  return candidate;
}

tarvex_result tarvex_cache_create(tarvex_cache **out, uint64_t capacity) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (capacity == 0 || capacity == UINT64_MAX) capacity = kDefaultCapacity;
  // A table this large could never be allocated; spare the prime search.
  if (capacity > SIZE_MAX / (2 * sizeof(tarvex_cache_entry *))) return TARVEX_ERR_NO_MEMORY;
  auto cache = tarvex::make_record<tarvex_cache>();
  if (cache == nullptr) return TARVEX_ERR_NO_MEMORY;
  cache->capacity = capacity;
  cache->bucket_count = tarvex_cache_bucket_count(capacity);
  cache->bucket_reciprocal = reciprocal_of(cache->bucket_count);
  cache->stripe_shift = kMinStripeShift;
  while ((cache->bucket_count - 1) >> cache->stripe_shift >= kMaxStripes) ++cache->stripe_shift;
  const uint64_t stripe_count = ((cache->bucket_count - 1) >> cache->stripe_shift) + 1;
  cache->buckets = static_cast<tarvex_cache_entry **>(
      tarvex_zero_alloc(cache->bucket_count * sizeof(tarvex_cache_entry *)));
  if (cache->buckets == nullptr) return TARVEX_ERR_NO_MEMORY;
  const uint64_t group_count = ((cache->bucket_count - 1) >> kGroupShift) + 1;
  cache->group_expiry = static_cast<int64_t *>(tarvex_alloc(group_count * sizeof(int64_t)));
  if (cache->group_expiry == nullptr) return TARVEX_ERR_NO_MEMORY;
  for (uint64_t g = 0; g < group_count; ++g) cache->group_expiry[g] = kNoExpiry;
  cache->stripes = static_cast<Stripe *>(tarvex_zero_alloc(stripe_count * sizeof(Stripe)));
  if (cache->stripes == nullptr) return TARVEX_ERR_NO_MEMORY;
  // cache_locks and stripe_count count the locks made so far, so that a cache
  // given up half-made destroys exactly those.
  for (tarvex_mutex *lock : {&cache->sweep_lock, &cache->hint_lock}) {
    int rc = pthread_mutex_init(lock, nullptr);
    if (rc != 0) return rc == ENOMEM ? TARVEX_ERR_NO_MEMORY : TARVEX_ERR_FAILED;
    ++cache->cache_locks;
  }
  for (; cache->stripe_count < stripe_count; ++cache->stripe_count) {
    Stripe *stripe = &cache->stripes[cache->stripe_count];
    int rc = pthread_mutex_init(&stripe->lock, nullptr);
    if (rc != 0) return rc == ENOMEM ? TARVEX_ERR_NO_MEMORY : TARVEX_ERR_FAILED;
    tarvex::MutexLock lock(&stripe->lock);
    stripe->earliest_expiry = kNoExpiry;
  }
  cache->unreserved = capacity;
  cache->earliest_expiry = kNoExpiry;
  cache->last_sweep = read_clock().seconds;
  *out = cache.release();
  return TARVEX_OK;
}

void tarvex_cache_destroy(tarvex_cache *cache) {
  if (cache == nullptr) return;
  // Stripes are made only once both cache-wide locks are.
  if (cache->stripe_count > 0) sweep_stripes(cache, true, 0);
  destroy_stripes(cache->stripes, cache->stripe_count);
  tarvex_free(cache->group_expiry);
  if (cache->cache_locks > 1) tarvex_mutex_destroy(&cache->hint_lock);
  if (cache->cache_locks > 0) tarvex_mutex_destroy(&cache->sweep_lock);
  tarvex_free(cache->buckets);
  tarvex_free(cache);
}

void tarvex_cache_clear(tarvex_cache *cache) {
  if (cache == nullptr) return;
  sweep_stripes(cache, true, 0);
  Seconds(cache->last_sweep).store(read_clock().seconds, std::memory_order_relaxed);
}

uint64_t tarvex_cache_sweep(tarvex_cache *cache, int all, double grace) {
  if (cache == nullptr) return 0;
  return sweep_stripes(cache, all != 0, grace);
}

tarvex_result tarvex_cache_put(tarvex_cache *cache, const char *key, const char *value,
                               int32_t lifetime, int replace, double grace) {
  if (cache == nullptr || key == nullptr || *key == '\0') return TARVEX_ERR_BAD_ARGUMENT;
  size_t key_length = 0;
  uint32_t hash = hash_key(key, &key_length);
  sweep_if_due(cache, lifetime, grace);

  tarvex::Ptr<tarvex_cache_entry> fresh;
  if (value != nullptr) fresh = new_entry(key, key_length, hash, value);
  Slot slot = slot_of(cache, hash);
  tarvex_result rc = TARVEX_OK;
  // When no capacity is left, the units other stripes hold in reserve are
  // called back first: only a cache whose entries fill it is full and swept.
  // Both happen outside the stripe's lock, each followed by one more try.
  for (int attempt = 0;; ++attempt) {
    tarvex::Ptr<tarvex_cache_entry> garbage;
    PutStep step = PutStep::kDone;
    {
      StripeLock lock(slot.stripe);
      Now now = read_clock();
      tarvex_cache_entry **link = find_locked(slot.bucket, key, key_length, hash);
      Expiry expiry{};
      if (link != nullptr) expiry = expiry_of(*link, -1, now);
      if (link != nullptr && replace == 0 && (!expiry.expires || !expiry.expired)) {
        rc = TARVEX_ERR_CACHE_EXISTS;
      } else if (value == nullptr) {
        if (link != nullptr) unlink_locked(slot.stripe, link, &garbage);
        rc = TARVEX_OK;
      } else if (fresh == nullptr) {
        rc = TARVEX_ERR_NO_MEMORY;
      } else if (link == nullptr && !reserve_locked(cache, slot.stripe)) {
        step = PutStep::kFull;
        rc = TARVEX_ERR_CACHE_FULL;
      } else {
        tarvex_cache_entry *entry = fresh.release();
        entry->lifetime = lifetime < 0 ? -1 : lifetime;
        entry->stored_at = now.seconds;
        if (link != nullptr) {
          // The new block takes the old one's place in its chain.
          garbage.reset(*link);
          entry->next = garbage->next;
          garbage->next = nullptr;
          set_link(link, entry);
        } else {
          entry->next = *slot.bucket;
          set_link(slot.bucket, entry);
        }
        note_expiry(cache, slot, expires_at(entry));
        rc = now.readable ? TARVEX_OK : TARVEX_ERR_FAILED;
      }
    }
    if (value == nullptr && garbage != nullptr) give_back(cache, 1);
    garbage.reset();  // before the retries below take other locks
    if (step != PutStep::kFull || attempt == 2) break;
    if (attempt == 0) {
      if (Count(cache->holders).load() > 0) {
        reclaim_reservations(cache);
        continue;
      }
      if (Count(cache->unreserved).load() > 0) continue;  // units came back meanwhile
      attempt = 1;  // nothing is held in reserve anywhere: only a sweep makes room
    }
    if (!sweep_for_room(cache) && Count(cache->unreserved).load() == 0) break;
  }
  return rc;
}

char *tarvex_cache_get(tarvex_cache *cache, const char *key, int32_t max_lifetime, int drop,
                       int *expired, int64_t *seconds_until_expiry) {
  if (cache == nullptr || key == nullptr || *key == '\0') return nullptr;
  size_t key_length = 0;
  uint32_t hash = hash_key(key, &key_length);
  Slot slot = slot_of(cache, hash);

  char small[kStackCopy];
  size_t length = 0;
  tarvex::Ptr<tarvex_cache_entry> garbage;
  {
    StripeLock lock(slot.stripe);
    tarvex_cache_entry **link = find_locked(slot.bucket, key, key_length, hash);
    if (link == nullptr) return nullptr;
    Expiry expiry = expiry_of(*link, max_lifetime, read_clock());
    if (expiry.expires && seconds_until_expiry != nullptr) *seconds_until_expiry = expiry.seconds;
    if (expiry.expired && expired != nullptr) *expired = 1;
    if (expiry.expired && drop != 0) {
      unlink_locked(slot.stripe, link, &garbage);
    } else {
      tarvex_cache_entry *entry = *link;
      length = entry->value_length;
      if (length >= kStackCopy) {
        auto *copy = static_cast<char *>(tarvex_alloc(length + 1));
        if (copy != nullptr) memcpy(copy, value_of(entry), length + 1);
        return copy;
      }
      memcpy(small, value_of(entry), length + 1);
    }
  }
  if (garbage != nullptr) {
    give_back(cache, 1);
    return nullptr;
  }
  auto *copy = static_cast<char *>(tarvex_alloc(length + 1));
  if (copy != nullptr) memcpy(copy, small, length + 1);
  return copy;
}
