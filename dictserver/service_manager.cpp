/*
 * Turns the server's state changes into newline-separated assignments, each call sending its own
 * in a single sd_notify message.
 */
#include "dictserver/service_manager.h"

#include <systemd/sd-daemon.h>

#include <ctime>

namespace dictserver {
namespace {

// A status is one line: a line break would end the assignment early.
std::string OneLine(std::string status) {
  for (char& c : status) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return status;
}

// The 0 keeps NOTIFY_SOCKET in the environment for later calls; the result is dropped, so a failed
// notice changes nothing for the caller.
void Notify(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace

void NotifyReady(const std::string& status) { Notify("READY=1\nSTATUS=" + OneLine(status)); }

void NotifyReloading() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole microseconds: 12 s and 3999 ns give 12000003.
  const auto usec = static_cast<unsigned long long>(now.tv_sec) * 1000000ULL +
                    static_cast<unsigned long long>(now.tv_nsec) / 1000ULL;
  Notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void NotifyStopping() { Notify("STOPPING=1"); }

void NotifyStatus(const std::string& status) { Notify("STATUS=" + OneLine(status)); }

}  // namespace dictserver
