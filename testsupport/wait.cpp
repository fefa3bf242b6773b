#include "testsupport/wait.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/unique_fd.h"
#include "testsupport/files.h"

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// How often WaitUntil looks at a state that no event announces.
constexpr auto kLookEvery = std::chrono::milliseconds(5);

// An IPv4 address and port as /proc/net/tcp writes them ("0100007F:1F90").
std::string ProcNetAddress(const sockaddr_in& address) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", address.sin_addr.s_addr, ntohs(address.sin_port));
  return text;
}

// The receive queue of the TCP socket at local connected to remote, from /proc/net/tcp; -1 when
// there is no such socket.
long ReceiveQueue(const std::string& local, const std::string& remote) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    char at[32], to[32];
    unsigned state = 0;
    unsigned long sending = 0, receiving = 0;
    if (std::sscanf(line.c_str(), " %*d: %31s %31s %x %lx:%lx", at, to, &state, &sending,
                    &receiving) == 5 &&
        local == at && remote == to) {
      return static_cast<long>(receiving);
    }
  }
  return -1;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(kLookEvery);
  }
  return true;
}

bool WaitForText(const std::filesystem::path& file, const std::string& text,
                 std::chrono::milliseconds limit) {
  const base::UniqueFd changes(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  const bool watched =
      changes.valid() &&
      inotify_add_watch(changes.get(), folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) >= 0;
  const auto give_up = Clock::now() + limit;
  while (ReadFile(file).find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0) return false;
    if (!watched) {
      std::this_thread::sleep_for(kLookEvery);
      continue;
    }
    pollfd entry{changes.get(), POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      while (read(changes.get(), events, sizeof events) > 0) {
      }
    }
  }
  return true;
}

bool WaitUntilPeerHasRead(int fd, std::chrono::milliseconds limit) {
  sockaddr_in mine{}, peer{};
  socklen_t size = sizeof mine;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size) != 0 || mine.sin_family != AF_INET)
    return false;
  size = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
  // The peer's socket is the one whose local end is our peer and whose remote end is us.
  const std::string local = ProcNetAddress(peer), remote = ProcNetAddress(mine);
  return WaitUntil(
      [&] {
        int unsent = 0;
        return ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0 && ReceiveQueue(local, remote) == 0;
      },
      limit);
}

}  // namespace testsupport
