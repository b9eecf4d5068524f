/*
 * Turns the command's options into a library context that signs for one calling service. The
 * constructor checks the names, loads the private key, configures the context and installs the
 * OpenSSL adapter; servicekey() then only asks that finished context for a key. A failing step
 * throws, so a half-configured Signer never reaches a caller.
 */
#include "signer.h"

#include "tarvex/openssl.h"

namespace tarvex_cli {

Signer::Signer(const Args &args) {
  const std::string key_path = args.required("key");
  const std::string service = args.required("service");
  const std::optional<std::string> instance = args.value("instance");
  if (service.empty()) throw UsageError("--service is empty");
  if (instance && instance->empty()) throw UsageError("--instance is empty");

  // Loaded only after the names passed, so a usage error comes before the key is read.
  Secret key;
  load_private_key(key_path, key);
  check(tarvex_init(tarvex::out(context_)), "tarvex_init failed");
  check(tarvex_config_string(context_.get(), TARVEX_CONFIG_SERVICE_NAME, service.c_str()),
        "setting the service name failed");
  if (instance) {
    check(tarvex_config_string(context_.get(), TARVEX_CONFIG_INSTANCE_NAME, instance->c_str()),
          "setting the instance name failed");
  }
  if (args.flag("legacy")) {
    check(tarvex_config_int(context_.get(), TARVEX_CONFIG_SIGNING_ALGORITHM,
                            TARVEX_ALGORITHM_QX_RSA_SHA256),
          "setting the signing algorithm failed");
  }
  check(tarvex_config_string(context_.get(), TARVEX_CONFIG_RSAKEY, key.c_str()),
        "setting the private key failed");
  check(tarvex_openssl_install(context_.get()), "tarvex_openssl_install failed");
}

tarvex::Ptr<char> Signer::servicekey(const std::string &url) const {
  tarvex_request request{};
  request.method = TARVEX_METHOD_GET;
  // Only read: the library takes the URL of an outgoing request and nothing else.
  request.url = const_cast<char *>(url.c_str());
  tarvex::Ptr<char> key;
  // The default leaves the algorithm to the context, which is how --legacy, set in the
  // constructor, takes effect here.
  tarvex_result rc = tarvex_create_servicekey(context_.get(), TARVEX_ALGORITHM_DEFAULT, &request,
                                              tarvex::out(key));
  check(rc, "tarvex_create_servicekey failed");
  return key;
}

}  // namespace tarvex_cli
