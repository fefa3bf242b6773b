// The server side of a SCRAM-SHA-256 login (RFC 5802, RFC 7677) against a dictionary's stored
// verifier, as dictserver runs it. The server never sees the password: it holds only the
// verifier, and checks the client's proof with the stored key.
//
// Over TLS the exchange is SCRAM-SHA-256-PLUS, bound to the channel with "tls-exporter" (RFC
// 9266): each side's proof covers its own binding data, so a login relayed between two TLS
// sessions fails. The channel-binding flag follows the SCRAM rules: "p=" binds, "n" means the
// client cannot bind, "y" that it could but believes the server cannot. A server that offered
// binding (it has binding data) refuses "n" and "y": a client that could bind never sends them
// over such TLS, so someone in between ended its TLS or stripped the offer. One that did not
// offer binding refuses "p=". A bound proof that fails because the client's binding data differ
// from the server's (a relay between two TLS sessions) is told apart from a wrong password
// (BindingDiffers), so that neither end reads it as a typo.
//
// A Server serves one login and is used by one thread at a time; any number may run at once
// on different threads. No call blocks on anything but the CPU (no PBKDF2 is computed here).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "scram/verifier.h"

struct Gsasl_session;

namespace scram {

// The channel-binding flag of a client-first message.
enum class BindingFlag {
  kCannot,       // "n": the client cannot bind
  kCouldButNot,  // "y": the client could bind but believes the server cannot
  kTlsExporter,  // "p=tls-exporter"
  kOther,        // another binding type, or not a client-first message
};
BindingFlag BindingFlagOf(std::string_view client_first);

class Server {
 public:
  // binding: this session's binding data when it runs over TLS that can bind; none otherwise.
  explicit Server(const Verifier& verifier,
                  const std::optional<std::string>& binding = std::nullopt);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Why the channel-binding flag of client_first does not fit this session (see above), naming a
  // possible man in the middle; std::nullopt when it fits.
  std::optional<std::string> FlagMismatch(std::string_view client_first) const;
  // The server-first message for the client-first one; std::nullopt when that is malformed, with
  // what is wrong in *why when it asks for what this server does not do: a binding flag that
  // does not fit this session (FlagMismatch's text), another binding type, or an authorization
  // identity ("a=", a login is its own user). Throws std::runtime_error when GNU SASL cannot
  // start.
  std::optional<std::string> Start(std::string_view client_first, std::string* why);
  // After a bound Start: whether the channel binding of client_final ("c=") differs from this
  // session's, which alone fails the proof whatever the password. Public data only: c= is sent
  // in clear inside the client's TLS.
  bool BindingDiffers(std::string_view client_final) const;
  // The server-final message when the client's proof verifies; std::nullopt otherwise.
  std::optional<std::string> Finish(std::string_view client_final);

 private:
  const Verifier verifier_;
  const std::optional<std::string> binding_;
  std::string client_first_;          // as Start took it
  Gsasl_session* session_ = nullptr;  // started by Start, with the mechanism the client chose
};

}  // namespace scram
