#include "tools/read_password.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

namespace tools {
namespace {

// The next byte of standard input; false at its end. It is read straight from the descriptor,
// a byte at a time: stdio would keep the password in a buffer of its own that nobody wipes, and
// would take bytes beyond the line from whoever reads standard input next.
bool ReadByte(char* byte) {
  for (;;) {
    const ssize_t count = ::read(STDIN_FILENO, byte, 1);
    if (count == 1) return true;
    if (count == 0 || errno != EINTR) return false;
  }
}

// One line of standard input without its line ending; std::nullopt at end of input before any
// character. The line is read into a buffer of kMaxPassword bytes, so it is never copied as it
// grows.
std::optional<base::Secret> ReadLine() {
  base::Secret buffer(kMaxPassword);
  size_t size = 0;
  char c = '\0';
  bool more;
  while ((more = ReadByte(&c)) && c != '\n') {
    if (size == kMaxPassword) {
      throw PasswordError("the password is longer than " + std::to_string(kMaxPassword) + " bytes");
    }
    // A C string would end there, so the password used would not be the one given.
    if (c == '\0') throw PasswordError("the password holds a NUL character; type it without one");
    buffer.data()[size++] = c;
  }
  if (!more && size == 0) return std::nullopt;
  if (size != 0 && buffer.data()[size - 1] == '\r') --size;
  return base::Secret(buffer.view().substr(0, size));
}

// The terminal settings to put back should a signal end the program while echo is off.
termios saved_terminal;
const int kRestoringSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

extern "C" void RestoreAndRaise(int signal_number) {
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// Turns terminal echo off for its lifetime.
class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    for (int s : kRestoringSignals) ::signal(s, RestoreAndRaise);
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    for (int s : kRestoringSignals) ::signal(s, SIG_DFL);
    std::fputc('\n', stderr);  // the Enter that was not echoed
  }

 private:
  bool active_ = false;
};

base::Secret Ask(const std::string& prompt) {
  // Echo goes off before the prompt shows, so that nothing typed in answer to it is echoed.
  EchoOff echo_off;
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  std::optional<base::Secret> line = ReadLine();
  if (!line) throw PasswordError("no password was entered");
  return std::move(*line);
}

}  // namespace

base::Secret ReadPassword(const std::string& prompt, bool confirm) {
  if (!isatty(STDIN_FILENO)) {
    std::optional<base::Secret> line = ReadLine();
    if (!line) throw PasswordError("standard input is empty: give the password on its first line");
    return std::move(*line);
  }
  base::Secret password = Ask(prompt);
  if (confirm && Ask("Again: ").view() != password.view()) {
    throw PasswordError("the passwords do not match");
  }
  return password;
}

}  // namespace tools
