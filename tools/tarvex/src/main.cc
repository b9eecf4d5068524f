// tarvex: the command-line tool over the library's public interface and its
// OpenSSL and libcurl adapters.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace tarvex_cli {
namespace {

// Lists the commands for both lookup and help, so an entry here is all it takes to make a command
// reachable and shown. The order is the order in the help text. The pointers stay valid because
// they refer to local statics. Commands that need curl or the demo exist only when their macro is
// defined.
const std::vector<const Command *> &commands() {
  static const std::vector<const Command *> list = {
    &keygen_command(),
    &public_key_command(),
    &convert_command(),
    &servicekey_command(),
    &parse_header_command(),
    &sign_command(),
    &verify_command(),
    &inspect_command(),
#if defined(TARVEX_CLI_WITH_CURL)
    &request_command(),
    &validate_command(),
    &check_access_command(),
#endif
#if defined(TARVEX_CLI_WITH_DEMO)
    &demo_command(),
#endif
  };
  return list;
}

// Matches the whole name exactly, with no abbreviations, and returns null for an unknown one,
// which callers must test.
const Command *find_command(std::string_view name) {
  for (const Command *command : commands()) {
    if (command->name == name) return command;
  }
  return nullptr;
}

std::string overview() {
  std::string text =
      "usage: tarvex COMMAND [OPTIONS] [ARGUMENTS]\n"
      "\n"
      "Commands:\n";
  for (const Command *command : commands()) {
    std::string line = "  " + std::string(command->name);
    // Pads to 18 columns so that summaries line up with the fixed "help [COMMAND]" line: "
    // keygen" has 8 characters and gets 10 spaces. resize also cuts, so a name over 16 characters
    // would lose its end, and one of 16 would touch its summary.
    line.resize(18, ' ');
    text += line + std::string(command->summary) + "\n";
  }
  text +=
      "  help [COMMAND]  this text, or the options of one command\n"
      "\n"
      "\"tarvex COMMAND --help\" shows the options of a command. A key FILE holds an RSA\n"
      "key text (base64 of an <RSAKeyValue> document) or a PEM key; \"-\" reads standard\n"
      "input. Private keys are read only from files or standard input, never from the\n"
      "command line. Exit status: 0 success, 1 failure, 2 usage error.\n"
      "\n"
      "Inputs are read whole, up to a limit beyond which they are refused: key files\n"
      "and Authorization values 1 MiB, request bodies 16 MiB, data to sign or verify\n"
      "1 GiB.\n";
  return text;
}

// Reports a usage mistake on standard error and returns the exit status for the caller to pass on.
// An empty command means that no valid command is known, so the hint then points to the general
// help.
int usage_error(std::string_view command, std::string_view message) {
  std::string prefix = command.empty() ? "tarvex" : "tarvex " + std::string(command);
  // The message is a string_view and need not be zero-terminated, so its length is given with the
  // format.
  std::fprintf(stderr, "%s: %.*s\n", prefix.c_str(), static_cast<int>(message.size()),
               message.data());
  if (command.empty()) {
    std::fprintf(stderr, "Run \"tarvex help\" for the commands.\n");
  } else {
    std::fprintf(stderr, "Run \"%s --help\" for its options.\n", prefix.c_str());
  }
  return kExitUsage;
}

int help(std::span<const char *const> topics) {
  if (topics.empty()) {
    std::fputs(overview().c_str(), stdout);
    return kExitOk;
  }
  // The hint printed for this case is "tarvex help --help", which the test below answers with the
  // overview.
  if (topics.size() > 1) return usage_error("help", "give one command");
  std::string_view topic = topics[0];
  // "tarvex help --help" (or "help help") asks about help itself: the overview tells it.
  if (topic == "help" || topic == "--help" || topic == "-h") {
    std::fputs(overview().c_str(), stdout);
    return kExitOk;
  }
  const Command *command = find_command(topics[0]);
  if (command == nullptr) {
    return usage_error("", "unknown command '" + std::string(topics[0]) + "'");
  }
  std::fputs(std::string(command->help).c_str(), stdout);
  return kExitOk;
}

int run(int argc, char **argv) {
  std::span<const char *const> args(const_cast<const char *const *>(argv), argc);
  // A call without a command is a usage error, so the text goes to standard error. This also
  // guarantees the two elements that subspan(2) skips.
  if (args.size() < 2) {
    std::fputs(overview().c_str(), stderr);
    return kExitUsage;
  }
  std::string_view name = args[1];
  std::span<const char *const> rest = args.subspan(2);
  // Handled before the lookup because help has no Command entry. "tarvex --help sign" therefore
  // works like "tarvex help sign".
  if (name == "help" || name == "--help" || name == "-h") return help(rest);
  if (name == "--version") {
    std::puts(TARVEX_VERSION);
    return kExitOk;
  }
  const Command *command = find_command(name);
  if (command == nullptr) return usage_error("", "unknown command '" + std::string(name) + "'");
  try {
    // Parsed inside the try block, so that a bad option is reported under the command's name with
    // a hint to its own help.
    Args parsed(command->options, rest);
    if (parsed.help()) {
      std::fputs(std::string(command->help).c_str(), stdout);
      return kExitOk;
    }
    command->run(parsed);
  } catch (const UsageError &e) {
    return usage_error(command->name, e.what());
  } catch (const Failure &e) {
    // Output already printed is flushed first, so it appears ahead of the error message when both
    // streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "tarvex %.*s: %s\n", static_cast<int>(command->name.size()),
                 command->name.data(), e.what());
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace
}  // namespace tarvex_cli

// Last stop for exceptions that run doesn't handle, such as std::bad_alloc, which become exit
// status 1 instead of ending the program through std::terminate.
int main(int argc, char **argv) {
  int code = tarvex_cli::kExitFailure;
  try {
    code = tarvex_cli::run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "tarvex: %s\n", e.what());
    code = tarvex_cli::kExitFailure;
  } catch (...) {
    std::fprintf(stderr, "tarvex: unexpected failure\n");
    code = tarvex_cli::kExitFailure;
  }
  // Standard output is buffered, so a full disk may show up only at this flush, and ferror also
  // finds earlier write errors. Without this test, a truncated result would exit with 0. A status
  // of 2 is kept.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "tarvex: cannot write to standard output\n");
    if (code == tarvex_cli::kExitOk) code = tarvex_cli::kExitFailure;
  }
  return code;
}
