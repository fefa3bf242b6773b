// Host-name lookup with a real deadline, over c-ares: the lookup runs on the caller's thread,
// waiting on the name server's sockets until the answer or the deadline, and at the deadline it
// is cancelled, so no thread and no query is ever left behind. getaddrinfo has no timeout of
// its own, and a slow or dead name server would otherwise hold the caller (a window, in Project1)
// far past ConnectTimeout.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

namespace ace {

struct Address {
  int family = AF_UNSPEC;
  sockaddr_storage storage{};
  socklen_t size = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

struct ResolvedAddresses {
  std::vector<Address> list;  // empty when the lookup failed or timed out
  std::string error;          // why it failed, for a message
  bool timed_out = false;
};

// The addresses of host at port, for a stream socket. A numeric address is converted at once; a
// name is looked up by c-ares with the system's settings (/etc/hosts, /etc/resolv.conf) or, when
// name_servers is not empty, at those servers only ("127.0.0.1:5353,[::1]:53"; tests use it).
ResolvedAddresses Resolve(const std::string& host, unsigned short port,
                          std::chrono::steady_clock::time_point deadline,
                          const std::string& name_servers = "");

}  // namespace ace
