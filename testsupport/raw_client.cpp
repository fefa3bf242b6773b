/*
 * Opens loopback TCP connections from a chosen source address and reads from them against a
 * deadline. Each reading method fixes its deadline once and gives poll only the time left, so a
 * peer that trickles bytes cannot stretch the wait. ReadUntilClosed and ClosedWithin record the
 * end of the connection in closed_; ReadExactly leaves it alone.
 */
#include "testsupport/raw_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReadLimit = std::chrono::seconds(10);

int MillisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Never below 0, because poll takes a negative timeout as no limit; 3 ms past the deadline gives
  // 0, which only checks what is ready.
  return static_cast<int>(std::max<long>(0, left.count()));
}

}  // namespace

base::UniqueFd ConnectFrom(unsigned short port, const char* from) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, from, &address.sin_addr);
  // The port is still 0 here, so the system picks the source port.
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error(std::string("cannot bind to ") + from + ": " + strerror(errno));
  }
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " +
                             strerror(errno));
  }
  return fd;
}

int ConnectedSocket(unsigned short port, const char* from) {
  // The duplicate outlives the temporary owner and keeps the connection open.
  return fcntl(ConnectFrom(port, from).get(), F_DUPFD_CLOEXEC, 0);
}

bool RawClient::Send(const std::string& bytes) {
  // Without MSG_NOSIGNAL, sending to a closed connection could end the test with SIGPIPE. A
  // partial send counts as failure.
  return send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

std::string RawClient::ReadUntilClosed() {
  std::string got;
  const auto deadline = Clock::now() + kReadLimit;
  pollfd entry{fd_.get(), POLLIN, 0};
  while (poll(&entry, 1, MillisecondsUntil(deadline)) > 0) {
    char buffer[4096];
    const ssize_t n = recv(fd_.get(), buffer, sizeof buffer, 0);
    // An error, such as a reset, counts as closed just like an orderly end.
    if (n <= 0) {
      closed_ = true;
      break;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

std::string RawClient::ReadExactly(size_t size) {
  std::string got;
  const auto deadline = Clock::now() + kReadLimit;
  pollfd entry{fd_.get(), POLLIN, 0};
  while (got.size() < size && poll(&entry, 1, MillisecondsUntil(deadline)) > 0) {
    char buffer[4096];
    // Asks for no more than is missing, so later bytes stay for the next call: with size 5000 and
    // 4096 read, at most 904.
    const ssize_t n = recv(fd_.get(), buffer, std::min(sizeof buffer, size - got.size()), 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

bool RawClient::ClosedWithin(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  pollfd entry{fd_.get(), POLLIN, 0};
  while (!closed_ && poll(&entry, 1, MillisecondsUntil(deadline)) > 0) {
    char buffer[4096];
    if (recv(fd_.get(), buffer, sizeof buffer, 0) <= 0) closed_ = true;
  }
  return closed_;
}

}  // namespace testsupport
