/*
 * Times pieces of work and sets them beside a floor, one PBKDF2 computation. Measure yields a
 * Sample of wall and processor time, and TimeFloorPbkdf2 uses it on FloorPbkdf2. TimePaired
 * collects samples of a figure and its floor in turn, and PrintPaired reduces them through
 * Paired's medians to one line of output.
 */
#include "bench/floor.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "bench/stats.h"
#include "scram/hmac_sha256.h"

namespace bench {
namespace {

constexpr unsigned kIterations = 4096;  // dictionary::kDefaultIterations
constexpr size_t kDigest = 32;

// The median of each field apart.
Sample Medians(const std::vector<Sample>& samples) {
  // The two medians may come from different samples: (wall 1, cpu 5), (2, 9) and (3, 4) give (2,
  // 5).
  std::vector<double> wall, cpu;
  for (const Sample& sample : samples) {
    wall.push_back(sample.wall_ms);
    cpu.push_back(sample.cpu_ms);
  }
  return {Quantile(wall, 0.5), Quantile(cpu, 0.5)};
}

}  // namespace

std::array<unsigned char, 32> FloorPbkdf2(std::string_view password, std::string_view salt,
                                          unsigned iterations) {
  const base::Secret salted = scram::Pbkdf2HmacSha256(password, salt, iterations);
  std::array<unsigned char, 32> result;
  std::memcpy(result.data(), salted.view().data(), result.size());
  return result;
}

Sample Measure(const std::function<void()>& work) {
  auto processor_ms = [] {
    timespec self{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &self);
    // RUSAGE_CHILDREN includes a child only once it has been waited for, so work must wait for the
    // processes it starts or their time is missed.
    return 1000 * CpuSeconds(RUSAGE_CHILDREN) + 1000 * static_cast<double>(self.tv_sec) +
           static_cast<double>(self.tv_nsec) / 1e6;
  };
  const double cpu_before = processor_ms();
  const auto begin = Clock::now();
  work();
  Sample sample;
  sample.wall_ms = Milliseconds(Clock::now() - begin);
  sample.cpu_ms = processor_ms() - cpu_before;
  return sample;
}

Sample TimeFloorPbkdf2() {
  static const char kPassword[] = "a password of the floor";
  static const char kSalt[] = "sixteen byte slt";
  std::array<unsigned char, 32> ours{};
  const Sample sample = Measure([&] { ours = FloorPbkdf2(kPassword, kSalt, kIterations); });
  // Only the first call compares with OpenSSL, and it does so after Measure has returned, so the
  // check never enters a sample.
  static bool checked = false;
  if (!checked) {
    unsigned char openssl[kDigest];
    if (PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1,
                          reinterpret_cast<const unsigned char*>(kSalt), sizeof kSalt - 1,
                          kIterations, EVP_sha256(), kDigest, openssl) != 1 ||
        std::memcmp(openssl, ours.data(), kDigest) != 0) {
      std::fprintf(stderr, "the PBKDF2 floor differs from OpenSSL's PKCS5_PBKDF2_HMAC\n");
      std::exit(1);
    }
    checked = true;
  }
  return sample;
}

Sample MedianFloorPbkdf2(int runs) {
  std::vector<Sample> samples;
  samples.reserve(static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) samples.push_back(TimeFloorPbkdf2());
  return Medians(samples);
}

Sample Paired::LineMedian() const { return Medians(line); }
Sample Paired::FloorMedian() const { return Medians(floor); }
Sample Paired::RatioMedian() const {
  std::vector<Sample> ratios;
  for (size_t i = 0; i < line.size() && i < floor.size(); ++i) {
    ratios.push_back({line[i].wall_ms / floor[i].wall_ms, line[i].cpu_ms / floor[i].cpu_ms});
  }
  return Medians(ratios);
}

Paired TimePaired(const std::function<Sample()>& line, const std::function<Sample()>& floor,
                  int pairs) {
  Paired paired;
  for (int i = 0; i < pairs; ++i) {
    paired.floor.push_back(floor());
    paired.line.push_back(line());
  }
  return paired;
}

void PrintPaired(const std::string& what, const Paired& paired, const std::string& beside,
                 double target, const char* unit) {
  const Sample line = paired.LineMedian();
  const Sample floor = paired.FloorMedian();
  const Sample ratio = paired.RatioMedian();
  char verdict[64] = "";
  // The verdict uses the unrounded processor ratio: 2.004 against a target of 2.0 prints as 2.00x
  // yet is over it. Without a target, verdict stays empty.
  if (target > 0) {
    std::snprintf(verdict, sizeof verdict, "  (target <= %.1fx: %s)", target,
                  Verdict(ratio.cpu_ms <= target));
  }
  std::printf("%-40s %8.3f %s (%8.3f) | %-34s %8.3f %s (%8.3f) | %5.2fx (%5.2fx)%s\n", what.c_str(),
              line.cpu_ms, unit, line.wall_ms, beside.c_str(), floor.cpu_ms, unit, floor.wall_ms,
              ratio.cpu_ms, ratio.wall_ms, verdict);
}

}  // namespace bench
