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

// Runs `tarvex args...` with `input` on its standard input.
Outcome tarvex(const std::vector<std::string> &args, std::string_view input = {});

// A folder that lives as long as the test program.
const std::string &scratch();
std::string read_file(const std::string &path);
void write_file(const std::string &path, std::string_view data);

}  // namespace clitest

#endif
