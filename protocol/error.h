// A failure to open a path, as both ends raise it: an ace::code number and a text that says what
// failed, where and what to do. The engine turns it into the C API's last error; dictserver
// sends it as a Result. Immutable once made; thread-safe.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ace {

class Error : public std::runtime_error {
 public:
  // no_answer: no server answered (refused, unreachable, timed out), so another allowed server
  // type may still be tried. Any answer from a server is final.
  Error(uint32_t code, const std::string& text, bool no_answer = false)
      : std::runtime_error(text), code_(code), no_answer_(no_answer) {}
  uint32_t code() const { return code_; }
  bool no_answer() const { return no_answer_; }

 private:
  uint32_t code_;
  bool no_answer_;
};

}  // namespace ace
