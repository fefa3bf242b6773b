// dictserver's TLS: the context from which every TLS session is made, built from [TLS].
//
//   - TLS 1.2 and 1.3 only, through OpenSSL; the certificate chain and key are PEM files.
//   - The key file must be private: one that others can read, or that the group can read
//     without the file belonging to root, is refused (with the chmod that fixes it).
//   - The key must match the certificate. An expired certificate is served (clients that only
//     want encryption still get it) but reported at start and by --check-config.
//   - Certificate, Key and ClientCA must be regular files: a FIFO or a device is refused at once
//     (OpenSSL would wait on it for ever).
//   - TLS 1.2 only with the extended master secret: sessions check it after the handshake
//     (tls_binding.h), as OpenSSL 3.0 has no switch to demand it.
//   - ClientCA, when given: a client must present a certificate issued by one of its CAs, and a
//     session that does not start TLS is refused before it reads a path (refusals.h).
//   - A context is made from the files as they are at that moment: SIGHUP makes a new one with
//     the other settings, and sessions keep the one they started with.
#pragma once

#include <memory>
#include <string>

#include "dictserver/config.h"

namespace asio::ssl {
class context;
}

namespace dictserver {

// A [TLS] setting that cannot be used; what() names the file, what is wrong and the fix.
class TlsSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Builds a context from tls; throws TlsSetupError.
std::shared_ptr<asio::ssl::context> MakeTlsContext(const TlsConfig& tls);

// One line about the certificate of tls, for the start and --check-config: the names it is for,
// its issuer and its expiry ("expires 2027-01-14 09:58:00 UTC, in 30 days", or "EXPIRED on
// ..."). Throws TlsSetupError when it cannot be read.
std::string DescribeCertificate(const TlsConfig& tls);

// What tells a certificate from its renewal: the SHA-256 fingerprint of the server's own
// certificate, and its expiry as DescribeCertificate writes it.
struct CertificateState {
  std::string fingerprint;
  std::string expiry;
};

// The state of tls's certificate as the file holds it now. Throws TlsSetupError.
CertificateState ReadCertificateState(const TlsConfig& tls);

}  // namespace dictserver
