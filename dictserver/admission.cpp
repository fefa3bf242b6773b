#include "dictserver/admission.h"

namespace dictserver {

Settings::Settings(const Config& read)
    : config(read),
      roots(read.roots),
      tls(read.tls ? MakeTlsContext(*read.tls) : nullptr),
      certificate(read.tls ? std::optional(ReadCertificateState(*read.tls)) : std::nullopt) {}

std::optional<Admission> Admit(Shared& shared, const Config& config,
                               const std::string& peer_address) {
  Admission admission = Admission::kSession;
  {
    std::lock_guard lock(shared.mutex);
    size_t& from_peer = shared.per_peer[peer_address];
    if (from_peer >= config.PerPeerLimit()) {
      admission = Admission::kPeerBusy;
    } else if (shared.sessions.fetch_add(1) >= config.max_sessions) {
      shared.sessions.fetch_sub(1);
      admission = Admission::kServerBusy;
    } else {
      ++from_peer;
    }
    if (from_peer == 0) shared.per_peer.erase(peer_address);
  }
  if (admission != Admission::kSession && shared.refusals.fetch_add(1) >= config.max_sessions) {
    shared.refusals.fetch_sub(1);
    shared.unheard.fetch_add(1);
    return std::nullopt;
  }
  return admission;
}

void Release(Shared& shared, Admission admission, const std::string& peer_address) {
  if (admission != Admission::kSession) {
    shared.refusals.fetch_sub(1);
    return;
  }
  shared.sessions.fetch_sub(1);
  std::lock_guard lock(shared.mutex);
  auto peer = shared.per_peer.find(peer_address);
  if (peer != shared.per_peer.end() && --peer->second == 0) shared.per_peer.erase(peer);
}

HandshakeSlot::HandshakeSlot(Shared& shared, const Config& config, std::string peer_address,
                             size_t budget)
    : shared_(shared), peer_address_(std::move(peer_address)) {
  std::lock_guard lock(shared_.mutex);
  size_t& from_peer = shared_.handshakes_per_peer[peer_address_];
  if (from_peer >= HandshakesPerPeer(config)) {
    refusal_ = Refusal::kPeerBusy;
  } else if (shared_.receiving.fetch_add(kHandshakeCharge) + kHandshakeCharge > budget) {
    shared_.receiving.fetch_sub(kHandshakeCharge);
    refusal_ = Refusal::kBudgetSpent;
  } else {
    ++from_peer;
  }
  if (from_peer == 0) shared_.handshakes_per_peer.erase(peer_address_);
}

HandshakeSlot::~HandshakeSlot() {
  if (refusal_ != Refusal::kNone) return;
  shared_.receiving.fetch_sub(kHandshakeCharge);
  std::lock_guard lock(shared_.mutex);
  auto peer = shared_.handshakes_per_peer.find(peer_address_);
  if (--peer->second == 0) shared_.handshakes_per_peer.erase(peer);
}

}  // namespace dictserver
