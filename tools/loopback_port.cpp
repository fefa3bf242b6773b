/*
 * Binds a loopback socket to a port the kernel picks and reserves it by keeping the descriptor
 * open until destruction.
 */
#include "tools/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tools {

LoopbackPort::LoopbackPort(bool listening) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // bind gets port 0; getsockname then overwrites address with the port assigned.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && listen(fd_, 8) != 0) ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // The destructor does not run when the constructor throws.
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot hold a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

LoopbackPort::~LoopbackPort() { close(fd_); }

}  // namespace tools
