// dictserver under load: remote cycles per second and their latency at 1, 8 and 64 clients, for
// a client that reuses its salted password and for one that computes it (one PBKDF2) every
// cycle, each with 1 user and with 1,000 distinct users by the same clients (see bench/cycles.h
// for how each client is modelled); each line right after its floor (bare TCP to an echo server,
// or the client's PBKDF2), with the server's processor time per cycle beside the echo server's;
// and the server's resident memory with 10,000 idle sessions open.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/cycles.h"
#include "bench/floor.h"
#include "bench/stats.h"
#include "bench/tcp_floor.h"
#include "engine/ace.h"
#include "testsupport/server_process.h"

namespace fs = std::filesystem;

namespace {

// Each figure runs this long; a short run keeps the whole benchmark within a few minutes.
constexpr std::chrono::milliseconds kRunTime(2000);
// The server against the echo server: pairs of runs of each, in turn, of which the line gives
// the pair whose ratio is the median, as the machine's speed drifts between runs.
constexpr int kPairs = 5;
constexpr std::chrono::milliseconds kPairRunTime(1000);
constexpr size_t kIdleSessions = 10000;
// dictserver keeps no verifiers of a file changed within the last two seconds.
constexpr std::chrono::milliseconds kSettleTime(2100);
// cycle_client processes of the reused lines: enough for every one of 1,000 names to be kept by
// the process that uses it (the engine keeps 8).
constexpr size_t kClientProcesses = 1000 / 8;

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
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
  // A name of many letters: the clients that compute the PBKDF2 every cycle take its spellings in
  // turn (see bench/cycles.h).
  const std::vector<std::string> one_user = {"theonlyuserofthisdictionary"};
  const std::vector<std::string> thousand_users = bench::UserNames(1000);
  bench::MakeDictionary(DICTADMIN, (folder / "d" / "ONE.ADD").string(), one_user);
  bench::MakeDictionary(DICTADMIN, (folder / "d" / "THOUSAND.ADD").string(), thousand_users);
  const auto made = bench::Clock::now();
  {
    std::string share;
    auto server_process = bench::StartServer(folder, kIdleSessions + 100, share);
    testsupport::ServerProcess& server = *server_process;
    const unsigned cores = std::thread::hardware_concurrency();

    std::printf(
        "dictserver on 127.0.0.1:%u, %u cores. A cycle is connect, SCRAM-SHA-256 login (4,096 "
        "iterations), open the dictionary, goodbye; clients and server share the cores. Each "
        "figure runs %.0f s, right after its floor, but for the salted password reused.\n"
        "Salted password reused: clients are %zu cycle_client processes (enough to keep 1,000 "
        "names), whether they log in as 1 user or as 1,000; the floor is the bare-TCP echo server "
        "(3 exchanges per cycle, as under TLS = prefer without TLS), and the target is "
        "dictserver's processor time per cycle within 3x of the echo server's; %d pairs of "
        "%.0f s runs, the floor first in each, of which the lines give the pair of the median "
        "ratio.\n"
        "PBKDF2 every cycle: clients are threads; the floor is min(clients, cores) / one PBKDF2 "
        "(states computed once), timed right before.\n",
        server.port(), cores, std::chrono::duration<double>(kRunTime).count(), kClientProcesses,
        kPairs, std::chrono::duration<double>(kPairRunTime).count());
    std::this_thread::sleep_until(made + kSettleTime);

    struct Users {
      const std::vector<std::string>* names;
      const char* file;
      const char* what;
    } user_sets[] = {{&one_user, "ONE.ADD", "1 user"},
                     {&thousand_users, "THOUSAND.ADD", "1,000 users"}};
    for (int clients : {1, 8, 64}) {
      const std::string who = std::to_string(clients) + (clients == 1 ? " client" : " clients");
      for (const Users& users : user_sets) {
        // The one user's name once per name slot of the 1,000 users: the same client processes.
        const std::vector<std::string> names =
            users.names->size() == 1 ? std::vector<std::string>(thousand_users.size(), one_user[0])
                                     : *users.names;
        struct Pair {
          bench::CycleFigures echo, figures;
          double times;  // the server's processor time per cycle over the echo server's
        };
        std::vector<Pair> pairs;
        for (int i = 0; i < kPairs; ++i) {
          const bench::CycleFigures echo = bench::RunTcpFloor(clients, 3, kPairRunTime);
          const bench::CycleFigures figures =
              bench::RunCycles(share + users.file, names, clients, bench::Salting::kReused,
                               kPairRunTime, server.pid());
          pairs.push_back({echo, figures, figures.server_cpu_ms / echo.server_cpu_ms});
        }
        std::sort(pairs.begin(), pairs.end(),
                  [](const Pair& a, const Pair& b) { return a.times < b.times; });
        const auto& [echo, figures, times] = pairs[pairs.size() / 2];
        bench::PrintCycles("bare TCP echo, " + who, echo, "(the floor: no engine, no server work)");
        // The kernel's work for the server's sockets is counted apart: the server's kernel time
        // alone over the echo server's whole time says how far the kernel leaves the target.
        char target[256];
        std::snprintf(target, sizeof target,
                      "(server %.3f ms/cycle, %.3f of it in the kernel; echo server %.3f, %.3f: "
                      "%.2fx, the kernel's part alone %.2fx; target <= 3x: %s)",
                      figures.server_cpu_ms, figures.server_system_ms, echo.server_cpu_ms,
                      echo.server_system_ms, times, figures.server_system_ms / echo.server_cpu_ms,
                      bench::Verdict(times <= 3));
        bench::PrintCycles(std::string("salted password reused, ") + users.what + ", " + who,
                           figures, target);
      }
      for (const Users& users : user_sets) {
        const double pbkdf2_ms = bench::MedianFloorPbkdf2(200).cpu_ms;
        const bench::CycleFigures figures =
            bench::RunCycles(share + users.file, *users.names, clients, bench::Salting::kEveryCycle,
                             kRunTime, server.pid());
        const double floor =
            std::min<unsigned>(static_cast<unsigned>(clients), cores) * 1000 / pbkdf2_ms;
        char target[160];
        std::snprintf(target, sizeof target, "(floor %.0f cycles/s at one PBKDF2 %.3f ms: %.0f%%)",
                      floor, pbkdf2_ms, 100 * figures.per_second / floor);
        bench::PrintCycles(std::string("PBKDF2 every cycle, ") + users.what + ", " + who, figures,
                           target);
      }
    }

    const std::string path = share + "ONE.ADD";
    const long before = bench::ResidentKiB(server.pid());
    std::vector<ADSHANDLE> idle(kIdleSessions);
    std::vector<std::thread> openers;
    const std::string name = one_user[0];
    const std::string password = bench::PasswordOf(name);
    for (size_t t = 0; t < 8; ++t) {
      openers.emplace_back([&, t] {
        for (size_t i = t; i < idle.size(); i += 8) {
          if (AdsConnect60(path.c_str(), ADS_REMOTE_SERVER, name.c_str(), password.c_str(), 0,
                           &idle[i]) != AE_SUCCESS) {
            std::fprintf(stderr, "an idle session could not be opened\n");
            std::exit(1);
          }
        }
      });
    }
    for (auto& opener : openers) opener.join();
    const long with_idle = bench::ResidentKiB(server.pid());
    std::printf(
        "server memory: %.1f MiB resident before, %.1f MiB with %zu idle sessions open "
        "(target <= 100 MiB: %s)\n",
        static_cast<double>(before) / 1024.0, static_cast<double>(with_idle) / 1024.0,
        kIdleSessions, bench::Verdict(with_idle <= 100L * 1024));
    for (ADSHANDLE handle : idle) AdsDisconnect(handle);
    server.Stop();
  }
  fs::remove_all(folder);
  return 0;
}
