// DER and PEM of RSA keys: the private structures read and written here, in
// buffers that are wiped before they go, and the outer shape of the public
// ones, which OpenSSL then reads.
#include <array>
#include <cstring>

#include "internal.h"

namespace tarvex::openssl {
namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kNull = 0x05;
constexpr unsigned char kObjectId = 0x06;

// 1.2.840.113549.1.1.1, rsaEncryption.
constexpr unsigned char kRsaEncryption[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};

// PEM lines hold 64 characters of base64.
constexpr size_t kPemLine = 64;

// A bounded view of DER bytes that is read from the front.
struct Der {
  const unsigned char *data = nullptr;
  size_t size = 0;

  bool empty() const { return size == 0; }

  // Reads one element with a definite length: its tag and its content.
  bool next(unsigned char *tag, Der *content) {
    if (size < 2) return false;
    *tag = data[0];
    size_t length = data[1];
    size_t header = 2;
    if (length & 0x80) {
      size_t count = length & 0x7f;
      // Indefinite lengths (count 0) are BER, never DER.
      if (count == 0 || count > sizeof(size_t) || size - 2 < count) return false;
      length = 0;
      for (size_t i = 0; i < count; ++i) length = (length << 8) | data[2 + i];
      header += count;
    }
    if (length > size - header) return false;
    *content = Der{data + header, length};
    data += header + length;
    size -= header + length;
    return true;
  }

  // Reads one element that must have the tag.
  bool expect(unsigned char tag, Der *content) {
    unsigned char found = 0;
    return next(&found, content) && found == tag;
  }

  // The tag of the next element, without reading it; 0 when there is none.
  unsigned char peek() const { return size != 0 ? data[0] : 0; }
};

// A non-negative INTEGER's magnitude without leading zero bytes. False for
// a malformed or negative one.
bool read_unsigned(Der *der, Der *magnitude) {
  Der content;
  if (!der->expect(kInteger, &content) || content.empty() || (content.data[0] & 0x80)) {
    return false;
  }
  while (!content.empty() && content.data[0] == 0) {
    ++content.data;
    --content.size;
  }
  *magnitude = content;
  return true;
}

// The numbers of an RSAPrivateKey after its version, in their order there.
struct NumberField {
  unsigned char *tarvex_rsaparams::*bytes;
  uint64_t tarvex_rsaparams::*length;
  int width;  // 0: as long as it is, 1: the modulus's width, 2: half of it
};
constexpr std::array<NumberField, 8> kDerOrder{{
    {&tarvex_rsaparams::modulus, &tarvex_rsaparams::modulus_length, 0},
    {&tarvex_rsaparams::exponent, &tarvex_rsaparams::exponent_length, 0},
    {&tarvex_rsaparams::d, &tarvex_rsaparams::d_length, 1},
    {&tarvex_rsaparams::p, &tarvex_rsaparams::p_length, 2},
    {&tarvex_rsaparams::q, &tarvex_rsaparams::q_length, 2},
    {&tarvex_rsaparams::dp, &tarvex_rsaparams::dp_length, 2},
    {&tarvex_rsaparams::dq, &tarvex_rsaparams::dq_length, 2},
    {&tarvex_rsaparams::inverse_q, &tarvex_rsaparams::inverse_q_length, 2},
}};

// Reads an RSAPrivateKey into a key text. Private numbers are written at
// fixed width (D as wide as the modulus, the others half as wide), as strict
// readers of key texts expect.
tarvex_result text_from_pkcs1(Der der, char **key_text) noexcept {
  Der key;
  Der version;
  if (!der.expect(kSequence, &key) || !key.expect(kInteger, &version) || version.size != 1) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  // Version 1 has more than two primes, which a key text cannot hold.
  if (version.data[0] == 1) return TARVEX_ERR_UNSUPPORTED;
  if (version.data[0] != 0) return TARVEX_ERR_BAD_ARGUMENT;
  std::array<Der, kDerOrder.size()> numbers;
  for (Der &number : numbers) {
    if (!read_unsigned(&key, &number)) return TARVEX_ERR_BAD_ARGUMENT;
    if (number.empty()) return TARVEX_ERR_UNSUPPORTED;
  }
  if (!key.empty()) return TARVEX_ERR_BAD_ARGUMENT;

  SecretPtr<tarvex_rsaparams> params = make_secret_record<tarvex_rsaparams>();
  if (!params) return TARVEX_ERR_NO_MEMORY;
  const size_t modulus_width = numbers[0].size;
  for (size_t i = 0; i < kDerOrder.size(); ++i) {
    const NumberField &field = kDerOrder[i];
    size_t width = field.width == 1   ? modulus_width
                   : field.width == 2 ? (modulus_width + 1) / 2
                                      : 0;
    size_t size = numbers[i].size < width ? width : numbers[i].size;
    auto *bytes = static_cast<unsigned char *>(tarvex_zero_alloc(size));
    if (bytes == nullptr) return TARVEX_ERR_NO_MEMORY;
    std::memcpy(bytes + (size - numbers[i].size), numbers[i].data, numbers[i].size);
    params.get()->*field.bytes = bytes;
    params.get()->*field.length = size;
  }
  return tarvex_encode_rsakey(params.get(), key_text);
}

// Bytes of a DER length field for a content of n bytes.
size_t length_size(size_t n) {
  size_t size = 1;
  if (n >= 0x80) {
    for (size_t rest = n; rest != 0; rest >>= 8) ++size;
  }
  return size;
}

size_t element_size(size_t content) { return 1 + length_size(content) + content; }

unsigned char *put_header(unsigned char *out, unsigned char tag, size_t content) {
  *out++ = tag;
  size_t size = length_size(content);
  if (size == 1) {
    *out++ = static_cast<unsigned char>(content);
    return out;
  }
  *out++ = static_cast<unsigned char>(0x80 | (size - 1));
  for (size_t i = size - 1; i > 0; --i)
    *out++ = static_cast<unsigned char>(content >> (8 * (i - 1)));
  return out;
}

// A number as the content of a non-negative INTEGER: no leading zero bytes,
// one zero byte before a set high bit, a single zero byte for zero.
struct IntegerContent {
  const unsigned char *bytes;
  size_t size;
  bool pad;

  size_t content_size() const { return size + (pad ? 1 : 0); }
};

IntegerContent integer_content(const unsigned char *bytes, uint64_t length) {
  size_t size = static_cast<size_t>(length);
  while (size > 0 && *bytes == 0) {
    ++bytes;
    --size;
  }
  return {bytes, size, size == 0 || (bytes[0] & 0x80) != 0};
}

unsigned char *put_integer(unsigned char *out, const IntegerContent &n) {
  out = put_header(out, kInteger, n.content_size());
  if (n.pad) *out++ = 0;
  if (n.size != 0) std::memcpy(out, n.bytes, n.size);
  return out + n.size;
}

}  // namespace

DerKind classify_der(const unsigned char *der, size_t length) noexcept {
  Der input{der, length};
  Der outer;
  if (!input.expect(kSequence, &outer)) return DerKind::kOther;
  unsigned char first = 0;
  Der skipped;
  if (!outer.next(&first, &skipped)) return DerKind::kOther;
  unsigned char second = outer.peek();
  if (first == kSequence) return second == kBitString ? DerKind::kSpki : DerKind::kOther;
  if (first != kInteger) return DerKind::kOther;
  if (second == kSequence) return DerKind::kPkcs8Private;
  if (second != kInteger) return DerKind::kOther;
  // RSAPublicKey is the modulus and the exponent, nothing else.
  if (!outer.next(&second, &skipped)) return DerKind::kOther;
  return outer.empty() ? DerKind::kPkcs1Public : DerKind::kPkcs1Private;
}

tarvex_result text_from_private_der(const unsigned char *der, size_t length, DerKind kind,
                                    char **key_text) noexcept {
  *key_text = nullptr;
  Der input{der, length};
  if (kind == DerKind::kPkcs1Private) return text_from_pkcs1(input, key_text);
  if (kind != DerKind::kPkcs8Private) return TARVEX_ERR_BAD_ARGUMENT;
  Der info;
  Der version;
  Der algorithm;
  Der oid;
  Der key;
  if (!input.expect(kSequence, &info) || !info.expect(kInteger, &version) || version.size != 1 ||
      version.data[0] > 1 || !info.expect(kSequence, &algorithm) ||
      !algorithm.expect(kObjectId, &oid) || !info.expect(kOctetString, &key)) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  if (oid.size != sizeof kRsaEncryption ||
      std::memcmp(oid.data, kRsaEncryption, sizeof kRsaEncryption) != 0) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  // The parameters of rsaEncryption are NULL, or left out.
  Der parameters;
  if (!algorithm.empty() &&
      (!algorithm.expect(kNull, &parameters) || !parameters.empty() || !algorithm.empty())) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  // Attributes and a public key (version 1) may follow; the numbers are all here.
  return text_from_pkcs1(key, key_text);
}

tarvex_result private_der(const tarvex_rsaparams &params, bool pkcs8,
                          SecretPtr<unsigned char> *der) noexcept {
  static const unsigned char kVersion[] = {0};
  std::array<IntegerContent, 1 + kDerOrder.size()> integers;
  integers[0] = integer_content(kVersion, 1);
  size_t content = element_size(integers[0].content_size());
  for (size_t i = 0; i < kDerOrder.size(); ++i) {
    const unsigned char *bytes = params.*kDerOrder[i].bytes;
    uint64_t length = params.*kDerOrder[i].length;
    if (bytes == nullptr || length == 0 || length > SIZE_MAX / 4) return TARVEX_ERR_BAD_ARGUMENT;
    integers[i + 1] = integer_content(bytes, length);
    content += element_size(integers[i + 1].content_size());
  }
  const size_t pkcs1_size = element_size(content);
  // PrivateKeyInfo: version 0, the rsaEncryption algorithm with NULL
  // parameters, and the RSAPrivateKey in an OCTET STRING.
  const size_t algorithm_content = element_size(sizeof kRsaEncryption) + element_size(0);
  const size_t info_content =
      element_size(1) + element_size(algorithm_content) + element_size(pkcs1_size);
  *der = make_secret_block(pkcs8 ? element_size(info_content) : pkcs1_size);
  if (!*der) return TARVEX_ERR_NO_MEMORY;
  unsigned char *out = der->get();
  if (pkcs8) {
    out = put_header(out, kSequence, info_content);
    out = put_integer(out, integers[0]);
    out = put_header(out, kSequence, algorithm_content);
    out = put_header(out, kObjectId, sizeof kRsaEncryption);
    std::memcpy(out, kRsaEncryption, sizeof kRsaEncryption);
    out = put_header(out + sizeof kRsaEncryption, kNull, 0);
    out = put_header(out, kOctetString, pkcs1_size);
  }
  out = put_header(out, kSequence, content);
  for (const IntegerContent &n : integers) out = put_integer(out, n);
  return TARVEX_OK;
}

tarvex_result pem_from_der(const unsigned char *der, size_t length, const char *label,
                           SecretPtr<unsigned char> *pem) noexcept {
  SecretPtr<char> body;
  tarvex_result rc = tarvex_base64_encode(der, length, tarvex::out(body));
  if (rc != TARVEX_OK) return rc;
  const char *encoded = body.get();
  const size_t encoded_size = encoded != nullptr ? std::strlen(encoded) : 0;
  const size_t label_size = std::strlen(label);
  const size_t lines = (encoded_size + kPemLine - 1) / kPemLine;
  // "-----BEGIN " label "-----\n", the lines with their "\n", "-----END " label "-----\n", NUL.
  const size_t size = 11 + label_size + 6 + encoded_size + lines + 9 + label_size + 6 + 1;
  *pem = make_secret_block(size);
  if (!*pem) return TARVEX_ERR_NO_MEMORY;
  char *out = reinterpret_cast<char *>(pem->get());
  auto put = [&out](const char *text, size_t n) {
    std::memcpy(out, text, n);
    out += n;
  };
  put("-----BEGIN ", 11);
  put(label, label_size);
  put("-----\n", 6);
  for (size_t at = 0; at < encoded_size; at += kPemLine) {
    size_t n = encoded_size - at < kPemLine ? encoded_size - at : kPemLine;
    put(encoded + at, n);
    put("\n", 1);
  }
  put("-----END ", 9);
  put(label, label_size);
  put("-----\n", 6);
  *out = '\0';
  return TARVEX_OK;
}

tarvex_result der_from_pem(const char *text, size_t length, std::string_view *label,
                           SecretPtr<unsigned char> *der) noexcept {
  std::string_view input(text, length);
  // The block starts at a line that starts with "-----BEGIN ".
  size_t begin = input.rfind("-----BEGIN ", 0) == 0 ? 0 : input.find("\n-----BEGIN ");
  if (begin == std::string_view::npos) return TARVEX_ERR_BAD_ARGUMENT;
  if (input[begin] == '\n') ++begin;
  size_t label_start = begin + 11;
  size_t label_end = input.find("-----", label_start);
  size_t line_end = input.find('\n', label_start);
  if (label_end == std::string_view::npos || line_end == std::string_view::npos ||
      label_end > line_end) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  *label = input.substr(label_start, label_end - label_start);

  // Body lines up to "-----END label-----", spaces and CRs left out.
  SecretPtr<unsigned char> body = make_secret_block(length - line_end);
  if (!body) return TARVEX_ERR_NO_MEMORY;
  size_t filled = 0;
  size_t at = line_end + 1;
  for (;;) {
    if (at >= input.size()) return TARVEX_ERR_BAD_ARGUMENT;  // cut: no end line
    size_t next = input.find('\n', at);
    std::string_view line = input.substr(at, next == std::string_view::npos ? next : next - at);
    if (line.rfind("-----END ", 0) == 0) {
      if (line.size() < 9 + label->size() + 5 || line.substr(9, label->size()) != *label ||
          line.substr(9 + label->size(), 5) != "-----") {
        return TARVEX_ERR_BAD_ARGUMENT;
      }
      break;
    }
    // Headers such as "Proc-Type: 4,ENCRYPTED" belong to encrypted keys.
    if (line.find(':') != std::string_view::npos) return TARVEX_ERR_BAD_ARGUMENT;
    for (char c : line) {
      if (c != ' ' && c != '\t' && c != '\r') body.get()[filled++] = static_cast<unsigned char>(c);
    }
    if (next == std::string_view::npos) return TARVEX_ERR_BAD_ARGUMENT;
    at = next + 1;
  }
  if (filled == 0) return TARVEX_ERR_BAD_ARGUMENT;
  char *decoded = nullptr;
  size_t decoded_size = 0;
  tarvex_result rc = tarvex_base64_decode(reinterpret_cast<const char *>(body.get()), filled,
                                          &decoded, &decoded_size);
  SecretPtr<unsigned char> bytes(reinterpret_cast<unsigned char *>(decoded));
  bytes.get_deleter().length = decoded_size;
  if (rc != TARVEX_OK) return rc;
  if (decoded_size == 0) return TARVEX_ERR_BAD_ARGUMENT;
  *der = std::move(bytes);
  return TARVEX_OK;
}

}  // namespace tarvex::openssl
