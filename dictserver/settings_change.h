// What a re-read settings file changes, in the words of the settings file, for the log line that
// dictserver writes on SIGHUP.
#pragma once

#include <optional>
#include <string>

#include "dictserver/config.h"
#include "dictserver/server_tls.h"

namespace dictserver {

// "MaxSessions 1000 -> 20; root \"extra\" added", or "nothing changed". Listen and Port (of
// [Server] and [Metrics]) and the Keepalive settings cannot change while the server runs; a new
// value is named with "(kept until a restart)". The certificates, when there is one, tell a renewal
// apart: the same file with another certificate in it ("[TLS] Certificate renewed: expires OLD ->
// NEW").
std::string DescribeChanges(const Config& before, const Config& after,
                            const std::optional<CertificateState>& certificate_before,
                            const std::optional<CertificateState>& certificate_after);

}  // namespace dictserver
