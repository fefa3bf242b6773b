// A TLS handshake in progress, counted against its address's bound and in the receive budget,
// as what it holds in memory until it ends (its keys, its transcript and the flight it sends) is
// not in any frame.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "dictserver/admission.h"

namespace dictserver {

// What a TLS handshake in progress takes from the receive budget: a little over what one holds
// in memory while it waits for the client's last flight (44 KiB measured with OpenSSL 3.0, most
// of it OpenSSL's buffer of handshake messages), so that the budget bounds handshakes too.
inline constexpr size_t kHandshakeCharge = size_t{48} * 1024;

// TLS handshakes in progress from one address: a quarter of its sessions (at least 1), so that
// one address cannot spend the handshakes' share of the receive budget.
inline size_t HandshakesPerPeer(const Config& config) {
  return std::max<size_t>(1, config.PerPeerLimit() / 4);
}

// A TLS handshake in progress from one peer (its PeerKey), from construction until it goes: one
// of HandshakesPerPeer(config) places of that peer and kHandshakeCharge bytes of the receive
// budget, when both allow it; refusal() says which did not. Thread-safe.
class HandshakeSlot {
 public:
  enum class Refusal { kNone, kPeerBusy, kBudgetSpent };

  HandshakeSlot(ServerState& shared, const Config& config, std::string peer);
  ~HandshakeSlot();
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;

  Refusal refusal() const { return refusal_; }
  // Why the handshake was refused, for the session's log line; empty when it was not.
  const std::string& refusal_outcome() const { return refusal_outcome_; }

 private:
  ServerState& shared_;
  const std::string peer_;
  Refusal refusal_ = Refusal::kNone;
  std::string refusal_outcome_;
};

}  // namespace dictserver
