// Validation over the adapters shared by the demo and the validate command:
// the synchronous and asynchronous forms behind one call, the library's log
// lines collected, and an identity written as text or JSON.
#ifndef TARVEX_TOOLS_TARVEX_REMOTE_H
#define TARVEX_TOOLS_TARVEX_REMOTE_H

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/ptr.h"
#include "tarvex.h"

namespace tarvex_cli {

// Log lines of every context that logs into it, from any thread.
class LogSink {
 public:
  struct Line {
    uint32_t level;
    std::string text;
  };
  // For TARVEX_CONFIG_LOG_CALLBACK with this sink as userdata.
  static int callback(tarvex_context *context, uint32_t level, const char *message, size_t length,
                      void *userdata);
  // Every line since the last take, oldest first.
  std::vector<Line> take();

 private:
  std::mutex mutex_;  // guards lines_
  std::vector<Line> lines_;
};

std::string_view level_name(uint32_t level);

class Args;

// The adapters and the process-wide state for one command, and the checking
// service's context from the options --service-url, --service, --instance,
// --key, --trust-keys, --log-level, --allow-http and --ca-file.
class Session {
 public:
  // Throws UsageError or Failure.
  explicit Session(const Args &args);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  tarvex_context *get() const { return context_.get(); }
  // The log lines since the last call: printed to standard error, or, with
  // `json`, returned as an array of {"level", "text"}; empty without --log-level.
  nlohmann::json flush_log(bool json);

 private:
  struct Adapter {
    explicit Adapter(const Args &args);
    ~Adapter();
  };
  // Read first, so that a bad --log-level is refused before the adapter starts.
  uint32_t level_;
  bool logging_;
  LogSink sink_;
  Adapter adapter_;
  tarvex::Ptr<tarvex_context> context_;
};
std::string_view status_name(uint32_t status);

struct Validation {
  tarvex_result rc = TARVEX_OK;
  tarvex::Ptr<tarvex_identity> identity;
  bool accepted() const {
    return rc == TARVEX_OK && identity != nullptr && identity->status == TARVEX_STATUS_ACCEPTED;
  }
};

// Validates through tarvex_validate_identity_with_proof, or, with `async`,
// through the begin/end pair on the adapter's event loop, waiting for it.
// The asynchronous form takes no proof: callers refuse one.
Validation validate(tarvex_context *context, const std::string &authorization,
                    const std::string &proof, const tarvex_request &incoming,
                    const tarvex_validation_requirement &requirement, bool async);

// "accepted", "service key not valid", ... or "error NAME" when no identity came back.
std::string outcome_text(const Validation &validation);
// The identity's fields that are set, as "name: value" lines (printable).
std::vector<std::string> identity_lines(const tarvex_identity &identity);
nlohmann::json identity_json(const tarvex_identity &identity);

}  // namespace tarvex_cli

#endif
