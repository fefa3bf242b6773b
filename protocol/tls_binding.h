// The channel binding of a TLS session, which both ends of a SCRAM-SHA-256-PLUS login feed into
// their proofs: "tls-exporter" (RFC 9266), 32 bytes of keying material that OpenSSL exports
// under the label "EXPORTER-Channel-Binding" with an empty context. Both ends of one TLS session
// get the same bytes; a relay that terminates TLS holds two sessions with two different values,
// so a login passed through it fails.
//
// Both ends speak TLS 1.3, or TLS 1.2 with the extended master secret (RFC 7627), and nothing
// else: without it a relay can give its two TLS 1.2 sessions the same keys, and the exporter
// would bind nothing. The engine and dictserver refuse such a session right after its handshake
// (CanBind), before a path or a login crosses it; OpenSSL 3.0 has no switch that would refuse it
// during the handshake.
#pragma once

#include <optional>
#include <string>

typedef struct ssl_st SSL;

namespace ace {

// Whether the session ssl, after its handshake, can bind a login: TLS 1.3, or TLS 1.2 with the
// extended master secret (RFC 9266 forbids the exporter without it).
bool CanBind(SSL* ssl);

// The binding data of ssl after its handshake; std::nullopt when the session cannot bind (see
// CanBind) or the export fails. Never logged: it is secret keying material.
std::optional<std::string> TlsExporterBinding(SSL* ssl);

}  // namespace ace
