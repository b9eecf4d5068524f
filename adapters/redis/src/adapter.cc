// The process-wide adapter, the synchronous questions on the calling thread's
// own connection, and the two callbacks that the library calls.
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "internal.h"

namespace tarvex_redis {

namespace {

struct Adapter {
  Settings settings;
  Loop loop;
};

// Protects adapter_instance. Callbacks hold their own reference while they
// use the adapter, so shutdown never releases it under them.
std::mutex adapter_mutex;
std::shared_ptr<Adapter> adapter_instance;
std::atomic<uint64_t> last_generation{0};

std::shared_ptr<Adapter> current_adapter() noexcept {
  std::lock_guard<std::mutex> lock(adapter_mutex);
  return adapter_instance;
}

timeval to_timeval(std::chrono::milliseconds span) noexcept {
  const auto count = span.count();
  return timeval{static_cast<time_t>(count / 1000), static_cast<suseconds_t>(count % 1000 * 1000)};
}

// The connection that synchronous questions on this thread reuse, and the
// adapter it was made for.
struct SyncSlot {
  redisContext *context = nullptr;
  uint64_t generation = 0;
  SyncSlot() = default;
  SyncSlot(const SyncSlot &) = delete;
  SyncSlot &operator=(const SyncSlot &) = delete;
  ~SyncSlot() { reset(); }
  void reset() noexcept {
    if (context != nullptr) redisFree(context);
    context = nullptr;
  }
};

SyncSlot &sync_slot() noexcept {
  thread_local SyncSlot slot;
  return slot;
}

// Asks on the thread's connection, making it when there is none. A reused
// connection that fails before its timeout may have been dropped while it
// was idle (a server restart), so the question is asked once more on a new one.
int32_t ask(const Settings &settings, const SetCommand &command) noexcept {
  SyncSlot &slot = sync_slot();
  if (slot.generation != settings.generation) slot.reset();
  SigpipeGuard guard;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool reused = slot.context != nullptr;
    if (!reused) {
      redisContext *context = redisConnectWithTimeout(settings.host.c_str(), settings.port,
                                                      to_timeval(settings.connect_timeout));
      if (context == nullptr) return TARVEX_REDIS_ERR_UNAVAILABLE;
      if (context->err != 0 ||
          redisSetTimeout(context, to_timeval(settings.command_timeout)) != REDIS_OK) {
        redisFree(context);
        return TARVEX_REDIS_ERR_CONNECT;
      }
      slot.context = context;
      slot.generation = settings.generation;
    }
    const Clock::time_point start = Clock::now();
    void *reply = redisCommandArgv(slot.context, SetCommand::kArgc,
                                   const_cast<const char **>(command.argv()), command.lengths());
    if (reply != nullptr) {
      const int32_t answer = answer_of(static_cast<const redisReply *>(reply));
      freeReplyObject(reply);
      return answer;
    }
    // hiredis leaves a context unusable after an error.
    slot.reset();
    if (Clock::now() - start >= settings.command_timeout) return TARVEX_REDIS_ERR_TIMEOUT;
    if (!reused) return TARVEX_REDIS_ERR_CONNECTION;
  }
  return TARVEX_REDIS_ERR_CONNECTION;
}

// Answers a question that is not asked.
int answer_now(tarvex_async_result *result) noexcept {
  tarvex_async_set_replay_answer(result, TARVEX_REDIS_ERR_UNAVAILABLE);
  tarvex_async_next(result);
  return TARVEX_ERR_FAILED;
}

bool timeout_in_range(uint32_t milliseconds) {
  return milliseconds <= TARVEX_REDIS_TIMEOUT_LIMIT_MS;
}

std::chrono::milliseconds or_default(uint32_t milliseconds, uint32_t fallback) {
  return std::chrono::milliseconds(milliseconds != 0 ? milliseconds : fallback);
}

}  // namespace

}  // namespace tarvex_redis

using tarvex_redis::Adapter;

extern "C" {

TARVEX_REDIS_EXPORT tarvex_result tarvex_redis_global_init(const tarvex_redis_options *options) {
  tarvex_redis_options chosen{};
  if (options != nullptr) chosen = *options;
  if (chosen.port > 65535 || !tarvex_redis::timeout_in_range(chosen.connect_timeout_ms) ||
      !tarvex_redis::timeout_in_range(chosen.command_timeout_ms) ||
      chosen.max_pending > TARVEX_REDIS_MAX_PENDING_LIMIT) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }

  std::lock_guard<std::mutex> lock(tarvex_redis::adapter_mutex);
  if (tarvex_redis::adapter_instance) return TARVEX_ERR_FAILED;
  std::shared_ptr<Adapter> adapter;
  try {
    adapter = std::make_shared<Adapter>();
    if (chosen.host != nullptr && *chosen.host != '\0') adapter->settings.host = chosen.host;
    if (chosen.key_prefix != nullptr) adapter->settings.key_prefix = chosen.key_prefix;
  } catch (...) {
    return TARVEX_ERR_NO_MEMORY;
  }
  tarvex_redis::Settings &settings = adapter->settings;
  if (chosen.port != 0) settings.port = static_cast<int>(chosen.port);
  settings.connect_timeout =
      tarvex_redis::or_default(chosen.connect_timeout_ms, TARVEX_REDIS_DEFAULT_CONNECT_TIMEOUT_MS);
  settings.command_timeout =
      tarvex_redis::or_default(chosen.command_timeout_ms, TARVEX_REDIS_DEFAULT_COMMAND_TIMEOUT_MS);
  settings.max_pending =
      chosen.max_pending != 0 ? chosen.max_pending : TARVEX_REDIS_DEFAULT_MAX_PENDING;
  settings.generation = ++tarvex_redis::last_generation;
  tarvex_result code = adapter->loop.start(settings);
  if (code != TARVEX_OK) return code;
  tarvex_redis::adapter_instance = std::move(adapter);
  return TARVEX_OK;
}

TARVEX_REDIS_EXPORT void tarvex_redis_global_deinit(void) {
  std::shared_ptr<Adapter> adapter;
  {
    std::lock_guard<std::mutex> lock(tarvex_redis::adapter_mutex);
    if (!tarvex_redis::adapter_instance) return;
    // Joining would wait for the very thread that asks.
    if (tarvex_redis::adapter_instance->loop.on_loop_thread()) return;
    adapter = std::move(tarvex_redis::adapter_instance);
  }
  // From here new questions are answered at once; the loop answers what it holds.
  adapter->loop.stop();
}

TARVEX_REDIS_EXPORT tarvex_result tarvex_redis_install(tarvex_context *ctx) {
  if (ctx == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  const tarvex_replay_store store{&tarvex_redis_replay_callback,
                                  &tarvex_redis_async_replay_callback, nullptr};
  return tarvex_config_replay_store(ctx, &store);
}

TARVEX_REDIS_EXPORT int32_t tarvex_redis_replay_callback(tarvex_context * /*ctx*/,
                                                         const char *nonce, size_t nonce_length,
                                                         uint32_t lifetime_seconds,
                                                         void * /*userdata*/) {
  if (nonce == nullptr) return TARVEX_REDIS_ERR_UNAVAILABLE;
  std::shared_ptr<Adapter> adapter = tarvex_redis::current_adapter();
  if (!adapter) return TARVEX_REDIS_ERR_UNAVAILABLE;
  try {
    const tarvex_redis::SetCommand command(adapter->settings, nonce, nonce_length,
                                           lifetime_seconds);
    return tarvex_redis::ask(adapter->settings, command);
  } catch (...) {
    return TARVEX_REDIS_ERR_UNAVAILABLE;
  }
}

TARVEX_REDIS_EXPORT int tarvex_redis_async_replay_callback(tarvex_async_result *result,
                                                           const char *nonce, size_t nonce_length,
                                                           uint32_t lifetime_seconds,
                                                           void * /*userdata*/) {
  if (result == nullptr) return TARVEX_ERR_FAILED;
  if (nonce == nullptr) return tarvex_redis::answer_now(result);
  std::shared_ptr<Adapter> adapter = tarvex_redis::current_adapter();
  if (!adapter) return tarvex_redis::answer_now(result);
  std::unique_ptr<tarvex_redis::Question> question;
  try {
    const tarvex_redis::Settings &settings = adapter->settings;
    question = std::make_unique<tarvex_redis::Question>(
        settings, result, nonce, nonce_length, lifetime_seconds,
        tarvex_redis::Clock::now() + settings.command_timeout);
  } catch (...) {
    return tarvex_redis::answer_now(result);
  }
  question = adapter->loop.submit(std::move(question));
  if (question) {
    question.reset();
    return tarvex_redis::answer_now(result);
  }
  // The loop may already have answered: result is not touched from here on.
  return TARVEX_OK;
}

}  // extern "C"
