// The search of a delegated administration answer over arbitrary text. The
// input is a customer id, a newline and the answer. An entry is handed out
// only when the answer holds a "customerId" member (name in any case) whose
// value is exactly the quoted customer; every string read is a stretch of the
// answer; access_type is "custom" or nothing; a failure hands nothing out;
// and the same input gives the same entry.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bearer/customer.h"
#include "codec/strings.h"

namespace {

// Exactly the bytes and a NUL on the heap, so that AddressSanitizer sees any
// read past the end.
char *exact_copy(const char *data, size_t size) {
  char *copy = static_cast<char *>(malloc(size + 1));
  if (copy == nullptr) abort();
  if (size != 0) memcpy(copy, data, size);
  copy[size] = '\0';
  return copy;
}

// The plain rule: some "customerId" (any case) whose next quote opens the
// quoted customer.
bool plainly_named(const std::string &answer, const std::string &customer) {
  const std::string member = "\"customerid\"";
  for (size_t at = 0; at + member.size() <= answer.size(); ++at) {
    bool same = true;
    for (size_t i = 0; i < member.size() && same; ++i) {
      same = tarvex_ascii_lower(answer[at + i]) == member[i];
    }
    if (!same) continue;
    const size_t quote = answer.find('"', at + member.size());
    if (quote == std::string::npos) return false;
    if (answer.compare(quote, customer.size() + 2, "\"" + customer + "\"") == 0) return true;
  }
  return false;
}

bool stretch_of(const char *text, const std::string &answer) {
  return text == nullptr || answer.find(text) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *bytes = reinterpret_cast<const char *>(data);
  const char *newline = static_cast<const char *>(memchr(bytes, '\n', size));
  if (newline == nullptr) return 0;
  const size_t customer_size = size_t(newline - bytes);
  // NUL bytes would end the texts early; the library never sees them.
  if (memchr(bytes, '\0', size) != nullptr) return 0;
  char *customer = exact_copy(bytes, customer_size);
  char *answer = exact_copy(newline + 1, size - customer_size - 1);

  tarvex_customer_entry entry{};
  const tarvex_result rc = tarvex_da_find_entry(answer, customer, &entry);
  if (rc != TARVEX_OK && (entry.customer_id != nullptr || entry.service_profile != nullptr ||
                          entry.access_type != nullptr)) {
    abort();
  }
  const bool found = entry.customer_id != nullptr || entry.service_profile != nullptr ||
                     entry.access_type != nullptr;
  if (found) {
    if (customer_size == 0 || !plainly_named(answer, customer)) abort();
    if (!stretch_of(entry.customer_id, answer) || !stretch_of(entry.service_profile, answer)) {
      abort();
    }
    if (entry.access_type != nullptr && strcmp(entry.access_type, "custom") != 0) abort();
  }
  tarvex_customer_entry again{};
  if (tarvex_da_find_entry(answer, customer, &again) != rc ||
      tarvex_compare_nocase(entry.customer_id, again.customer_id, SIZE_MAX) != 0 ||
      tarvex_compare_nocase(entry.service_profile, again.service_profile, SIZE_MAX) != 0 ||
      tarvex_compare_nocase(entry.access_type, again.access_type, SIZE_MAX) != 0) {
    abort();
  }
  tarvex_reset_customer_entry(&again);
  tarvex_reset_customer_entry(&entry);
  free(answer);
  free(customer);
  return 0;
}
