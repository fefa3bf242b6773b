/*
 * Builds the answers for sessions whose TLS or channel binding is refused. All carry
 * AE_TLS_FAILED, so only the text and the outcome tell the causes apart. The tests in tls_test.cpp
 * search for parts of both, so a rewording here may need one there.
 */
#include "dictserver/tls_refusals.h"

namespace dictserver {

Refusal NoClientCertificate() {
  return {AE_TLS_FAILED,
          "this server takes only TLS with a client certificate ([TLS] ClientCA); in ace.ini set "
          "[Remote] TLS = verify-full, and Certificate and Key to a certificate from a CA that "
          "the server trusts",
          "refused: no TLS, which ClientCA requires"};
}

Refusal NoExtendedMasterSecret() {
  return {AE_TLS_FAILED,
          "this server takes TLS 1.2 only with the extended master secret, which the engine "
          "always uses: a man in the middle may have ended the client's TLS; check the network "
          "path",
          "refused: TLS 1.2 without the extended master secret (possible man in the middle)"};
}

// why goes to the client unchanged, while the outcome is fixed and leaves why out.
Refusal BindingStripped(const std::string& why) {
  return {AE_TLS_FAILED, why, "refused: channel binding stripped (possible man in the middle)"};
}

// The outcome must stay distinct from "failed: login", which a test checks is absent from the log.
Refusal BindingDiffers() {
  return {AE_TLS_FAILED,
          "the login was bound to another TLS session than the one that reached this server (the "
          "password was not checked): a man in the middle may have ended the client's TLS and "
          "opened its own; check the network path, and use TLS = verify-full",
          "failed: channel binding differs (possible man in the middle)"};
}

}  // namespace dictserver
