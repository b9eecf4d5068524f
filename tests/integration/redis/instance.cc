// One instance of a validating service, as its own process, for the test of
// replays across instances: it validates every Authorization value of a file
// from many threads (even ones synchronously, odd ones asynchronously) once
// the test says go, through the stub services over libcurl, with the Redis
// replay store unless told otherwise, and prints per value how often it was
// accepted, rejected and failed.
//   tarvex-replay-instance URL_TEMPLATE REDIS_PORT VALUES_FILE KEY_FILE THREADS STORE
// prints "ready", reads one line, prints "value I ACCEPTED REJECTED FAILED"
// per value and "done"; exits 0, or 1 when it could not set up.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarvex.h"
#include "tarvex/curl.h"
#include "tarvex/openssl.h"
#include "tarvex/redis.h"

namespace {

constexpr char kUrl[] = "https://billing.example.test/v1/invoices/42?expand=lines";

struct Counts {
  std::atomic<int> accepted{0}, rejected{0}, failed{0};
};

struct Completion {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  static void callback(tarvex_async_result *, void *userdata) {
    auto *self = static_cast<Completion *>(userdata);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->done = true;
    self->changed.notify_all();
  }
};

std::mutex error_mutex;  // one line at a time on standard error

void say(const std::string &text) {
  std::lock_guard<std::mutex> lock(error_mutex);
  std::cerr << "instance " << getpid() << ": " << text << std::endl;
}

// Errors go to standard error, which the test shows.
int log_line(tarvex_context *, uint32_t, const char *message, size_t length, void *) {
  say(std::string(message, length));
  return 0;
}

void count(tarvex_result rc, tarvex_identity *identity, Counts *counts) {
  if (rc != TARVEX_OK || identity == nullptr) {
    say(std::string("validation failed: ") + tarvex_result_name(rc));
    counts->failed++;
  } else if (identity->status == TARVEX_STATUS_ACCEPTED) {
    counts->accepted++;
  } else {
    counts->rejected++;
  }
  tarvex_free_identity(identity);
}

void validate(tarvex_context *context, bool async, const std::string &value, Counts *counts) {
  char url[sizeof kUrl];
  memcpy(url, kUrl, sizeof kUrl);
  tarvex_request request{};
  request.method = TARVEX_METHOD_GET;
  request.url = url;
  tarvex_validation_requirement requirement{};
  requirement.customer = "acme";
  tarvex_identity *identity = nullptr;
  if (!async) {
    const tarvex_result rc =
        tarvex_validate_identity(context, value.c_str(), &request, &requirement, &identity);
    count(rc, identity, counts);
    return;
  }
  tarvex_async_result *result = nullptr;
  if (tarvex_async_result_init(context, &result) != TARVEX_OK) {
    counts->failed++;
    return;
  }
  Completion completion;
  tarvex_result rc = tarvex_async_validate_identity_begin(
      result, value.c_str(), &request, &requirement, Completion::callback, &completion);
  if (rc == TARVEX_OK) {
    std::unique_lock<std::mutex> lock(completion.mutex);
    completion.changed.wait(lock, [&] { return completion.done; });
    lock.unlock();
    rc = tarvex_async_validate_identity_end(result, &identity);
  }
  tarvex_async_result_deinit(result);
  count(rc, identity, counts);
}

bool read_lines(const char *path, std::vector<std::string> *lines) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines->push_back(line);
  }
  return in.eof() && !lines->empty();
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 7) {
    std::cerr << "usage: tarvex-replay-instance URL_TEMPLATE REDIS_PORT VALUES_FILE KEY_FILE "
                 "THREADS STORE\n";
    return 2;
  }
  const std::string url_template = argv[1];
  const int port = atoi(argv[2]);
  std::vector<std::string> values, key;
  const int threads = atoi(argv[5]);
  const bool store = atoi(argv[6]) != 0;
  if (!read_lines(argv[3], &values) || !read_lines(argv[4], &key) || threads < 1) return 1;

  tarvex_curl_options curl{};
  curl.allow_plain_http = 1;
  tarvex_redis_options redis{};
  redis.port = static_cast<uint32_t>(port);
  tarvex_context *context = nullptr;
  if (tarvex_global_init() != TARVEX_OK || tarvex_curl_global_init(&curl) != TARVEX_OK ||
      tarvex_redis_global_init(&redis) != TARVEX_OK || tarvex_init(&context) != TARVEX_OK ||
      tarvex_config_string(context, TARVEX_CONFIG_SERVICE_URL, url_template.c_str()) != TARVEX_OK ||
      tarvex_config_string(context, TARVEX_CONFIG_SERVICE_NAME, "billing") != TARVEX_OK ||
      tarvex_config_string(context, TARVEX_CONFIG_RSAKEY, key.front().c_str()) != TARVEX_OK ||
      tarvex_config_log_callback(context, log_line, TARVEX_LOG_ERROR, nullptr) != TARVEX_OK ||
      tarvex_curl_install(context) != TARVEX_OK || tarvex_openssl_install(context) != TARVEX_OK ||
      (store && tarvex_redis_install(context) != TARVEX_OK)) {
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string go;
  if (!std::getline(std::cin, go)) return 1;

  std::vector<Counts> counts(values.size());
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Every thread goes through the values in the same order, so that the
      // threads of both instances present each one at about the same time.
      for (size_t i = 0; i < values.size(); ++i)
        validate(context, t % 2 == 1, values[i], &counts[i]);
    });
  }
  for (std::thread &worker : workers) worker.join();
  for (size_t i = 0; i < values.size(); ++i) {
    std::cout << "value " << i << " " << counts[i].accepted << " " << counts[i].rejected << " "
              << counts[i].failed << "\n";
  }
  std::cout << "done" << std::endl;

  tarvex_redis_global_deinit();
  tarvex_curl_global_deinit();
  tarvex_deinit(context);
  tarvex_global_deinit();
  return 0;
}
