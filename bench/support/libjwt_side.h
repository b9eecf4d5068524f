// libjwt's decode and verify, kept apart: its jwt.h declares a struct jwt,
// which cpp-jwt's namespace jwt cannot share a translation unit with.
#ifndef TARVEX_BENCH_SUPPORT_LIBJWT_SIDE_H
#define TARVEX_BENCH_SUPPORT_LIBJWT_SIDE_H

#include <string>

namespace tarvex::bench {

// jwt_decode of token with the PEM public key (parsed by libjwt on every
// call); whether it verified as RS256.
bool libjwt_decode(const std::string &token, const std::string &pem);

}  // namespace tarvex::bench

#endif
