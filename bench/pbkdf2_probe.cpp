// PBKDF2-HMAC-SHA-256 at 4,096 iterations on one thread, measured interleaved, round by round:
// this project's (scram/hmac_sha256.h, the HMAC states computed once), OpenSSL's
// PKCS5_PBKDF2_HMAC, and the floor beneath both, 8,192 bare SHA-256 compressions; beside them a
// warm local check through the C API, whose cost is one such PBKDF2 and what surrounds it.
// Figures are medians of processor time on this thread, so that other processes on the machine
// count for as little as they can.
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_Transform: the bare compression

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/stats.h"
#include "dictionary/dictionary.h"
#include "engine/ace.h"
#include "scram/hmac_sha256.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned kIterations = 4096;
constexpr char kPassword[] = "bench-password";
constexpr char kSalt[] = "0123456789abcdef";

void Ours() { scram::Pbkdf2HmacSha256(kPassword, kSalt, kIterations); }

void OpenSsls() {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, reinterpret_cast<const unsigned char*>(kSalt),
                    sizeof kSalt - 1, kIterations, EVP_sha256(), sizeof out, out);
}

void BareCompressions() {
  SHA256_CTX state;
  SHA256_Init(&state);
  unsigned char block[SHA256_CBLOCK] = {};
  for (unsigned i = 0; i < 2 * kIterations; ++i) {
    block[0] = static_cast<unsigned char>(state.h[0]);  // each depends on the one before
    SHA256_Transform(&state, block);
  }
}

void LocalCheck(const std::string& dictionary) {
  ADSHANDLE handle = 0;
  UNSIGNED32 status =
      AdsConnect60(dictionary.c_str(), ADS_LOCAL_SERVER, "bench", kPassword, 0, &handle);
  if (status == AE_SUCCESS) status = AdsDisconnect(handle);
  if (status != AE_SUCCESS) {
    std::fprintf(stderr, "the local check failed: %u\n", status);
    std::exit(1);
  }
}

}  // namespace

int main() {
  const fs::path folder = fs::temp_directory_path() / ("pbkdf2_probe." + std::to_string(getpid()));
  fs::create_directories(folder);
  const std::string dictionary = (folder / "BENCH.ADD").string();
  dictionary::Dictionary::Create(dictionary);
  dictionary::Dictionary::OpenForUpdate(dictionary).AddUser("bench", kPassword);

  struct Line {
    const char* what;
    std::function<void()> run;
    std::vector<double> samples;
  };
  std::vector<Line> lines = {
      {"PBKDF2, HMAC states computed once (ours)", Ours, {}},
      {"PBKDF2, OpenSSL's PKCS5_PBKDF2_HMAC", OpenSsls, {}},
      {"8,192 bare SHA-256 compressions", BareCompressions, {}},
      {"warm local check (C API, local server)", [&] { LocalCheck(dictionary); }, {}},
  };
  for (Line& line : lines) line.run();  // warm
  for (int round = 0; round < 400; ++round) {
    for (Line& line : lines) {
      const double begin = bench::CpuClockMs(CLOCK_THREAD_CPUTIME_ID);
      line.run();
      line.samples.push_back(bench::CpuClockMs(CLOCK_THREAD_CPUTIME_ID) - begin);
    }
  }
  std::vector<double> medians;
  for (Line& line : lines) {
    medians.push_back(bench::Quantile(line.samples, 0.5));
    std::printf("%-44s median %7.3f ms processor time\n", line.what, medians.back());
  }
  std::printf("ours / OpenSSL's %.2f; ours / bare compressions %.2f\n", medians[0] / medians[1],
              medians[0] / medians[2]);
  const double ratio = medians[3] / medians[0];
  std::printf("warm local check / our PBKDF2 %.2f (target 1.3: %s)\n", ratio,
              bench::Verdict(ratio <= 1.3));
  fs::remove_all(folder);
  return 0;
}
