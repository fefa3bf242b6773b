// dictserver under load, through the engine's C API: full cycles (connect, SCRAM login, open the
// dictionary, goodbye) per second with 1, 8 and 64 client threads, their latency, and the
// server's resident memory with 10,000 idle sessions open.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/stats.h"
#include "dictionary/dictionary.h"
#include "dictserver/server_process.h"
#include "engine/ace.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";
constexpr auto kRunTime = std::chrono::seconds(3);
constexpr size_t kIdleSessions = 10000;

[[noreturn]] void Fail(const char* what) {
  char text[ADS_MAX_ERROR_LEN];
  UNSIGNED16 length = sizeof text;
  UNSIGNED32 code = 0;
  AdsGetLastError(&code, text, &length);
  std::fprintf(stderr, "%s failed: %u %s\n", what, code, text);
  std::exit(1);
}

ADSHANDLE Open(const std::string& path) {
  ADSHANDLE handle = 0;
  if (AdsConnect60(path.c_str(), ADS_REMOTE_SERVER, kUser, kPassword, 0, &handle) != AE_SUCCESS) {
    Fail("connect");
  }
  return handle;
}

// Full cycles by clients threads for kRunTime; prints rate and latency.
void RunCycles(const std::string& path, int clients) {
  std::vector<std::vector<double>> samples(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  std::atomic<bool> go{false};
  const auto start = bench::Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      AdsDisconnect(Open(path));  // the first login of each thread computes the salted password
      while (!go) std::this_thread::yield();
      std::vector<double>& mine = samples[static_cast<size_t>(c)];
      while (bench::Clock::now() - start < kRunTime) {
        auto begin = bench::Clock::now();
        if (AdsDisconnect(Open(path)) != AE_SUCCESS) Fail("disconnect");
        mine.push_back(bench::Milliseconds(bench::Clock::now() - begin));
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(bench::Clock::now() - start).count();

  std::vector<double> all;
  for (auto& some : samples) all.insert(all.end(), some.begin(), some.end());
  const double rate = static_cast<double>(all.size()) / seconds;
  const double median = bench::Quantile(all, 0.5);
  const double p99 = bench::Quantile(all, 0.99);
  std::printf("%2d clients: %7.0f cycles/s   median %7.3f ms   p99 %7.3f ms", clients, rate, median,
              p99);
  if (clients == 64) {
    std::printf("   (targets >= 5000 cycles/s: %s, p99 < 20 ms: %s)",
                rate >= 5000 ? "met" : "MISSED", p99 < 20 ? "met" : "MISSED");
  }
  std::printf("\n");
}

}  // namespace

int main() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < kIdleSessions + 100) {
    std::fprintf(stderr, "the open file limit (%lu) is too low for %zu sessions; raise ulimit -n\n",
                 static_cast<unsigned long>(limit.rlim_cur), kIdleSessions);
    return 1;
  }

  const fs::path folder = fs::temp_directory_path() / ("server_bench." + std::to_string(getpid()));
  fs::create_directories(folder / "d");
  const std::string file = (folder / "d" / "BENCH.ADD").string();
  dictionary::Dictionary::Create(file);
  dictionary::Dictionary::OpenForUpdate(file).AddUser(kUser, kPassword);
  std::ofstream(folder / "dictserver.ini")
      << "[Server]\nPort = 0\nMaxSessions = " << kIdleSessions + 100
      << "\nMaxSessionsPerPeer = " << kIdleSessions + 100  // every client is on 127.0.0.1
      << "\n[Roots]\nD = " << (folder / "d").string() << "\n";

  {
    dictserver::ServerProcess server(DICTSERVER_PATH, (folder / "dictserver.ini").string(),
                                     "/dev/null");
    std::ofstream(folder / "ace.ini") << "[Remote]\nPort = " << server.port() << "\n";
    setenv("ACE_SETTINGS", (folder / "ace.ini").c_str(), 1);
    const std::string path = "\\\\127.0.0.1:" + std::to_string(server.port()) + "\\D\\BENCH.ADD";

    std::printf(
        "dictserver on 127.0.0.1:%u, %u cores; a cycle is connect, SCRAM-SHA-256 login "
        "(%u iterations), open the dictionary, goodbye.\n"
        "Each client keeps its salted password between cycles, as SCRAM allows, so the "
        "PBKDF2 runs once per client thread; the server keeps a dictionary's verifiers while the "
        "file is unchanged.\n",
        server.port(), std::thread::hardware_concurrency(), dictionary::kDefaultIterations);
    for (int clients : {1, 8, 64}) RunCycles(path, clients);

    const long before = bench::ResidentKiB(server.pid());
    std::vector<ADSHANDLE> idle(kIdleSessions);
    std::vector<std::thread> openers;
    for (size_t t = 0; t < 8; ++t) {
      openers.emplace_back([&, t] {
        for (size_t i = t; i < idle.size(); i += 8) idle[i] = Open(path);
      });
    }
    for (auto& opener : openers) opener.join();
    const long with_idle = bench::ResidentKiB(server.pid());
    std::printf(
        "server memory: %.1f MiB resident before, %.1f MiB with %zu idle sessions open "
        "(target <= 100 MiB: %s)\n",
        before / 1024.0, with_idle / 1024.0, kIdleSessions,
        with_idle <= 100 * 1024 ? "met" : "MISSED");
    for (ADSHANDLE handle : idle) AdsDisconnect(handle);
    server.Stop();
  }
  fs::remove_all(folder);
  return 0;
}
