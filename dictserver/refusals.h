// What a session answers, and what its log line says, when it refuses for a reason that needs
// none of its state: limits reached, messages out of the protocol, and TLS or channel binding
// that does not hold (a client without TLS under ClientCA, TLS 1.2 without the extended master
// secret, a login whose binding shows someone in between). Each text names the cause (a
// possible man in the middle where only one explains it) and what to do; each outcome is its
// own, so that the log never reads a relay as a wrong password. Pure and thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "protocol/codes.h"

namespace dictserver {

struct Refusal {
  uint32_t code;
  std::string text;     // for the client
  std::string outcome;  // for the session's log line
};

// The outcomes of sessions ended without a refusal: idle for timeout once answered (login:
// LoginIdleTimeout, else IdleTimeout), or a message left unfinished for timeout (MessageTimeout).
std::string IdleOutcome(bool login, std::chrono::milliseconds timeout);
std::string UnfinishedOutcome(std::chrono::milliseconds timeout);

// MaxSessions, or MaxSessionsPerPeer (per_peer), reached: limit sessions at once.
Refusal SessionLimit(size_t limit, bool per_peer);
// The client's hello asks for another protocol version.
Refusal ProtocolVersion(uint16_t theirs);
// A message the protocol does not have: unreadable, or empty.
Refusal Malformed();
Refusal EmptyMessage();
// text with each of quoted, where it stands in quotes, cut and made safe as a client shows it.
std::string SafeQuotes(std::string text, std::initializer_list<std::string> quoted);
// The path of an open request has problem (see PathProblem in opening.h).
Refusal InvalidPath(const std::string& path, const std::string& problem);
// A message of size bytes over MaxMessage (limit); what: what it was; advice: what to do.
Refusal OverLimit(const char* what, uint32_t size, uint32_t limit, const char* advice);
// All sessions together are receiving as much as the server takes at once.
Refusal BudgetSpent();

// A server with ClientCA met a request in clear, or an offer that does not ask for TLS.
Refusal NoClientCertificate();
// The TLS session runs TLS 1.2 without the extended master secret.
Refusal NoExtendedMasterSecret();
// The login's channel-binding flag does not fit the session (scram::Server::FlagMismatch's why).
Refusal BindingStripped(const std::string& why);
// The login was bound to another TLS session (scram::Server::BindingDiffers).
Refusal BindingDiffers();

}  // namespace dictserver
