// The price of TLS: remote cycles per second and their 99th percentile with 1, 8 and 64 client
// threads against one dictserver, in clear (TLS = disable) and over TLS with a full handshake
// per cycle (TLS = verify-full, the login bound to the channel), in one run. A PostgreSQL column
// needs a PostgreSQL server on this machine; it is skipped when none is installed.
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
#include "engine/test_certificates.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";
constexpr auto kRunTime = std::chrono::seconds(3);

struct Figures {
  double rate = 0;  // cycles per second
  double p99 = 0;   // milliseconds
};

// One cycle: connect, log in, open the dictionary, goodbye. Ends the program on a failure.
void Cycle(const std::string& path) {
  ADSHANDLE handle = 0;
  if (AdsConnect60(path.c_str(), ADS_REMOTE_SERVER, kUser, kPassword, 0, &handle) == AE_SUCCESS &&
      AdsDisconnect(handle) == AE_SUCCESS) {
    return;
  }
  struct {
    UNSIGNED32 code = 0;
    char text[ADS_MAX_ERROR_LEN] = "";
    UNSIGNED16 size = sizeof text;
  } last;
  AdsGetLastError(&last.code, last.text, &last.size);
  std::fprintf(stderr, "a cycle failed: %u %s\n", last.code, last.text);
  std::exit(1);
}

// clients threads running cycles for kRunTime, after one cycle each to warm up (the first login
// of a thread computes its salted password).
Figures Measure(const std::string& path, int clients) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<int> warm{0};
  std::atomic<bench::Clock::rep> start{0};
  std::vector<std::thread> threads;
  for (auto& mine : latencies) {
    threads.emplace_back([&] {
      Cycle(path);
      if (++warm == clients) start = bench::Clock::now().time_since_epoch().count();
      while (start == 0) std::this_thread::yield();
      const bench::Clock::time_point end =
          bench::Clock::time_point(bench::Clock::duration(start)) + kRunTime;
      for (auto begin = bench::Clock::now(); begin < end; begin = bench::Clock::now()) {
        Cycle(path);
        mine.push_back(bench::Milliseconds(bench::Clock::now() - begin));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const bench::Clock::time_point began{bench::Clock::duration(start)};
  std::vector<double> all;
  for (auto& some : latencies) all.insert(all.end(), some.begin(), some.end());
  const double seconds = std::chrono::duration<double>(bench::Clock::now() - began).count();
  return {static_cast<double>(all.size()) / seconds, bench::Quantile(all, 0.99)};
}

void UseClient(const fs::path& settings, unsigned short port, const std::string& tls,
               const fs::path& ca) {
  std::ofstream(settings) << "[Remote]\nPort = " << port << "\nTLS = " << tls
                          << "\nCAFile = " << ca.string() << "\n";
  setenv("ACE_SETTINGS", settings.c_str(), 1);
}

}  // namespace

int main() {
  const fs::path folder = fs::temp_directory_path() / ("tls_bench." + std::to_string(getpid()));
  fs::create_directories(folder / "d");
  const ace::testing::TestCertificates certificates(folder);
  const std::string file = (folder / "d" / "BENCH.ADD").string();
  dictionary::Dictionary::Create(file);
  dictionary::Dictionary::OpenForUpdate(file).AddUser(kUser, kPassword);
  std::ofstream(folder / "dictserver.ini")
      << "[Server]\nPort = 0\n[Roots]\nD = " << (folder / "d").string()
      << "\n[TLS]\nCertificate = " << certificates.server.certificate.string()
      << "\nKey = " << certificates.server.key.string() << "\n";
  {
    dictserver::ServerProcess server(DICTSERVER_PATH, (folder / "dictserver.ini").string(),
                                     "/dev/null");
    const std::string path = "\\\\127.0.0.1:" + std::to_string(server.port()) + "\\D\\BENCH.ADD";
    std::printf(
        "dictserver with [TLS] on 127.0.0.1:%u, %u cores; a cycle is connect, login, open the "
        "dictionary, goodbye.\nTLS: verify-full, TLS 1.3 with a P-256 certificate, a full "
        "handshake per cycle (no resumption), SCRAM-SHA-256-PLUS.\n",
        server.port(), std::thread::hardware_concurrency());
    std::printf("%8s  %22s  %22s  %s\n", "clients", "plain cycles/s  p99", "TLS cycles/s  p99",
                "PostgreSQL sslmode=require");
    const bool postgres = std::system("command -v postgres pg_ctl >/dev/null 2>&1") == 0;
    for (int clients : {1, 8, 64}) {
      UseClient(folder / "ace.ini", server.port(), "disable", certificates.ca);
      const Figures plain = Measure(path, clients);
      UseClient(folder / "ace.ini", server.port(), "verify-full", certificates.ca);
      const Figures tls = Measure(path, clients);
      std::printf("%8d  %12.0f %7.2f ms  %12.0f %7.2f ms  %s\n", clients, plain.rate, plain.p99,
                  tls.rate, tls.p99, postgres ? "not measured" : "skipped: not installed");
      if (clients == 64) {
        const double cost = plain.rate / tls.rate;
        std::printf("TLS costs %.2fx the cycles/s of plain TCP at 64 clients (target <= 2x: %s)\n",
                    cost, cost <= 2 ? "met" : "MISSED");
      }
    }
    server.Stop();
  }
  fs::remove_all(folder);
  return 0;
}
