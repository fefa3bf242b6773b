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
#include <set>
#include <thread>
#include <utility>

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

// The local and remote ends of a socket, as /proc/net/tcp writes them.
using Ends = std::pair<std::string, std::string>;

// How many of the TCP sockets with the given ends have nothing left to read, from one reading of
// /proc/net/tcp (thousands of lines on a busy machine: read once for all of them).
size_t AllReadCount(const std::set<Ends>& sockets) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  size_t count = 0;
  while (std::getline(table, line)) {
    char at[32], to[32];
    unsigned long sending = 0, receiving = 0;
    if (std::sscanf(line.c_str(), " %*d: %31s %31s %*x %lx:%lx", at, to, &sending, &receiving) ==
            4 &&
        receiving == 0 && sockets.count({at, to}) != 0) {
      ++count;
    }
  }
  return count;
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

bool WaitUntilPeersHaveRead(const std::vector<int>& fds, std::chrono::milliseconds limit) {
  // Each peer's socket is the one whose local end is our peer and whose remote end is us.
  std::set<Ends> peers;
  for (int fd : fds) {
    sockaddr_in mine{}, peer{};
    socklen_t size = sizeof mine;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size) != 0 ||
        mine.sin_family != AF_INET) {
      return false;
    }
    size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
    peers.insert({ProcNetAddress(peer), ProcNetAddress(mine)});
  }
  return WaitUntil(
      [&] {
        for (int fd : fds) {
          int unsent = 0;
          if (ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
        }
        return AllReadCount(peers) == peers.size();
      },
      limit);
}

}  // namespace testsupport
