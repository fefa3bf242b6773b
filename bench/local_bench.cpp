// A warm local check: one check (connect, login, disconnect) through the engine's C API on the
// local server, in a process that has checked before, as Project1 does when Check is pressed
// again. Its floor is one PBKDF2 (see bench/floor.h), timed in alternation with it. The same client
// checks a dictionary of 1 user and one of 1,000 users. A folder of free tables, which needs no
// login, is timed too. What a new process per check pays is dictcheck_bench's.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench/cycles.h"
#include "bench/floor.h"
#include "bench/stats.h"
#include "engine/ace.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPairs = 400;
constexpr double kTarget = 1.3;  // a warm check within 1.3x of its PBKDF2
const std::string kUser = "bench";

bench::Sample TimeCheck(const std::string& path) {
  return bench::Measure([&] { bench::Cycle(path, kUser, ADS_LOCAL_SERVER); });
}

}  // namespace

int main() {
  fs::path folder = fs::temp_directory_path() / ("local_bench." + std::to_string(getpid()));
  fs::create_directories(folder);
  const std::string one = (folder / "ONE.ADD").string();
  const std::string thousand = (folder / "THOUSAND.ADD").string();
  std::vector<std::string> names = bench::UserNames(999);
  names.push_back(kUser);
  bench::MakeDictionary(DICTADMIN, one, {kUser});
  bench::MakeDictionary(DICTADMIN, thousand, names);

  for (int i = 0; i < 20; ++i) TimeCheck(one);  // warm the caches
  std::printf(
      "A warm local check (connect, login, disconnect) beside its floor: one PBKDF2 of 4,096 "
      "iterations at two SHA-256 compressions each. %d pairs, each timed in turn; processor "
      "time, wall time in brackets.\n",
      kPairs);
  for (const auto& [what, path] : {std::pair{"warm local check, 1 user", &one},
                                   std::pair{"warm local check, 1,000 users", &thousand}}) {
    const bench::Paired paired =
        bench::TimePaired([&] { return TimeCheck(*path); }, bench::TimeFloorPbkdf2, kPairs);
    bench::PrintPaired(what, paired, "its floor: one PBKDF2", kTarget);
  }

  std::vector<double> on_folder;
  for (int i = 0; i < 5000; ++i) {
    const auto start = bench::Clock::now();
    ADSHANDLE handle = 0;
    if (AdsConnect60(folder.c_str(), ADS_LOCAL_SERVER, "", "", 0, &handle) != AE_SUCCESS ||
        AdsDisconnect(handle) != AE_SUCCESS) {
      std::fprintf(stderr, "the check of the folder failed\n");
      return 1;
    }
    on_folder.push_back(bench::Milliseconds(bench::Clock::now() - start));
  }
  bench::PrintLatency("local check, folder of free tables", on_folder, 0.2);
  fs::remove_all(folder);
  return 0;
}
