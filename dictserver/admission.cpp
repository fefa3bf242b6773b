/*
 * Keeps the counts of sessions and refusals right while newcomers push out older connections.
 * Admit counts a connection in, and it is counted out once, either by its own Release or by the
 * Admit that displaces it. In the second case its ticket stays in displaced, which tells a later
 * KeepPlace or Release that the counting is done.
 */
#include "dictserver/admission.h"

namespace dictserver {
namespace {

// Counts out a session or refusal from peer; under shared.mutex.
void CountOut(ServerState& shared, Admission admission, const std::string& peer) {
  if (admission != Admission::kSession) {
    --shared.refusals;
    return;
  }
  --shared.sessions;
  auto from_peer = shared.per_peer.find(peer);
  // An entry goes when its count reaches zero, so the map holds no peers without sessions.
  if (from_peer != shared.per_peer.end() && --from_peer->second == 0) {
    shared.per_peer.erase(from_peer);
  }
}

// Counts out the oldest of places, if any, and puts how to end it in *end; false when places is
// empty. Under shared.mutex.
bool TakeOldest(ServerState& shared, std::map<uint64_t, Displaceable>& places, Admission admission,
                std::function<void()>* end) {
  if (places.empty()) return false;
  auto oldest = places.begin();
  CountOut(shared, admission, oldest->second.peer);
  // Noted before the erase, which makes oldest invalid.
  shared.displaced.insert(oldest->first);
  *end = std::move(oldest->second.end);
  places.erase(oldest);
  return true;
}

}  // namespace

std::string PeerKey(const asio::ip::address& peer, unsigned prefix6) {
  if (peer.is_v4()) return peer.to_string();
  const asio::ip::address_v6 v6 = peer.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  for (unsigned bit = 0; bit < 128; ++bit) {
    // Bit 0 is the highest bit of byte 0. With prefix6 at 60, bits 60 to 63 clear the low half of
    // byte 7, so 0x2f there becomes 0x20.
    if (bit >= prefix6) bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  }
  return asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(prefix6);
}

std::optional<Place> Admit(ServerState& shared, const Config& config, const asio::ip::address& peer,
                           std::function<void()> end) {
  Place place{Admission::kSession, PeerKey(peer, config.peer_prefix6), 0};
  std::function<void()> displaced;
  bool unheard = false;
  {
    std::lock_guard lock(shared.mutex);
    place.ticket = ++shared.last_ticket;
    // The peer's limit is tested first, so a peer that has reached it displaces nobody. The lookup
    // adds a zero entry for a new peer.
    if (shared.per_peer[place.peer] >= config.PerPeerLimit()) {
      place.admission = Admission::kPeerBusy;
    } else if (shared.sessions >= config.max_sessions &&
               !TakeOldest(shared, shared.displaceable_sessions, Admission::kSession, &displaced)) {
      place.admission = Admission::kServerBusy;
    } else {
      ++shared.sessions;
      ++shared.per_peer[place.peer];
      shared.displaceable_sessions.emplace(place.ticket, Displaceable{place.peer, std::move(end)});
    }
    if (place.admission != Admission::kSession) {
      // Removes that zero entry, or refused addresses would pile up in the map.
      if (shared.per_peer[place.peer] == 0) shared.per_peer.erase(place.peer);
      if (shared.refusals >= config.max_sessions &&
          !TakeOldest(shared, shared.displaceable_refusals, place.admission, &displaced)) {
        unheard = true;
      } else {
        ++shared.refusals;
      }
    }
  }
  if (displaced) displaced();
  if (unheard) {
    shared.unheard.Add(place.peer);
    return std::nullopt;
  }
  return place;
}

void MakeDisplaceable(ServerState& shared, const Place& place, std::function<void()> end) {
  std::lock_guard lock(shared.mutex);
  // Listing a displaced place again would let a second newcomer count it out twice.
  if (shared.displaced.count(place.ticket) != 0) return;
  auto& places = place.admission == Admission::kSession ? shared.displaceable_sessions
                                                        : shared.displaceable_refusals;
  places.insert_or_assign(place.ticket, Displaceable{place.peer, std::move(end)});
}

bool KeepPlace(ServerState& shared, const Place& place) {
  std::lock_guard lock(shared.mutex);
  // A ticket may be in either map or in neither; erasing a missing one does nothing.
  shared.displaceable_sessions.erase(place.ticket);
  shared.displaceable_refusals.erase(place.ticket);
  // The ticket is left in displaced, as Release still needs it.
  return shared.displaced.count(place.ticket) == 0;
}

void Release(ServerState& shared, const Place& place) {
  std::lock_guard lock(shared.mutex);
  // Counting a displaced place out again would take a session or refusal too many off the unsigned
  // counts.
  if (shared.displaced.erase(place.ticket) != 0) return;
  shared.displaceable_sessions.erase(place.ticket);
  shared.displaceable_refusals.erase(place.ticket);
  CountOut(shared, place.admission, place.peer);
}

}  // namespace dictserver
