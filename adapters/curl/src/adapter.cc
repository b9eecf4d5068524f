// The process-wide adapter and the two request callbacks that the library calls.
#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "internal.h"

namespace tarvex_curl {

namespace {

struct Adapter {
  Settings settings;
  std::unique_ptr<Loop[]> loops;  // settings.loop_threads of them
  // The loop that the next request tries first.
  std::atomic<uint32_t> next_loop{0};

  bool on_loop_thread() const noexcept {
    for (uint32_t i = 0; i < settings.loop_threads; ++i) {
      if (loops[i].on_loop_thread()) return true;
    }
    return false;
  }

  // Starts every loop with its share of the limits; on failure the loops
  // already started are stopped again.
  tarvex_result start() noexcept {
    const uint32_t count = settings.loop_threads;
    for (uint32_t i = 0; i < count; ++i) {
      auto share = [&](uint32_t total) { return total / count + (i < total % count ? 1 : 0); };
      tarvex_result code =
          loops[i].start(settings, share(settings.max_transfers), share(settings.max_waiting));
      if (code != TARVEX_OK) {
        stop();
        return code;
      }
    }
    return TARVEX_OK;
  }

  void stop() noexcept {
    for (uint32_t i = 0; i < settings.loop_threads; ++i) loops[i].stop();
  }

  // Hands the transfer to the loops in turn, from the next one on: first to
  // one with a free place in flight, else to one with room to wait. Returns
  // it when none takes it. Queueing it at a full loop while another has room
  // would keep fewer than max_transfers in flight.
  std::unique_ptr<Transfer> submit(std::unique_ptr<Transfer> transfer) noexcept {
    const uint32_t count = settings.loop_threads;
    const uint32_t first = next_loop.fetch_add(1, std::memory_order_relaxed);
    for (bool only_to_run : {true, false}) {
      for (uint32_t i = 0; i < count && transfer; ++i) {
        transfer = loops[(first + i) % count].submit(std::move(transfer), only_to_run);
      }
    }
    return transfer;
  }
};

// Protects adapter_instance. Callbacks hold their own reference while they
// use the adapter, so shutdown never releases it under them.
std::mutex adapter_mutex;
std::shared_ptr<Adapter> adapter_instance;

// libcurl's global state is set up once and kept for the life of the
// process: threads keep easy handles until they end, which may be after a
// shutdown.
std::once_flag curl_once;
CURLcode curl_global_code = CURLE_FAILED_INIT;

// libcurl 7.85 brought CURLOPT_PROTOCOLS_STR, which keeps plain http out.
constexpr unsigned kOldestCurl = 0x075500;

std::shared_ptr<Adapter> current_adapter() noexcept {
  std::lock_guard<std::mutex> lock(adapter_mutex);
  return adapter_instance;
}

// The easy handle that synchronous requests on this thread reuse, so that
// its connections stay open, and the body its reader hands out.
struct SyncSlot {
  tarvex::Ptr<CURL> easy;
  tarvex::Ptr<curl_slist> headers;
  Body body;
};

SyncSlot &sync_slot() noexcept {
  thread_local SyncSlot slot;
  return slot;
}

// Answers a request that is not made with status 0.
int answer_now(tarvex_async_result *result) noexcept {
  tarvex_response *response = nullptr;
  if (tarvex_async_get_response(result, &response) == TARVEX_OK) no_response(response);
  tarvex_async_next(result);
  return TARVEX_ERR_FAILED;
}

}  // namespace

}  // namespace tarvex_curl

using tarvex_curl::Adapter;

extern "C" {

TARVEX_CURL_EXPORT tarvex_result tarvex_curl_global_init(const tarvex_curl_options *options) {
  tarvex_curl_options chosen{};
  if (options != nullptr) chosen = *options;
  if (chosen.max_transfers > TARVEX_CURL_MAX_TRANSFERS_LIMIT ||
      chosen.connect_timeout > TARVEX_CURL_CONNECT_TIMEOUT_LIMIT ||
      chosen.max_waiting > TARVEX_CURL_MAX_WAITING_LIMIT ||
      (chosen.buffer_size != 0 && (chosen.buffer_size < TARVEX_CURL_MIN_BUFFER_SIZE ||
                                   chosen.buffer_size > TARVEX_CURL_MAX_BUFFER_SIZE))) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  const uint32_t max_transfers =
      chosen.max_transfers != 0 ? chosen.max_transfers : TARVEX_CURL_DEFAULT_MAX_TRANSFERS;
  const uint32_t max_waiting =
      chosen.max_waiting != 0 ? chosen.max_waiting : TARVEX_CURL_DEFAULT_MAX_WAITING;
  const uint32_t loop_threads = chosen.loop_threads != 0 ? chosen.loop_threads : 1;
  // Every loop needs at least one place in flight and one in the queue.
  if (loop_threads > TARVEX_CURL_MAX_LOOP_THREADS || loop_threads > max_transfers ||
      loop_threads > max_waiting) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  std::call_once(tarvex_curl::curl_once,
                 [] { tarvex_curl::curl_global_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (tarvex_curl::curl_global_code != CURLE_OK) return TARVEX_ERR_FAILED;
  const curl_version_info_data *version = curl_version_info(CURLVERSION_NOW);
  if (version == nullptr || version->version_num < tarvex_curl::kOldestCurl) {
    return TARVEX_ERR_FAILED;
  }

  std::lock_guard<std::mutex> lock(tarvex_curl::adapter_mutex);
  if (tarvex_curl::adapter_instance) return TARVEX_ERR_FAILED;
  std::shared_ptr<Adapter> adapter;
  try {
    adapter = std::make_shared<Adapter>();
    adapter->loops.reset(new tarvex_curl::Loop[loop_threads]);
    if (chosen.ca_file != nullptr) adapter->settings.ca_file = chosen.ca_file;
  } catch (...) {
    return TARVEX_ERR_NO_MEMORY;
  }
  adapter->settings.allow_plain_http = chosen.allow_plain_http != 0;
  adapter->settings.max_transfers = max_transfers;
  adapter->settings.connect_timeout = chosen.connect_timeout;
  adapter->settings.max_waiting = max_waiting;
  adapter->settings.buffer_size =
      chosen.buffer_size != 0 ? chosen.buffer_size : TARVEX_CURL_DEFAULT_BUFFER_SIZE;
  adapter->settings.loop_threads = loop_threads;
  tarvex_result code = adapter->start();
  if (code != TARVEX_OK) return code;
  tarvex_curl::adapter_instance = std::move(adapter);
  return TARVEX_OK;
}

TARVEX_CURL_EXPORT void tarvex_curl_global_deinit(void) {
  std::shared_ptr<Adapter> adapter;
  {
    std::lock_guard<std::mutex> lock(tarvex_curl::adapter_mutex);
    if (!tarvex_curl::adapter_instance) return;
    // Joining would wait for the very thread that asks.
    if (tarvex_curl::adapter_instance->on_loop_thread()) return;
    adapter = std::move(tarvex_curl::adapter_instance);
  }
  // From here new requests are answered at once; the loop answers what it holds.
  adapter->stop();
}

TARVEX_CURL_EXPORT tarvex_result tarvex_curl_install(tarvex_context *ctx) {
  if (ctx == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  tarvex_result code = tarvex_config_request_callback(ctx, &tarvex_curl_request_callback);
  if (code != TARVEX_OK) return code;
  return tarvex_config_async_request_callback(ctx, &tarvex_curl_async_request_callback);
}

TARVEX_CURL_EXPORT int tarvex_curl_request_callback(tarvex_context * /*ctx*/,
                                                    const tarvex_request *request,
                                                    tarvex_response *response) {
  if (response == nullptr) return TARVEX_ERR_FAILED;
  tarvex_curl::no_response(response);
  if (request == nullptr) return TARVEX_ERR_FAILED;
  std::shared_ptr<Adapter> adapter = tarvex_curl::current_adapter();
  if (!adapter) return TARVEX_ERR_FAILED;

  tarvex_curl::SyncSlot &slot = tarvex_curl::sync_slot();
  if (!slot.easy) {
    slot.easy.reset(curl_easy_init());
    if (!slot.easy) return TARVEX_ERR_FAILED;
  } else {
    // Keeps the handle's connections, drops the previous request's options.
    curl_easy_reset(slot.easy.get());
  }
  slot.headers.reset();
  slot.body.clear();
  CURL *easy = slot.easy.get();
  long timeout = tarvex_curl::pick_timeout(0, request->timeout);
  if (!tarvex_curl::prepare(easy, adapter->settings, *request, &slot.body, &slot.headers) ||
      curl_easy_setopt(easy, CURLOPT_TIMEOUT, timeout) != CURLE_OK) {
    return TARVEX_ERR_FAILED;
  }
  CURLcode code = curl_easy_perform(easy);
  tarvex_curl::finish(easy, code, &slot.body, response);
  return TARVEX_OK;
}

TARVEX_CURL_EXPORT int tarvex_curl_async_request_callback(tarvex_async_result *result,
                                                          const tarvex_request *request,
                                                          int32_t *timeout,
                                                          int32_t timeout_seconds) {
  if (result == nullptr) return TARVEX_ERR_FAILED;
  if (request == nullptr) return tarvex_curl::answer_now(result);
  std::shared_ptr<Adapter> adapter = tarvex_curl::current_adapter();
  if (!adapter) return tarvex_curl::answer_now(result);

  // No easy handle yet: the loop gives it one when its transfer starts.
  std::unique_ptr<tarvex_curl::Transfer> transfer(new (std::nothrow) tarvex_curl::Transfer);
  if (!transfer) return tarvex_curl::answer_now(result);
  transfer->result = result;
  transfer->request = request;
  if (!tarvex_curl::build_request(*request, &transfer->headers)) {
    transfer.reset();
    return tarvex_curl::answer_now(result);
  }
  transfer->deadline = tarvex_curl::Clock::now() +
                       std::chrono::seconds(tarvex_curl::pick_timeout(timeout_seconds, timeout));
  transfer = adapter->submit(std::move(transfer));
  if (transfer) {
    transfer.reset();
    return tarvex_curl::answer_now(result);
  }
  // The loop may already have answered: result is not touched from here on.
  return TARVEX_OK;
}

}  // extern "C"
