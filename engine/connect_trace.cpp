/*
 * Times a connect in one thread-local record, so no locking is needed. Constructing a ConnectTrace
 * restarts the clock, each EndPhase() moves the mark forward, and the destructor fills in the
 * total. The record outlives the scope and can be read afterwards.
 */
#include "engine/connect_trace.h"

namespace ace {
namespace {

using Clock = std::chrono::steady_clock;

struct ThreadTrace {
  TraceRecord record;
  Clock::time_point start;
  Clock::time_point last_mark;
};
thread_local ThreadTrace trace;

double MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

ConnectTrace::ConnectTrace() noexcept {
  trace.record.server.clear();
  trace.record.tls.clear();
  trace.record.bound = false;
  trace.record.total_ms = 0;
  for (double& ms : trace.record.phase_ms) ms = 0;
  trace.start = trace.last_mark = Clock::now();
}

ConnectTrace::~ConnectTrace() {
  trace.record.total_ms = MillisecondsBetween(trace.start, Clock::now());
}

void EndPhase(Phase phase) noexcept {
  Clock::time_point now = Clock::now();
  // Adds rather than assigns, so a phase that ends twice keeps both spans: marks at 5, 30 and 50
  // ms add 5, 25 and 20.
  trace.record.phase_ms[static_cast<int>(phase)] += MillisecondsBetween(trace.last_mark, now);
  trace.last_mark = now;
}

void TraceAnswer(const std::string& server) noexcept {
  try {
    // The copy may allocate and throw, which would end the process if it left this noexcept
    // function.
    trace.record.server = server;
  } catch (...) {
    trace.record.server.clear();  // out of memory: the timings alone must do
  }
}

void TraceServerAnswered(bool answered) noexcept { trace.record.answered = answered; }

void TraceTls(const std::string& version, bool bound) noexcept {
  trace.record.bound = bound;
  try {
    trace.record.tls = version;
  } catch (...) {
    trace.record.tls.clear();
  }
}

// The reference stays tied to this thread's record, which its next ConnectTrace overwrites.
const TraceRecord& LastTrace() noexcept { return trace.record; }

}  // namespace ace
