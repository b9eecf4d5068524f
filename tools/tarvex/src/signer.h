// The signing side of servicekey and request: a context for one calling
// service whose private key comes from a file.
#ifndef TARVEX_TOOLS_TARVEX_SIGNER_H
#define TARVEX_TOOLS_TARVEX_SIGNER_H

#include <string>

#include "cli.h"

namespace tarvex_cli {

class Signer {
 public:
  // Reads --key, --service, --instance and --legacy; throws UsageError or Failure.
  explicit Signer(const Args &args);
  Signer(const Signer &) = delete;
  Signer &operator=(const Signer &) = delete;

  // A new service key for a request to url.
  tarvex::Ptr<char> servicekey(const std::string &url) const;

 private:
  tarvex::Ptr<tarvex_context> context_;
};

}  // namespace tarvex_cli

#endif
