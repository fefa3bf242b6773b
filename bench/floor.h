// Floors for the benchmarks, and how a figure is set beside its floor.
//
// The PBKDF2 floor is PBKDF2-HMAC-SHA-256 computed the fastest way SHA-256 allows, the way the
// engine, dictserver and dictadmin compute it (scram/hmac_sha256.h): HMAC's inner and outer states
// are computed once per password, so each iteration costs exactly two SHA-256 compressions
// (OpenSSL's, which use the CPU's SHA instructions); pbkdf2_probe sets it beside bare
// compressions. Whatever a login or an import does beyond that is overhead the benchmarks show.
//
// A machine's speed drifts from second to second, so a figure and its floor are timed in
// alternation, sample by sample, and compared by the median of their pairs' ratios.
// Functions here are safe to call from one thread at a time.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// The salted password of RFC 5802 at iterations, computed as the floor computes it; equal to
// OpenSSL's PKCS5_PBKDF2_HMAC with SHA-256.
std::array<unsigned char, 32> FloorPbkdf2(std::string_view password, std::string_view salt,
                                          unsigned iterations);

// One measured piece of work: its time on the clock, and the processor time (user and system)
// that this process and the children it waited for spent on it. On a machine shared with other
// work the clock also counts others' turns; the processor time counts only this work's.
struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// Runs work once and measures it. Other threads of this process must be idle meanwhile.
Sample Measure(const std::function<void()>& work);

// One FloorPbkdf2 at the default iteration count, measured. Exits the benchmark if its output
// ever differs from OpenSSL's.
Sample TimeFloorPbkdf2();

// The medians of runs TimeFloorPbkdf2: one floor sample beside a longer figure.
Sample MedianFloorPbkdf2(int runs);

// Samples of a figure and of its floor (or of another program it is set beside), taken in
// alternation, and the medians of their pairs' ratios.
struct Paired {
  std::vector<Sample> line;
  std::vector<Sample> floor;  // of the same pair index
  Sample LineMedian() const;
  Sample FloorMedian() const;
  Sample RatioMedian() const;  // median over pairs of line[i] / floor[i], each field apart
};

// Takes pairs samples of line and of floor, one of each in turn (the floor first).
Paired TimePaired(const std::function<Sample()>& line, const std::function<Sample()>& floor,
                  int pairs);

// One line: what is measured, its median processor time and (in brackets) its median wall time,
// the same of what it is set beside, the median ratios of processor time and of wall time, and
// the target on the ratio of processor times (<= target: "met", else "MISSED"; none when
// target <= 0). unit names both figures, "ms" or "s".
void PrintPaired(const std::string& what, const Paired& paired, const std::string& beside,
                 double target, const char* unit = "ms");

}  // namespace bench
