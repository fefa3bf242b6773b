#include "testsupport/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/unique_fd.h"

extern char** environ;

namespace testsupport {
namespace {

// A tool that stops talking for this long is stuck; it is killed so that the test fails
// instead of hanging.
constexpr int kSilenceLimitMs = 20000;

std::vector<char*> ArgumentVector(const std::string& program,
                                  const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + " failed");
}

}  // namespace

ToolResult RunTool(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input, const std::vector<std::string>& env) {
  base::PipeEnds in = base::MakePipe();
  Check(in.read.valid(), "pipe2");
  base::UniqueFd out(memfd_create("stdout", MFD_CLOEXEC));
  base::UniqueFd err(memfd_create("stderr", MFD_CLOEXEC));
  Check(out.valid() && err.valid(), "memfd_create");

  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.get(), STDERR_FILENO);
  std::vector<char*> argv = ArgumentVector(program, args);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  in.read.reset();  // the tool's copy is the only read end left
  Check(rc == 0, "posix_spawn");

  // The inputs of these tests are far smaller than a pipe's buffer, so this never blocks.
  signal(SIGPIPE, SIG_IGN);  // a tool may exit without reading its input
  ssize_t written = write(in.write.get(), input.data(), input.size());
  (void)written;
  in.write.reset();  // the tool sees the end of its input

  ToolResult result;
  result.status = ExitStatus(pid);
  result.out = ReadAll(out.get());
  result.err = ReadAll(err.get());
  return result;
}

ToolResult RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& dialog) {
  std::vector<char*> argv = ArgumentVector(program, args);
  int terminal_fd = -1;
  pid_t pid = forkpty(&terminal_fd, nullptr, nullptr, nullptr);
  Check(pid >= 0, "forkpty");
  if (pid == 0) {
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  base::UniqueFd terminal(terminal_fd);

  ToolResult result;
  // Reads what the terminal shows; false at the end of the session or when the tool is stuck.
  auto read_some = [&] {
    pollfd p{terminal.get(), POLLIN, 0};
    if (poll(&p, 1, kSilenceLimitMs) <= 0) {
      kill(pid, SIGKILL);
      return false;
    }
    char buffer[4096];
    ssize_t got = read(terminal.get(), buffer, sizeof buffer);
    if (got <= 0) return false;  // EIO once the tool has exited
    result.out.append(buffer, static_cast<size_t>(got));
    return true;
  };
  size_t seen = 0;
  for (const auto& [prompt, answer] : dialog) {
    size_t at;
    while ((at = result.out.find(prompt, seen)) == std::string::npos) {
      if (!read_some()) break;
    }
    if (at == std::string::npos) break;
    seen = at + prompt.size();
    std::string typed = answer + "\n";
    Check(write(terminal.get(), typed.data(), typed.size()) == static_cast<ssize_t>(typed.size()),
          "write to terminal");
  }
  while (read_some()) {
  }
  terminal.reset();  // the tool's terminal hangs up, should it still wait for input
  result.status = ExitStatus(pid);
  return result;
}

}  // namespace testsupport
