/*
 * Turns a command line into options and positional arguments, reads size-limited input, loads RSA
 * keys and writes output files. Bad usage is thrown as UsageError and a failed operation as
 * Failure, so callers need no result codes. A key travels from read_input into a Secret, is
 * trimmed, and is then either converted from PEM or decoded as a test before the caller gets it;
 * buffers it passes through are wiped on the way. New files are held by a PendingFile, which
 * deletes them unless finish and then keep are reached.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "tarvex/openssl.h"

namespace tarvex_cli {

namespace {

constexpr std::string_view kWhitespace = " \t\r\n";

// Reads errno, so it has to be called before anything else can change it.
std::string system_error(std::string_view what, const std::string &path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
// remaining 6. A return of 0 counts as a failure so that the loop cannot spin.
void write_all(int fd, std::string_view data, const std::string &path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure(system_error("cannot write", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Closes a descriptor and removes the file it was created for, unless kept.
class PendingFile {
 public:
  PendingFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // A copy would close the descriptor and unlink the path a second time.
  PendingFile(const PendingFile &) = delete;
  PendingFile &operator=(const PendingFile &) = delete;
  // Runs on exceptions too, so a failed write leaves no partial file behind.
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  // Flushes to disk and closes while errors can still be reported, which a destructor cannot do.
  // It does not keep the file: until keep is called, the destructor still removes it.
  void finish() {
    bool synced = ::fsync(fd_) == 0;
    int closed = ::close(fd_);
    // Cleared before the throw, so the destructor does not close a number that may since belong to
    // another file.
    fd_ = -1;
    if (!synced || closed != 0) throw Failure(system_error("cannot write", path_));
  }
  void keep() { kept_ = true; }

 private:
  int fd_;
  std::string path_;
  bool kept_ = false;
};

// "keys/a.pem" gives "keys", "a.pem" gives "." and "/a.pem" gives "/".
std::string parent_directory(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

mode_t current_umask() {
  // umask returns the old mask only while setting a new one, so the mask is set to 0 and then put
  // back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

std::string describe(std::string_view what, tarvex_result rc) {
  return std::string(what) + " (" + tarvex_result_name(rc) + ", " + std::to_string(rc) + ")";
}

void check(tarvex_result rc, std::string_view what) {
  if (rc != TARVEX_OK) throw Failure(describe(what, rc));
}

std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A plain char may be negative, which would make the shift below a bad index. As unsigned,
    // byte 0xc3 gives the digits c and 3; a newline becomes \x0a and a backslash \x5c, so real
    // escapes cannot be confused with input.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

void wipe(void *data, size_t size) noexcept {
  // Unlike memset, explicit_bzero is not dropped by the optimizer when the memory is not read
  // again.
  if (data != nullptr && size > 0) explicit_bzero(data, size);
}

void Secret::clear() noexcept {
  // The whole buffer: a shrink or a trim in place leaves bytes past the size.
  value_.resize(value_.capacity());
  wipe(value_.data(), value_.size());
  value_.clear();
}

Args::Args(std::span<const Option> options, std::span<const char *const> argv) {
  bool options_done = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    // An empty argument lands here too, since it does not start with "-".
    if (options_done || arg == "-" || !arg.starts_with("-")) {
      positional_.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      // Parsing goes on after a help request, so a bad option later on the line still throws.
      help_ = true;
      continue;
    }
    if (!arg.starts_with("--")) throw UsageError("unknown option '" + std::string(arg) + "'");
    std::string_view name = arg.substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first "=" only: "--scope=a=b" gives the name "scope" and the value "a=b".
    // "--scope=" gives an empty value, which counts as given.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      inline_value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    auto option = std::find_if(options.begin(), options.end(),
                               [name](const Option &s) { return s.name == name; });
    if (option == options.end()) throw UsageError("unknown option '--" + std::string(name) + "'");
    Given given{std::string(name), std::nullopt};
    if (option->takes_value) {
      if (inline_value) {
        given.value = std::move(inline_value);
      } else if (i + 1 < argv.size()) {
        // The next argument is taken whatever it looks like, so "--user --json" makes "--json" the
        // user.
        given.value = argv[++i];
      } else {
        throw UsageError("option '--" + given.name + "' needs a value");
      }
    } else if (inline_value) {
      throw UsageError("option '--" + given.name + "' takes no value");
    }
    // Has to run before the push below, or each option would find itself.
    if (!option->repeatable && flag(name)) {
      throw UsageError("option '--" + given.name + "' is given twice");
    }
    given_.push_back(std::move(given));
  }
}

bool Args::flag(std::string_view name) const {
  return std::any_of(given_.begin(), given_.end(),
                     [name](const Given &g) { return g.name == name; });
}

// Gives the first match. An option given without a value also yields nullopt, so flag is the way
// to ask whether it was present.
std::optional<std::string> Args::value(std::string_view name) const {
  for (const Given &g : given_) {
    if (g.name == name) return g.value;
  }
  return std::nullopt;
}

std::string Args::required(std::string_view name) const {
  std::optional<std::string> v = value(name);
  if (!v) throw UsageError("option '--" + std::string(name) + "' is required");
  return *v;
}

// Keeps the order of the command line and gives an empty vector when the option is absent.
std::vector<std::string> Args::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Given &g : given_) {
    if (g.name == name && g.value) out.push_back(*g.value);
  }
  return out;
}

std::string Args::input() const {
  if (positional_.size() > 1) throw UsageError("more than one input file");
  return positional_.empty() ? "-" : positional_.front();
}

std::string Args::single(std::string_view what) const {
  if (positional_.empty()) throw UsageError(std::string(what) + " is missing");
  if (positional_.size() > 1) throw UsageError("only one " + std::string(what) + " is expected");
  return positional_.front();
}

uint32_t parse_number(std::string_view text, uint32_t min, uint32_t max, std::string_view option) {
  uint32_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars accepts no blanks or sign here and reports overflow as an error. Comparing end
  // rejects trailing text: "12x" parses as 12 but stops at the x.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || number < min ||
      number > max) {
    throw UsageError("--" + std::string(option) + " must be a number from " + std::to_string(min) +
                     " to " + std::to_string(max));
  }
  return number;
}

void read_input(const std::string &path, size_t limit, bool secret, std::string &out) {
  const bool is_stdin = path == "-";
  const std::string name = is_stdin ? "standard input" : path;
  int fd = is_stdin ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure(system_error("cannot open", path));
  struct Closer {
    int fd;
    bool owned;
    // Standard input is left open, as it was not opened here.
    ~Closer() {
      if (owned) ::close(fd);
    }
  } closer{fd, !is_stdin};
  const std::string too_large =
      name + " is larger than the limit of " + std::to_string(limit) + " bytes";

  out.clear();
  // A regular file tells its size, so that one too large is refused before it is read.
  struct stat st {};
  // Only an early way out: pipes tell no size and a file may grow while it is read, so the loop
  // counts for itself.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > limit) {
    throw Failure(too_large);
  }

  // Reads go to a fixed chunk and are appended: growing the string by hand
  // doubles its capacity, so every byte is copied a bounded number of times.
  std::array<char, 65536> chunk;
  struct ChunkWiper {
    std::array<char, 65536> &chunk;
    bool secret;
    ~ChunkWiper() {
      if (secret) wipe(chunk.data(), chunk.size());
    }
  } chunk_wiper{chunk, secret};
  for (;;) {
    // One byte past the limit is enough to tell that the input is too large.
    size_t wanted = std::min(chunk.size(), limit + 1 - out.size());
    ssize_t n = ::read(fd, chunk.data(), wanted);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(system_error("cannot read", name));
    if (n == 0) break;
    size_t count = static_cast<size_t>(n);
    if (out.size() + count > limit) {
      if (secret) wipe(out.data(), out.size());
      out.clear();
      throw Failure(too_large);
    }
    if (out.size() + count > out.capacity()) {
      // A reallocation inside std::string would leave the old bytes behind unwiped.
      std::string bigger;
      // Doubles, but takes at least what is needed and at most the limit, which the check above
      // has shown to be enough. At a limit of 1048576, a full buffer of 786432 grows to 1048576,
      // not 1572864.
      bigger.reserve(std::min(std::max(out.capacity() * 2, out.size() + count), limit));
      bigger.append(out);
      // Wiped before the swap, since bigger then frees the old buffer at the end of this block.
      if (secret) wipe(out.data(), out.size());
      out.swap(bigger);
    }
    out.append(chunk.data(), count);
  }
}

bool is_private_key(const char *key_text, std::string_view source) {
  tarvex_rsaparams *params = nullptr;
  tarvex_result rc = tarvex_decode_rsakey(key_text, &params);
  if (rc != TARVEX_OK) {
    throw Failure(describe(std::string(source) + " holds no RSA key text or PEM key", rc));
  }
  // Read before the numbers are wiped and freed. Only d decides; the other private numbers are not
  // looked at.
  bool has_private = params->d_length > 0;
  for (auto [bytes, length] : {std::pair{params->p, params->p_length},
                               {params->q, params->q_length},
                               {params->dp, params->dp_length},
                               {params->dq, params->dq_length},
                               {params->inverse_q, params->inverse_q_length},
                               {params->d, params->d_length}}) {
    // A public key may lack these numbers; wipe skips null pointers and zero lengths.
    wipe(bytes, length);
  }
  tarvex_free_rsaparams(params);
  return has_private;
}

void load_key(const std::string &path, Secret &key_text) {
  const std::string name = path == "-" ? "standard input" : path;
  Secret file;
  read_input(path, kKeyFileLimit, true, file.value());
  // A view of the key without the blanks around it: the file's buffer keeps
  // every byte where it was, to be wiped whole.
  std::string_view text = file.value();
  size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) throw Failure(name + " is empty");
  // Both positions are inclusive, hence the + 1: for two blanks, "abc" and a newline, first is 2,
  // last is 4 and the length 3.
  text = text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);

  // Wipes an earlier key first, because the assign below may reallocate and free its buffer as it
  // is.
  key_text.clear();
  if (text.starts_with("-----BEGIN")) {
    tarvex::SecretPtr<char> owned;
    tarvex_result rc = tarvex_openssl_pem_to_rsakey(text.data(), text.size(), tarvex::out(owned));
    check(rc, name + " holds no usable RSA key in PEM");
    key_text.value().assign(owned.get());
  } else {
    key_text.value().assign(text);
    // Called only for its throw on text that does not decode; public and private keys both pass.
    is_private_key(key_text.c_str(), name);
  }
}

void load_private_key(const std::string &path, Secret &key_text) {
  load_key(path, key_text);
  // Decodes the key again, as load_key does not tell which kind it found.
  if (!is_private_key(key_text.c_str(), path)) {
    throw Failure((path == "-" ? std::string("standard input") : path) +
                  " holds a public key; a private key is needed");
  }
}

void print(std::string_view text) {
  // Written by length, so NUL bytes in the text do not cut it short.
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
}

void print_line(std::string_view text) {
  print(text);
  std::fputc('\n', stdout);
}

void write_new_file(const std::string &path, std::string_view data, bool private_data,
                    bool replace) {
  const mode_t mode = private_data ? 0600 : 0644;
  if (!replace) {
    // O_EXCL also refuses a symbolic link in the file's place, dangling or not.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) {
      throw Failure(path + " exists; give --force to replace it");
    }
    if (fd < 0) throw Failure(system_error("cannot create", path));
    PendingFile file(fd, path);
    // The umask can take bits away from the mode given to open; fchmod is not subject to it and
    // sets exactly 0600.
    if (private_data && ::fchmod(fd, 0600) != 0) throw Failure(system_error("cannot chmod", path));
    write_all(fd, data, path);
    file.finish();
    file.keep();
    return;
  }
  // The same directory keeps both names on one file system, which rename needs.
  std::string temporary = parent_directory(path) + "/.tarvex-XXXXXX";
  // Replaces the X characters in the string itself, so temporary names the real file only after
  // this call.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) throw Failure(system_error("cannot create a file next to", path));
  PendingFile file(fd, temporary);
  // fchmod ignores the umask, so it is applied by hand: 0644 under a umask of 027 gives 0640.
  if (!private_data && ::fchmod(fd, mode & ~current_umask()) != 0) {
    throw Failure(system_error("cannot chmod", temporary));
  }
  write_all(fd, data, path);
  file.finish();
  // Comes after finish, so the path is switched to the new file only once its data is on disk. If
  // it fails, the old file stays and the temporary one is removed.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    throw Failure(system_error("cannot replace", path));
  }
  file.keep();
}

}  // namespace tarvex_cli
