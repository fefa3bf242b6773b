// What a session answers, and what its log line says, when TLS or the channel binding of a login
// does not hold: a client that does not complete TLS under ClientCA, TLS 1.2 without the extended
// master secret, or a login whose binding shows someone in between. Each text names the cause
// (a possible man in the middle where only one explains it) and what to do; each outcome is its
// own, so that the log never reads such a session as a wrong password. Pure and thread-safe.
#pragma once

#include <string>

#include "engine/ace.h"

namespace dictserver {

struct Refusal {
  UNSIGNED32 code;
  std::string text;     // for the client
  std::string outcome;  // for the session's log line
};

// A server with ClientCA met a request in clear, or an offer that does not ask for TLS.
Refusal NoClientCertificate();
// The TLS session runs TLS 1.2 without the extended master secret.
Refusal NoExtendedMasterSecret();
// The login's channel-binding flag does not fit the session (ScramServer::FlagMismatch's why).
Refusal BindingStripped(const std::string& why);
// The login was bound to another TLS session (ScramServer::BindingDiffers).
Refusal BindingDiffers();

}  // namespace dictserver
