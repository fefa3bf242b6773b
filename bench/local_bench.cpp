// One check through the engine's C API (connect, then disconnect) on the local server, against a
// dictionary at the default iteration count and against a folder of free tables.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/stats.h"
#include "dictionary/dictionary.h"
#include "engine/ace.h"

namespace fs = std::filesystem;

namespace {

std::vector<double> TimeChecks(const std::string& path, const char* user, const char* password,
                               int runs) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    auto start = bench::Clock::now();
    ADSHANDLE handle = 0;
    UNSIGNED32 status = AdsConnect60(path.c_str(), ADS_LOCAL_SERVER, user, password, 0, &handle);
    if (status == AE_SUCCESS) status = AdsDisconnect(handle);
    samples.push_back(bench::Milliseconds(bench::Clock::now() - start));
    if (status != AE_SUCCESS) {
      char text[ADS_MAX_ERROR_LEN];
      UNSIGNED16 length = sizeof text;
      UNSIGNED32 code = 0;
      AdsGetLastError(&code, text, &length);
      std::fprintf(stderr, "check failed: %u %s\n", code, text);
      std::exit(1);
    }
  }
  return samples;
}

}  // namespace

int main() {
  fs::path folder = fs::temp_directory_path() / ("local_bench." + std::to_string(getpid()));
  fs::create_directories(folder);
  std::string dictionary = (folder / "BENCH.ADD").string();
  dictionary::Dictionary::Create(dictionary);
  dictionary::Dictionary::OpenForUpdate(dictionary).AddUser("bench", "bench-password");

  TimeChecks(dictionary, "bench", "bench-password", 20);  // warm the caches
  auto on_dictionary = TimeChecks(dictionary, "bench", "bench-password", 500);
  auto on_folder = TimeChecks(folder.string(), "", "", 5000);
  bench::PrintLatency("local check, dictionary (4096 iterations)", on_dictionary, 5);
  bench::PrintLatency("local check, folder of free tables", on_folder, 0.2);
  fs::remove_all(folder);
  return 0;
}
