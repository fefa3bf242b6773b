// Finding peers that vanished: a client whose machine lost power or whose link was cut sends
// nothing more, not even a close, so its session would hold its place until the system's TCP
// keepalive gives up, two hours and more by default. With ProbeIdlePeer, the kernel asks a peer
// that has been silent for kIdleBeforeProbe, kProbes times kProbeInterval apart, and the session's
// next read fails (ETIMEDOUT) when none is answered: about a minute after the peer vanished. A
// live peer's kernel answers the probes, so an idle but healthy session stays open. A peer that
// vanished while data was still on its way to it is given up after the same time
// (TCP_USER_TIMEOUT), as no probe is sent while data waits for its acknowledgement.
#pragma once

#include <chrono>

namespace dictserver {

inline constexpr std::chrono::seconds kIdleBeforeProbe{30};
inline constexpr std::chrono::seconds kProbeInterval{10};
inline constexpr int kProbes = 3;

// Turns the probes on for a TCP socket; on a listening socket, for every connection it accepts
// (Linux copies them to the accepted socket). Failures are ignored (a session then only ends as
// the system's defaults end it).
void ProbeIdlePeer(int fd);

}  // namespace dictserver
