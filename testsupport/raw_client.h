// Test support: a TCP client of the test's own on loopback, for a client that misbehaves on
// purpose (sends garbage, a byte at a time, or nothing) and reads exactly what a server answers.
// One object per thread.
#pragma once

#include <chrono>
#include <string>

#include "base/unique_fd.h"

namespace testsupport {

// A TCP connection to 127.0.0.1:port from the loopback address from (any of 127.0.0.0/8, so
// that one test can play many clients); a failed bind or connect throws std::runtime_error.
base::UniqueFd ConnectFrom(unsigned short port, const char* from = "127.0.0.1");
// The same, as a descriptor that the caller closes (for OpenSSL's, which hold plain ones).
int ConnectedSocket(unsigned short port, const char* from = "127.0.0.1");

class RawClient {
 public:
  explicit RawClient(unsigned short port, const char* from = "127.0.0.1")
      : fd_(ConnectFrom(port, from)) {}
  // Takes over a connected socket.
  explicit RawClient(base::UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  bool Send(const std::string& bytes);

  // Everything the peer sends until it closes the connection (at most 10 s, so that a peer
  // that never closes fails the test instead of hanging it); closed() tells which it was.
  std::string ReadUntilClosed();
  bool closed() const { return closed_; }

  // The next size bytes (fewer if the connection closes or 10 s pass).
  std::string ReadExactly(size_t size);

  // Waits at most limit for the peer to close the connection, reading and dropping what it
  // sends meanwhile; true when it closed.
  bool ClosedWithin(std::chrono::milliseconds limit);

 private:
  base::UniqueFd fd_;
  bool closed_ = false;
};

}  // namespace testsupport
