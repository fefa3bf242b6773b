/*
 * Take charges bytes to a total and a per-address count under one lock; GiveBack must later return
 * them under the same peer.
 */
#include "dictserver/receive_budget.h"

#include <algorithm>

namespace dictserver {

bool ReceiveBudget::Take(const std::string& peer, size_t bytes, size_t max_message) {
  if (bytes == 0) return true;
  {
    std::lock_guard lock(mutex_);
    size_t& peer_taken = by_peer_[peer];
    // A peer holding 3 MiB gets 2 MiB more only if max_message is at least 5 MiB.
    if (taken_ + bytes <= kReceiveBudget &&
        peer_taken + bytes <= std::max(kPeerShare, max_message)) {
      taken_ += bytes;
      peer_taken += bytes;
      return true;
    }
    // The lookup above inserted a zero count for a new peer; refused addresses would otherwise
    // pile up.
    if (peer_taken == 0) by_peer_.erase(peer);
  }
  refused.Add(peer);
  return false;
}

void ReceiveBudget::GiveBack(const std::string& peer, size_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mutex_);
  taken_ -= bytes;
  auto peer_taken = by_peer_.find(peer);
  if (peer_taken == by_peer_.end()) return;
  peer_taken->second -= bytes;
  if (peer_taken->second == 0) by_peer_.erase(peer_taken);
}

}  // namespace dictserver
