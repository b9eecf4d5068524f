// A scripted host for the remote-data flows: it answers the library's
// synchronous and asynchronous requests from rules (a URL fragment and a
// reply), records every request it receives, and answers asynchronous ones
// inside the callback or later, in any order and on any thread. A fake
// verify callback accepts the signatures made by fake_signature.
#ifndef TARVEX_TESTS_SUPPORT_SCRIPT_HOST_H
#define TARVEX_TESTS_SUPPORT_SCRIPT_HOST_H

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/internal.h"

namespace tarvex::test {

struct Reply {
  uint32_t status = 200;  // 0: the exchange failed
  std::string body;
  bool has_body = true;      // false: no body reader
  size_t reader_result = 0;  // nonzero: the reader returns this (TARVEX_READ_ABORTED, ...)
};

inline Reply status_reply(uint32_t status) { return Reply{status, "", false, 0}; }

// One request as the host received it.
struct SeenRequest {
  bool async = false;
  uint32_t method = 0;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty when the request has none
  // The value of the first header of that name (ignoring case), or nullopt.
  std::optional<std::string> header(const std::string &name) const;
};

class ScriptHost {
 public:
  ScriptHost() = default;
  ScriptHost(const ScriptHost &) = delete;
  ScriptHost &operator=(const ScriptHost &) = delete;

  // Installs the host on context: its userdata, both request callbacks and
  // the fake verify callback. Clones (background refreshes) reach it too.
  void attach(tarvex_context *context);

  // Requests whose URL contains fragment get reply, for the next `times`
  // requests (0: every one). Rules are tried in the order they were added;
  // a request no live rule matches gets status 0.
  void on(const std::string &fragment, Reply reply, int times = 0);
  void clear_rules();

  // Deferred: asynchronous requests wait in a queue until answered;
  // otherwise they are answered inside the callback.
  void set_deferred(bool deferred);
  size_t pending() const;
  // Answers the queued request at position (0: the oldest); false when there
  // is none. Waits for one when wait is set.
  bool answer(size_t position = 0, bool wait = false);
  // Answers the oldest queued request as a failed exchange (status 0)
  // instead of its reply; false when there is none.
  bool answer_failed();
  // Answers queued requests, and those they lead to, until none is left.
  void answer_all();

  std::vector<SeenRequest> requests() const;
  std::vector<std::string> urls() const;
  size_t request_count() const;
  void clear_requests();

 private:
  struct Body {
    std::string data;
    size_t offset = 0;
    size_t result = 0;
  };
  struct Queued {
    tarvex_async_result *result;
    Reply reply;
  };

  Reply reply_for(const SeenRequest &seen);
  void record(SeenRequest seen);
  // Fills response from reply; the body lives in body until the library read it.
  static void fill(tarvex_response *response, const Reply &reply, Body *body);
  static void resume(tarvex_async_result *result, const Reply &reply);
  static size_t read(char *buffer, size_t capacity, void *userdata);
  static ScriptHost *of(tarvex_context *context);
  static int request_callback(tarvex_context *context, const tarvex_request *request,
                              tarvex_response *response);
  static int async_request_callback(tarvex_async_result *result, const tarvex_request *request,
                                    int32_t *timeout, int32_t timeout_seconds);

  struct Rule {
    std::string fragment;
    Reply reply;
    int remaining;  // 0: unlimited
  };
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::vector<Rule> rules_;
  std::vector<SeenRequest> seen_;
  std::deque<Queued> queue_;
  std::list<Body> sync_bodies_;  // bodies of synchronous answers, read after the callback
  bool deferred_ = false;
};

// The signature that the fake verify callback accepts for data and a key:
// base64 of the key text, ":" and the data.
std::string fake_signature(const std::string &key, const std::string &data);

}  // namespace tarvex::test

#endif
