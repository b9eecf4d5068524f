// The per-host circuit breaker: a process-wide table of host entries that
// counts consecutive failures and successes and refuses requests to a host
// whose circuit is open.
#include "transport/circuit.h"

#include <string.h>

#include <algorithm>

#include "codec/strings.h"
#include "core/random.h"
#include "tarvex/codec.h"
#include "transport/endpoints.h"

namespace {

// Callers of tarvex_circuit_state see only kOpen or kClosed; kHalf stays inside the table and is
// reported to them as kClosed.
enum : uint32_t { kClosed = 0, kOpen = 1, kHalf = 2 };

// The counters stop at these caps, so a threshold above its cap could not be reached.
constexpr int32_t kMaxFailures = 100;
constexpr int32_t kMaxSuccesses = 20;
constexpr size_t kBuckets = 307;
// Share of open_seconds by which the pause is lengthened or shortened at random.
constexpr double kJitterShare = 0.15;

// circuit_mutex protects circuit_table and every entry in it. Statically
// initialised, so that a call before global initialisation still locks, and
// never initialised again.
constinit tarvex_mutex circuit_mutex = PTHREAD_MUTEX_INITIALIZER;

// An entry owns its host text, which is set before the entry is linked into the table and not
// changed afterwards.
struct CircuitEntry {
  char *host;
  uint32_t state TARVEX_GUARDED_BY(circuit_mutex);
  // Failures since the last success; also cleared when the circuit goes half open.
  int32_t failures TARVEX_GUARDED_BY(circuit_mutex);
  int32_t successes TARVEX_GUARDED_BY(circuit_mutex);
  // The time of opening shifted by the random jitter, so it can lie slightly before or after the
  // real moment.
  double opened_at TARVEX_GUARDED_BY(circuit_mutex);
  CircuitEntry *next TARVEX_GUARDED_BY(circuit_mutex);
  CircuitEntry *prev TARVEX_GUARDED_BY(circuit_mutex);
};

void free_entry(CircuitEntry *entry) noexcept {
  if (entry == nullptr) return;
  tarvex_free(entry->host);
  tarvex_free(entry);
}

}  // namespace

TARVEX_DELETER(CircuitEntry, free_entry);

namespace {

CircuitEntry *circuit_table[kBuckets] TARVEX_GUARDED_BY(circuit_mutex);

const char *state_name(uint32_t state) {
  switch (state) {
    case kClosed:
      return "CLOSED";
    case kOpen:
      return "OPEN";
    case kHalf:
      return "HALF";
    default:
      return "<UNKNOWN>";
  }
}

// Hashes the lower-cased bytes, because same_host ignores case and both spellings must land in one
// bucket. "AB" and "ab" both give 97 * 31 + 98 = 3105, and 3105 % 307 = bucket 35.
size_t bucket_of(const char *host, size_t length) {
  uint32_t h = 0;
  for (size_t i = 0; i < length; ++i) {
    h = h * 31u + static_cast<unsigned char>(tarvex_ascii_lower(host[i]));
  }
  return h % kBuckets;
}

bool same_host(const char *stored, const char *host, size_t length) {
  // host points into a URL and is not terminated at length. Without the length test, a stored
  // "example.com" would match the seven characters "example".
  return strlen(stored) == length && tarvex_strncasecmp(stored, host, length) == 0;
}

// The host's entry, created at the head of its bucket when missing; NULL when
// memory ran out.
CircuitEntry *find_or_create(const char *host, size_t length) TARVEX_REQUIRES(circuit_mutex) {
  // The returned pointer is good only while circuit_mutex is held, since
  // tarvex_circuit_release_all frees entries under the same lock.
  const size_t bucket = bucket_of(host, length);
  for (CircuitEntry *e = circuit_table[bucket]; e != nullptr; e = e->next) {
    if (same_host(e->host, host, length)) return e;
  }
  auto entry = tarvex::make_record<CircuitEntry>();
  if (!entry) return nullptr;
  if (tarvex_strndup(host, length, &entry->host) != TARVEX_OK) return nullptr;
  // Linking waits until the host copy has succeeded, so a failed allocation leaves the table
  // unchanged.
  entry->next = circuit_table[bucket];
  if (entry->next != nullptr) entry->next->prev = entry.get();
  circuit_table[bucket] = entry.get();
  return entry.release();
}

// The generator's rng_mutex is taken inside circuit_mutex.
void open_circuit(CircuitEntry *entry, const tarvex_circuitbreaker_requirement &settings,
                  double now) TARVEX_REQUIRES(circuit_mutex) {
  // With open_seconds 60 and draws of 0.5 and 0.7, the jitter is 60 * 0.15 * 0.5 = 4.5 and then
  // turns negative. opened_at lies 4.5 seconds back and the pause lasts 55.5 seconds instead of
  // 60.
  double jitter = settings.open_seconds * kJitterShare * tarvex_rng_draw();
  if (tarvex_rng_draw() >= 0.5) jitter = -jitter;
  entry->state = kOpen;
  entry->opened_at = now + jitter;
}

// Makes at most one state change per call. No timer runs: an open circuit whose pause is over
// stays open until the next state query or recorded response for that host.
void run_transitions(CircuitEntry *entry, const tarvex_circuitbreaker_requirement &settings)
    TARVEX_REQUIRES(circuit_mutex) {
  const double now = tarvex_now();
  switch (entry->state) {
    case kClosed:
      if (entry->failures >= static_cast<int64_t>(settings.failure_threshold)) {
        open_circuit(entry, settings, now);
      }
      break;
    case kOpen:
      if (now > entry->opened_at + settings.open_seconds) {
        // Both counters restart, so the half-open state is judged only on later responses. A
        // response recorded in the very call that ends the pause is therefore not counted.
        entry->state = kHalf;
        entry->failures = 0;
        entry->successes = 0;
      }
      break;
    case kHalf:
      // Closing takes success_threshold successes in a row, while a single failure opens the
      // circuit again for a new pause.
      if (entry->successes >= static_cast<int64_t>(settings.success_threshold)) {
        entry->state = kClosed;
      } else if (entry->failures >= 1) {
        open_circuit(entry, settings, now);
      }
      break;
    default:
      break;
  }
}

// Called after circuit_mutex is released, with copies of the states, so logging does not hold up
// other threads.
void log_change(const tarvex_context *context, const char *url, uint32_t before, uint32_t after) {
  if (before == after) return;
  size_t length = 0;
  const char *host = tarvex_url_host(url, &length);
  if (host == nullptr || length == 0) {
    host = "<UNKNOWN>";
    length = strlen(host);
  }
  tarvex_log(context, TARVEX_LOG_INFO, "Circuit breaker state changed to %s for host %.*s.",
             state_name(after), static_cast<int>(length), host);
}

// Whether the request goes to one of the exempt services: its URL starts with
// the service URL of an exempt name (template, name substituted, then "/").
tarvex_result is_exempt(const tarvex_context *context, const char *url, bool *exempt) {
  *exempt = false;
  const tarvex_array *names = context->circuitbreaker_requirement.exempt_services;
  if (names == nullptr) return TARVEX_OK;
  for (uint64_t i = 0; i < names->count; ++i) {
    tarvex::Ptr<char> prefix;
    tarvex_result rc = tarvex_service_url(context, names->items[i], "", "", tarvex::out(prefix));
    if (rc != TARVEX_OK) return rc;
    // The URL ends in "//": the prefix keeps the first of the two slashes.
    const size_t length = strlen(prefix.get()) - 1;
    // The slash kept at the end of the prefix stops a longer name with the same beginning from
    // matching.
    if (tarvex_strncasecmp(url, prefix.get(), length) == 0) {
      *exempt = true;
      return TARVEX_OK;
    }
  }
  return TARVEX_OK;
}

bool has_url(const tarvex_request *request) {
  return request->url != nullptr && request->url[0] != '\0';
}

}  // namespace

void tarvex_circuit_release_all() {
  tarvex::MutexLock lock(&circuit_mutex);
  for (CircuitEntry *&head : circuit_table) {
    while (head != nullptr) {
      tarvex::Ptr<CircuitEntry> entry(head);
      // head moves on before the entry is freed at the end of this pass, which leaves each bucket
      // empty and the table ready for use again.
      head = entry->next;
    }
  }
}

// Counts the stored states without running transitions, so a circuit whose pause has run out still
// counts as open until its host is next used.
void tarvex_circuit_count_hosts(tarvex_circuit_counts *counts) {
  *counts = {};
  tarvex::MutexLock lock(&circuit_mutex);
  for (CircuitEntry *head : circuit_table) {
    for (CircuitEntry *e = head; e != nullptr; e = e->next) {
      if (e->state == kOpen) {
        counts->open++;
      } else if (e->state == kHalf) {
        counts->half_open++;
      } else {
        counts->closed++;
      }
    }
  }
}

tarvex_result tarvex_circuit_state(const tarvex_context *context, const tarvex_request *request,
                                   uint32_t *state) {
  // The state is preset to open, so every error return after this check leaves the caller with a
  // refusal.
  if (state == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *state = kOpen;
  if (context == nullptr || request == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  if (!has_url(request)) return TARVEX_ERR_MISSING_DATA;
  const tarvex_circuitbreaker_requirement &settings = context->circuitbreaker_requirement;
  // A failure threshold below 1 turns the breaker off, and the table is not touched.
  if (settings.failure_threshold < 1) {
    *state = kClosed;
    return TARVEX_OK;
  }
  bool exempt = false;
  tarvex_result rc = is_exempt(context, request->url, &exempt);
  if (rc != TARVEX_OK) return rc;
  if (exempt) {
    *state = kClosed;
    return TARVEX_OK;
  }

  size_t length = 0;
  const char *host = tarvex_url_host(request->url, &length);
  uint32_t before = 0;
  uint32_t after = 0;
  {
    tarvex::MutexLock lock(&circuit_mutex);
    CircuitEntry *entry = find_or_create(host, length);
    if (entry == nullptr) return TARVEX_ERR_NO_MEMORY;
    before = entry->state;
    run_transitions(entry, settings);
    after = entry->state;
  }
  *state = after == kOpen ? kOpen : kClosed;
  log_change(context, request->url, before, after);
  return TARVEX_OK;
}

tarvex_result tarvex_circuit_record(const tarvex_context *context, const tarvex_request *request,
                                    const tarvex_response *response) {
  if (context == nullptr || request == nullptr || response == nullptr) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  if (!has_url(request)) return TARVEX_ERR_MISSING_DATA;
  const tarvex_circuitbreaker_requirement &settings = context->circuitbreaker_requirement;
  if (settings.failure_threshold < 1) return TARVEX_OK;
  bool exempt = false;
  tarvex_result rc = is_exempt(context, request->url, &exempt);
  if (rc != TARVEX_OK) return rc;
  if (exempt) return TARVEX_OK;

  size_t length = 0;
  const char *host = tarvex_url_host(request->url, &length);
  // Only status 0 and 503 count as failures. Any other status, 404 and 500 included, counts as a
  // success and clears the failure count.
  const bool failed = response->status == 0 || response->status == 503;
  uint32_t before = 0;
  uint32_t after = 0;
  {
    tarvex::MutexLock lock(&circuit_mutex);
    CircuitEntry *entry = find_or_create(host, length);
    if (entry == nullptr) return TARVEX_ERR_NO_MEMORY;
    if (failed) {
      // Taking the minimum before adding keeps the count from passing the cap: at 100 it becomes
      // 99 + 1 = 100.
      entry->failures = std::min(entry->failures, kMaxFailures - 1) + 1;
      entry->successes = 0;
    } else {
      entry->failures = 0;
      entry->successes = std::min(entry->successes, kMaxSuccesses - 1) + 1;
    }
    before = entry->state;
    // Runs right after counting, so with a threshold of 5 the fifth failure in a row opens the
    // circuit in this call.
    run_transitions(entry, settings);
    after = entry->state;
  }
  log_change(context, request->url, before, after);
  return TARVEX_OK;
}
