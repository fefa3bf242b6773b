// Cancelling the connects in progress from another thread (AdsCancelConnects in engine/ace.h).
//
// Each AdsConnect60 holds a CancelScope for its duration. CancelAll() marks every scope that
// exists at that moment; a connect that starts later is not touched. The engine's waits on a
// server (its name lookup, reaching it, its answers) poll the current thread's scope beside
// their sockets (CancelFd) and give up at once when it is marked, raising Cancelled(). The work
// of the local server is short and not interrupted.
#pragma once

#include "base/unique_fd.h"
#include "engine/connection.h"

namespace ace {

class CancelScope {
 public:
  CancelScope();
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // Marks every scope that exists now, from any thread.
  static void CancelAll();

 private:
  friend int CancelFd();
  base::UniqueFd fd_;  // an eventfd, readable once marked
  CancelScope* outer_;
};

// The descriptor that becomes readable when the calling thread's connect is cancelled; -1 when
// no connect is in progress on this thread (poll ignores it then).
int CancelFd();

// The error of a cancelled connect: final, so that no other server type is tried in its place.
Error Cancelled();

}  // namespace ace
