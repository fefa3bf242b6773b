// OpenSSL's own TLS handshake over memory, the floor that TLS in a cycle is measured against:
// one thread runs both ends, client and server, through a BIO pair (no sockets, no system
// calls), with the settings of the engine and dictserver: TLS 1.3, the server's P-256 ECDSA
// certificate checked against its CA and its address (verify-full), one ticket per handshake,
// each ticket used once, both ends ending with close_notify. Not thread safe (one caller).
#pragma once

#include <filesystem>

#include "testsupport/test_certificates.h"

namespace bench {

struct HandshakeCost {
  double full_ms = 0;     // processor time of one full handshake, both ends together
  double resumed_ms = 0;  // the same, resumed from the ticket of the handshake before
};

// The median processor time of count handshakes of each kind.
HandshakeCost ProbeOpenSslHandshakes(const testsupport::TestCertificates& certificates, int count);

}  // namespace bench
