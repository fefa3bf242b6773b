// Latency figures for the benchmarks: collect samples, print median and 99th percentile.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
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
  size_t index = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

inline void PrintLatency(const char* what, std::vector<double>& samples, double target_ms) {
  double median = Quantile(samples, 0.5);
  double p99 = Quantile(samples, 0.99);
  std::printf("%-44s median %8.3f ms   p99 %8.3f ms   (%zu runs; target median <= %g ms: %s)\n",
              what, median, p99, samples.size(), target_ms, median <= target_ms ? "met" : "MISSED");
}

}  // namespace bench
