// The client side of a SCRAM-SHA-256 login (RFC 5802, RFC 7677) over GNU SASL, as the engine's
// remote client runs it against dictserver (whose side is server.h). The client holds
// the password and never sends it; the server's final message proves that the server holds the
// user's verifier.
//
// Over TLS the login is SCRAM-SHA-256-PLUS, bound to the channel with "tls-exporter" (RFC 9266,
// the engine's tls_binding.h), so a login relayed between two TLS sessions fails.
//
// Threads: a Client serves one login and is used by one thread at a time; any number may
// run at once on different threads. They share the process-wide salted-password cache
// (salted_password_cache.h): the salted password of a successful login is kept in memory, wiped
// when it gives way, for the next login with the same user, password, salt and iteration count.
//
// Blocking: no call waits on anything but the CPU and the cache's lock. Answer() computes the
// PBKDF2 when the cache has no salted password for the login: at most kMaxClientIterations
// iterations, about a quarter of a second.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "scram/verifier.h"

struct Gsasl_session;

namespace scram {

// The most iterations a client computes for a server; a server asking more is refused, so that a
// hostile one cannot keep the caller busy for minutes.
inline constexpr unsigned kMaxClientIterations = 1000000;
// The fewest a client accepts: a server offering fewer would make guessing the password from what
// it saw cheap for whoever runs it.
inline constexpr unsigned kMinClientIterations = kMinIterations;

class Client {
 public:
  // binding: the channel's binding data when the login is to be bound (SCRAM-SHA-256-PLUS);
  // none for SCRAM-SHA-256 with the flag "n". user and password are cut at a NUL. Throws
  // std::runtime_error when GNU SASL cannot start.
  Client(std::string_view user, std::string_view password,
         const std::optional<std::string>& binding = std::nullopt);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The client-first message; std::nullopt for a user name that SCRAM cannot carry (one that
  // SASLprep refuses).
  std::optional<std::string> First();
  // The client-final message for the server-first one; std::nullopt, with what is wrong in *why,
  // when that is malformed, asks fewer than kMinClientIterations or more than
  // kMaxClientIterations, or has a nonce that does not extend the client's.
  std::optional<std::string> Answer(std::string_view server_first, std::string* why);
  // True when the server-final message proves the server holds the user's verifier; the salted
  // password is then kept in the cache.
  bool Verify(std::string_view server_final);

 private:
  Gsasl_session* session_ = nullptr;
  std::string nonce_;  // the client's, from First()
};

}  // namespace scram
