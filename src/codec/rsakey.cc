// RSA key parameter records and their text form: base64 of an "<RSAKeyValue>"
// document with one element per key number, each number in base64.
#include "codec/rsakey.h"

#include <stdint.h>
#include <string.h>

#include <string_view>

#include "codec/base64.h"
#include "codec/strings.h"

namespace {

// Element names longer than this are refused, which bounds the tag buffer.
constexpr size_t kMaxNameLength = 20;
constexpr std::string_view kOpenRoot = "<RSAKeyValue>";
constexpr std::string_view kCloseRoot = "</RSAKeyValue>";

struct Pair {
  const char *name;
  unsigned char *tarvex_rsaparams::*bytes;
  uint64_t tarvex_rsaparams::*length;
};

constexpr Pair kExponent{"Exponent", &tarvex_rsaparams::exponent,
                         &tarvex_rsaparams::exponent_length};
constexpr Pair kModulus{"Modulus", &tarvex_rsaparams::modulus, &tarvex_rsaparams::modulus_length};
constexpr Pair kD{"D", &tarvex_rsaparams::d, &tarvex_rsaparams::d_length};
// The parts that only a private key has besides D, in the order they are read.
constexpr Pair kPrivateParts[] = {
    {"P", &tarvex_rsaparams::p, &tarvex_rsaparams::p_length},
    {"Q", &tarvex_rsaparams::q, &tarvex_rsaparams::q_length},
    {"DP", &tarvex_rsaparams::dp, &tarvex_rsaparams::dp_length},
    {"DQ", &tarvex_rsaparams::dq, &tarvex_rsaparams::dq_length},
    {"InverseQ", &tarvex_rsaparams::inverse_q, &tarvex_rsaparams::inverse_q_length},
};
// Order of the elements in a written document.
constexpr Pair kDocumentOrder[] = {
    kModulus,         kExponent,        kPrivateParts[0], kPrivateParts[1],
    kPrivateParts[2], kPrivateParts[3], kPrivateParts[4], kD};

bool present(const tarvex_rsaparams &params, const Pair &pair) {
  return params.*pair.bytes != nullptr && params.*pair.length != 0;
}

// Finds the trimmed content of the first "<name>" tag (any letter case) up to
// the next "</". The view points into xml.
tarvex_result find_element(const char *xml, const char *name, std::string_view *content) {
  if (xml == nullptr || name == nullptr || *name == '\0') return TARVEX_ERR_BAD_ARGUMENT;
  size_t name_length = strnlen(name, kMaxNameLength + 1);
  if (name_length > kMaxNameLength) return TARVEX_ERR_BAD_ARGUMENT;
  char tag[kMaxNameLength + 3];
  tag[0] = '<';
  memcpy(tag + 1, name, name_length);
  tag[name_length + 1] = '>';
  tag[name_length + 2] = '\0';
  const char *open = tarvex_strcasestr(xml, tag, SIZE_MAX);
  if (open == nullptr) return TARVEX_ERR_FAILED;
  const char *start = open + name_length + 2;
  const char *end = strstr(start, "</");
  if (end == nullptr) return TARVEX_ERR_FAILED;
  while (start < end && tarvex_is_space(*start)) ++start;
  while (end > start && tarvex_is_space(end[-1])) --end;
  if (end - start < 2) return TARVEX_ERR_FAILED;
  *content = std::string_view(start, size_t(end - start));
  return TARVEX_OK;
}

// Decodes the base64 content of one element into its pair, whose previous
// bytes are released first.
tarvex_result read_pair(const char *xml, const Pair &pair, tarvex_rsaparams *params) {
  std::string_view content;
  tarvex_result rc = find_element(xml, pair.name, &content);
  if (rc != TARVEX_OK) return rc;
  tarvex_wipe_free(params->*pair.bytes, params->*pair.length);
  params->*pair.bytes = nullptr;
  params->*pair.length = 0;
  char *bytes = nullptr;
  size_t count = 0;
  rc = tarvex_base64_decode(content.data(), content.size(), &bytes, &count);
  if (rc != TARVEX_OK) return rc;
  params->*pair.bytes = reinterpret_cast<unsigned char *>(bytes);
  params->*pair.length = count;
  return TARVEX_OK;
}

// Adds n to *total; false when the sum does not fit a size_t.
bool add_size(size_t *total, uint64_t n) {
  if (n > SIZE_MAX - *total) return false;
  *total += size_t(n);
  return true;
}

char *put(char *fill, std::string_view text) {
  memcpy(fill, text.data(), text.size());
  return fill + text.size();
}

}  // namespace

tarvex_result tarvex_xml_element(const char *name, const char *content, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (name == nullptr || *name == '\0') return TARVEX_ERR_BAD_ARGUMENT;
  return tarvex_join(out, "", "<", name, ">", content != nullptr ? content : "", "</", name, ">");
}

tarvex_result tarvex_xml_element_text(const char *xml, const char *name, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  std::string_view content;
  tarvex_result rc = find_element(xml, name, &content);
  if (rc != TARVEX_OK) return rc;
  return tarvex_strndup(content.data(), content.size(), out);
}

extern "C" {

TARVEX_EXPORT tarvex_result tarvex_encode_rsakey(const tarvex_rsaparams *params, char **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (params == nullptr || !present(*params, kExponent) || !present(*params, kModulus)) {
    return TARVEX_ERR_BAD_ARGUMENT;
  }
  // A private key has every part; a public key has none of them.
  const bool is_private = params->d_length != 0;
  if (is_private && !present(*params, kD)) return TARVEX_ERR_BAD_ARGUMENT;
  for (const Pair &part : kPrivateParts) {
    if (is_private ? !present(*params, part) : params->*part.length != 0) {
      return TARVEX_ERR_BAD_ARGUMENT;
    }
  }

  // The document is measured, then written into one buffer.
  size_t size = kOpenRoot.size() + kCloseRoot.size();
  for (const Pair &pair : kDocumentOrder) {
    uint64_t length = params->*pair.length;
    if (length == 0) continue;
    uint64_t groups = length / 3 + (length % 3 != 0 ? 1 : 0);
    if (groups > UINT64_MAX / 4 || !add_size(&size, groups * 4) ||
        !add_size(&size, 2 * strlen(pair.name) + 5)) {
      return TARVEX_ERR_NO_MEMORY;
    }
  }
  // The document holds the private numbers in text: wiped when it goes.
  tarvex::SecretPtr<unsigned char> document(static_cast<unsigned char *>(tarvex_alloc(size)));
  if (!document) return TARVEX_ERR_NO_MEMORY;
  document.get_deleter().length = size;
  char *fill = put(reinterpret_cast<char *>(document.get()), kOpenRoot);
  for (const Pair &pair : kDocumentOrder) {
    uint64_t length = params->*pair.length;
    if (length == 0) continue;
    fill = put(put(put(fill, "<"), pair.name), ">");
    tarvex_base64_encodestate state{};
    fill += tarvex_base64_encode_block(params->*pair.bytes, size_t(length), fill, &state);
    fill += tarvex_base64_encode_blockend(fill, &state);
    fill = put(put(put(fill, "</"), pair.name), ">");
  }
  put(fill, kCloseRoot);
  return tarvex_base64_encode(document.get(), size, out);
}

TARVEX_EXPORT tarvex_result tarvex_decode_rsakey(const char *text, tarvex_rsaparams **out) {
  if (out == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  *out = nullptr;
  if (text == nullptr || *text == '\0') return TARVEX_ERR_BAD_ARGUMENT;
  char *decoded = nullptr;
  size_t decoded_length = 0;
  tarvex_result rc = tarvex_base64_decode(text, TARVEX_NUL_TERMINATED, &decoded, &decoded_length);
  // The document holds a private key's numbers in text: wiped when it goes,
  // past any NUL byte inside it too.
  tarvex::SecretPtr<unsigned char> document(reinterpret_cast<unsigned char *>(decoded));
  document.get_deleter().length = decoded_length;
  if (rc != TARVEX_OK) return rc;
  // The decoded buffer ends with a NUL, so the element search stays inside it.
  if (!document) return TARVEX_ERR_FAILED;
  const char *xml = decoded;
  auto params = tarvex::make_record<tarvex_rsaparams>();
  if (!params) return TARVEX_ERR_NO_MEMORY;

  for (const Pair &pair : {kExponent, kModulus}) {
    rc = read_pair(xml, pair, params.get());
    if (rc != TARVEX_OK) return rc;
  }
  // Without a readable D the text is a public key. Running out of memory
  // is no such verdict: it must not turn a private key into a public one.
  rc = read_pair(xml, kD, params.get());
  if (rc == TARVEX_ERR_NO_MEMORY) return rc;
  if (rc == TARVEX_OK) {
    for (const Pair &part : kPrivateParts) {
      rc = read_pair(xml, part, params.get());
      if (rc != TARVEX_OK) return rc;
    }
  }
  *out = params.release();
  return TARVEX_OK;
}

TARVEX_EXPORT tarvex_result tarvex_copy_rsaparam(unsigned char **bytes_field,
                                                 uint64_t *length_field, const unsigned char *bytes,
                                                 uint64_t length) {
  if (bytes_field == nullptr || length_field == nullptr) return TARVEX_ERR_BAD_ARGUMENT;
  if (bytes == nullptr && length != 0) return TARVEX_ERR_BAD_ARGUMENT;
  // The old bytes may be a private number.
  tarvex_wipe_free(*bytes_field, SIZE_MAX);
  *bytes_field = nullptr;
  // Length 0 also ends here: the allocator hands out nothing for 0 bytes.
  auto *copy =
      length <= SIZE_MAX ? static_cast<unsigned char *>(tarvex_alloc(size_t(length))) : nullptr;
  if (copy == nullptr) return TARVEX_ERR_NO_MEMORY;
  memcpy(copy, bytes, size_t(length));
  *bytes_field = copy;
  *length_field = length;
  return TARVEX_OK;
}

TARVEX_EXPORT void tarvex_reset_rsaparams(tarvex_rsaparams *params) {
  if (params == nullptr) return;
  // The numbers of a private key are secret: wiped before release.
  for (const Pair &pair : kDocumentOrder) {
    tarvex_wipe_free(params->*pair.bytes, params->*pair.length);
    params->*pair.bytes = nullptr;
  }
}

TARVEX_EXPORT void tarvex_free_rsaparams(tarvex_rsaparams *params) {
  tarvex_reset_rsaparams(params);
  tarvex_free(params);
}

}  // extern "C"
