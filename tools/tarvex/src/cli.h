// Shared pieces of the tarvex command-line tool: errors, argument parsing,
// input, output and the holders that wipe private key material.
#ifndef TARVEX_TOOLS_TARVEX_CLI_H
#define TARVEX_TOOLS_TARVEX_CLI_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/ptr.h"
#include "tarvex.h"

namespace tarvex_cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// A command line that cannot run as given; exits with 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Something that did not work while running; exits with 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "what (NAME, n)", the name from tarvex_result_name.
std::string describe(std::string_view what, tarvex_result rc);
// Throws a Failure naming `what` and the result code unless rc is TARVEX_OK.
void check(tarvex_result rc, std::string_view what);

// Overwrites memory that held private key material.
void wipe(void *data, size_t size) noexcept;

// Text that holds private key material; wiped when it goes. Not copyable or
// movable, so that no unwiped copy of the bytes is left behind.
class Secret {
 public:
  Secret() = default;
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  ~Secret() { clear(); }

  std::string &value() { return value_; }
  const std::string &value() const { return value_; }
  const char *c_str() const { return value_.c_str(); }
  void clear() noexcept;

 private:
  std::string value_;
};

// Options of one command.
struct Option {
  std::string_view name;  // without the leading "--"
  bool takes_value = false;
  bool repeatable = false;
};

// A parsed command line: "--name value", "--name=value", flags, "--" ending
// the options, and positional arguments ("-" among them: standard input).
class Args {
 public:
  // Throws UsageError for an unknown option, a missing value or a repeated option.
  Args(std::span<const Option> options, std::span<const char *const> argv);

  bool help() const { return help_; }
  // Whether the option was given, with or without a value.
  bool flag(std::string_view name) const;
  std::optional<std::string> value(std::string_view name) const;
  // Throws UsageError when the option was not given.
  std::string required(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  const std::vector<std::string> &positional() const { return positional_; }
  // The one optional input argument, "-" (standard input) when there is none.
  std::string input() const;
  // Exactly one positional argument, named `what` in the error.
  std::string single(std::string_view what) const;

 private:
  struct Given {
    std::string name;
    std::optional<std::string> value;
  };
  bool help_ = false;
  std::vector<Given> given_;
  std::vector<std::string> positional_;
};

// A decimal number in min..max for an option; throws UsageError otherwise.
uint32_t parse_number(std::string_view text, uint32_t min, uint32_t max, std::string_view option);

// An HTTP method name, any letter case, as TARVEX_METHOD_...; throws UsageError.
uint32_t parse_method(std::string_view name);
// Letters compared without case.
bool same_text(std::string_view a, std::string_view b);

// Reads a whole file ("-": standard input) of at most `limit` bytes, in time
// linear in its size; a larger input is a Failure naming the limit. With
// `secret`, every buffer the bytes pass through is wiped.
void read_input(const std::string &path, size_t limit, bool secret, std::string &out);
// The limits of the inputs, as the help texts and the README tell them.
inline constexpr size_t kKeyFileLimit = size_t{1} << 20;
inline constexpr size_t kHeaderValueLimit = size_t{1} << 20;
inline constexpr size_t kBodyFileLimit = size_t{16} << 20;
inline constexpr size_t kDataLimit = size_t{1} << 30;

// Text from outside input made safe to print: every byte outside printable
// ASCII, and the backslash, written as \xNN.
std::string printable(std::string_view text);

// Reads a key file (an RSA key text or a PEM key) as an RSA key text.
void load_key(const std::string &path, Secret &key_text);
// Whether an RSA key text holds private numbers; throws a Failure naming
// `source` and the decoder's result code when it is no key text.
bool is_private_key(const char *key_text, std::string_view source);
// load_key, and a Failure when the key has no private numbers.
void load_private_key(const std::string &path, Secret &key_text);

// Writes to standard output; a line gets its "\n".
void print(std::string_view text);
void print_line(std::string_view text);
// Creates `path` with the data: mode 0600 for private data, else 0644 less the
// umask. An existing file is refused unless `replace`, which swaps a new file
// in by rename so that neither a symbolic link nor an old file's mode is kept.
void write_new_file(const std::string &path, std::string_view data, bool private_data,
                    bool replace);

// One command of the tool.
struct Command {
  std::string_view name;
  std::string_view summary;
  std::string_view help;  // usage and options, printed for --help
  std::span<const Option> options;
  void (*run)(const Args &args);
};

const Command &keygen_command();
const Command &public_key_command();
const Command &convert_command();
const Command &sign_command();
const Command &verify_command();
const Command &servicekey_command();
const Command &parse_header_command();
const Command &request_command();
const Command &demo_command();
const Command &inspect_command();
const Command &validate_command();
const Command &check_access_command();

}  // namespace tarvex_cli

#endif
