// Host-name lookup with a deadline. getaddrinfo has no timeout of its own, and a slow or dead
// name server would otherwise hold the caller (a window, in Project1) far past ConnectTimeout.
#pragma once

#include <netdb.h>

#include <chrono>
#include <memory>
#include <string>

namespace ace {

struct ResolvedAddresses {
  std::shared_ptr<addrinfo> list;  // null when the lookup failed or timed out
  int error = 0;                   // getaddrinfo's error code, for gai_strerror
  bool timed_out = false;
};

// Stream-socket addresses of host at port. A numeric address is converted at once; a name is
// looked up on a thread of its own, and the call returns by deadline whether or not the lookup
// has finished (a late lookup then ends on its own and frees what it found).
ResolvedAddresses Resolve(const std::string& host, unsigned short port,
                          std::chrono::steady_clock::time_point deadline);

}  // namespace ace
