// A real redis-server for the tests: started on a free loopback port with no
// persistence, in a scratch folder, stopped (or paused) when a test says so
// and at the end. It dies with the test program.
#ifndef TARVEX_TESTS_INTEGRATION_REDIS_SERVER_H
#define TARVEX_TESTS_INTEGRATION_REDIS_SERVER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarvex::test {

class RedisServer {
 public:
  // Starts the server on a free port; started() tells whether it came up.
  RedisServer();
  ~RedisServer();
  RedisServer(const RedisServer &) = delete;
  RedisServer &operator=(const RedisServer &) = delete;

  bool started() const { return pid_ > 0; }
  int port() const { return port_; }
  // What went wrong when it did not start or restart.
  const std::string &error() const { return error_; }

  // Stops the server (SIGTERM, then waits for it).
  void stop();
  // Starts it again on the same port; false when it did not come up.
  bool restart();
  // Stops and resumes the process (SIGSTOP, SIGCONT): connections stay open
  // and the kernel still accepts new ones, but nothing is answered.
  void pause();
  void resume();

  // Answers to checks the tests make on their own connection: PTTL of a key
  // (-2 when it does not exist, -3 when the server could not be asked), and
  // FLUSHALL.
  long long pttl(const std::string &key) const;
  bool flush() const;
  // Runs a command given word by word; false when it failed or Redis refused it.
  bool command(const std::vector<std::string> &words) const;
  // A number of INFO clients, such as "blocked_clients"; -1 when it cannot be read.
  long long clients_info(const std::string &field) const;

 private:
  // Starts redis-server on port and waits until it answers PING, or fails.
  bool launch(int port);
  void drain_output();

  pid_t pid_ = -1;
  int port_ = 0;
  int output_ = -1;  // the server's standard output and error
  bool paused_ = false;
  std::string dir_;
  std::string error_;
};

// Whether a server answers PING on the loopback port.
bool redis_answers(int port);

}  // namespace tarvex::test

#endif
