// Tests only: a socket bound to a free port on 127.0.0.1, for servers that tests play (silent,
// hostile, or one that refuses) and for ports that nothing listens on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ace::testing {

// A socket of type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on a free port, which goes to
// *port; -1 when the system has none to give.
inline int BoundLoopbackSocket(int type, unsigned short* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace ace::testing
