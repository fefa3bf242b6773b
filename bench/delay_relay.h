// A TCP relay on 127.0.0.1 that holds every piece of data it receives for one_way before passing
// it on, in both directions, so that each round trip through it takes 2 x one_way longer than
// on loopback: a distant server, for counting a client's round trips. The relay answers TCP's own
// handshake at once, so what it adds are the round trips after TCP's.
//
// Each accepted connection is relayed to 127.0.0.1:target_port on threads of its own; the
// destructor closes everything and joins them. Not for concurrent use of one object.
#pragma once

#include <chrono>
#include <memory>

namespace bench {

class DelayRelay {
 public:
  DelayRelay(unsigned short target_port, std::chrono::milliseconds one_way);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  unsigned short port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace bench
