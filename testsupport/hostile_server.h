// Test support: a hostile server on 127.0.0.1 (a port of its own) for one connection: it reads
// the engine's hello and open request, answers with what the test's reply makes of the request,
// then waits for the engine to close. The server runs on a thread of its own, joined when the
// object goes (at most 10 s after it is made if no engine comes).
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "protocol/wire.h"
#include "testsupport/loopback_socket.h"

namespace testsupport {

class HostileServer {
 public:
  // reply gives the frames that follow the server's hello (hello: ours, unless a test changes it).
  explicit HostileServer(std::function<std::string(const ace::protocol::Open&)> reply,
                         std::string hello = ace::protocol::Hello());
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;
  unsigned short port() const { return listener_.port(); }

 private:
  const LoopbackSocket listener_;
  std::thread thread_;
};

}  // namespace testsupport
