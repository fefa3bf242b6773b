// The processor time that TLS adds to a cycle (connect, login, open the dictionary, goodbye),
// client and server together, beside OpenSSL's own handshake over memory with the same settings
// (bench/tls_probe.h), full and resumed, measured in rounds that interleave all of them; beside
// them, OpenSSL's own handshake between two processes over loopback TCP, which shows how much of
// the difference the kernel and two processes make whatever the program. The
// client is this process's thread (its salted password reused, so no PBKDF2 is in any line);
// the server's time comes from the kernel's accounting of the dictserver process. A full
// handshake per cycle comes from a dictserver whose OpenSSL gives no tickets (NumTickets = 0).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/cycles.h"
#include "bench/stats.h"
#include "bench/tls_probe.h"
#include "engine/ace.h"
#include "testsupport/test_certificates.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 11;
constexpr int kCyclesPerRound = 150;

double ThreadMs() { return bench::CpuClockMs(CLOCK_THREAD_CPUTIME_ID); }

// The processor time that process pid has used, user and system.
double ProcessMs(pid_t pid) { return bench::ProcessCpuTimes(pid).Total() * 1e3; }

// The processor time of one cycle against server with TLS = mode, client and server together.
double CycleMs(const fs::path& folder, const testsupport::ServerProcess& server, const char* mode,
               const fs::path& ca, const std::string& user) {
  std::ofstream(folder / "ace.ini") << "[Remote]\nPort = " << server.port() << "\nTLS = " << mode
                                    << "\nCAFile = " << ca.string() << "\n";
  setenv("ACE_SETTINGS", (folder / "ace.ini").c_str(), 1);
  const std::string path = "\\\\127.0.0.1:" + std::to_string(server.port()) + "\\D\\BENCH.ADD";
  const std::string password = bench::PasswordOf(user);
  auto cycle = [&] {
    ADSHANDLE handle = 0;
    if (AdsConnect60(path.c_str(), ADS_REMOTE_SERVER, user.c_str(), password.c_str(), 0, &handle) !=
        AE_SUCCESS) {
      std::fprintf(stderr, "tls_cost_bench: %s\n", AdsGetLastErrorText());
      std::exit(1);
    }
    AdsDisconnect(handle);
  };
  cycle();  // the salted password, the context and a first ticket
  const double client = ThreadMs(), served = ProcessMs(server.pid());
  for (int i = 0; i < kCyclesPerRound; ++i) cycle();
  return (ThreadMs() - client + ProcessMs(server.pid()) - served) / kCyclesPerRound;
}

}  // namespace

int main() {
  const fs::path folder =
      fs::temp_directory_path() / ("tls_cost_bench." + std::to_string(getpid()));
  fs::create_directories(folder / "d");
  const testsupport::TestCertificates certificates(folder);
  bench::LoopbackProbe loopback(certificates);  // before any thread starts
  const std::vector<std::string> names = bench::UserNames(1);
  bench::MakeDictionary(DICTADMIN, (folder / "d" / "BENCH.ADD").string(), names);
  auto resuming = bench::StartTlsServer(folder, "resuming", certificates, true);
  auto full = bench::StartTlsServer(folder, "full", certificates, false);

  // One kind of handshake's figures, a value per round; ratios are taken within each round, so
  // that a round on a slower machine meets its own floor alike.
  struct Line {
    const char* name;
    std::vector<double> cycle, probe, over_loopback;
  };
  Line lines[] = {{"full handshake", {}, {}, {}}, {"resumed", {}, {}, {}}};
  std::vector<double> plain;
  std::string group;
  for (int round = 0; round < kRounds; ++round) {
    plain.push_back(CycleMs(folder, *resuming, "disable", certificates.ca, names[0]));
    lines[0].cycle.push_back(CycleMs(folder, *full, "verify-full", certificates.ca, names[0]));
    lines[1].cycle.push_back(CycleMs(folder, *resuming, "verify-full", certificates.ca, names[0]));
    const bench::HandshakeCost probe = bench::ProbeOpenSslHandshakes(certificates, 50);
    lines[0].probe.push_back(probe.full_ms);
    lines[1].probe.push_back(probe.resumed_ms);
    group = probe.group;
    const bench::HandshakeCost over_loopback = loopback.Measure(kCyclesPerRound);
    lines[0].over_loopback.push_back(over_loopback.full_ms);
    lines[1].over_loopback.push_back(over_loopback.resumed_ms);
  }
  std::printf(
      "Processor time per cycle, client and server together (medians of %d interleaved rounds "
      "of %d cycles; ratios are the medians of the rounds' own); TLS = verify-full, TLS 1.3, "
      "P-256 ECDSA, the login bound to the channel; key exchange %s, as this system's OpenSSL "
      "settings choose for the cycle and the probe alike (its Groups).\n",
      kRounds, kCyclesPerRound, group.c_str());
  std::printf("  plain TCP                        %.3f ms\n", bench::Median(plain));
  for (const Line& line : lines) {
    std::vector<double> added, over_probe, loopback_over_probe, over_loopback;
    for (size_t round = 0; round < plain.size(); ++round) {
      added.push_back(line.cycle[round] - plain[round]);
      over_probe.push_back(added.back() / line.probe[round]);
      loopback_over_probe.push_back(line.over_loopback[round] / line.probe[round]);
      over_loopback.push_back(added.back() / line.over_loopback[round]);
    }
    const double ratio = bench::Median(over_probe);
    std::printf(
        "  TLS %-15s %.3f ms, TLS adds %.3f ms; OpenSSL's own handshake over memory %.3f ms: "
        "%.2fx (target <= 1.2x: %s)\n"
        "      OpenSSL's own between two processes over loopback TCP adds %.3f ms (%.2fx its "
        "cost over memory); TLS in a cycle adds %.2fx that\n",
        line.name, bench::Median(line.cycle), bench::Median(added), bench::Median(line.probe),
        ratio, ratio <= 1.2 ? "met" : "MISSED", bench::Median(line.over_loopback),
        bench::Median(loopback_over_probe), bench::Median(over_loopback));
  }
  unsetenv("ACE_SETTINGS");
  resuming.reset();
  full.reset();
  fs::remove_all(folder);
}
