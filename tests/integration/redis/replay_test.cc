// The shared replay store in whole validations: service keys made with real
// RSA keys through the OpenSSL adapter, validated against the stub Trust and
// Customers services over libcurl, with the Redis adapter recording nonces in
// a real redis-server. Two contexts stand for two instances in this process
// (the process's own nonce cache is emptied between them, as another process
// has its own); two processes are two instances when many threads replay.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cache/registry.h"
#include "server.h"
#include "support.h"
#include "tarvex/curl.h"
#include "tarvex/openssl.h"
#include "tarvex/redis.h"
#include "tarvex/stub.h"

// A caller context signs fresh service keys as orders, and billing contexts validate them in
// either form against one stub server and one redis-server that the tests share. SetUp empties the
// store and builds new contexts, so no test sees another's nonces. Clearing the process-wide nonce
// cache between two validations of one key leaves the store as the source of a rejection. The
// concurrent test spawns two child processes instead, releases them together over pipes and adds
// up the counts they print.
extern char **environ;

namespace tarvex::test {
namespace {

namespace stub = tarvex::stub;

enum class Form { kSync, kAsync };
constexpr Form kBothForms[] = {Form::kSync, Form::kAsync};
const char *form_name(Form form) { return form == Form::kSync ? "sync" : "async"; }

// Bounds one asynchronous wait, and also the whole exchange with both child processes, which share
// a single deadline.
constexpr auto kPatience = std::chrono::seconds(60);
constexpr char kUrl[] = "https://billing.example.test/v1/invoices/42?expand=lines";

// The names must match what the contexts are configured with: SetUp signs as orders, instance
// orders-1, and make_instance validates as billing for the customer acme.
stub::Scenario make_scenario() {
  stub::Scenario s;
  s.require_service_keys = true;
  stub::Service orders;
  orders.name = "orders";
  orders.profile = "retail";
  orders.instances = {stub::Instance{"orders-1", {}, 1}};
  stub::Service billing;  // the validating service
  billing.name = "billing";
  billing.profile = "wholesale";
  s.services = {orders, billing};
  s.customers = {{"acme", "retail"}};
  return s;
}

// Started on first use and deliberately kept behind a pointer that is not deleted, so no
// destructor runs at exit while something may still use the server.
stub::Server &stub_server() {
  static stub::Server *instance = [] {
    auto *s = new stub::Server(make_scenario());
    s->start(0);
    return s;
  }();
  return *instance;
}

// Takes the first key generated for the service, so the service must be in the scenario. Billing
// is looked up without an instance name.
std::string private_key(std::string_view service, std::string_view instance = {}) {
  return stub::service_keys(stub_server().scenario(), service, instance).front().private_key;
}

// Owned by the suite: SetUpTestSuite creates it, TearDownTestSuite deletes it and sets it back to
// null.
RedisServer *redis = nullptr;

// What one validation handed out.
struct Verdict {
  tarvex_result rc = TARVEX_OK;
  bool identity = false;
  uint32_t status = 0;
  // TARVEX_OK alone is not acceptance, because a replay also returns it, with an identity whose
  // status is nonzero. The identity flag matters as well, since status stays 0 when no identity
  // came back.
  bool accepted() const { return rc == TARVEX_OK && identity && status == 0; }
};

class Completion {
 public:
  // Notifies while holding the mutex, so the waiter cannot see calls_ raised, return and destroy
  // this stack object before notify_all is finished.
  static void done(tarvex_async_result *, void *userdata) {
    auto *self = static_cast<Completion *>(userdata);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->calls_++;
    self->changed_.notify_all();
  }
  // The count covers a callback that ran before the wait began: the predicate is checked first, so
  // no wakeup is lost.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return calls_ > 0; }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

// One validating instance: a context with the adapters installed.
struct Instance {
  tarvex::Ptr<tarvex_context> context;
  LogRecorder log;
};

class ReplayStoreTest : public ::testing::Test {
 protected:
  // Curl's global state and the server process last for the whole suite, whereas the library's and
  // the Redis adapter's global state are set up anew for each test.
  static void SetUpTestSuite() {
    tarvex_curl_options options{};
    options.allow_plain_http = 1;
    ASSERT_EQ(tarvex_curl_global_init(&options), TARVEX_OK);
    redis = new RedisServer();
    ASSERT_TRUE(redis->started()) << redis->error();
  }
  static void TearDownTestSuite() {
    tarvex_curl_global_deinit();
    delete redis;
    redis = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(redis, nullptr);
    // A test may leave the server stopped; starting it here keeps that outage out of the next
    // test.
    if (!redis->started()) {
      ASSERT_TRUE(redis->restart()) << redis->error();
    }
    ASSERT_TRUE(redis->flush());
    ASSERT_EQ(tarvex_global_init(), TARVEX_OK);
    tarvex_redis_options options{};
    // Only the port is set, so both instances reach the same server and the key prefix stays at
    // the adapter's default.
    options.port = static_cast<uint32_t>(redis->port());
    ASSERT_EQ(tarvex_redis_global_init(&options), TARVEX_OK);
    make_instance(&a_, true);
    make_instance(&b_, true);
    // The caller only signs, so it gets a key and the OpenSSL adapter but neither a service URL
    // nor the curl and Redis adapters.
    caller_ = make_context();
    tarvex_context *c = caller_.get();
    ASSERT_EQ(tarvex_config_string(c, TARVEX_CONFIG_SERVICE_NAME, "orders"), TARVEX_OK);
    ASSERT_EQ(tarvex_config_string(c, TARVEX_CONFIG_INSTANCE_NAME, "orders-1"), TARVEX_OK);
    ASSERT_EQ(
        tarvex_config_string(c, TARVEX_CONFIG_RSAKEY, private_key("orders", "orders-1").c_str()),
        TARVEX_OK);
    ASSERT_EQ(tarvex_openssl_install(c), TARVEX_OK);
    // header() signs this request and validate() presents the same one, so method and URL agree on
    // both sides.
    request_.method = TARVEX_METHOD_GET;
    request_.url = const_cast<char *>(kUrl);
    requirement_.customer = "acme";
  }
  void TearDown() override {
    tarvex_redis_global_deinit();
    tarvex_global_deinit();
    // This flag belongs to the process, not to a context, so it has to be reset by hand before the
    // next test.
    tarvex_trustkeys_loaded.store(false);
  }

  // Fills an Instance through a pointer because the ASSERT macros need a function that returns
  // void.
  static void make_instance(Instance *instance, bool store) {
    instance->context = make_context();
    tarvex_context *v = instance->context.get();
    ASSERT_EQ(
        tarvex_config_string(v, TARVEX_CONFIG_SERVICE_URL, stub_server().url_template().c_str()),
        TARVEX_OK);
    ASSERT_EQ(tarvex_config_string(v, TARVEX_CONFIG_SERVICE_NAME, "billing"), TARVEX_OK);
    ASSERT_EQ(tarvex_config_string(v, TARVEX_CONFIG_RSAKEY, private_key("billing").c_str()),
              TARVEX_OK);
    ASSERT_EQ(tarvex_curl_install(v), TARVEX_OK);
    ASSERT_EQ(tarvex_openssl_install(v), TARVEX_OK);
    // Without the store the instance has just the process's nonce cache to recognize a replay by.
    if (store) {
      ASSERT_EQ(tarvex_redis_install(v), TARVEX_OK);
    }
    instance->log.attach(v);
  }

  // A fresh Authorization value that the caller signs for kUrl, and its nonce.
  std::string header(std::string *nonce = nullptr) {
    char *key = nullptr;
    EXPECT_EQ(tarvex_create_servicekey(caller_.get(), 0, &request_, &key), TARVEX_OK);
    // The nonce is read back out of the finished key, so a test can look up the very record that
    // validation writes.
    if (nonce != nullptr) {
      tarvex_servicekey *decoded = nullptr;
      EXPECT_EQ(tarvex_decode_servicekey(key, &decoded), TARVEX_OK);
      *nonce = decoded != nullptr ? str(decoded->nonce) : "";
      tarvex_free_servicekey(decoded);
    }
    char *value = nullptr;
    EXPECT_EQ(tarvex_create_autheader(nullptr, key, 1, &value), TARVEX_OK);
    tarvex_free(key);
    return take(value);
  }

  Verdict validate(Instance &instance, Form form, const std::string &value) {
    tarvex_identity *identity = nullptr;
    tarvex_result rc = TARVEX_OK;
    if (form == Form::kSync) {
      rc = tarvex_validate_identity(instance.context.get(), value.c_str(), &request_, &requirement_,
                                    &identity);
    } else {
      tarvex_async_result *result = nullptr;
      EXPECT_EQ(tarvex_async_result_init(instance.context.get(), &result), TARVEX_OK);
      // Must outlive the operation, since begin receives its address as userdata; the wait below
      // keeps it in scope until the callback has run.
      Completion completion;
      rc = tarvex_async_validate_identity_begin(result, value.c_str(), &request_, &requirement_,
                                                Completion::done, &completion);
      // The result is collected only after a successful begin; otherwise rc keeps the error from
      // begin and identity stays null.
      if (rc == TARVEX_OK) {
        completion.wait();
        rc = tarvex_async_validate_identity_end(result, &identity);
      }
      tarvex_async_result_deinit(result);
    }
    // Copies the status out before the identity is freed.
    Verdict verdict{rc, identity != nullptr, identity != nullptr ? identity->status : 0};
    tarvex_free_identity(identity);
    return verdict;
  }

  // What another process would have: a nonce cache of its own, empty.
  static void forget_local_nonces() { tarvex_cache_clear(tarvex_nonce_cache); }

  Instance a_, b_;
  tarvex::Ptr<tarvex_context> caller_;
  tarvex_request request_{};
  tarvex_validation_requirement requirement_{};
};

TEST_F(ReplayStoreTest, AKeyAcceptedByOneInstanceIsRejectedByTheOther) {
  // Runs all four ordered pairs of forms, so a nonce recorded by one form must be recognized by
  // the other.
  for (Form first : kBothForms) {
    for (Form second : kBothForms) {
      SCOPED_TRACE(std::string(form_name(first)) + " then " + form_name(second));
      const std::string value = header();
      EXPECT_TRUE(validate(a_, first, value).accepted());
      // Both instances share this process's cache; without clearing it, the second validation
      // could be rejected without the store's help.
      forget_local_nonces();
      b_.log.clear();
      const Verdict replay = validate(b_, second, value);
      // A replay is an answer, not an error: the call succeeds and hands out an identity with a
      // rejecting status.
      EXPECT_EQ(replay.rc, TARVEX_OK);
      EXPECT_TRUE(replay.identity);
      EXPECT_EQ(replay.status, TARVEX_STATUS_BAD_SERVICEKEY);
      EXPECT_TRUE(b_.log.contains("Rejecting service key with invalid nonce."));
      EXPECT_FALSE(b_.log.contains("Could not cache nonce value")) << "the store said so";
    }
  }
  // Without the store the other instance has no way of knowing.
  Instance alone;
  // The control case: the same steps end in acceptance here, which shows that the rejections above
  // came from the store.
  make_instance(&alone, false);
  const std::string value = header();
  EXPECT_TRUE(validate(a_, Form::kSync, value).accepted());
  forget_local_nonces();
  EXPECT_TRUE(validate(alone, Form::kSync, value).accepted());
}

TEST_F(ReplayStoreTest, TheRecordLivesAsLongAsTheKeyIsAccepted) {
  struct Case {
    const char *reason;
    tarvex_servicekey_requirement requirement;
    long long milliseconds;
  };
  // The expected lifetime is (max_age + clock_skew + 1) x 1000: 1800 + 300 + 1 gives 2101 seconds,
  // and 600 + 60 + 1 gives 661 seconds, or 661000 milliseconds.
  const Case cases[] = {
      {"the defaults: max_age 1800, clock_skew 300", {0xFFFFFFFFu, 0xFFFFFFFFu}, 2101 * 1000},
      {"max_age 600, clock_skew 60", {600, 60}, 661 * 1000},
  };
  for (const Case &c : cases) {
    for (Form form : kBothForms) {
      SCOPED_TRACE(std::string(c.reason) + ", " + form_name(form));
      ASSERT_EQ(tarvex_config_servicekey_requirement(a_.context.get(), &c.requirement), TARVEX_OK);
      std::string nonce;
      const std::string value = header(&nonce);
      ASSERT_TRUE(validate(a_, form, value).accepted());
      const long long left = redis->pttl("tarvex:nonce:" + nonce);
      EXPECT_LE(left, c.milliseconds);
      // Time has passed since the record was written, so a second of slack is allowed. The strict
      // bound still catches a missing extra second: a 660-second lifetime can never show more than
      // 660000. A missing record fails too, as Redis reports it with a negative number.
      EXPECT_GT(left, c.milliseconds - 1000) << "(max_age + clock_skew + 1) x 1000 within a second";
    }
  }
}

TEST_F(ReplayStoreTest, AStoppedStoreRefusesEveryKeyAndARestartedOneRecovers) {
  // Proves that the store answers before it is stopped, so the failures below are due to the
  // outage.
  for (Form form : kBothForms) {
    SCOPED_TRACE(std::string("running, ") + form_name(form));
    EXPECT_TRUE(validate(a_, form, header()).accepted());
  }
  redis->stop();
  // Repeats the outage to show that refusal holds on later attempts too, not just on the first one
  // after the stop.
  for (int round = 0; round < 3; ++round) {
    for (Form form : kBothForms) {
      SCOPED_TRACE(std::string("stopped, ") + form_name(form) + " " + std::to_string(round));
      a_.log.clear();
      const Verdict verdict = validate(a_, form, header());
      // Unlike a replay, an outage gives an error code and no identity, so the caller can tell the
      // two apart.
      EXPECT_EQ(verdict.rc, TARVEX_ERR_FAILED) << "an outage, told apart from a replay";
      EXPECT_FALSE(verdict.identity);
      EXPECT_TRUE(
          a_.log.contains("Could not record nonce in the shared replay store. (error code"));
      EXPECT_FALSE(a_.log.contains("Rejecting service key with invalid nonce."));
    }
  }
  ASSERT_TRUE(redis->restart()) << redis->error();
  // Uses the same context without another global init, so the adapter has to recover by itself.
  for (Form form : kBothForms) {
    SCOPED_TRACE(std::string("restarted, ") + form_name(form));
    EXPECT_TRUE(validate(a_, form, header()).accepted());
  }
}

// A child process with its standard input and output on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string> &words) {
    int in[2], out[2];
    // Close-on-exec keeps the second child from inheriting the parent's pipe ends for the first,
    // which would hold those pipes open. The copies that dup2 makes on standard input and output
    // do not carry the flag.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // argv needs writable char pointers, so they point into this copy, which must stay alive and
    // unchanged until posix_spawn returns.
    std::vector<std::string> copy = words;
    std::vector<char *> argv;
    for (std::string &word : copy) argv.push_back(word.data());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so the first word must be a path. On failure pid_ becomes
    // -1, which wait() and the destructor check.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends; if it kept the write end of the output, read_line
    // would never see end of file.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Child() {
    if (input_ >= 0) close(input_);
    if (output_ >= 0) close(output_);
    // A child that wait() has already reaped has pid_ -1 here, so its number, which the system may
    // have reused, is not signalled.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  bool write_line(const std::string &line) {
    const std::string text = line + "\n";
    // A short write counts as failure, because the child's getline needs the newline at the end.
    return write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  // The next line of its output, or "" once it closed or the time is over.
  std::string read_line(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      // Looks in the buffer first, since one read can bring several lines. After "value 0 1 7
      // 0\nvalue 1" the first line is returned and "value 1" stays for the next call.
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      // Computed anew on every pass, so output that trickles in cannot push the deadline back.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd fd{output_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t got = read(output_, chunk, sizeof chunk);
      if (got <= 0) return "";
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }
  // Waits for the exit and returns its status, or -1.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    // A child ended by a signal gives -1, so it cannot pass for a clean exit with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
};

// Per value: how often each of two instances accepted it, both running
// kThreads threads at once over the same values.
std::vector<int> accepted_across_two_instances(const std::vector<std::string> &values, int threads,
                                               bool store,
                                               std::vector<int> *not_rejected_nor_accepted) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char folder[] = "/tmp/tarvex-replay-XXXXXX";
  EXPECT_NE(mkdtemp(folder), nullptr);
  const std::string values_file = std::string(folder) + "/values";
  const std::string key_file = std::string(folder) + "/billing.key";
  {
    // The enclosing block closes both streams, and so flushes them, before the children open the
    // files.
    std::ofstream out(values_file);
    for (const std::string &value : values) out << value << "\n";
    std::ofstream key(key_file);
    key << private_key("billing") << "\n";
  }
  const std::vector<std::string> words = {TARVEX_REPLAY_INSTANCE,
                                          stub_server().url_template(),
                                          std::to_string(redis->port()),
                                          values_file,
                                          key_file,
                                          std::to_string(threads),
                                          store ? "1" : "0"};
  Child first(words), second(words);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Waits until both are ready before releasing either, so a slow setup in one does not give the
  // other a head start.
  EXPECT_EQ(first.read_line(deadline), "ready");
  EXPECT_EQ(second.read_line(deadline), "ready");
  // Both start at once.
  EXPECT_TRUE(first.write_line("go"));
  EXPECT_TRUE(second.write_line("go"));
  std::vector<int> accepted(values.size(), 0);
  not_rejected_nor_accepted->assign(values.size(), 0);
  // Reads the first child to its end and then the second, whose lines wait in its pipe meanwhile.
  for (Child *child : {&first, &second}) {
    for (;;) {
      const std::string line = child->read_line(deadline);
      // An empty line means that the output closed or the deadline passed; the loop ends then as
      // well, but the expectation fails.
      if (line == "done" || line.empty()) {
        EXPECT_EQ(line, "done");
        break;
      }
      std::istringstream fields(line);
      std::string word;
      size_t index = 0;
      int yes = 0, no = 0, failed = 0;
      fields >> word >> index >> yes >> no >> failed;
      EXPECT_EQ(word, "value");
      // Every thread presents each value once, so with 8 threads the three counts of a line must
      // add up to 8.
      EXPECT_EQ(yes + no + failed, threads) << line;
      if (index < values.size()) {
        // Adds over both children: with the store 1 + 0 gives 1, without it 1 + 1 gives 2.
        accepted[index] += yes;
        (*not_rejected_nor_accepted)[index] += failed;
      }
    }
    EXPECT_EQ(child->wait(), 0);
  }
  // rmdir removes only an empty folder, so both files go first.
  unlink(values_file.c_str());
  unlink(key_file.c_str());
  rmdir(folder);
  return accepted;
}

TEST_F(ReplayStoreTest, ConcurrentReplaysAcrossTwoInstancesAreAcceptedOnce) {
  constexpr int kValues = 24;
  constexpr int kThreads = 8;  // per instance, half of them asynchronous
  for (bool store : {true, false}) {
    SCOPED_TRACE(store ? "with the store" : "without the store");
    std::vector<std::string> values;
    // Signs new keys for each round; the nonces of the first round are already in the store.
    for (int i = 0; i < kValues; ++i) values.push_back(header());
    std::vector<int> failed;
    const std::vector<int> accepted =
        accepted_across_two_instances(values, kThreads, store, &failed);
    for (int i = 0; i < kValues; ++i) {
      SCOPED_TRACE("value " + std::to_string(i));
      // Losing the race must show up as a rejection: of a value's 16 presentations with the store,
      // 1 is accepted, 15 are rejected and none fails.
      EXPECT_EQ(failed[i], 0);
      // Each instance's own cache lets one of its threads through; only the
      // store keeps the second instance from doing the same.
      EXPECT_EQ(accepted[i], store ? 1 : 2);
    }
  }
}

}  // namespace
}  // namespace tarvex::test
