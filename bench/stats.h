// Figures for the benchmarks: latency samples (median and 99th percentile) and a process's memory.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sorts samples (milliseconds) in place and returns the value at quantile q (0..1).
inline double Quantile(std::vector<double>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t index = static_cast<size_t>(std::lround(q * static_cast<double>(samples.size() - 1)));
  return samples[std::min(index, samples.size() - 1)];
}

inline void PrintLatency(const char* what, std::vector<double>& samples, double target_ms) {
  double median = Quantile(samples, 0.5);
  double p99 = Quantile(samples, 0.99);
  std::printf("%-44s median %8.3f ms   p99 %8.3f ms   (%zu runs; target median <= %g ms: %s)\n",
              what, median, p99, samples.size(), target_ms, median <= target_ms ? "met" : "MISSED");
}

inline const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

// The resident memory of a process in KiB (VmRSS of /proc/PID/status); -1 when unknown.
inline long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace bench
