// Test and benchmark support: a real dictserver process, started the way systemd or a user
// starts it, and stopped with a signal.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class ServerProcess {
 public:
  // Runs "binary --config config_file" with its standard error appended to log_file, and waits
  // (at most 10 s) for its "listening on HOST:PORT" line. Throws std::runtime_error when it does
  // not come, with what the server said instead.
  ServerProcess(const std::string& binary, const std::string& config_file,
                const std::string& log_file);
  ~ServerProcess();  // kills the server if it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }

  // SIGTERM, then waits for the exit; returns the exit status (-1 when killed by a signal).
  int Stop();
  // SIGKILL, as a crash or power loss would end it, then waits.
  void Kill();

 private:
  int Wait();
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

}  // namespace testsupport
