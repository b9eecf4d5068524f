// keygen, public-key, convert, sign and verify: RSA keys and signatures
// through the OpenSSL adapter.
#include <unistd.h>

#include <array>
#include <cstring>

#include "cli.h"
#include "tarvex/openssl.h"

namespace tarvex_cli {

namespace {

// Gives error messages a readable name for the input: "-" becomes "standard input", and a real
// path is kept as it is.
std::string source_name(const std::string &path) { return path == "-" ? "standard input" : path; }

// Where a result goes: a new file with --out, else standard output, which
// never receives private key material.
void emit(const Args &args, std::string_view data, bool private_data, bool binary) {
  // A file takes precedence, so the two refusals below apply only to standard output. The
  // private_data flag goes along to write_new_file, and --force is what lets an existing file be
  // replaced.
  std::optional<std::string> out = args.value("out");
  if (out) {
    write_new_file(*out, data, private_data, args.flag("force"));
    return;
  }
  // Tested before the binary case, so a private DER result is refused even when standard output is
  // redirected to a file or pipe.
  if (private_data) {
    throw UsageError("the result holds a private key; write it to a file with --out FILE");
  }
  // Only a terminal is refused. With "tarvex convert --to-der spki key > out.der", isatty is false
  // and the bytes go through unchanged.
  if (binary && ::isatty(STDOUT_FILENO)) {
    throw UsageError("DER is binary; redirect standard output or give --out FILE");
  }
  print(data);
}

// A text result with its newline, in a buffer that is wiped afterwards.
void emit_text(const Args &args, const char *text, bool private_data) {
  // The full size is reserved before anything is copied in. If the string had to grow while being
  // filled, it would move to a new block and leave a copy of the key text in the freed one. A text
  // of 10 characters reserves 11, which leaves room for the newline.
  Secret line;
  size_t length = std::strlen(text);
  line.value().reserve(length + 1);
  line.value().append(text, length);
  // A text that already ends in a newline, as PEM usually does, gets no second one. The empty test
  // comes first because back() on an empty string is undefined.
  if (line.value().empty() || line.value().back() != '\n') line.value().push_back('\n');
  emit(args, line.value(), private_data, false);
}

// Checks the output options before a command reads or generates a key, so a mistake here costs no
// work. Both run_keygen and run_convert call it first, apart from keygen's test for stray
// arguments.
void check_out_options(const Args &args) {
  // flag() is also asked about options that carry a value, where it tells whether the option was
  // given at all.
  if (args.flag("force") && !args.flag("out")) throw UsageError("--force needs --out");
  // When --out is absent the optional is empty and equals neither string, so it passes. "-" is
  // refused here because emit would otherwise hand it to write_new_file as a file name.
  if (args.value("out") == "-" || args.value("out") == "") {
    throw UsageError("--out needs a file name; leave it out for standard output");
  }
}

// --- keygen ---

constexpr std::array<Option, 3> kKeygenOptions = {{
    {"bits", true},
    {"out", true},
    {"force", false},
}};

// Generates the key through the OpenSSL adapter and writes its text with one newline added. The
// result goes to the file named by --out, created as private data, or to standard output when
// --out is absent.
void run_keygen(const Args &args) {
  if (!args.positional().empty()) throw UsageError("keygen takes no arguments");
  check_out_options(args);
  // The default applies only when --bits is missing. A given value has to lie between 1024 and
  // 16384, the same range the help text states, so change both together.
  uint32_t bits = 2048;
  if (std::optional<std::string> v = args.value("bits"))
    bits = parse_number(*v, 1024, 16384, "bits");
  // SecretPtr owns the text returned through the out parameter, so it is released on each way out,
  // including when check throws.
  tarvex::SecretPtr<char> key;
  tarvex_result rc = tarvex_openssl_generate_rsakey(bits, tarvex::out(key));
  check(rc, "tarvex_openssl_generate_rsakey failed");
  Secret line;
  size_t length = std::strlen(key.get());
  // Reserving length + 1 first keeps the append and the newline from reallocating, for the same
  // reason as in emit_text.
  line.value().reserve(length + 1);
  line.value().append(key.get(), length).push_back('\n');
  // This branch doesn't go through emit_text, because emit refuses private data when there is no
  // --out, while keygen allows that case.
  if (std::optional<std::string> out = args.value("out")) {
    write_new_file(*out, line.value(), true, args.flag("force"));
  } else {
    // Asked for by leaving out --out.
    print(line.value());
  }
}

// --- public-key ---

constexpr std::array<Option, 0> kNoOptions = {};

// Accepts a private or a public key and prints only exponent and modulus. The result is public, so
// it goes straight to standard output and the command needs no --out option. The input still sits
// in a Secret because it may be a private key.
void run_public_key(const Args &args) {
  Secret key;
  load_key(args.input(), key);
  tarvex::Ptr<char> owned;
  tarvex_result rc = tarvex_openssl_public_rsakey(key.c_str(), tarvex::out(owned));
  check(rc, "tarvex_openssl_public_rsakey failed");
  print_line(owned.get());
}

// --- convert ---

constexpr std::array<Option, 6> kConvertOptions = {{
    {"to-pem", true},
    {"to-der", true},
    {"from-pem", false},
    {"from-der", false},
    {"out", true},
    {"force", false},
}};

// Maps the FORMAT word to the adapter's constant. The match is exact and case-sensitive, so
// "PKCS1" is a usage error.
uint32_t parse_format(const std::string &name) {
  if (name == "pkcs1") return TARVEX_OPENSSL_PKCS1;
  if (name == "pkcs8") return TARVEX_OPENSSL_PKCS8;
  if (name == "spki") return TARVEX_OPENSSL_SPKI;
  throw UsageError("unknown key format '" + name + "'; use pkcs1, pkcs8 or spki");
}

// Converts a key text or PEM key to PEM or DER. Whether the result is private depends on both the
// format and the key that was read, and emit uses that to decide if standard output is allowed.
void convert_to(const Args &args, const std::string &format_name, bool der) {
  // Parsed before the key is loaded, so a misspelt format is reported without waiting for standard
  // input.
  uint32_t format = parse_format(format_name);
  const std::string input = args.input();
  Secret key;
  load_key(input, key);
  const bool private_in = is_private_key(key.c_str(), source_name(input));
  // Caught here so that the message can name the input and the reason, instead of passing on the
  // adapter's error.
  if (format == TARVEX_OPENSSL_PKCS8 && !private_in) {
    throw Failure(source_name(input) + " holds a public key; PKCS#8 holds private keys only");
  }
  // PKCS#8 output is private in each case that gets this far, and PKCS#1 output is private only if
  // the input was. SPKI carries just the public part, so a private key converted to spki may go to
  // standard output, while the same key converted to pkcs1 needs --out.
  const bool private_out =
      format == TARVEX_OPENSSL_PKCS8 || (format == TARVEX_OPENSSL_PKCS1 && private_in);
  if (!der) {
    tarvex::SecretPtr<char> owned;
    tarvex_result rc = tarvex_openssl_rsakey_to_pem(key.c_str(), format, tarvex::out(owned));
    check(rc, "tarvex_openssl_rsakey_to_pem failed");
    emit_text(args, owned.get(), private_out);
    return;
  }
  // DER can contain zero bytes, so its size is carried in length and can't be found with strlen as
  // for PEM.
  tarvex::SecretPtr<unsigned char> owned;
  size_t length = 0;
  tarvex_result rc = tarvex_openssl_rsakey_to_der(key.c_str(), format, tarvex::out(owned), &length);
  // The deleter has to know the buffer's size, which it can't learn from the pointer. It is set
  // before check, so that it is already in place if check throws.
  owned.get_deleter().length = length;
  check(rc, "tarvex_openssl_rsakey_to_der failed");
  emit(args, std::string_view(reinterpret_cast<const char *>(owned.get()), length), private_out,
       true);
}

// Reads PEM or DER and writes the key text. The input may hold a private key, so it is kept in a
// Secret and its size is limited by kKeyFileLimit.
void convert_from(const Args &args, bool der) {
  const std::string input = args.input();
  Secret encoded;
  read_input(input, kKeyFileLimit, true, encoded.value());
  tarvex::SecretPtr<char> owned;
  // Both decoders get an explicit length, which DER needs because of embedded zero bytes. They
  // differ only in the pointer type they expect.
  tarvex_result rc = der ? tarvex_openssl_der_to_rsakey(
                               reinterpret_cast<const unsigned char *>(encoded.value().data()),
                               encoded.value().size(), tarvex::out(owned))
                         : tarvex_openssl_pem_to_rsakey(encoded.value().data(),
                                                        encoded.value().size(), tarvex::out(owned));
  check(rc, der ? "tarvex_openssl_der_to_rsakey failed" : "tarvex_openssl_pem_to_rsakey failed");
  // Privacy is judged from the decoded key text, since the encoded input hasn't been classified
  // before this point. A private result without --out is then refused by emit.
  emit_text(args, owned.get(), is_private_key(owned.get(), source_name(input)));
}

void run_convert(const Args &args) {
  check_out_options(args);
  // Counts how many directions were given. None gives 0 and "--to-pem pkcs8 --from-der" gives 2,
  // and both are refused, so the branches below can rely on exactly one being set.
  int directions = int{args.flag("to-pem")} + int{args.flag("to-der")} +
                   int{args.flag("from-pem")} + int{args.flag("from-der")};
  if (directions != 1) {
    throw UsageError("give exactly one of --to-pem, --to-der, --from-pem and --from-der");
  }
  if (std::optional<std::string> format = args.value("to-pem")) {
    convert_to(args, *format, false);
  } else if (std::optional<std::string> der_format = args.value("to-der")) {
    convert_to(args, *der_format, true);
  } else {
    // With neither --to option present, the count above guarantees one of the --from options. If
    // it isn't --from-der, it must be --from-pem.
    convert_from(args, args.flag("from-der"));
  }
}

// --- sign and verify ---

constexpr std::array<Option, 1> kSignOptions = {{{"key", true}}};

// Loads the private key, reads all the data into memory, signs it and prints the signature as one
// base64 line. The signature is public, so it needs neither a Secret nor --out.
void run_sign(const Args &args) {
  const std::string key_path = args.required("key");
  const std::string input = args.input();
  // Standard input can be read to its end only once, so the second reader would find nothing. The
  // test comes before either read.
  if (key_path == "-" && input == "-") {
    throw UsageError("the key and the data cannot both come from standard input");
  }
  Secret key;
  load_private_key(key_path, key);
  std::string data;
  read_input(input, kDataLimit, false, data);
  tarvex::Ptr<unsigned char> signature;
  size_t signature_length = 0;
  tarvex_result rc = tarvex_openssl_sign_rsakey(key.c_str(), data.data(), data.size(),
                                                tarvex::out(signature), &signature_length);
  check(rc, "tarvex_openssl_sign_rsakey failed");
  tarvex::Ptr<char> text;
  // The raw signature may contain zero bytes, so its length is passed on to the encoder. The
  // encoded text is zero-terminated and can be printed directly.
  rc = tarvex_base64_encode(signature.get(), signature_length, tarvex::out(text));
  check(rc, "tarvex_base64_encode failed");
  print_line(text.get());
}

// The true marks an option that is followed by a value, unlike --force or --from-pem above. The
// data file is a positional argument and so has no entry.
constexpr std::array<Option, 2> kVerifyOptions = {{
    {"public-key", true},
    {"signature", true},
}};

// Has three kinds of outcome: "valid" with exit status 0, a failure when the signature doesn't
// match, and a separate message when the check itself could not be carried out.
void run_verify(const Args &args) {
  const std::string key_path = args.required("public-key");
  const std::string signature_text = args.required("signature");
  const std::string input = args.input();
  if (key_path == "-" && input == "-") {
    throw UsageError("the key and the data cannot both come from standard input");
  }
  // Refused as a usage error, exit status 2, before any key or data is read.
  if (signature_text.empty()) throw UsageError("--signature is empty");
  Secret key;
  load_key(key_path, key);
  std::string data;
  read_input(input, kDataLimit, false, data);
  tarvex::Ptr<char> signature;
  size_t signature_length = 0;
  // The decoded bytes are held as char because the decoder returns that type. They are not text,
  // so signature_length gives their size and the verify call casts the pointer.
  tarvex_result rc = tarvex_base64_decode(signature_text.c_str(), signature_text.size(),
                                          tarvex::out(signature), &signature_length);
  check(rc, "the signature is not base64");
  // Starts at 0 and only 1 is accepted below, so a result that was never filled in counts as not
  // verified.
  int32_t valid = 0;
  rc = tarvex_openssl_verify_rsakey(key.c_str(), data.data(), data.size(),
                                    reinterpret_cast<const unsigned char *>(signature.get()),
                                    signature_length, &valid);
  // A successful call only means that the check ran. Whether the signature matched is in valid, so
  // both tests are needed.
  check(rc, "tarvex_openssl_verify_rsakey could not check the signature");
  if (valid != 1) throw Failure(describe("the signature does not verify", TARVEX_ERR_FAILED));
  print_line("valid");
}

}  // namespace

// The command object is a local static, built on the first call, so the list in main.cc doesn't
// depend on the initialisation order of globals in different source files. The other command
// functions here work the same way.
const Command &keygen_command() {
  static const Command command{
      "keygen", "generate an RSA private key text",
      "usage: tarvex keygen [--bits N] [--out FILE [--force]]\n"
      "\n"
      "Generates an RSA key (public exponent 65537) and writes its private key text.\n"
      "\n"
      "  --bits N    key size, 1024 to 16384 bits (default 2048)\n"
      "  --out FILE  create FILE with mode 0600 instead of writing to standard output\n"
      "  --force     replace FILE when it exists\n",
      kKeygenOptions, run_keygen};
  return command;
}

const Command &public_key_command() {
  static const Command command{"public-key", "print the public key text of a key",
                               "usage: tarvex public-key [FILE|-]\n"
                               "\n"
                               "Prints the public key text (exponent and modulus) of the key in\n"
                               "FILE, an RSA key text or a PEM key (default: standard input).\n",
                               kNoOptions, run_public_key};
  return command;
}

const Command &convert_command() {
  static const Command command{
      "convert", "convert keys between RSA key texts, PEM and DER",
      "usage: tarvex convert (--to-pem FORMAT | --to-der FORMAT | --from-pem | --from-der)\n"
      "                      [--out FILE [--force]] [FILE|-]\n"
      "\n"
      "Converts the key in FILE (default: standard input).\n"
      "\n"
      "  --to-pem FORMAT  key text (or PEM) to PEM; FORMAT is pkcs1, pkcs8 or spki\n"
      "  --to-der FORMAT  key text (or PEM) to DER\n"
      "  --from-pem       PEM to key text\n"
      "  --from-der       DER to key text\n"
      "  --out FILE       create FILE (mode 0600 for private keys) instead of writing to\n"
      "                   standard output; required when the result is a private key\n"
      "  --force          replace FILE when it exists\n"
      "\n"
      "pkcs1 keeps a private key private; pkcs8 is for private keys only; spki writes\n"
      "the public part. Encrypted PEM keys are refused.\n",
      kConvertOptions, run_convert};
  return command;
}

const Command &sign_command() {
  static const Command command{
      "sign", "sign data with a private key (base64 signature)",
      "usage: tarvex sign --key FILE [FILE|-]\n"
      "\n"
      "Signs the bytes of FILE (default: standard input, at most 1 GiB) with\n"
      "RSASSA-PKCS1-v1_5 and SHA-256 and prints the base64 signature.\n"
      "\n"
      "  --key FILE  the private key: an RSA key text or a PEM key (\"-\": standard input)\n",
      kSignOptions, run_sign};
  return command;
}

const Command &verify_command() {
  static const Command command{
      "verify", "check a base64 signature with a public key",
      "usage: tarvex verify --public-key FILE --signature B64 [FILE|-]\n"
      "\n"
      "Checks a base64 signature over the bytes of FILE (default: standard input, at\n"
      "most 1 GiB).\n"
      "Prints \"valid\" and exits with 0 when it verifies, else exits with 1.\n"
      "\n"
      "  --public-key FILE  an RSA key text or a PEM key (a private key is checked with\n"
      "                     its public part)\n"
      "  --signature B64    the base64 signature\n",
      kVerifyOptions, run_verify};
  return command;
}

}  // namespace tarvex_cli
