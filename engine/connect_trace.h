// What the calling thread's latest connect went through, for AdsGetLastConnectInfo: the server
// that answered and the time spent in each phase.
//
// A ConnectTrace scope spans one AdsConnect60. Inside it, the servers call EndPhase where a
// phase ends: the time since the previous mark (or the start) counts toward that phase, so the
// phases never overlap and time that no mark claims shows only in the total. Each thread has its
// own trace; nothing here throws.
#pragma once

#include <chrono>
#include <string>

namespace ace {

enum class Phase { kSettings, kLookup, kConnect, kOpen, kLogin };
inline constexpr int kPhaseCount = 5;

struct TraceRecord {
  std::string server;     // "host:port" of the dictserver that answered, "local", or empty
  std::string tls;        // the TLS version the check ran over ("TLSv1.3"), or empty
  bool bound = false;     // the login was bound to that TLS channel
  bool answered = false;  // a server read the request and gave the final answer (ace::Status)
  double total_ms = 0;
  double phase_ms[kPhaseCount] = {};
};

// Starts a fresh trace for the calling thread; its destructor records the total.
class ConnectTrace {
 public:
  ConnectTrace() noexcept;
  ~ConnectTrace();
  ConnectTrace(const ConnectTrace&) = delete;
  ConnectTrace& operator=(const ConnectTrace&) = delete;
};

// Adds the time since the previous mark to phase.
void EndPhase(Phase phase) noexcept;

// Records which server answered: "host:port", or "local" for the local server.
void TraceAnswer(const std::string& server) noexcept;

// Records the TLS version the check runs over (empty: none) and whether its login is bound to it.
void TraceTls(const std::string& version, bool bound) noexcept;

// Records whether a server gave the final answer, as the connect's ace::Status says.
void TraceServerAnswered(bool answered) noexcept;

// The calling thread's latest trace.
const TraceRecord& LastTrace() noexcept;

}  // namespace ace
