#include "engine/resolve.h"

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ace {
namespace {

ResolvedAddresses LookUp(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* found = nullptr;
  ResolvedAddresses result;
  result.error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (result.error == 0) result.list.reset(found, ::freeaddrinfo);
  return result;
}

// What the lookup thread and the waiting caller share; whichever finishes last frees it.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  ResolvedAddresses result;
};

}  // namespace

ResolvedAddresses Resolve(const std::string& host, unsigned short port,
                          std::chrono::steady_clock::time_point deadline) {
  const std::string service = std::to_string(port);
  ResolvedAddresses numeric = LookUp(host, service, AI_NUMERICHOST);
  if (numeric.error != EAI_NONAME) return numeric;

  auto pending = std::make_shared<PendingLookup>();
  std::thread([pending, host, service] {
    ResolvedAddresses result = LookUp(host, service, 0);
    std::lock_guard lock(pending->mutex);
    pending->result = std::move(result);
    pending->done = true;
    pending->done_changed.notify_all();
  }).detach();

  std::unique_lock lock(pending->mutex);
  if (!pending->done_changed.wait_until(lock, deadline, [&] { return pending->done; })) {
    ResolvedAddresses late;
    late.timed_out = true;
    return late;
  }
  return pending->result;
}

}  // namespace ace
