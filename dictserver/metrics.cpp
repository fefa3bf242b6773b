/*
 * Counts how sessions end, how long logins take and how snapshot loads and reloads go, and renders
 * the totals in the Prometheus text format. Session outcomes arrive as text, and Classify sorts
 * them by how that text starts, so the wording chosen elsewhere in the server decides what is
 * counted here. The counts are atomics updated one at a time; Render loads each on its own and
 * only then works out cumulative buckets and seconds.
 */
#include "dictserver/metrics.h"

#include <cstdio>

namespace dictserver {
namespace {

// Indexed by Ending, so the order must follow the enum. A value added there without a name here
// would leave a null pointer, which Render would append to a string.
constexpr std::array<const char*, static_cast<size_t>(Ending::kCount)> kEndingNames = {
    "ok", "failed", "refused", "error", "dropped"};
// Indexed by Limit in the same way; the empty first name is for kNone, which Render skips by
// starting at 1.
constexpr std::array<const char*, static_cast<size_t>(Limit::kCount)> kLimitNames = {
    "",
    "busy",
    "per_address",
    "displaced",
    "idle",
    "handshake_timeout",
    "message_timeout",
    "receive_budget",
    "tls_handshakes_per_address"};

// The outcomes a limit causes, by the start of their text; the longer of two that share a start
// comes first.
struct LimitOutcome {
  std::string_view starts;
  Ending ending;
  Limit limit;
};
// An idle close ends as ok yet still adds to the refusals by limit, as SessionEnded counts the
// ending and the limit separately.
constexpr LimitOutcome kLimitOutcomes[] = {
    {"refused: session limit of the address", Ending::kRefused, Limit::kPerAddress},
    {"refused: session limit", Ending::kRefused, Limit::kBusy},
    {"refused: receive budget", Ending::kRefused, Limit::kBudgetSpent},
    {"closed: receive budget", Ending::kRefused, Limit::kBudgetSpent},
    {"closed: TLS handshakes in progress", Ending::kRefused, Limit::kTlsHandshakesPerAddress},
    {"cut off: displaced", Ending::kRefused, Limit::kDisplaced},
    {"cut off: a message unfinished", Ending::kRefused, Limit::kMessageTimeout},
    {"cut off: handshake timeout", Ending::kRefused, Limit::kHandshakeTimeout},
    {"ok, then closed: idle", Ending::kOk, Limit::kIdle},
};

uint64_t Micros(std::chrono::duration<double> duration) {
  // Whole microseconds let durations be summed in integer atomics; Render divides by 1e6 again.
  // The fraction is cut off, so 0.0000025 s adds 2, and a negative duration adds 0 rather than
  // being cast to unsigned.
  return duration.count() <= 0 ? 0 : static_cast<uint64_t>(duration.count() * 1e6);
}

class Text {
 public:
  // The format wants these two lines once per family, ahead of its samples, so Family is called
  // before the Sample calls it covers.
  void Family(const char* name, const char* type, const char* help) {
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const std::string& name, double value) {
    char number[32];
    // 17 significant digits keep a double exact, and %g drops trailing zeros: a count of 42 prints
    // as 42.
    std::snprintf(number, sizeof number, "%.17g", value);
    out_ += name + " " + number + "\n";
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace

Classified Classify(std::string_view outcome) {
  // The table goes first because its starts are more specific than the ones below: "ok, then
  // closed: idle" would otherwise match "ok" and lose its limit.
  for (const LimitOutcome& known : kLimitOutcomes) {
    if (outcome.starts_with(known.starts)) return {known.ending, known.limit};
  }
  if (outcome.starts_with("ok")) return {Ending::kOk, Limit::kNone};
  if (outcome.starts_with("failed: login")) return {Ending::kFailed, Limit::kNone};
  if (outcome.starts_with("refused: ")) return {Ending::kRefused, Limit::kNone};
  if (outcome.starts_with("closed: connection dropped")) return {Ending::kDropped, Limit::kNone};
  // Other failures land here too: "failed: not found" is an error, as only "failed: login" counts
  // as failed.
  return {Ending::kError, Limit::kNone};
}

Metrics& Metrics::Process() {
  static Metrics* metrics = new Metrics;  // used by threads until the process ends
  return *metrics;
}

// Must run once for each session counted as open, whatever its outcome. login picks the family the
// ending is counted in; answered is the time to the login's answer, and zero or less keeps the
// session out of the histogram.
void Metrics::SessionEnded(std::string_view outcome, bool login,
                           std::chrono::duration<double> answered) {
  sessions_open_.fetch_sub(1, kRelaxed);
  const Classified classified = Classify(outcome);
  (login ? logins_ : folder_opens_)[static_cast<size_t>(classified.ending)].fetch_add(1, kRelaxed);
  if (classified.limit != Limit::kNone) {
    refusals_[static_cast<size_t>(classified.limit)].fetch_add(1, kRelaxed);
  }
  if (!login || answered.count() <= 0) return;
  // Finds the first bound not below the time, so a time equal to a bound belongs to it, as "le"
  // demands. Past the last bound, the index is kLatencyBounds.size(), the +Inf bucket.
  size_t bucket = 0;
  while (bucket < kLatencyBounds.size() && answered.count() > kLatencyBounds[bucket]) ++bucket;
  latency_buckets_[bucket].fetch_add(1, kRelaxed);
  latency_count_.fetch_add(1, kRelaxed);
  latency_sum_us_.fetch_add(Micros(answered), kRelaxed);
}

void Metrics::SnapshotLoaded(bool ok, std::chrono::duration<double> took) {
  (ok ? snapshot_loads_ : snapshot_failures_).fetch_add(1, kRelaxed);
  // Failed loads add their time as well, so the seconds cover both results.
  snapshot_load_us_.fetch_add(Micros(took), kRelaxed);
}

std::string Metrics::Render() const {
  Text text;
  auto labelled = [&](const char* name, const char* label, const auto& names, const auto& counts,
                      size_t first) {
    for (size_t i = first; i < counts.size(); ++i) {
      text.Sample(std::string(name) + "{" + label + "=\"" + names[i] + "\"}",
                  static_cast<double>(counts[i].load(kRelaxed)));
    }
  };
  text.Family("dictserver_build_info", "gauge", "The version of this dictserver.");
  text.Sample("dictserver_build_info{version=\"" PROJECT1_VERSION "\"}", 1);
  text.Family("dictserver_uptime_seconds", "gauge", "Seconds since this dictserver started.");
  text.Sample("dictserver_uptime_seconds",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
  text.Family("dictserver_sessions_open", "gauge", "Sessions open now, refusals included.");
  text.Sample("dictserver_sessions_open", static_cast<double>(sessions_open_.load(kRelaxed)));
  text.Family("dictserver_logins_total", "counter",
              "Sessions that asked for a data dictionary, by how they ended.");
  labelled("dictserver_logins_total", "outcome", kEndingNames, logins_, 0);
  text.Family("dictserver_folder_opens_total", "counter",
              "Sessions that asked for a folder of free tables, by how they ended.");
  labelled("dictserver_folder_opens_total", "outcome", kEndingNames, folder_opens_, 0);
  text.Family("dictserver_refusals_total", "counter",
              "Sessions refused or cut off by a limit, by the limit.");
  labelled("dictserver_refusals_total", "reason", kLimitNames, refusals_, 1);

  text.Family("dictserver_login_duration_seconds", "histogram",
              "Time from the accept to the answer of a login, ok or failed.");
  uint64_t cumulative = 0;
  // Each login was counted in one bucket only, while the format wants every bucket to include the
  // smaller ones: stored counts of 2, 3 and 1 are rendered as 2, 5 and 6.
  for (size_t i = 0; i < latency_buckets_.size(); ++i) {
    cumulative += latency_buckets_[i].load(kRelaxed);
    char bound[32];
    if (i < kLatencyBounds.size()) {
      std::snprintf(bound, sizeof bound, "%g", kLatencyBounds[i]);
    } else {
      std::snprintf(bound, sizeof bound, "+Inf");
    }
    text.Sample(std::string("dictserver_login_duration_seconds_bucket{le=\"") + bound + "\"}",
                static_cast<double>(cumulative));
  }
  text.Sample("dictserver_login_duration_seconds_sum",
              static_cast<double>(latency_sum_us_.load(kRelaxed)) / 1e6);
  text.Sample("dictserver_login_duration_seconds_count",
              static_cast<double>(latency_count_.load(kRelaxed)));

  // A family of two counters told apart by one label.
  auto pair = [&](const char* name, const char* label, const char* first,
                  const std::atomic<uint64_t>& first_count, const char* second,
                  const std::atomic<uint64_t>& second_count) {
    // Pointers, as atomics cannot be copied into the list.
    for (const auto& [value, count] : {std::pair{first, &first_count}, {second, &second_count}}) {
      text.Sample(std::string(name) + "{" + label + "=\"" + value + "\"}",
                  static_cast<double>(count->load(kRelaxed)));
    }
  };
  text.Family("dictserver_tls_handshakes_total", "counter", "Completed TLS handshakes.");
  pair("dictserver_tls_handshakes_total", "kind", "full", tls_full_, "resumed", tls_resumed_);
  text.Family("dictserver_snapshot_loads_total", "counter",
              "Reads of a data dictionary's users into memory, by result.");
  pair("dictserver_snapshot_loads_total", "result", "ok", snapshot_loads_, "failed",
       snapshot_failures_);
  text.Family("dictserver_snapshot_load_seconds_total", "counter",
              "Time spent reading data dictionaries' users into memory.");
  text.Sample("dictserver_snapshot_load_seconds_total",
              static_cast<double>(snapshot_load_us_.load(kRelaxed)) / 1e6);
  text.Family("dictserver_reloads_total", "counter", "Settings read again on SIGHUP, by result.");
  pair("dictserver_reloads_total", "result", "applied", reloads_applied_, "refused",
       reloads_refused_);
  return text.Take();
}

}  // namespace dictserver
