// The tarvex program's key, signature, service key and header commands, run
// as a child process with real RSA keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tool.h"

namespace {

using clitest::Outcome;
using clitest::read_file;
using clitest::scratch;
using clitest::tarvex;
using clitest::write_file;

constexpr char kUrl[] = "https://customers.example.test/v1/customers/42?expand=profile";

std::string file(const std::string &name) { return scratch() + "/" + name; }

unsigned mode_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The "name: value" lines of parse-header.
std::map<std::string, std::string> fields(const std::string &out) {
  std::map<std::string, std::string> result;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(": ");
    if (colon != std::string::npos) result[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return result;
}

std::string without_newline(const std::string &out) {
  EXPECT_TRUE(out.ends_with('\n')) << out;
  return out.ends_with('\n') ? out.substr(0, out.size() - 1) : out;
}

TEST(CliUsage, HelpAndBadCommandLines) {
  struct Case {
    const char *reason;
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {"overview", {"help"}, 0},
      {"overview as an option", {"--help"}, 0},
      {"one command's help", {"help", "servicekey"}, 0},
      {"help's own help option", {"help", "--help"}, 0},
      {"help about help", {"help", "help"}, 0},
      {"help option of a command", {"request", "--help"}, 0},
      {"version", {"--version"}, 0},
      {"no command", {}, 2},
      {"unknown command", {"frobnicate"}, 2},
      {"help for an unknown command", {"help", "frobnicate"}, 2},
      {"unknown option", {"keygen", "--size", "1024"}, 2},
      {"bits out of range", {"keygen", "--bits", "512"}, 2},
      {"bits not a number", {"keygen", "--bits", "2k"}, 2},
      {"option without its value", {"keygen", "--out"}, 2},
      {"flag with a value", {"keygen", "--force=yes"}, 2},
      {"--force without --out", {"keygen", "--force"}, 2},
      {"argument to keygen", {"keygen", "extra"}, 2},
      {"servicekey without --key", {"servicekey", "--service", "orders", kUrl}, 2},
      {"servicekey without URL", {"servicekey", "--key", "k", "--service", "orders"}, 2},
      {"servicekey with two URLs", {"servicekey", "--key", "k", "--service", "s", kUrl, kUrl}, 2},
      {"repeated option", {"servicekey", "--service", "a", "--service", "b", kUrl}, 2},
      {"convert without a direction", {"convert", "k"}, 2},
      {"convert with two directions", {"convert", "--to-pem", "pkcs1", "--from-pem", "k"}, 2},
      {"unknown key format", {"convert", "--to-pem", "pkcs9", "k"}, 2},
      {"parse-header without a value", {"parse-header"}, 2},
      {"verify without a signature", {"verify", "--public-key", "k", "data"}, 2},
      {"key and data both on standard input", {"sign", "--key", "-", "-"}, 2},
      {"request: --service without --key", {"request", "--service", "s", kUrl}, 2},
      {"request: unknown method", {"request", "--method", "FETCH", kUrl}, 2},
      {"request: header without a colon", {"request", "--header", "Accept", kUrl}, 2},
      {"request: header name with a space", {"request", "--header", "X Y: 1", kUrl}, 2},
      {"request: timeout out of range", {"request", "--timeout", "101", kUrl}, 2},
      {"request: --data and --data-file", {"request", "--data", "x", "--data-file", "f", kUrl}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    Outcome run = tarvex(c.args);
    EXPECT_EQ(run.code, c.code) << run.err;
    if (c.code == 0) {
      EXPECT_NE(run.out, "");
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.out, "");
      EXPECT_NE(run.err, "");
    }
  }
}

class CliKeys : public ::testing::Test {
 protected:
  // 1024 bits: no test here depends on the key size, and generation is slow.
  static void SetUpTestSuite() {
    key_ = file("key");
    pub_ = file("key.pub");
    Outcome made = tarvex({"keygen", "--bits", "1024", "--out", key_});
    ASSERT_EQ(made.code, 0) << made.err;
    Outcome pub = tarvex({"public-key", key_});
    ASSERT_EQ(pub.code, 0) << pub.err;
    write_file(pub_, pub.out);
  }

  static std::string key_, pub_;
};

std::string CliKeys::key_;
std::string CliKeys::pub_;

TEST_F(CliKeys, KeygenOutIsPrivateAndNeverOverwritten) {
  const std::string path = file("fresh.key");
  Outcome made = tarvex({"keygen", "--bits", "1024", "--out", path});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out, "");
  EXPECT_EQ(mode_of(path), 0600u);
  const std::string first = read_file(path);
  EXPECT_EQ(tarvex({"public-key", path}).code, 0);

  Outcome again = tarvex({"keygen", "--bits", "1024", "--out", path});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
  EXPECT_EQ(read_file(path), first);

  // A symbolic link in the file's place is not followed, even when it dangles.
  const std::string link = file("link.key");
  const std::string target = file("link-target");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(tarvex({"keygen", "--bits", "1024", "--out", link}).code, 1);
  EXPECT_FALSE(std::filesystem::exists(target));

  // --force swaps a new file in: neither the old file's mode nor the link survives.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Outcome forced = tarvex({"keygen", "--bits", "1024", "--out", path, "--force"});
  ASSERT_EQ(forced.code, 0) << forced.err;
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_NE(read_file(path), first);
  Outcome replaced = tarvex({"keygen", "--bits", "1024", "--force", "--out", link});
  ASSERT_EQ(replaced.code, 0) << replaced.err;
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(mode_of(link), 0600u);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(CliKeys, ServicekeyRoundTripDecodesAndVerifies) {
  struct Case {
    const char *reason;
    std::vector<std::string> options;
    const char *instance;
    bool legacy;
    bool key_on_stdin;
  } cases[] = {
      {"current form with an instance, key on standard input",
       {"--instance", "orders-1"},
       "orders-1",
       false,
       true},
      {"legacy form without an instance", {"--legacy"}, nullptr, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    std::vector<std::string> args = {"servicekey", "--key", c.key_on_stdin ? "-" : key_,
                                     "--service", "orders"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(kUrl);
    Outcome header = tarvex(args, c.key_on_stdin ? read_file(key_) : "");
    ASSERT_EQ(header.code, 0) << header.err;
    const std::string value = without_newline(header.out);
    ASSERT_TRUE(value.starts_with("DravoAuth service=\"") && value.ends_with("\"")) << value;

    Outcome parsed = tarvex({"parse-header", value});
    ASSERT_EQ(parsed.code, 0) << parsed.err;
    std::map<std::string, std::string> f = fields(parsed.out);
    EXPECT_EQ(f.count("bearer"), 0u);
    EXPECT_EQ(f["servicekey"], value.substr(19, value.size() - 20));
    EXPECT_EQ(f["service"], "orders");
    EXPECT_EQ(f.count("instance") != 0, c.instance != nullptr);
    if (c.instance != nullptr) {
      EXPECT_EQ(f["instance"], c.instance);
    }
    EXPECT_EQ(f["algorithm"], c.legacy ? "QX-RSA-SHA256" : "QX-RSA-SHA256-2");
    EXPECT_EQ(f.count("timestamp") + f.count("nonce"), c.legacy ? 0u : 2u);

    std::string signed_text = kUrl;
    if (!c.legacy) signed_text += "\n" + f["timestamp"] + "\n" + f["nonce"];
    const std::string data = file("signed-text");
    write_file(data, signed_text);
    Outcome verified =
        tarvex({"verify", "--public-key", pub_, "--signature", f["signature"], data});
    EXPECT_EQ(verified.code, 0) << verified.err;
    EXPECT_EQ(verified.out, "valid\n");
  }

  // A legacy signature covers the URL alone, so --raw repeats the same key.
  Outcome header = tarvex({"servicekey", "--key", key_, "--service", "s", "--legacy", kUrl});
  Outcome raw = tarvex({"servicekey", "--key", key_, "--service", "s", "--legacy", "--raw", kUrl});
  ASSERT_EQ(raw.code, 0) << raw.err;
  EXPECT_EQ(header.out, "DravoAuth service=\"" + without_newline(raw.out) + "\"\n");
}

TEST_F(CliKeys, ServicekeyNeedsAPrivateKey) {
  Outcome run = tarvex({"servicekey", "--key", pub_, "--service", "orders", kUrl});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("public key"), std::string::npos) << run.err;
}

TEST(CliHeader, ParseHeaderReportsWhatTheValueCarries) {
  struct Case {
    const char *reason;
    const char *value;
    const char *input;
    int code;
    const char *out;
    const char *error;  // fragment of standard error
  } cases[] = {
      {"bearer scheme", "Bearer tok.en", "", 0, "bearer: tok.en\n", ""},
      {"both credentials; the key decodes", "DravoAuth bearer=abc, service=c2lnO3N2YztpbnN0", "", 0,
       "bearer: abc\nservicekey: c2lnO3N2YztpbnN0\nalgorithm: QX-RSA-SHA256\nservice: svc\n"
       "instance: inst\nsignature: sig\n",
       ""},
      {"value on standard input", "-", "Bearer abc\r\n", 0, "bearer: abc\n", ""},
      {"another scheme", "Basic abc", "", 1, "", "TARVEX_ERR_BAD_ARGUMENT"},
      {"a key of one field is split but does not decode", "DravoAuth service=bm9uZQ==", "", 1,
       "servicekey: bm9uZQ==\n", "TARVEX_ERR_FAILED"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    Outcome run = tarvex({"parse-header", c.value}, c.input);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

// A service key's fields and a quoted credential may hold any byte but ",":
// printed raw, line feeds forged output lines and escapes reached the
// terminal, and a NUL silently cut the value.
TEST(CliHeader, ForgedLinesAndNulBytesInAValueAreEscapedOrRefused) {
  struct Case {
    const char *reason;
    std::string value;
    std::string input;
    int code;
    std::string out;
    const char *error;
  } cases[] = {
      {"line feed in a decoded service name",
       "DravoAuth service=c2lnO3N2YwpiZWFyZXI6IGZvcmdlZDtpbnN0", "", 0,
       "servicekey: c2lnO3N2YwpiZWFyZXI6IGZvcmdlZDtpbnN0\nalgorithm: QX-RSA-SHA256\n"
       "service: svc\\x0abearer: forged\ninstance: inst\nsignature: sig\n",
       ""},
      {"backslash, bytes above 127 and a terminal escape",
       "DravoAuth service=c2lnO2FcYjtjYWbDqRtbMko=", "", 0,
       "servicekey: c2lnO2FcYjtjYWbDqRtbMko=\nalgorithm: QX-RSA-SHA256\nservice: a\\x5cb\n"
       "instance: caf\\xc3\\xa9\\x1b[2J\nsignature: sig\n",
       ""},
      {"control bytes in a quoted bearer token", "-", "DravoAuth bearer=\"ab\rcd\x07\"\n", 0,
       "bearer: ab\\x0dcd\\x07\n", ""},
      {"NUL in the value", "-", std::string("Bearer abc\0def\n", 15), 1, "", "NUL"},
      {"NUL in the decoded service key", "DravoAuth service=c2lnO3N2YwBldmlsO2luc3Q=", "", 1, "",
       "NUL"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    Outcome run = tarvex({"parse-header", c.value}, c.input);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

// Each read zero-filled the whole free space of the buffer, so that input
// arriving in small pieces took time quadratic in its size.
TEST_F(CliKeys, SmallReadsDoNotRefillTheWholeBuffer) {
  // 16 MiB in reads of 64 bytes take a fraction of the CPU budget when each
  // byte is handled a bounded number of times, and terabytes of writes otherwise.
  std::string data(size_t{16} << 20, 'x');
  for (size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>(i % 251);
  const std::string path = file("large-data");
  write_file(path, data);
  Outcome from_file = tarvex({"sign", "--key", key_, path});
  ASSERT_EQ(from_file.code, 0) << from_file.err;
  Outcome from_pipe =
      tarvex({"sign", "--key", key_, "-"}, data, {.message_size = 64, .cpu_seconds = 5});
  EXPECT_EQ(from_pipe.code, 0) << from_pipe.err;
  EXPECT_EQ(from_pipe.out, from_file.out);
}

TEST_F(CliKeys, InputsAreReadUpToTheirLimitAndRefusedBeyond) {
  constexpr size_t kMiB = size_t{1} << 20;
  auto padded = [](std::string text, size_t size) {
    text.resize(size, ' ');
    return text;
  };
  const std::string key = read_file(key_);
  // Sparse: one byte past the limit of data to sign, with no disk space used.
  const std::string sparse = file("sparse-data");
  int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, (off_t{1} << 30) + 1), 0);
  ::close(fd);
  struct Case {
    const char *reason;
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string error;
  } cases[] = {
      {"key at the limit", {"public-key", "-"}, padded(key, kMiB), 0, ""},
      {"key one byte past the limit",
       {"public-key", "-"},
       padded(key, kMiB + 1),
       1,
       "standard input is larger than the limit of 1048576 bytes"},
      {"Authorization value at the limit",
       {"parse-header", "-"},
       "Bearer " + std::string(kMiB - 7, 'a'),
       0,
       ""},
      {"Authorization value one byte past the limit",
       {"parse-header", "-"},
       "Bearer " + std::string(kMiB - 6, 'a'),
       1,
       "standard input is larger than the limit of 1048576 bytes"},
      {"a regular file past the limit, refused before it is read",
       {"sign", "--key", key_, sparse},
       "",
       1,
       sparse + " is larger than the limit of 1073741824 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    Outcome run = tarvex(c.args, c.input);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.out.empty(), c.code != 0);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

TEST_F(CliKeys, ConvertRoundTrips) {
  struct Case {
    const char *reason;
    bool from_private;
    std::vector<std::string> to;
    const char *pem_header;  // nullptr for DER
    bool private_result;
  } cases[] = {
      {"PKCS#1 PEM", true, {"--to-pem", "pkcs1"}, "-----BEGIN RSA PRIVATE KEY-----", true},
      {"PKCS#8 PEM", true, {"--to-pem", "pkcs8"}, "-----BEGIN PRIVATE KEY-----", true},
      {"PKCS#1 DER", true, {"--to-der", "pkcs1"}, nullptr, true},
      {"public part as SPKI PEM", true, {"--to-pem", "spki"}, "-----BEGIN PUBLIC KEY-----", false},
      {"public key as PKCS#1 PEM",
       false,
       {"--to-pem", "pkcs1"},
       "-----BEGIN RSA PUBLIC KEY-----",
       false},
      {"public part as SPKI DER", true, {"--to-der", "spki"}, nullptr, false},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string converted = file("converted-" + std::to_string(n));
    const std::string back = file("back-" + std::to_string(n++));
    std::vector<std::string> to = {"convert"};
    to.insert(to.end(), c.to.begin(), c.to.end());
    if (c.private_result) to.insert(to.end(), {"--out", converted});
    to.push_back(c.from_private ? key_ : pub_);
    Outcome forward = tarvex(to);
    ASSERT_EQ(forward.code, 0) << forward.err;
    if (c.private_result) {
      EXPECT_EQ(forward.out, "");
      EXPECT_EQ(mode_of(converted), 0600u);
    } else {
      write_file(converted, forward.out);
    }
    if (c.pem_header != nullptr) {
      EXPECT_TRUE(read_file(converted).starts_with(c.pem_header));
    }

    std::vector<std::string> from = {"convert", c.pem_header ? "--from-pem" : "--from-der"};
    if (c.private_result) from.insert(from.end(), {"--out", back});
    from.push_back(converted);
    Outcome backward = tarvex(from);
    ASSERT_EQ(backward.code, 0) << backward.err;
    if (!c.private_result) write_file(back, backward.out);
    EXPECT_EQ(read_file(back), read_file(c.private_result ? key_ : pub_));
  }

  // A PEM key serves wherever a key file is read.
  const std::string pem = file("key.pem");
  ASSERT_EQ(tarvex({"convert", "--to-pem", "pkcs8", "--out", pem, key_}).code, 0);
  EXPECT_EQ(tarvex({"public-key", pem}).out, read_file(pub_));
}

TEST_F(CliKeys, PrivateResultsNeverGoToStandardOutput) {
  const std::string pkcs8 = file("private.pem");
  ASSERT_EQ(tarvex({"convert", "--to-pem", "pkcs8", "--out", pkcs8, key_}).code, 0);
  const std::vector<std::string> cases[] = {
      {"convert", "--to-pem", "pkcs1", key_},
      {"convert", "--to-pem", "pkcs8", key_},
      {"convert", "--to-der", "pkcs1", key_},
      {"convert", "--from-pem", pkcs8},
  };
  for (const std::vector<std::string> &args : cases) {
    SCOPED_TRACE(args[2]);
    Outcome run = tarvex(args);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("--out"), std::string::npos) << run.err;
  }
}

TEST_F(CliKeys, SignatureOfChangedDataDoesNotVerify) {
  // A leading zero byte: binary data is signed as it is, not as a C string.
  const std::string data(std::string("\0binary data\n", 13));
  const std::string path = file("data");
  write_file(path, data);
  Outcome signed_file = tarvex({"sign", "--key", key_, path});
  ASSERT_EQ(signed_file.code, 0) << signed_file.err;
  const std::string signature = without_newline(signed_file.out);
  EXPECT_EQ(tarvex({"sign", "--key", key_, "-"}, data).out, signed_file.out);
  EXPECT_EQ(tarvex({"verify", "--public-key", pub_, "--signature", signature, path}).out,
            "valid\n");
  EXPECT_EQ(tarvex({"verify", "--public-key", pub_, "--signature", signature}, data).code, 0);

  const std::string changed = file("changed");
  write_file(changed, std::string("\0binary data!", 13));
  const std::string other = file("other.pub");
  Outcome other_key = tarvex({"keygen", "--bits", "1024"});
  ASSERT_EQ(other_key.code, 0);
  write_file(other, tarvex({"public-key"}, other_key.out).out);

  struct Case {
    const char *reason;
    std::vector<std::string> args;
    const char *error;
  } cases[] = {
      {"changed data",
       {"verify", "--public-key", pub_, "--signature", signature, changed},
       "TARVEX_ERR_FAILED"},
      {"another key",
       {"verify", "--public-key", other, "--signature", signature, path},
       "TARVEX_ERR_FAILED"},
      {"signature not base64",
       {"verify", "--public-key", pub_, "--signature", "abc", path},
       "TARVEX_ERR_BAD_ARGUMENT"},
      {"signing with a public key", {"sign", "--key", pub_, path}, "public key"},
      {"key file missing", {"sign", "--key", file("none"), path}, "No such file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    Outcome run = tarvex(c.args);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

}  // namespace
