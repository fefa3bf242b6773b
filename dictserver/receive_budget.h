// The receive budget: the bytes of messages that sessions are receiving, counted as they arrive
// (never as a header announces them), so that clients sending large messages slowly cannot
// hold the server's memory.
//
// The first kFreeBytes of each message come out of room that every session has (every message
// of a login fits in it), so that a login is never refused by the budget. Past that, a session's
// bytes are taken from the budget: kReceiveBudget for all sessions together, of which one peer
// address (by PeerKey) may hold kPeerShare, or MaxMessage when that is larger. A message that
// would pass either is refused; the refusals are counted by address for the log (see
// AddressTally). Each session holds at most one message at a time, of at most MaxMessage bytes.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "dictserver/address_tally.h"

namespace dictserver {

inline constexpr size_t kFreeBytes = size_t{4} * 1024;
inline constexpr size_t kReceiveBudget = size_t{32} * 1024 * 1024;
inline constexpr size_t kPeerShare = kReceiveBudget / 8;

class ReceiveBudget {
 public:
  // Takes bytes for peer, whose share is the larger of kPeerShare and max_message; false (and
  // nothing taken, the refusal counted in refused) when the budget or that share would be passed.
  bool Take(const std::string& peer, size_t bytes, size_t max_message);
  void GiveBack(const std::string& peer, size_t bytes);

  AddressTally refused;

 private:
  std::mutex mutex_;
  size_t taken_ = 0;
  std::unordered_map<std::string, size_t> by_peer_;
};

}  // namespace dictserver
