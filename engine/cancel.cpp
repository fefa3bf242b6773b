/*
 * Keeps the event descriptors of live scopes in one mutex-guarded set, so that one thread can wake
 * the waits of others. A thread-local pointer names the innermost scope of its own thread and
 * needs no lock. Scopes on a thread nest and must end in reverse order.
 */
#include "engine/cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <set>

namespace ace {
namespace {

std::mutex& ScopesMutex() {
  static std::mutex* mutex = new std::mutex;  // never destroyed: a call at exit still finds it
  return *mutex;
}

std::set<int>& OpenScopes() {
  static std::set<int>* fds = new std::set<int>;
  return *fds;
}

thread_local CancelScope* current = nullptr;

}  // namespace

CancelScope::CancelScope() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), outer_(current) {
  if (!fd_.valid()) throw Error(AE_INTERNAL_ERROR, "the engine cannot make an event descriptor");
  std::lock_guard lock(ScopesMutex());
  OpenScopes().insert(fd_.get());
  current = this;
}

CancelScope::~CancelScope() {
  {
    // Unregisters before fd_ closes, which happens after this body; otherwise CancelAll() could
    // write to a number already reused for another file.
    std::lock_guard lock(ScopesMutex());
    OpenScopes().erase(fd_.get());
  }
  current = outer_;
}

void CancelScope::CancelAll() {
  std::lock_guard lock(ScopesMutex());
  for (int fd : OpenScopes()) {
    // Nothing here reads the counter back, so a marked scope stays readable for later polls too.
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
}

int CancelFd() { return current != nullptr ? current->fd_.get() : -1; }

Error Cancelled() {
  return Error(AE_CANCELLED,
               "the check was cancelled before the server answered; start it again to get the "
               "answer");
}

}  // namespace ace
