// JSON reader over arbitrary text and member names: no reader runs past the
// text's NUL, a failure hands nothing out, and every value handed out is a
// stretch of the text it was read from. The text is also escaped as a JSON
// string value and embedded in documents (as a member, an array element, in
// an object, and once more in escaped form): every reader gives back exactly
// what was written, whatever quotes, backslashes, commas and braces it holds.
//
// Input: a first byte below 0x20 picks one of the member names the library
// reads, and the rest is the text; otherwise the name runs up to the first
// "|" (at most 80 bytes) and the text follows it.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "codec/json.h"
#include "codec/strings.h"
#include "transport/endpoints.h"

namespace {

const char *const kKeys[] = {
    "alg",
    "kid",
    "exp",
    "items",
    "customers",
    "ctx_user",
    "oid",
    "upn",
    "a",
    "id",
    "publicKeys",
    "o",
    "policies",
    "s",
    "n",
    "b",
    "x",
    "isMultiTenantService",
    "serviceProfile",
    "expiration",
    "name",
    "CustomerId",
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

// Exactly the bytes and a NUL on the heap, so that AddressSanitizer sees any
// read past the end.
char *exact_copy(const uint8_t *data, size_t size) {
  char *copy = static_cast<char *>(malloc(size + 1));
  if (copy == nullptr) abort();
  if (size != 0) memcpy(copy, data, size);
  copy[size] = '\0';
  return copy;
}

void check_cut(const char *text, const char *value) {
  if (value != nullptr && strstr(text, value) == nullptr) abort();
}

bool valid_key(const char *key) { return *key != '\0' && strlen(key) <= TARVEX_JSON_MAX_KEY; }

void check_find(const char *text, const char *key, bool escaped, const char **found) {
  tarvex_result rc = tarvex_json_find_key(text, key, escaped, found);
  if (rc != (valid_key(key) ? TARVEX_OK : TARVEX_ERR_BAD_ARGUMENT)) abort();
  if (*found == nullptr) return;
  // The match lies in the text and starts with the opening quote of the name.
  if (*found < text || *found >= text + strlen(text)) abort();
  if (**found != (escaped ? '\\' : '"')) abort();
  const size_t width = escaped ? 2 : 1;
  if (tarvex_strncasecmp(*found + width, key, strlen(key)) != 0) abort();
}

void check_string(const char *text, const char *key, bool escaped, const char *found) {
  char *out = reinterpret_cast<char *>(1);
  tarvex_result rc = escaped ? tarvex_json_get_escaped_string(text, key, &out)
                             : tarvex_json_get_string(text, key, &out);
  tarvex::Ptr<char> owned(out);
  if (rc != TARVEX_OK) {
    if (out != nullptr) abort();
    if (rc == TARVEX_ERR_BAD_ARGUMENT && valid_key(key)) abort();
    // A member that is not there is no failure.
    if (found == nullptr && valid_key(key)) abort();
    return;
  }
  if (found == nullptr && out != nullptr) abort();
  if (out != nullptr && *out == '\0') abort();
  check_cut(text, out);
}

void check_number(const char *text, const char *key, const char *found) {
  double number = 7.0;
  tarvex_result rc = tarvex_json_get_number(text, key, &number);
  if (rc == TARVEX_OK && found == nullptr) abort();
  if (rc == TARVEX_ERR_BAD_ARGUMENT && (valid_key(key) || number != 0.0)) abort();
  // The finite reader accepts a subset of what the plain one reads, unchanged.
  double finite = 7.0;
  tarvex_result finite_rc = tarvex_json_get_finite_number(text, key, &finite);
  if (finite_rc == TARVEX_OK && (rc != TARVEX_OK || !isfinite(finite) || finite != number)) {
    abort();
  }
  if (finite_rc != TARVEX_OK && finite != 0.0) abort();
}

void check_bool(const char *text, const char *key, const char *found) {
  int flag = 7;
  tarvex_result rc = tarvex_json_get_bool(text, key, &flag);
  if (rc != TARVEX_OK && rc != TARVEX_ERR_FAILED && rc != TARVEX_ERR_BAD_ARGUMENT) abort();
  if (flag < -1 || flag > 1) abort();
  if (rc != TARVEX_OK && flag != -1) abort();
  if (found == nullptr && flag != -1) abort();
}

void check_items(const char *text, const tarvex_array &array) {
  if ((array.items == nullptr) != (array.count == 0)) abort();
  for (uint64_t i = 0; i < array.count; ++i) {
    const char *item = array.items[i];
    if (item == nullptr) continue;
    if (*item == '\0') abort();
    check_cut(text, item);
  }
}

void check_array(const char *text, const char *key, const char *found) {
  tarvex_array array{reinterpret_cast<char **>(1), 1};
  tarvex_result rc = tarvex_json_get_array(text, key, &array);
  if (rc != TARVEX_OK) {
    if (array.items != nullptr || array.count != 0) abort();
    if (found == nullptr && valid_key(key)) abort();
    return;
  }
  tarvex::ArrayParts owned(array);
  if (found == nullptr && array.count != 0) abort();
  check_items(text, array);
}

void check_parse_array(const char *text) {
  char *sentinel[1] = {nullptr};
  tarvex_array array{sentinel, 1};
  tarvex_result rc = tarvex_json_parse_array(text, &array);
  if (array.items == sentinel) {
    if (array.count != 1) abort();
    return;
  }
  tarvex::ArrayParts owned(array);
  if (rc != TARVEX_OK || array.count == 0) abort();
  check_items(text, array);
}

void check_object(const char *text, const char *key, const char *found) {
  char *out = nullptr;
  tarvex_result rc = tarvex_json_get_object(text, key, &out);
  tarvex::Ptr<char> owned(out);
  if (rc != TARVEX_OK || out == nullptr) {
    if (out != nullptr) abort();
    return;
  }
  if (found == nullptr) abort();
  // A whole object: "{" ... "}", which, read on its own, still closes at its end.
  const size_t length = strlen(out);
  if (length < 2 || out[0] != '{' || out[length - 1] != '}') abort();
  if (tarvex_json_object_end(out, false) != out + length - 1) abort();
  check_cut(text, out);
}

std::string escape(const std::string &value) {
  tarvex::Ptr<char> out;
  if (tarvex_json_escape(value.data(), value.size(), tarvex::out(out)) != TARVEX_OK) abort();
  return out.get();
}

std::string read_string(const std::string &doc, const char *key, bool escaped) {
  tarvex::Ptr<char> out;
  tarvex_result rc = escaped ? tarvex_json_get_escaped_string(doc.c_str(), key, tarvex::out(out))
                             : tarvex_json_get_string(doc.c_str(), key, tarvex::out(out));
  if (rc != TARVEX_OK || out == nullptr) abort();
  return out.get();
}

void expect_items(const char *array_text, const std::string &first, const std::string &second) {
  tarvex::ArrayParts items;
  if (tarvex_json_parse_array(array_text, items.get()) != TARVEX_OK || items.count() != 2) abort();
  if (items[0] == nullptr || first != items[0]) abort();
  if (items[1] == nullptr || second != items[1]) abort();
}

// value is any text without NUL; what the readers hand out is raw, so they
// must give back the escaped form that was written.
void check_round_trip(const std::string &value) {
  if (value.empty()) return;
  const std::string v = escape(value);
  const std::string object = "{\"s\":\"" + v + "\"}";

  if (read_string("{\"k\":\"" + v + "\",\"t\":1}", "k", false) != v) abort();
  expect_items(("[\"" + v + "\" , " + object + "]").c_str(), v, object);
  const std::string holder = "{\"o\":" + object + ",\"t\":\"}\"}";
  tarvex::Ptr<char> cut;
  if (tarvex_json_get_object(holder.c_str(), "o", tarvex::out(cut)) != TARVEX_OK) abort();
  if (cut == nullptr || object != cut.get()) abort();

  // The same document held in a string: escaped once more.
  const std::string vv = escape(v);
  const std::string embedded =
      "{\"o\":\"" + escape("{\"k\":\"" + v + "\",\"a\":[\"" + v + "\"," + object + "]}") + "\"}";
  if (read_string(embedded, "k", true) != vv) abort();
  const char *open = embedded.c_str() + strlen("{\"o\":\"");
  if (tarvex_json_object_end(open, true) != embedded.c_str() + embedded.size() - 3) abort();
  const char *array_key = nullptr;
  if (tarvex_json_find_key(embedded.c_str(), "a", true, &array_key) != TARVEX_OK ||
      array_key == nullptr) {
    abort();
  }
  expect_items(array_key + strlen("\\\"a\\\":"), vv, escape(object));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  char *key = nullptr;
  const uint8_t *rest = data + 1;
  size_t rest_size = size - 1;
  if (data[0] < 0x20) {
    key = exact_copy(reinterpret_cast<const uint8_t *>(kKeys[data[0] % kKeyCount]),
                     strlen(kKeys[data[0] % kKeyCount]));
  } else {
    const void *bar = memchr(data, '|', size < 81 ? size : 81);
    if (bar == nullptr) return 0;
    const size_t key_size = size_t(static_cast<const uint8_t *>(bar) - data);
    key = exact_copy(data, key_size);
    rest = data + key_size + 1;
    rest_size = size - key_size - 1;
  }
  char *text = exact_copy(rest, rest_size);

  for (bool escaped : {false, true}) {
    const char *found = reinterpret_cast<const char *>(1);
    check_find(text, key, escaped, &found);
    check_string(text, key, escaped, found);
    if (!escaped) {
      check_number(text, key, found);
      check_bool(text, key, found);
      check_array(text, key, found);
      check_object(text, key, found);
    }
  }
  check_parse_array(text);
  // The array parser is also handed the text from the first few "[" of the input.
  int starts = 0;
  for (const char *p = strchr(text, '['); p != nullptr && starts < 16; p = strchr(p + 1, '[')) {
    check_parse_array(p);
    ++starts;
  }

  // Escaping multiplies the size by up to 36; long inputs add nothing here.
  if (strlen(text) <= 4096) check_round_trip(text);

  free(text);
  free(key);
  return 0;
}
