// Finding peers that vanished: a client whose machine lost power or whose link was cut sends
// nothing more, not even a close, so its session would hold its place until the system's TCP
// keepalive gives up, two hours and more by default. With ProbeIdlePeer, the kernel asks a peer
// that has been silent for idle_before_probe, probes times probe_interval apart, and the
// session's next read fails (ETIMEDOUT) when none is answered: about a minute after the peer
// vanished with the defaults. A live peer's kernel answers the probes, so an idle but healthy
// session stays open. A peer that vanished while data was still on its way to it is given up
// after the same time (TCP_USER_TIMEOUT), as no probe is sent while data waits for its
// acknowledgement.
#pragma once

#include <chrono>

namespace dictserver {

// [Server] KeepaliveIdle, KeepaliveInterval and KeepaliveProbes of dictserver.ini.
struct KeepaliveSettings {
  std::chrono::seconds idle_before_probe{30};
  std::chrono::seconds probe_interval{10};
  int probes = 3;
};

// Turns the probes on for a TCP socket; on a listening socket, for every connection it accepts
// (Linux copies them to the accepted socket). Failures are ignored (a session then only ends as
// the system's defaults end it).
void ProbeIdlePeer(int fd, const KeepaliveSettings& settings);

}  // namespace dictserver
