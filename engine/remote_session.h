// One session with a dictserver as the remote client opens it: the connection, the hellos, TLS
// and the framed messages, with the client's deadlines and the texts of what went wrong
// (engine/remote_client.h runs a session through them in order).
//
// Failures before the server's hello mean that no server answered (Error::no_answer(), so that
// another server type may be tried); any later failure is final. Every wait is bounded by
// settings.connect_timeout (Connect) or settings.reply_timeout (each answer), and a CancelScope
// (engine/cancel.h) ends it at once.
//
// One thread at a time; a session belongs to the call that opens it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/unique_fd.h"
#include "engine/connection.h"
#include "engine/settings.h"
#include "engine/tls_client.h"
#include "protocol/wire.h"

namespace ace {

struct Server {
  std::string host;
  unsigned short port = 0;
  // "host:port", with an IPv6 address in brackets.
  std::string Name() const;
};

class RemoteSession {
 public:
  RemoteSession(Server server, const Settings& settings)
      : server_(std::move(server)), settings_(settings) {}

  // Looks the host up and connects to the first address that takes the connection.
  void Connect();

  // Offers TLS with our hello, the TLS hello right behind it (see protocol.h), and runs the
  // handshake when the server offers TLS too; settings.tls says whether a server without TLS is
  // acceptable. True when the session goes on (over TLS, or in clear after our hellos were
  // exchanged); false when a server of the version before kEarlyTlsHello, without TLS, took the
  // TLS hello for a broken frame: the caller connects again and goes on in clear.
  bool NegotiateTls();

  void Send(std::string_view bytes);
  // The server's hello, which turns this into a session with a server that answered.
  void ReceiveHello();
  std::string ReceiveFrame();

  // The channel binding data for a login, as [Remote] ChannelBinding asks; throws when the login
  // must not be sent (see ChannelBinding in settings.h). Over TLS a login is bound or not sent.
  std::optional<std::string> LoginBinding() const;

  // "TLSv1.3", or empty without TLS.
  std::string TlsVersion() const { return tls_ ? tls_->Version() : ""; }

  Error Broken(const std::string& what) const;
  // The server's refusal, its text made safe to show; a code that no dictserver sends is itself
  // a broken protocol.
  Error Refused(const protocol::Result& result) const;

  // The connection, and its TLS session if it has one, for the session that was opened.
  std::pair<base::UniqueFd, std::unique_ptr<TlsClient>> Release() {
    return {std::move(socket_), std::move(tls_)};
  }

 private:
  using Clock = std::chrono::steady_clock;

  Clock::time_point ReplyDeadline() const { return Clock::now() + settings_.reply_timeout; }
  std::string Receive(size_t size, Clock::time_point deadline);
  Error NoAnswer(const std::string& reason) const;
  Error TimedOut() const;
  Error Dropped(const std::string& reason) const;
  std::string TlsModeName() const;

  Server server_;
  const Settings& settings_;
  base::UniqueFd socket_;
  std::unique_ptr<TlsClient> tls_;
  std::string inbox_;  // received, not yet taken
  bool exact_reads_ = false;
  bool awaiting_answer_ = false;  // sent, and nothing received since
  uint32_t server_flags_ = 0;
  bool answered_ = false;
};

}  // namespace ace
