#include "dictserver/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace dictserver {

void ProbeIdlePeer(int fd) {
  const int on = 1;
  const int idle = static_cast<int>(kIdleBeforeProbe.count());
  const int interval = static_cast<int>(kProbeInterval.count());
  const int probes = kProbes;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace dictserver
