// Test support: a small public-key infrastructure made on the spot with OpenSSL, for tests of
// TLS on loopback. Everything is written into one folder; private keys are mode 0600.
//
//   ca                   a CA certificate (the one clients are told to trust)
//   server               signed by ca, for 127.0.0.1, ::1 and localhost, valid now
//   wrong_host           signed by ca, for other.invalid only
//   expired              signed by ca, for 127.0.0.1 and localhost, expired a day ago
//   unknown_issuer       for 127.0.0.1 and localhost, signed by a CA that no one trusts
//   hostile_ca           a CA whose name holds ESC, CR, LF and U+202E (a peer's texts must not
//                        reach a terminal raw)
//   hostile              signed by hostile_ca, for 127.0.0.1 and a host name with ESC and CR
//
// Keys are P-256, so that making them all costs a few milliseconds.
#pragma once

#include <filesystem>

namespace testsupport {

struct CertificateFiles {
  std::filesystem::path certificate;  // PEM, the leaf first, then its issuer
  std::filesystem::path key;          // PEM, mode 0600
};

struct TestCertificates {
  // Throws std::runtime_error when OpenSSL fails.
  explicit TestCertificates(const std::filesystem::path& folder);

  std::filesystem::path ca;
  CertificateFiles server;
  CertificateFiles wrong_host;
  CertificateFiles expired;
  CertificateFiles unknown_issuer;
  std::filesystem::path hostile_ca;
  CertificateFiles hostile;
};

}  // namespace testsupport
