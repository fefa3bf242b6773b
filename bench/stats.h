// Figures for the benchmarks: latency samples (median and 99th percentile), a process's memory
// and processor time.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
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

// The median of values, which stay in their order.
inline double Median(std::vector<double> values) { return Quantile(values, 0.5); }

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

// The processor time that clock (CLOCK_THREAD_CPUTIME_ID, CLOCK_PROCESS_CPUTIME_ID) has counted,
// in milliseconds.
inline double CpuClockMs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Processor seconds (user and system) that getrusage counts for who: RUSAGE_SELF (this process,
// all its threads) or RUSAGE_CHILDREN (its children that have been waited for).
inline double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processor seconds of a process: in user mode and in the kernel on its behalf.
struct CpuTimes {
  double user = 0;
  double system = 0;
  double Total() const { return user + system; }
  CpuTimes operator-(const CpuTimes& earlier) const {
    return {user - earlier.user, system - earlier.system};
  }
  CpuTimes& operator+=(const CpuTimes& more) {
    user += more.user;
    system += more.system;
    return *this;
  }
};

// The processor times of a running process (fields 14 and 15 of /proc/PID/stat); zeros when
// unknown.
inline CpuTimes ProcessCpuTimes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return {};
  std::istringstream fields(text.substr(name_end + 2));  // after the command's name
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {static_cast<double>(user) / ticks, static_cast<double>(system) / ticks};
}

}  // namespace bench
