// What the engine's servers have in common: a request to open a path, the connection that a
// server hands back, and the error that it raises instead.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "base/secret.h"
#include "engine/ace.h"

namespace ace {

struct ConnectRequest {
  std::string path;         // as the caller gave it, UTF-8
  std::string user;         // empty for a folder of free tables
  base::Secret password;    // never logged, never part of an error text
  bool dictionary = false;  // the path's last component ends in ".ADD" (any case)
};

// An engine failure: an AE_* number and a text that says what failed, where and what to do.
class Error : public std::runtime_error {
 public:
  // no_answer: no server answered (refused, unreachable, timed out), so another allowed server
  // type may still be tried. Any answer from a server is final.
  Error(UNSIGNED32 code, const std::string& text, bool no_answer = false)
      : std::runtime_error(text), code_(code), no_answer_(no_answer) {}
  UNSIGNED32 code() const { return code_; }
  bool no_answer() const { return no_answer_; }

 private:
  UNSIGNED32 code_;
  bool no_answer_;
};

// An open connection. Destroying it closes it; Close() never throws and may be called once.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void Close() noexcept = 0;
};

// True when a path names a data dictionary: its last component ends in ".ADD" (any case).
bool NamesDictionary(const std::string& path);

}  // namespace ace
