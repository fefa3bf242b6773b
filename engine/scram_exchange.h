// Both sides of a SCRAM-SHA-256 exchange (RFC 5802, RFC 7677) over GNU SASL, as the remote
// client and dictserver run it. Neither side ever sees the other's secrets: the client holds the
// password, the server only the dictionary's verifier.
//
// Over TLS the exchange is SCRAM-SHA-256-PLUS, bound to the channel with "tls-exporter" (RFC
// 9266, see tls_binding.h): each side's proof covers its own binding data, so a login relayed
// between two TLS sessions fails. The channel-binding flag follows the SCRAM rules: "p=" binds,
// "n" means the client cannot bind, "y" that it could but believes the server cannot; a server
// that can bind refuses "y" (someone stripped its offer), and one that cannot refuses "p=".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dictionary/scram.h"

struct Gsasl_session;

namespace ace {

// The most iterations a client computes for a server; a server asking more is refused, so that a
// hostile one cannot keep the caller busy for minutes.
inline constexpr unsigned kMaxClientIterations = 1000000;
// The fewest a client accepts: a server offering fewer would make guessing the password from what
// it saw cheap for whoever runs it.
inline constexpr unsigned kMinClientIterations = dictionary::kMinIterations;

// The client side. The salted password of a successful login is kept in memory for the next
// login with the same user, password, salt and iteration count (SCRAM allows this; it saves the
// PBKDF2). The cache is small, keyed by a keyed hash, and never written anywhere.
class ScramClient {
 public:
  // binding: the channel's binding data when the login is to be bound (SCRAM-SHA-256-PLUS);
  // none for SCRAM-SHA-256 with the flag "n". Throws ace::Error(AE_INTERNAL_ERROR) when GNU
  // SASL cannot start.
  ScramClient(const std::string& user, const std::string& password,
              const std::optional<std::string>& binding = std::nullopt);
  ~ScramClient();
  ScramClient(const ScramClient&) = delete;
  ScramClient& operator=(const ScramClient&) = delete;

  // The client-first message; std::nullopt for a user name that SCRAM cannot carry (one that
  // SASLprep refuses).
  std::optional<std::string> First();
  // The client-final message for the server-first one; std::nullopt, with what is wrong in *why,
  // when that is malformed, asks fewer than kMinClientIterations or more than
  // kMaxClientIterations, or has a nonce that does not extend the client's.
  std::optional<std::string> Answer(std::string_view server_first, std::string* why);
  // True when the server-final message proves the server holds the user's verifier.
  bool Verify(std::string_view server_final);

 private:
  Gsasl_session* session_ = nullptr;
  std::string nonce_;  // the client's, from First()
};

// The channel-binding flag of a client-first message.
enum class BindingFlag {
  kCannot,       // "n": the client cannot bind
  kCouldButNot,  // "y": the client could bind but believes the server cannot
  kTlsExporter,  // "p=tls-exporter"
  kOther,        // another binding type, or not a client-first message
};
BindingFlag BindingFlagOf(std::string_view client_first);

// The server side, for one login against one verifier.
class ScramServer {
 public:
  // binding: this session's binding data when it runs over TLS that can bind; none otherwise.
  explicit ScramServer(const dictionary::Verifier& verifier,
                       const std::optional<std::string>& binding = std::nullopt);
  ~ScramServer();
  ScramServer(const ScramServer&) = delete;
  ScramServer& operator=(const ScramServer&) = delete;

  // The server-first message for the client-first one; std::nullopt when that is malformed, with
  // what is wrong in *why when it asks for what this server does not do: a binding flag that
  // does not fit this session (see above), or an authorization identity ("a=", a login is its
  // own user).
  std::optional<std::string> Start(std::string_view client_first, std::string* why);
  // The server-final message when the client's proof verifies; std::nullopt otherwise.
  std::optional<std::string> Finish(std::string_view client_final);

 private:
  const dictionary::Verifier verifier_;
  const std::optional<std::string> binding_;
  Gsasl_session* session_ = nullptr;  // started by Start, with the mechanism the client chose
};

}  // namespace ace
