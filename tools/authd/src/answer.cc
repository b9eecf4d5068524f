/*
 * Maps the library's validation results to the status and headers the proxy receives. answer_for
 * judges the identity first; answer_for_access can then only turn an allowed answer into a
 * refusal, never the reverse. Both build on an Answer that starts as 503, so a path that sets
 * nothing refuses the request.
 */
#include "answer.h"

namespace tarvex::authd {

const char *outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::allowed:
      return "allowed";
    case Outcome::unauthenticated:
      return "unauthenticated";
    case Outcome::forbidden:
      return "forbidden";
    case Outcome::unavailable:
      return "unavailable";
    case Outcome::untrusted:
      return "untrusted";
  }
  return "unavailable";
}

// A line feed becomes "%0A" and "%" itself "%25", which keeps the encoding reversible. Bytes from
// 0x80 up, such as UTF-8, pass unchanged.
std::string header_value(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f || byte == '%') {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

Answer answer_for(tarvex_result rc, const tarvex_identity *identity) {
  Answer a;
  if (rc == TARVEX_ERR_BAD_ARGUMENT) {
    // Everything else the daemon passes is checked at start: a rejected
    // argument is the Authorization value itself (empty, another scheme).
    a.outcome = Outcome::unauthenticated;
    a.status = 401;
    return a;
  }
  if (rc != TARVEX_OK) return a;  // remote or internal failure: 503
  if (identity == nullptr) {      // the header carried no credential
    a.outcome = Outcome::unauthenticated;
    a.status = 401;
    return a;
  }
  if (identity->status == 4) {  // authenticated, but not for this customer or profile
    a.outcome = Outcome::forbidden;
    a.status = 403;
    return a;
  }
  if (identity->status != 0) {
    a.outcome = Outcome::unauthenticated;
    a.status = 401;
    return a;
  }
  a.outcome = Outcome::allowed;
  a.status = 200;
  const char *values[] = {identity->customer, identity->user_id, identity->service,
                          identity->instance};
  // The index pairs values with identity_headers, so both must keep the same order. A null field
  // sends no header rather than an empty one.
  for (size_t i = 0; i < 4; i++) {
    if (values[i] != nullptr) a.headers.emplace_back(identity_headers[i], header_value(values[i]));
  }
  a.headers.emplace_back(identity_headers[4], std::to_string(identity->admin_access));
  return a;
}

Answer answer_for_access(Answer validated, tarvex_result rc, uint32_t access) {
  if (validated.outcome != Outcome::allowed) return validated;
  if (rc == TARVEX_OK && access == TARVEX_ACCESS_GRANTED) return validated;
  // A fresh Answer drops the identity headers collected for the accepted caller.
  Answer refused;
  if (rc == TARVEX_OK) {
    refused.outcome = Outcome::forbidden;
    refused.status = 403;
  }
  return refused;
}

}  // namespace tarvex::authd
