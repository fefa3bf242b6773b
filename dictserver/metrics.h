// The numbers an operator watches: what dictserver counts while it serves, and their rendering in
// the Prometheus text exposition format (version 0.0.4) that metrics_endpoint.h serves.
//
// One set per process, like the snapshots of the dictionaries. Every count is a relaxed atomic:
// recording never takes a lock and never waits for a scrape, and a scrape reads each number on
// its own (two numbers of one scrape may be a few events apart). No name or label ever holds a
// user name, a path or a client address. Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace dictserver {

// How a session ended, from the outcome its log line gives (see log.h).
enum class Ending { kOk, kFailed, kRefused, kError, kDropped, kCount };

// Why a session was refused or cut off, for those endings that a limit caused.
enum class Limit {
  kNone,
  kBusy,
  kPerAddress,
  kDisplaced,
  kIdle,
  kHandshakeTimeout,
  kMessageTimeout,
  kBudgetSpent,
  kTlsHandshakesPerAddress,
  kCount
};

struct Classified {
  Ending ending;
  Limit limit;
};

// Sorts a session's logged outcome ("ok, goodbye", "failed: login", "refused: session limit",
// ...) into an ending and the limit that caused it, if any.
Classified Classify(std::string_view outcome);

class Metrics {
 public:
  static Metrics& Process();

  void SessionStarted() { sessions_open_.fetch_add(1, kRelaxed); }
  // A session's end: its outcome as logged, whether it asked for a dictionary (a login) rather
  // than a folder, and for a login that was answered, the time from the accept to the answer.
  void SessionEnded(std::string_view outcome, bool login, std::chrono::duration<double> answered);
  void TlsHandshake(bool resumed) { (resumed ? tls_resumed_ : tls_full_).fetch_add(1, kRelaxed); }
  void SnapshotLoaded(bool ok, std::chrono::duration<double> took);
  void Reloaded(bool applied) { (applied ? reloads_applied_ : reloads_refused_).fetch_add(1); }

  // Every number, in the text exposition format.
  std::string Render() const;

 private:
  static constexpr auto kRelaxed = std::memory_order_relaxed;
  // Upper bounds of the login-latency buckets, in seconds; the last bucket is +Inf.
  static constexpr std::array<double, 12> kLatencyBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                            0.1,   0.25,   0.5,   1,    2.5,   5};

  Metrics() = default;

  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> sessions_open_{0};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Ending::kCount)> logins_{};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Ending::kCount)> folder_opens_{};
  std::array<std::atomic<uint64_t>, static_cast<size_t>(Limit::kCount)> refusals_{};
  std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> latency_buckets_{};
  std::atomic<uint64_t> latency_count_{0};
  std::atomic<uint64_t> latency_sum_us_{0};
  std::atomic<uint64_t> tls_full_{0};
  std::atomic<uint64_t> tls_resumed_{0};
  std::atomic<uint64_t> snapshot_loads_{0};
  std::atomic<uint64_t> snapshot_failures_{0};
  std::atomic<uint64_t> snapshot_load_us_{0};
  std::atomic<uint64_t> reloads_applied_{0};
  std::atomic<uint64_t> reloads_refused_{0};
};

}  // namespace dictserver
