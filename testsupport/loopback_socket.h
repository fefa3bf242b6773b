// Tests only: a port of its own on 127.0.0.1 that no server can take, held while the object
// lives, for the servers tests play (silent, hostile, or one that refuses) and for ports that
// nothing answers on. Refusing (bound, not listening), a stream port refuses every connection;
// listening, it accepts connections (into the backlog) and never answers unless the test does;
// a datagram port takes what is sent and never answers. Either way the test does not depend on
// what else runs on this machine (a dictserver on the default port, say).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "base/unique_fd.h"

namespace testsupport {

class LoopbackSocket {
 public:
  enum Kind { kRefusing, kListening, kDatagram };

  // Throws std::runtime_error when the system has no port to give.
  explicit LoopbackSocket(Kind kind = kRefusing)
      : fd_(::socket(AF_INET, (kind == kDatagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!fd_.valid() ||
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (kind == kListening && ::listen(fd_.get(), 8) != 0) ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot hold a port on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }

  int fd() const { return fd_.get(); }
  unsigned short port() const { return port_; }

 private:
  base::UniqueFd fd_;
  unsigned short port_ = 0;
};

}  // namespace testsupport
