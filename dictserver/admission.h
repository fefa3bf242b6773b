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
// A TLS handshake in progress is counted too (see handshake_slot.h).
#pragma once

#include <asio/ip/address.hpp>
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
#include "dictserver/file_threads.h"
#include "dictserver/receive_budget.h"
#include "dictserver/settings.h"

namespace dictserver {

// Threads for the file work of sessions (see file_threads.h): enough that a slow file holds up
// few others, few enough that a flood of requests cannot start a crowd of them. Dictionaries
// are read on threads of their own (see snapshot.h), so a locked one holds none of these.
inline constexpr unsigned kFileThreads = 4;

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
struct ServerState {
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
  FileThreads files{kFileThreads};
};

// What peer counts as: an IPv4 address as itself ("192.0.2.7"), an IPv4-mapped IPv6 address as
// its IPv4 address, any other IPv6 address as its network of prefix6 bits ("2001:db8::/64").
std::string PeerKey(const asio::ip::address& peer, unsigned prefix6);

// Counts a connection from peer in under config's limits, displacing an older one if the server
// is full (see above); std::nullopt when it is to be closed without a word (counted in unheard).
// A session's place may be taken by a newcomer from now on, whose Admit then runs end.
std::optional<Place> Admit(ServerState& shared, const Config& config, const asio::ip::address& peer,
                           std::function<void()> end);

// From now on place (a refusal sent) may be taken by a newcomer, whose Admit then runs end.
void MakeDisplaceable(ServerState& shared, const Place& place, std::function<void()> end);

// From now on place keeps its place. False when it was displaced already: its end is coming.
bool KeepPlace(ServerState& shared, const Place& place);

// Counts out a connection that Admit took in as place (unless it was displaced, and so counted
// out already).
void Release(ServerState& shared, const Place& place);

}  // namespace dictserver
