// Test support: a man in the middle on loopback, for tests of what crosses the wire between the
// engine and a server. The relay runs on a thread of its own; its handler sees one connection at
// a time, and must return once stop is set.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "testsupport/loopback_socket.h"

namespace testsupport {

// One end of a relayed connection: a socket, with TLS over it when ssl is set (the relay frees
// it when the handler returns).
struct End {
  int fd = -1;
  SSL* ssl = nullptr;
  // Like recv; -1 with errno EAGAIN when TLS read a record without data (such as a ticket) and
  // the socket has no more yet (for a session whose context clears SSL_MODE_AUTO_RETRY).
  ssize_t Read(char* buffer, size_t size);
  bool Write(const std::string& bytes);
  bool Pending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
  // Exactly size bytes, or fewer when the peer closes.
  std::string ReadExactly(size_t size);
};

// Listens on 127.0.0.1 (a port of its own) in front of the server at 127.0.0.1:target: takes
// one connection at a time and hands it, with a new connection to the target, to the handler.
class Relay {
 public:
  using Handler = std::function<void(End& client, End& server, const std::atomic<bool>& stop)>;

  Relay(unsigned short target, Handler relay);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  unsigned short port() const { return listener_.port(); }

  // Moves bytes both ways until either side closes or stop is set; each chunk passes through
  // seen(from_server, chunk) first, which may change it.
  static void Pump(End& client, End& server, const std::atomic<bool>& stop,
                   const std::function<void(bool, std::string&)>& seen = {});

 private:
  void Run();

  Handler relay_;
  unsigned short target_;
  LoopbackSocket listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testsupport
