// Authorization values: parsing never misbehaves, a refused value hands out
// nothing, and accepted credentials survive a create/parse round trip.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "core/ptr.h"
#include "tarvex.h"

namespace {

bool round_trips(const char *bearer, const char *servicekey, int quoted) {
  tarvex::Ptr<char> value;
  if (tarvex_create_autheader(bearer, servicekey, quoted, tarvex::out(value)) != TARVEX_OK) {
    return false;
  }
  tarvex::Ptr<char> b;
  tarvex::Ptr<char> s;
  tarvex_result rc = tarvex_parse_autheader(value.get(), tarvex::out(b), tarvex::out(s));
  return rc == TARVEX_OK && (bearer == nullptr ? b == nullptr : b && !strcmp(b.get(), bearer)) &&
         (servicekey == nullptr ? s == nullptr : s && !strcmp(s.get(), servicekey));
}

// A credential the parser accepted can be written again unquoted when it is
// at least two characters long, holds no space and does not open with a quote.
bool writable_unquoted(const char *c) {
  return c == nullptr || (strlen(c) >= 2 && !strchr(c, ' ') && c[0] != '"' && c[0] != '\'');
}
bool writable_quoted(const char *c) { return c == nullptr || strlen(c) >= 2; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string value(reinterpret_cast<const char *>(data), size);
  char *bearer = reinterpret_cast<char *>(1);
  char *servicekey = reinterpret_cast<char *>(1);
  tarvex_result rc = tarvex_parse_autheader(value.c_str(), &bearer, &servicekey);
  tarvex::Ptr<char> owned_bearer(rc == TARVEX_OK ? bearer : nullptr);
  tarvex::Ptr<char> owned_servicekey(rc == TARVEX_OK ? servicekey : nullptr);
  if (rc != TARVEX_OK) {
    if (bearer != nullptr || servicekey != nullptr) abort();
    return 0;
  }
  // Only one of the two wanted: the same verdict and the same credential.
  tarvex::Ptr<char> only;
  if (tarvex_parse_autheader(value.c_str(), tarvex::out(only), nullptr) != TARVEX_OK) abort();
  if ((only == nullptr) != (bearer == nullptr) || (only && strcmp(only.get(), bearer))) abort();
  if (bearer != nullptr || servicekey != nullptr) {
    if (writable_quoted(bearer) && writable_quoted(servicekey) &&
        !round_trips(bearer, servicekey, 1)) {
      abort();
    }
    if (writable_unquoted(bearer) && writable_unquoted(servicekey) &&
        !round_trips(bearer, servicekey, 0)) {
      abort();
    }
  }
  return 0;
}
