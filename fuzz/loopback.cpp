/*
 * Listen and Connect give the two ends of a TCP connection on loopback, and Play then drives
 * either end through a blocking exchange: send, half-close, drain.
 */
#include "fuzz/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace fuzz {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

base::UniqueFd Listen(uint16_t* port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel choose; getsockname then overwrites address with the port chosen.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.get(), 16) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  *port = ntohs(address.sin_port);
  return fd;
}

base::UniqueFd Connect(uint16_t port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) std::abort();
  sockaddr_in address = Loopback(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

void Play(base::UniqueFd fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a peer's early close into a failed send instead of a SIGPIPE that would
    // kill the process.
    ssize_t sent = send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  // Ends the peer's input while this side can still receive its answers.
  shutdown(fd.get(), SHUT_WR);
  char discard[4096];
  pollfd readable{fd.get(), POLLIN, 0};
  // The 5000 ms limit starts afresh for each wait, so it bounds silence, not the whole drain.
  while (poll(&readable, 1, 5000) == 1 && recv(fd.get(), discard, sizeof discard, 0) > 0) {
  }
}

}  // namespace fuzz
