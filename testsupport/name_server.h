// Test support: a name server of the test's own on 127.0.0.1 (UDP, a port of its own), so that
// lookups in tests never leave this machine. It answers every query "no such name" (NXDOMAIN),
// or never answers at all. The answering one runs on a thread of its own, ended when the object
// goes.
#pragma once

#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "testsupport/loopback_socket.h"

namespace testsupport {

class NameServer {
 public:
  enum Kind { kNoSuchName, kSilent };

  explicit NameServer(Kind kind);
  ~NameServer();
  NameServer(const NameServer&) = delete;
  NameServer& operator=(const NameServer&) = delete;

  // Where the resolver is to ask: "127.0.0.1:PORT".
  std::string address() const { return "127.0.0.1:" + std::to_string(socket_.port()); }

 private:
  void Answer();

  LoopbackSocket socket_;
  base::PipeEnds stop_;  // closing the write end ends the answering thread
  std::thread thread_;
};

}  // namespace testsupport
