// What dictserver's threads share, and the counting that decides how an accepted connection is
// taken in: as a session, as a refusal that is told why (the server's or the peer address's
// limit is reached), or closed without a word once refusals are at their own limit.
//
// Admit and Release are thread-safe; each connection that Admit took in (as a session or a
// refusal) is released exactly once, by the thread that ends it.
//
// A TLS handshake in progress is counted too (HandshakeSlot): against its address's bound and in
// the receive budget, as what it holds in memory until it ends (its keys, its transcript and the
// flight it sends) is not in any frame.
#pragma once

#include <algorithm>
#include <asio/ssl/context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "dictserver/config.h"
#include "dictserver/roots.h"
#include "dictserver/server_tls.h"

namespace dictserver {

// Threads for file and SQLite work: enough that one locked dictionary or slow disk does not
// hold up the others, few enough that a flood of requests cannot start a crowd of them.
inline constexpr unsigned kFileThreads = 4;

// The settings new sessions start with; a session keeps the ones it started with.
struct Settings {
  explicit Settings(const Config& read);  // throws TlsSetupError
  Config config;
  Roots roots;
  std::shared_ptr<asio::ssl::context> tls;      // none without [TLS]
  std::optional<CertificateState> certificate;  // of tls, to tell a renewal on SIGHUP
};

// What every worker reads; only the counts and the current settings change.
struct Shared {
  std::shared_ptr<const Settings> Current() {
    std::lock_guard lock(mutex);
    return current;
  }

  std::mutex mutex;  // guards current, per_peer and handshakes_per_peer
  std::shared_ptr<const Settings> current;
  std::unordered_map<std::string, size_t> per_peer;             // sessions by peer address
  std::unordered_map<std::string, size_t> handshakes_per_peer;  // TLS handshakes in progress
  std::atomic<size_t> sessions{0};
  // Connections over a limit that are being told so. They hold a socket for a while, so they are
  // capped too (at max_sessions): past that, a connection is closed without a word and only
  // counted in unheard, which the log sums up from time to time.
  std::atomic<size_t> refusals{0};
  std::atomic<size_t> unheard{0};
  // Bytes of bodies being received (see session.h), and kHandshakeCharge per TLS handshake.
  std::atomic<size_t> receiving{0};
  asio::thread_pool files{kFileThreads};
};

// How an accepted connection is taken in.
enum class Admission { kSession, kServerBusy, kPeerBusy };

// Counts a connection from peer_address in under config's limits; std::nullopt when it is to be
// closed without a word (counted in shared.unheard).
std::optional<Admission> Admit(Shared& shared, const Config& config,
                               const std::string& peer_address);

// Counts out a connection that Admit took in as admission.
void Release(Shared& shared, Admission admission, const std::string& peer_address);

// What a TLS handshake in progress takes from the receive budget: a little over what one holds
// in memory while it waits for the client's last flight (44 KiB measured with OpenSSL 3.0, most
// of it OpenSSL's buffer of handshake messages), so that the budget bounds handshakes too.
inline constexpr size_t kHandshakeCharge = size_t{48} * 1024;

// TLS handshakes in progress from one address: a quarter of its sessions (at least 1), so that
// one address cannot spend the handshakes' share of the receive budget.
inline size_t HandshakesPerPeer(const Config& config) {
  return std::max<size_t>(1, config.PerPeerLimit() / 4);
}

// A TLS handshake in progress from one peer address, from construction until it goes: one of
// HandshakesPerPeer(config) places of that address and kHandshakeCharge bytes of the receive
// budget (of budget bytes), when both allow it; refusal() says which did not. Thread-safe.
class HandshakeSlot {
 public:
  enum class Refusal { kNone, kPeerBusy, kBudgetSpent };

  HandshakeSlot(Shared& shared, const Config& config, std::string peer_address, size_t budget);
  ~HandshakeSlot();
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;

  Refusal refusal() const { return refusal_; }

 private:
  Shared& shared_;
  const std::string peer_address_;
  Refusal refusal_ = Refusal::kNone;
};

}  // namespace dictserver
