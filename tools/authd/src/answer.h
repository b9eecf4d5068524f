// What tarvex-authd answers the proxy for one validation: the status that
// auth_request understands and the identity headers it passes on.
#ifndef TARVEX_AUTHD_ANSWER_H
#define TARVEX_AUTHD_ANSWER_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvex/common.h"
#include "tarvex/identity.h"
#include "tarvex/policy.h"

namespace tarvex::authd {

enum class Outcome { allowed, unauthenticated, forbidden, unavailable, untrusted };
inline constexpr size_t outcome_count = 5;
// "allowed", "unauthenticated", "forbidden", "unavailable", "untrusted".
const char *outcome_name(Outcome outcome);

struct Answer {
  Outcome outcome = Outcome::unavailable;
  int status = 503;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The identity headers, in the order they are sent. A proxy must overwrite
// every one of them on the request it forwards.
inline constexpr const char *identity_headers[] = {
    "X-Tarvex-Customer", "X-Tarvex-User-Id",      "X-Tarvex-Service",
    "X-Tarvex-Instance", "X-Tarvex-Admin-Access",
};

// Maps the result and identity of tarvex_validate_identity to the answer.
// Only a result of TARVEX_OK with an accepted identity gives 200.
Answer answer_for(tarvex_result rc, const tarvex_identity *identity);

// The answer once the access check of an accepted caller's location has run:
// validated stays when access was granted; a denial is 403, a check that
// could not be made (the policy service down, ...) 503.
Answer answer_for_access(Answer validated, tarvex_result rc, uint32_t access);

// A header value with control bytes, DEL and "%" percent-encoded, so that no
// value can end the header or be read back as another one.
std::string header_value(std::string_view text);

}  // namespace tarvex::authd

#endif
