// The Redis adapter's callbacks against a real redis-server on loopback:
// what SET NX PX answers in either form, the key and its lifetime, a server
// that stops, restarts, stalls or refuses, the adapter's own bounds and
// shutdown, and many threads asking about the same nonces at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asker.h"
#include "server.h"
#include "support.h"

extern "C" int redis_header_install_from_c(tarvex_context *ctx);

namespace tarvex::test {
namespace {

// One redis-server for the whole suite, started and deleted by the suite's setup and teardown.
// Tests that stop, pause or reconfigure it share it with those that follow.
RedisServer *server = nullptr;

class RedisAdapterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new RedisServer();
    ASSERT_TRUE(server->started()) << server->error();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server, nullptr);
    // A test may have stopped the server and failed before restarting it. Starting it again here
    // keeps that failure from spreading.
    if (!server->started()) {
      ASSERT_TRUE(server->restart()) << server->error();
    }
    // Nonces recorded by an earlier test would otherwise be answered as seen.
    ASSERT_TRUE(server->flush());
    context_ = make_context();
    log_.attach(context_.get());
  }
  void TearDown() override {
    // The adapter is process-wide and refuses a second start while it runs, so each test has to
    // end it. Tests that never started it, or already shut it down, come through here too.
    tarvex_redis_global_deinit();
    // A test that failed while the server was paused would leave it stalled for the next one.
    if (server != nullptr) server->resume();
  }

  // Starts the adapter against the suite's server; the port is overwritten, and the other options
  // stay as the test set them. A failed assertion in here returns from this helper but not from
  // the calling test.
  void start(tarvex_redis_options options = {}) {
    options.port = static_cast<uint32_t>(server->port());
    ASSERT_EQ(tarvex_redis_global_init(&options), TARVEX_OK);
  }

  int32_t ask(Form form, const std::string &nonce, uint32_t lifetime = 60) {
    return tarvex::test::ask(form, context_.get(), nonce, lifetime);
  }

  tarvex::Ptr<tarvex_context> context_;
  LogRecorder log_;
};

TEST_F(RedisAdapterTest, ANonceIsRecordedOnceWhicheverFormAsks) {
  start();
  int round = 0;
  for (Form first : kBothForms) {
    for (Form second : kBothForms) {
      SCOPED_TRACE(std::string(form_name(first)) + " then " + form_name(second));
      // A new nonce for each of the four pairs of forms, "nonce-0" to "nonce-3"; a repeated one
      // would already be recorded when the next pair begins.
      const std::string nonce = "nonce-" + std::to_string(round++);
      EXPECT_EQ(ask(first, nonce), TARVEX_REPLAY_RECORDED);
      EXPECT_EQ(ask(second, nonce), TARVEX_REPLAY_SEEN);
      // Another nonce is recorded right after one was seen, so the second answer above came from
      // the nonce and not from the connection or the form.
      EXPECT_EQ(ask(second, nonce + "-other"), TARVEX_REPLAY_RECORDED);
    }
  }
}

TEST_F(RedisAdapterTest, TheKeyIsThePrefixAndTheNonceAndLivesTheLifetime) {
  struct Case {
    const char *reason;
    const char *prefix;  // nullptr: the default
    std::string nonce;
    uint32_t lifetime;
    std::string key;
    long long milliseconds;
  };
  // Lifetimes are given in seconds, but the server reports milliseconds, so 2100 becomes 2100000.
  // The nonce with protocol bytes must reach Redis as data: run as a command, it would empty the
  // database and the key would be missing.
  const Case cases[] = {
      {"the default prefix", nullptr, "0123456789abcdef", 2100, "tarvex:nonce:0123456789abcdef",
       2100000},
      {"a prefix of the deployment's own", "svc-a:", "n1", 30, "svc-a:n1", 30000},
      {"no prefix", "", "n2", 30, "n2", 30000},
      {"a lifetime of 0 still lives a second", "p:", "n3", 0, "p:n3", 1000},
      {"a nonce with protocol bytes is one key, not a second command",
       "p:", "x\r\n*1\r\n$8\r\nFLUSHALL\r\n", 30, "p:x\r\n*1\r\n$8\r\nFLUSHALL\r\n", 30000},
  };
  for (const Case &c : cases) {
    for (Form form : kBothForms) {
      SCOPED_TRACE(std::string(c.reason) + ", " + form_name(form));
      // Both forms ask about the same nonce, so the first form's key has to go before the second
      // one asks.
      ASSERT_TRUE(server->flush());
      tarvex_redis_options options{};
      options.key_prefix = c.prefix;
      start(options);
      EXPECT_EQ(ask(form, c.nonce, c.lifetime), TARVEX_REPLAY_RECORDED);
      const long long left = server->pttl(c.key);
      EXPECT_LE(left, c.milliseconds);
      // The time left has to lie within the last second of the lifetime: for 30 seconds, above
      // 29000 and at most 30000. For the lifetime of 0 this means 1 to 1000, so the key must still
      // exist.
      EXPECT_GT(left, c.milliseconds - 1000) << "within a second of the lifetime asked for";
      // Redis answers PTTL with -2 for a key that does not exist.
      EXPECT_EQ(server->pttl("tarvex:nonce:unrelated"), -2);
      // The next round needs another prefix, and the adapter takes options only when it is
      // started.
      tarvex_redis_global_deinit();
    }
  }
}

TEST_F(RedisAdapterTest, AStoppedServerIsAFailureAndARestartedOneRecovers) {
  start();
  // Both forms hold a connection from before the stop.
  EXPECT_EQ(ask(Form::kSync, "before-sync"), TARVEX_REPLAY_RECORDED);
  EXPECT_EQ(ask(Form::kAsync, "before-async"), TARVEX_REPLAY_RECORDED);
  server->stop();
  for (int i = 0; i < 3; ++i) {
    for (Form form : kBothForms) {
      SCOPED_TRACE(std::string("stopped, ") + form_name(form) + " " + std::to_string(i));
      const int32_t answer = ask(form, "during-" + std::to_string(i));
      EXPECT_LT(answer, 0) << "never taken for an answer of Redis";
      // Either error is acceptable: a connection held from before the stop can break, or a new one
      // can be refused.
      EXPECT_TRUE(answer == TARVEX_REDIS_ERR_CONNECT || answer == TARVEX_REDIS_ERR_CONNECTION)
          << answer;
    }
  }
  ASSERT_TRUE(server->restart()) << server->error();
  for (Form form : kBothForms) {
    SCOPED_TRACE(std::string("restarted, ") + form_name(form));
    // The caller does not have to repeat the question; the adapter has to notice by itself that
    // the server is back.
    EXPECT_EQ(ask(form, std::string("after-") + form_name(form)), TARVEX_REPLAY_RECORDED)
        << "the first question after the restart is answered";
  }
}

// A server restarted while a thread's connection is idle: the reused
// connection is dead, and the question is asked again on a new one.
TEST_F(RedisAdapterTest, AConnectionDroppedWhileIdleIsMadeAnewForTheSameQuestion) {
  start();
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    EXPECT_EQ(ask(form, std::string("first-") + form_name(form)), TARVEX_REPLAY_RECORDED);
    // The restart falls between two questions of the same form, so the connection used for the
    // first is dead when the second is asked. The second nonce differs, because this test is about
    // the connection and not about repeats.
    ASSERT_TRUE(server->restart()) << server->error();
    EXPECT_EQ(ask(form, std::string("second-") + form_name(form)), TARVEX_REPLAY_RECORDED);
  }
}

// The server holds the question (CLIENT PAUSE) until its connection is
// killed: the question was sent on a connection that stood, so the adapter
// asks it once more on a new one, which Redis answers once unpaused.
TEST_F(RedisAdapterTest, AQuestionWhoseConnectionIsKilledIsAskedOnceMoreOnANewOne) {
  tarvex_redis_options options{};
  // With the longest timeout permitted, the held question does not run out of time before the
  // kill, which is the event under test.
  options.command_timeout_ms = TARVEX_REDIS_TIMEOUT_LIMIT_MS;
  start(options);
  // Leaves a standing connection behind, so that the held question is sent on it rather than on
  // one just being made.
  EXPECT_EQ(ask(Form::kAsync, "warm"), TARVEX_REPLAY_RECORDED);
  // WRITE holds back commands that may change data, such as the adapter's SET, while the INFO and
  // CLIENT commands of this test still run.
  ASSERT_TRUE(server->command({"CLIENT", "PAUSE", "60000", "WRITE"}));
  AsyncQuestion question(context_.get());
  EXPECT_EQ(question.ask("held", 60), TARVEX_OK);
  bool held = false;
  // Killing the connection before the question has arrived would test something else, so this
  // polls until the server counts one blocked client. The limit on attempts keeps a failure from
  // looping forever.
  for (int attempt = 0; attempt < 100000 && !held; ++attempt) {
    held = server->clients_info("blocked_clients") == 1;
  }
  ASSERT_TRUE(held) << "the question reached the server";
  // SKIPME spares the connection that sends the command, which the test still needs to end the
  // pause.
  ASSERT_TRUE(server->command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}));
  EXPECT_FALSE(question.answered(std::chrono::milliseconds(50))) << "asked again, and held again";
  ASSERT_TRUE(server->command({"CLIENT", "UNPAUSE"}));
  // Recorded, not seen: the first sending was dropped with its connection before Redis carried it
  // out, so the repeated one is the first to set the key.
  EXPECT_EQ(question.answer(), TARVEX_REPLAY_RECORDED);
  EXPECT_GT(server->pttl("tarvex:nonce:held"), 0);
}

TEST_F(RedisAdapterTest, AStalledServerTimesOut) {
  tarvex_redis_options options{};
  // Short, because the test sits through this timeout three times.
  options.command_timeout_ms = 200;
  start(options);
  EXPECT_EQ(ask(Form::kSync, "warm-sync"), TARVEX_REPLAY_RECORDED);
  EXPECT_EQ(ask(Form::kAsync, "warm-async"), TARVEX_REPLAY_RECORDED);
  server->pause();
  for (Form form : kBothForms) {
    SCOPED_TRACE(std::string("paused, ") + form_name(form));
    EXPECT_EQ(ask(form, std::string("stalled-") + form_name(form)), TARVEX_REDIS_ERR_TIMEOUT);
  }
  // A new connection is accepted by the kernel, but still nothing answers.
  EXPECT_EQ(ask(Form::kAsync, "stalled-again"), TARVEX_REDIS_ERR_TIMEOUT);
  server->resume();
  // The nonces are new on purpose. The server may still carry out the stalled commands once it
  // resumes, and those nonces would then be answered as seen.
  for (Form form : kBothForms) {
    SCOPED_TRACE(std::string("resumed, ") + form_name(form));
    EXPECT_EQ(ask(form, std::string("resumed-") + form_name(form)), TARVEX_REPLAY_RECORDED);
  }
}

TEST_F(RedisAdapterTest, ARefusalOfRedisIsAFailureNotASeenNonce) {
  start();
  // With a limit of one byte and no eviction, Redis replies to a SET with an error. That must not
  // be confused with the empty reply by which SET NX reports an existing key.
  ASSERT_TRUE(server->command({"CONFIG", "SET", "maxmemory-policy", "noeviction"}));
  ASSERT_TRUE(server->command({"CONFIG", "SET", "maxmemory", "1"}));
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    EXPECT_EQ(ask(form, std::string("full-") + form_name(form)), TARVEX_REDIS_ERR_REPLY);
  }
  // A limit of 0 means none. The setting lives in the shared server and flushing does not undo it,
  // so it has to be put back here.
  ASSERT_TRUE(server->command({"CONFIG", "SET", "maxmemory", "0"}));
  EXPECT_EQ(ask(Form::kSync, "room-again"), TARVEX_REPLAY_RECORDED);
}

TEST_F(RedisAdapterTest, NoServerOnThePortIsAConnectFailure) {
  // A second server is started and stopped to obtain a port on which nothing listens any more. The
  // adapter is then started directly, because start() would put in the port of the shared server.
  RedisServer elsewhere;
  ASSERT_TRUE(elsewhere.started()) << elsewhere.error();
  const int port = elsewhere.port();
  elsewhere.stop();
  tarvex_redis_options options{};
  options.port = static_cast<uint32_t>(port);
  ASSERT_EQ(tarvex_redis_global_init(&options), TARVEX_OK);
  for (Form form : kBothForms) {
    SCOPED_TRACE(form_name(form));
    EXPECT_EQ(ask(form, "nowhere"), TARVEX_REDIS_ERR_CONNECT);
  }
}

TEST_F(RedisAdapterTest, SettingsOutOfRangeAreRefused) {
  struct Case {
    const char *reason;
    tarvex_redis_options options;
  };
  // Each row puts one setting just past its limit, such as 65536 for the port, and leaves the rest
  // null or 0, so the refusal can come from that setting alone.
  const Case cases[] = {
      {"port above 65535", {nullptr, 65536, nullptr, 0, 0, 0}},
      {"connect timeout above the limit",
       {nullptr, 0, nullptr, TARVEX_REDIS_TIMEOUT_LIMIT_MS + 1, 0, 0}},
      {"command timeout above the limit",
       {nullptr, 0, nullptr, 0, TARVEX_REDIS_TIMEOUT_LIMIT_MS + 1, 0}},
      {"max_pending above the limit",
       {nullptr, 0, nullptr, 0, 0, TARVEX_REDIS_MAX_PENDING_LIMIT + 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(tarvex_redis_global_init(&c.options), TARVEX_ERR_BAD_ARGUMENT);
  }
  EXPECT_EQ(ask(Form::kSync, "not-running"), TARVEX_REDIS_ERR_UNAVAILABLE) << "nothing was made";
  start();
  // Tried while the adapter started above is running, so the error is about the second start and
  // not about the null options.
  EXPECT_EQ(tarvex_redis_global_init(nullptr), TARVEX_ERR_FAILED) << "one adapter per process";
  EXPECT_EQ(tarvex_redis_install(nullptr), TARVEX_ERR_BAD_ARGUMENT);
  EXPECT_EQ(tarvex_redis_install(context_.get()), TARVEX_OK);
  // One install sets both callbacks, so the context can ask in either form.
  EXPECT_EQ(context_->replay_store.record, &tarvex_redis_replay_callback);
  EXPECT_EQ(context_->replay_store.async_record, &tarvex_redis_async_replay_callback);
  tarvex::Ptr<tarvex_context> from_c = make_context();
  EXPECT_EQ(redis_header_install_from_c(from_c.get()), 0);
  EXPECT_EQ(from_c->replay_store.record, &tarvex_redis_replay_callback);
}

TEST_F(RedisAdapterTest, ShutdownAnswersEveryOutstandingQuestion) {
  tarvex_redis_options options{};
  // The timeout must not end the questions first; the answers below are meant to come from the
  // shutdown.
  options.command_timeout_ms = TARVEX_REDIS_TIMEOUT_LIMIT_MS;
  start(options);
  EXPECT_EQ(ask(Form::kAsync, "warm"), TARVEX_REPLAY_RECORDED);
  server->pause();
  // Held by pointer, so that a growing vector does not move questions that are still waiting for
  // an answer.
  std::vector<std::unique_ptr<AsyncQuestion>> questions;
  for (int i = 0; i < 3; ++i) {
    questions.push_back(std::make_unique<AsyncQuestion>(context_.get()));
    EXPECT_EQ(questions.back()->ask("held-" + std::to_string(i), 60), TARVEX_OK);
  }
  EXPECT_FALSE(questions.front()->answered(std::chrono::milliseconds(50)))
      << "a stalled server answers nothing";
  tarvex_redis_global_deinit();
  for (auto &question : questions) {
    // The shutdown must not drop a question silently: a caller waiting for its callback would then
    // wait forever.
    EXPECT_EQ(question->answer(), TARVEX_REDIS_ERR_UNAVAILABLE);
  }
  // Afterwards both forms are answered at once, on the calling thread.
  AsyncQuestion late(context_.get());
  // The call reports failure and the question is answered all the same, so a caller has to expect
  // both.
  EXPECT_EQ(late.ask("late", 60), static_cast<int>(TARVEX_ERR_FAILED));
  EXPECT_TRUE(late.answered(std::chrono::milliseconds(0)));
  EXPECT_EQ(late.answer(), TARVEX_REDIS_ERR_UNAVAILABLE);
  EXPECT_EQ(late.thread(), std::this_thread::get_id());
  EXPECT_EQ(ask(Form::kSync, "late-sync"), TARVEX_REDIS_ERR_UNAVAILABLE);
}

TEST_F(RedisAdapterTest, QuestionsBeyondMaxPendingAreAnsweredAtOnce) {
  tarvex_redis_options options{};
  options.max_pending = 2;
  options.command_timeout_ms = TARVEX_REDIS_TIMEOUT_LIMIT_MS;
  start(options);
  // Paused before the first question, so that the two questions stay pending and fill the limit.
  server->pause();
  AsyncQuestion first(context_.get()), second(context_.get()), third(context_.get());
  EXPECT_EQ(first.ask("a", 60), TARVEX_OK);
  EXPECT_EQ(second.ask("b", 60), TARVEX_OK);
  // Two questions are outstanding and the limit is 2, so the third is turned away without waiting
  // for the server.
  EXPECT_EQ(third.ask("c", 60), static_cast<int>(TARVEX_ERR_FAILED));
  EXPECT_TRUE(third.answered(std::chrono::milliseconds(0))) << "answered before the call returned";
  EXPECT_EQ(third.answer(), TARVEX_REDIS_ERR_UNAVAILABLE);
  server->resume();
  EXPECT_EQ(first.answer(), TARVEX_REPLAY_RECORDED);
  EXPECT_EQ(second.answer(), TARVEX_REPLAY_RECORDED);
  // The third question was answered within the call; these two are answered later, on a thread
  // other than the caller's. A callback has to cope with either.
  EXPECT_NE(first.thread(), std::this_thread::get_id()) << "answered on the adapter's thread";
  AsyncQuestion fourth(context_.get());
  EXPECT_EQ(fourth.ask("d", 60), TARVEX_OK) << "room again once they were answered";
  EXPECT_EQ(fourth.answer(), TARVEX_REPLAY_RECORDED);
}

// Each thread asks about every nonce, half of them synchronously on their own
// connections and half through the adapter's one asynchronous connection.
TEST_F(RedisAdapterTest, ManyThreadsAskingAboutTheSameNoncesRecordEachOnce) {
  start();
  constexpr int kThreads = 16;
  constexpr int kNonces = 40;
  // Built at its full size from the start, since atomics can be neither copied nor moved into a
  // growing vector.
  std::vector<std::atomic<int>> recorded(kNonces);
  std::atomic<int> seen{0}, failed{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Together with the loop below this forms a starting gate: no thread asks before the
      // sixteenth has arrived, which makes the questions overlap.
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      const Form form = t % 2 == 0 ? Form::kSync : Form::kAsync;
      for (int i = 0; i < kNonces; ++i) {
        // Each thread starts at a different nonce and wraps around, so it still covers all 40:
        // thread 3 asks about 3 to 39 and then 0 to 2.
        const int n = (i + t) % kNonces;
        const int32_t answer = ask(form, "shared-" + std::to_string(n));
        if (answer == TARVEX_REPLAY_RECORDED) {
          recorded[n]++;
        } else if (answer == TARVEX_REPLAY_SEEN) {
          seen++;
        } else {
          // Errors are counted apart from the seen answers, so that a failed question cannot pass
          // for a repeated nonce.
          failed++;
        }
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (int n = 0; n < kNonces; ++n) {
    EXPECT_EQ(recorded[n].load(), 1) << "nonce " << n;
  }
  // Of the 16 * 40 = 640 questions, 40 record a nonce, and the remaining 40 * 15 = 600 have to
  // find it seen.
  EXPECT_EQ(seen.load(), kNonces * (kThreads - 1));
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace tarvex::test
