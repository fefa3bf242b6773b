// The one value a failed open travels as, from the dictionary layer through both ends to the C
// API, the server's log and the tools: the ace::code number, a text that says what failed, where
// and what to do, whether a server answered, and how an operator should see it in a log. Nothing
// on the way drops a part: a layer that adds to the text keeps the rest. Error is the same value
// thrown. Immutable once made; thread-safe.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace ace {

// A log line's severity, as journald's priorities number them.
enum class Severity { kInfo = 6, kWarning = 4 };

struct Status {
  uint32_t code = 0;
  std::string text;
  // A server (a dictserver, or the local server of this process) read the request and gave this
  // answer; false when none was reached or the request was refused before any was asked.
  bool server_answered = false;
  // kInfo for a refusal that is the client's business (not found, wrong password); kWarning for
  // what the server's operator may have to act on (a dictionary locked by another program).
  Severity severity = Severity::kInfo;
};

class Error : public std::runtime_error {
 public:
  explicit Error(Status status) : std::runtime_error(status.text), status_(std::move(status)) {}
  // no_answer: no server answered (refused, unreachable, timed out), so another allowed server
  // type may still be tried. Any answer from a server is final.
  Error(uint32_t code, const std::string& text, bool no_answer = false)
      : Error(Status{code, text, false, Severity::kInfo}) {
    no_answer_ = no_answer;
  }
  const Status& status() const { return status_; }
  uint32_t code() const { return status_.code; }
  bool no_answer() const { return no_answer_; }

  // The same failure as answered by a server (which adds nothing to its text).
  Error Answered() const {
    Status answered = status_;
    answered.server_answered = true;
    return Error(std::move(answered));
  }

 private:
  Status status_;
  bool no_answer_ = false;
};

}  // namespace ace
