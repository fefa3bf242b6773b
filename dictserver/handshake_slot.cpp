/*
 * Takes a peer's handshake place and its budget charge together or not at all, and returns both on
 * destruction.
 */
#include "dictserver/handshake_slot.h"

namespace dictserver {

HandshakeSlot::HandshakeSlot(ServerState& shared, const Config& config, std::string peer)
    : shared_(shared), peer_(std::move(peer)) {
  std::lock_guard lock(shared_.mutex);
  size_t& from_peer = shared_.handshakes_per_peer[peer_];
  if (from_peer >= HandshakesPerPeer(config)) {
    refusal_ = Refusal::kPeerBusy;
    // kLimitOutcomes in metrics.cpp matches the starts of both refusal texts; keep them in step.
    refusal_outcome_ = "closed: TLS handshakes in progress from the address at their limit (" +
                       std::to_string(HandshakesPerPeer(config)) +
                       ", a quarter of MaxSessionsPerPeer)";
  } else if (!shared_.receiving.Take(peer_, kHandshakeCharge, config.max_message)) {
    refusal_ = Refusal::kBudgetSpent;
    refusal_outcome_ = "closed: receive budget (TLS handshakes)";
  } else {
    ++from_peer;
  }
  // operator[] may have just made this entry at 0; a budget refusal must not leave it behind.
  if (from_peer == 0) shared_.handshakes_per_peer.erase(peer_);
}

HandshakeSlot::~HandshakeSlot() {
  // A refused slot took nothing, and its peer may have no entry to find.
  if (refusal_ != Refusal::kNone) return;
  shared_.receiving.GiveBack(peer_, kHandshakeCharge);
  std::lock_guard lock(shared_.mutex);
  auto peer = shared_.handshakes_per_peer.find(peer_);
  if (--peer->second == 0) shared_.handshakes_per_peer.erase(peer);
}

}  // namespace dictserver
