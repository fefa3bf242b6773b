// A TCP relay on 127.0.0.1 that holds every piece of data it receives for one_way before passing
// it on, in both directions, so that each round trip through it takes 2 x one_way longer than
// on loopback: a distant server, for counting a client's round trips. The relay answers TCP's own
// handshake at once, so what it counts are the round trips after TCP's.
//
// A round trip is client data answered by server data: data the client sends, then data the relay
// passes back to it before the client closes its side. Data the client sends before an answer
// reaches it (pipelined) is part of the same round trip; with one_way far above the machine's
// hiccups, this count does not depend on how busy the machine is. Data the server sends after the
// client has closed (its reply to a goodbye) is waited for by no one and not counted.
//
// Each accepted connection is relayed to 127.0.0.1:target_port on threads of its own; the
// destructor closes everything and joins them. Not for concurrent use of one object.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace bench {

class DelayRelay {
 public:
  DelayRelay(unsigned short target_port, std::chrono::milliseconds one_way);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  unsigned short port() const;

  // The round trips of every connection so far, one connection after another.
  size_t RoundTrips() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace bench
