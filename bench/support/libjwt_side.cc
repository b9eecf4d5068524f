/*
 * Verifies a token through libjwt and accepts it only if decoding succeeds and the algorithm is
 * RS256, freeing the decoded object either way.
 */
#include "libjwt_side.h"

#include <jwt.h>

namespace tarvex::bench {

bool libjwt_decode(const std::string &token, const std::string &pem) {
  jwt_t *decoded = nullptr;
  const int rc =
      jwt_decode(&decoded, token.c_str(), reinterpret_cast<const unsigned char *>(pem.data()),
                 static_cast<int>(pem.size()));
  const bool accepted = rc == 0 && jwt_get_alg(decoded) == JWT_ALG_RS256;
  jwt_free(decoded);
  return accepted;
}

}  // namespace tarvex::bench
