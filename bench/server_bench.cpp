// dictserver under load: remote cycles per second and their latency at 1, 8 and 64 clients, for
// a client that reuses its salted password and for one that computes it (one PBKDF2) every
// cycle, each with 1 user and with 1,000 distinct users (see bench/cycles.h for how each client
// is modelled); the floors that the client's PBKDF2 and bare TCP set, measured in the same run;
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
#include "bench/stats.h"
#include "bench/tcp_floor.h"
#include "engine/ace.h"
#include "scram/verifier.h"
#include "testsupport/server_process.h"

namespace fs = std::filesystem;

namespace {

// Each figure runs this long; a short run keeps the whole benchmark within a few minutes.
constexpr std::chrono::milliseconds kRunTime(2000);
constexpr size_t kIdleSessions = 10000;
// dictserver keeps no verifiers of a file changed within the last two seconds.
constexpr std::chrono::milliseconds kSettleTime(2100);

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
        "dictserver on 127.0.0.1:%u, %u cores. A cycle is connect, SCRAM-SHA-256 login (%u "
        "iterations), open the dictionary, goodbye; clients and server share the cores. Each "
        "figure runs %.0f s.\n"
        "A client that computes its PBKDF2 every cycle has a floor: min(clients, cores) divided by "
        "the time of one PBKDF2 on one thread. This machine's speed drifts, so that time is "
        "measured again just before each such line.\n",
        server.port(), cores, scram::kDefaultIterations,
        std::chrono::duration<double>(kRunTime).count());
    // A cycle under the default TLS = prefer, against a server without TLS, is three exchanges
    // (the offer of TLS, the open request, the proof) and a goodbye.
    for (int clients : {1, 8, 64}) {
      const bench::CycleFigures floor = bench::RunTcpFloor(clients, 3, kRunTime);
      bench::PrintCycles("bare TCP, 3 exchanges, " + std::to_string(clients) + " client" +
                             (clients == 1 ? "" : "s"),
                         floor, "(the floor: no engine, no server work)");
    }
    std::this_thread::sleep_until(made + kSettleTime);

    struct Mode {
      bench::Salting salting;
      const char* name;
    } modes[] = {{bench::Salting::kReused, "salted password reused"},
                 {bench::Salting::kEveryCycle, "PBKDF2 every cycle"}};
    struct Users {
      const std::vector<std::string>* names;
      const char* file;
    } user_sets[] = {{&one_user, "ONE.ADD"}, {&thousand_users, "THOUSAND.ADD"}};
    for (const Mode& mode : modes) {
      for (const Users& users : user_sets) {
        for (int clients : {1, 8, 64}) {
          const double pbkdf2_ms =
              mode.salting == bench::Salting::kEveryCycle ? bench::OnePbkdf2Milliseconds() : 0;
          bench::CycleFigures figures = bench::RunCycles(share + users.file, *users.names, clients,
                                                         mode.salting, kRunTime, server.pid());
          char what[128];
          std::snprintf(what, sizeof what, "%s, %zu user%s, %d client%s", mode.name,
                        users.names->size(), users.names->size() == 1 ? "" : "s", clients,
                        clients == 1 ? "" : "s");
          char target[224] = "(no target)";
          if (mode.salting == bench::Salting::kEveryCycle) {
            const double floor =
                std::min<unsigned>(static_cast<unsigned>(clients), cores) * 1000 / pbkdf2_ms;
            std::snprintf(target, sizeof target,
                          "(PBKDF2 %.3f ms, floor %.0f; target >= 80%% of it: %.0f%%, %s)",
                          pbkdf2_ms, floor, 100 * figures.per_second / floor,
                          bench::Verdict(figures.per_second >= 0.8 * floor));
          } else if (users.names->size() == 1000 && clients == 64) {
            std::snprintf(target, sizeof target,
                          "(targets >= 5000 cycles/s: %s, p99 < 20 ms: %s; at this CPU per "
                          "cycle, %u cores give at most %.0f cycles/s)",
                          bench::Verdict(figures.per_second >= 5000),
                          bench::Verdict(figures.p99_ms < 20), cores,
                          cores / figures.cpu_ms * 1000);
          }
          bench::PrintCycles(what, figures, target);
        }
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
