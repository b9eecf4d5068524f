// Runs the tarvex program as a child process, and a scratch folder per test program.
#ifndef TARVEX_TESTS_INTEGRATION_CLI_TOOL_H
#define TARVEX_TESTS_INTEGRATION_CLI_TOOL_H

#include <string>
#include <string_view>
#include <vector>

namespace clitest {

struct Outcome {
  int code = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

struct RunOptions {
  // Nonzero: standard input is a packet socket fed messages of at most this
  // many bytes, so that every read of the child gets at most that many, as
  // from a producer slower than its reader.
  size_t message_size = 0;
  // Nonzero: the child's CPU time limit in seconds; a child that runs over it
  // is killed (code -1).
  unsigned cpu_seconds = 0;
};

// Runs `tarvex args...` with `input` on its standard input.
Outcome tarvex(const std::vector<std::string> &args, std::string_view input = {},
               const RunOptions &options = {});

// A folder that lives as long as the test program.
const std::string &scratch();
std::string read_file(const std::string &path);
void write_file(const std::string &path, std::string_view data);

}  // namespace clitest

#endif
