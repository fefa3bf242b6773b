// Test support: a port of its own on 127.0.0.1 that no server can take, held while the object
// lives. Not listening, it refuses every connection; listening, it accepts connections (into the
// backlog) and never answers. Either way the test does not depend on what else runs here.
#pragma once

namespace tools {

class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening);
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  unsigned short port() const { return port_; }

 private:
  int fd_;
  unsigned short port_ = 0;
};

}  // namespace tools
