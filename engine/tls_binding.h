// The channel binding of a TLS session, which both ends of a SCRAM-SHA-256-PLUS login feed into
// their proofs: "tls-exporter" (RFC 9266), 32 bytes of keying material that OpenSSL exports
// under the label "EXPORTER-Channel-Binding" with an empty context. Both ends of one TLS session
// get the same bytes; a relay that terminates TLS holds two sessions with two different values,
// so a login passed through it fails.
#pragma once

#include <optional>
#include <string>

typedef struct ssl_st SSL;

namespace ace {

// The binding data of ssl after its handshake; std::nullopt when the session cannot bind: TLS
// 1.2 without the extended master secret (RFC 9266 forbids the exporter there) or an export
// failure. Never logged: it is secret keying material.
std::optional<std::string> TlsExporterBinding(SSL* ssl);

}  // namespace ace
