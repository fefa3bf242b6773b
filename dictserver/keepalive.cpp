#include "dictserver/keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace dictserver {

void ProbeIdlePeer(int fd, const KeepaliveSettings& settings) {
  const int on = 1;
  const int idle = static_cast<int>(settings.idle_before_probe.count());
  const int interval = static_cast<int>(settings.probe_interval.count());
  const int probes = settings.probes;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  // Keepalive probes only go out while nothing is in flight. A peer that vanished before it
  // acknowledged the server's last answer leaves that answer unacknowledged, and without a bound
  // the kernel would resend it for a quarter of an hour before giving up.
  const unsigned give_up_ms = static_cast<unsigned>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          settings.idle_before_probe + settings.probes * settings.probe_interval)
          .count());
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &give_up_ms, sizeof give_up_ms);
}

}  // namespace dictserver
