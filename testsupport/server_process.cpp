/*
 * Starts the server with its standard output on a pipe and learns the port from the first line it
 * prints there, so a constructed object stands for a server that has reported its port. Stop and
 * Kill send their signal and then reap the child through Wait, which sets pid_ back to -1. That
 * value means there is no child, and makes later calls return at once.
 */
#include "testsupport/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/unique_fd.h"

extern char** environ;

namespace testsupport {

ServerProcess::ServerProcess(const std::string& binary, const std::string& config_file,
                             const std::string& log_file) {
  base::PipeEnds out = base::MakePipe();
  if (!out.read.valid()) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_file.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::string config_flag = "--config";
  char* argv[] = {const_cast<char*>(binary.c_str()), config_flag.data(),
                  const_cast<char*>(config_file.c_str()), nullptr};
  int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this end still open, the pipe would not report its end when the child exits, and the loop
  // below would wait out its 10 s.
  out.write.reset();  // the child holds its own copy
  if (rc != 0) {
    throw std::runtime_error("cannot start " + binary);
  }

  // The first line, read byte by byte so that nothing after it is taken from the pipe.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char c = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{out.read.get(), POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    // An early exit of the server ends the line as a newline does; the prefix check below sorts
    // out the two.
    if (read(out.read.get(), &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  out.read.reset();
  const std::string prefix = "listening on ";
  // The last colon, because an IPv6 host has its own: "listening on [::1]:4000" gives port 4000.
  size_t colon = line.rfind(':');
  if (line.rfind(prefix, 0) != 0 || colon == std::string::npos) {
    // A constructor that throws gets no destructor call, so the child is killed and reaped here.
    Kill();
    std::ifstream log(log_file);
    std::stringstream said;
    said << log.rdbuf();
    throw std::runtime_error("dictserver did not start; it said: " + line + "\n" + said.str());
  }
  port_ = static_cast<unsigned short>(std::stoi(line.substr(colon + 1)));
}

ServerProcess::~ServerProcess() { Kill(); }

int ServerProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  return Wait();
}

void ServerProcess::Kill() {
  // Passing -1 to kill would signal every process the caller may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Wait();
}

int ServerProcess::Wait() {
  int status = 0;
  // A signal handled during the wait interrupts it without reaping the child, so it is tried
  // again.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
