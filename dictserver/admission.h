// What dictserver's threads share, and the counting that decides how an accepted connection is
// taken in: as a session, as a refusal that is told why (AE_SERVER_BUSY: the server's or the
// peer address's limit is reached), or, as the last resort of a flood, closed without a word.
//
// A full server makes room for a newcomer, so that a crowd of connections that never finish
// cannot keep a login out: a new connection displaces the oldest session that has not finished
// its login or open yet; a session with a login (or a folder open) keeps its place. Refusals
// hold a socket while their client reads them, so they are capped too (at MaxSessions); a new
// refusal then cuts short the oldest one whose answer has gone out. Only when none has is a
// connection closed without a word, counted by address in unheard, which the log sums up.
//
// Addresses count by PeerKey: an IPv4 address (an IPv4-mapped IPv6 one too) by itself, an IPv6
// address by its network of PeerPrefix6 leading bits (64), as whoever has one has them all.
//
// Thread safety: every function here may run on any thread at once; one mutex guards the counts.
// Each place Admit hands out is released exactly once, by the thread that ends its connection.
// An end function given to Admit or MakeDisplaceable runs on the thread that admits the newcomer,
// outside the lock; it must only post the end of its connection to that connection's own worker.
//
// A TLS handshake in progress is counted too (HandshakeSlot): against its address's bound and in
// the receive budget, as what it holds in memory until it ends (its keys, its transcript and the
// flight it sends) is not in any frame.
#pragma once

#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/ssl/context.hpp>
#include <asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "dictserver/address_tally.h"
#include "dictserver/config.h"
#include "dictserver/receive_budget.h"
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
  std::shared_ptr<asio::ssl::context> tls;  // none without [TLS]
  std::optional<CertificateState> certificate;  // of tls, to tell a renewal on SIGHUP
};

// How an accepted connection is taken in.
enum class Admission { kSession, kServerBusy, kPeerBusy };

// A connection as Admit counted it in.
struct Place {
  Admission admission = Admission::kSession;
  std::string peer;     // PeerKey of its address
  uint64_t ticket = 0;  // the order of admission: a smaller one is older
};

// A place that a newcomer may take, and how its connection is ended.
struct Displaceable {
  std::string peer;
  std::function<void()> end;
};

// What every worker reads; only the counts and the current settings change.
struct Shared {
  std::shared_ptr<const Settings> Current() {
    std::lock_guard lock(mutex);
    return current;
  }

  std::mutex mutex;  // guards current and the counts up to unheard
  std::shared_ptr<const Settings> current;
  std::unordered_map<std::string, size_t> per_peer;             // sessions by PeerKey
  std::unordered_map<std::string, size_t> handshakes_per_peer;  // TLS handshakes in progress
  size_t sessions = 0;
  size_t refusals = 0;
  uint64_t last_ticket = 0;
  // By ticket, so the oldest come first: sessions before their login, refusals sent.
  std::map<uint64_t, Displaceable> displaceable_sessions;
  std::map<uint64_t, Displaceable> displaceable_refusals;
  std::unordered_set<uint64_t> displaced;  // counted out already, their release still to come
  AddressTally unheard;                    // connections closed without a word
  ReceiveBudget receiving;
  asio::thread_pool files{kFileThreads};
};

// What peer counts as: an IPv4 address as itself ("192.0.2.7"), an IPv4-mapped IPv6 address as
// its IPv4 address, any other IPv6 address as its network of prefix6 bits ("2001:db8::/64").
std::string PeerKey(const asio::ip::address& peer, unsigned prefix6);

// Counts a connection from peer in under config's limits, displacing an older one if the server
// is full (see above); std::nullopt when it is to be closed without a word (counted in unheard).
// A session's place may be taken by a newcomer from now on, whose Admit then runs end.
std::optional<Place> Admit(Shared& shared, const Config& config, const asio::ip::address& peer,
                           std::function<void()> end);

// From now on place (a refusal sent) may be taken by a newcomer, whose Admit then runs end.
void MakeDisplaceable(Shared& shared, const Place& place, std::function<void()> end);

// From now on place keeps its place. False when it was displaced already: its end is coming.
bool KeepPlace(Shared& shared, const Place& place);

// Counts out a connection that Admit took in as place (unless it was displaced, and so counted
// out already).
void Release(Shared& shared, const Place& place);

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

  HandshakeSlot(Shared& shared, const Config& config, std::string peer);
  ~HandshakeSlot();
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;

  Refusal refusal() const { return refusal_; }

 private:
  Shared& shared_;
  const std::string peer_;
  Refusal refusal_ = Refusal::kNone;
};

}  // namespace dictserver
