// What dictserver tells the service manager through its notify protocol (sd_notify(3), as
// systemd's Type=notify units read it): ready once it listens with its first settings, reloading
// and ready again around a SIGHUP, stopping on SIGTERM, and a one-line status.
//
// Started without $NOTIFY_SOCKET (by hand, or by a test that does not set it), every call does
// nothing. Thread-safe: each call is one datagram.
#pragma once

#include <string>

namespace dictserver {

// "READY=1" with "STATUS=status".
void NotifyReady(const std::string& status);

// "RELOADING=1" with "MONOTONIC_USEC=" the time now, as Type=notify-reload units want it too.
void NotifyReloading();

// "STOPPING=1".
void NotifyStopping();

// "STATUS=status" alone.
void NotifyStatus(const std::string& status);

}  // namespace dictserver
