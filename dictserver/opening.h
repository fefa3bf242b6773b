// What dictserver does with an open request: place its path below a root, then check the folder
// of free tables it names, or find the verifier a dictionary login runs against. Each opens what
// the path names once, without following a symbolic link and without leaving the root at the
// moment of opening (ace::OpenBeneath), and checks what it opened on that descriptor; a FIFO or
// device swapped in is refused without blocking. Texts quote the path as the client wrote it,
// never the folder it resolved to.
//
// LookUp does file system work: run it on a file thread (see file_threads.h), never on an event
// loop. A dictionary's users are read on a thread of their own (see snapshot.h), so a lookup
// holds its file thread only for the open and the checks of the descriptor. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "dictserver/roots.h"
#include "protocol/error.h"
#include "scram/verifier.h"

namespace dictserver {

// Why no file system could open path, when that can be told from the path alone: it holds a NUL
// byte, a name longer than NAME_MAX or more than PATH_MAX bytes. Checked before any lookup.
std::optional<std::string> PathProblem(const std::string& path);

// What a lookup found. A failure crosses threads as its status, not as the exception: copies of a
// std::runtime_error share their text through a reference count kept inside the C++ library, which
// ThreadSanitizer cannot see.
struct LookupAnswer {
  std::optional<ace::Status> failure;
  std::optional<scram::Verifier> verifier;  // for a dictionary
};

// A lookup that its session waits for, and may call off when it ends: from then on the lookup
// does no more file work for it and its answer is dropped. Thread-safe.
class PendingLookup {
 public:
  // answer takes what the lookup found; it runs at most once, on the thread that found it, and
  // must only hand it over (post it to the session's thread).
  explicit PendingLookup(std::function<void(LookupAnswer found)> answer)
      : answer_(std::move(answer)) {}

  bool CalledOff() {
    std::lock_guard lock(mutex_);
    return !answer_;
  }
  // Drops answer (and what it holds) on the calling thread.
  void CallOff() {
    std::function<void(LookupAnswer)> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(answer_);
  }
  // Runs answer unless called off, under the lock, so that once CallOff returns none runs.
  void Answer(LookupAnswer found) {
    std::lock_guard lock(mutex_);
    if (answer_) std::exchange(answer_, nullptr)(std::move(found));
  }

 private:
  std::mutex mutex_;
  std::function<void(LookupAnswer)> answer_;
};

// Looks up what client_path names below roots (parsed: as the session read it; a dictionary, or
// else a folder) for user and answers pending with it: for a folder
// that the server may read it, for a dictionary the verifier of user, from the shared snapshot of
// the file's users. For a user the dictionary does not hold, that is a made-up one derived from
// the dictionary's mock secret and the user name (case-insensitively), with the iteration count
// most of its users have: like a real user's, it stays the same from one attempt to the next,
// across restarts of the server and on every server that serves the file, so it does not tell
// which users exist; the login then runs as usual and fails like a wrong password. A failure
// carries the ace::Error status: the path is not served, missing, not a dictionary,
// damaged, unreadable, locked or holds an interrupted change. Does nothing once called off.
void LookUp(const Roots& roots, const std::string& client_path, const ace::ParsedPath& parsed,
            const std::string& user, const std::shared_ptr<PendingLookup>& pending);

}  // namespace dictserver
