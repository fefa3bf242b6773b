// Round trips after TCP's: dictcheck against dictserver, and psql against PostgreSQL, through a
// relay on loopback that delays each direction by half a round trip and counts the round trips
// (bench/delay_relay.h); the median of a few checks.
// Targets: under the default settings (TLS = prefer), 3 to a server with TLS and at most 3 to
// one without.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/cycles.h"
#include "bench/delay_relay.h"
#include "bench/stats.h"
#include "bench/tls_bench_postgres.h"
#include "dictionary/dictionary.h"
#include "testsupport/server_process.h"
#include "testsupport/test_certificates.h"
#include "testsupport/run_tool.h"

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::milliseconds kRoundTrip(100);
constexpr int kRuns = 5;

// A client program that checks the server behind the relay on port, once.
using Check = std::function<void(unsigned short port)>;

void Run(const std::string& program, const std::vector<std::string>& args, const std::string& input,
         const std::vector<std::string>& env) {
  const testsupport::ToolResult result = testsupport::RunTool(program, args, input, env);
  if (result.status != 0) {
    std::fprintf(stderr, "%s failed (status %d): %s%s\n", program.c_str(), result.status,
                 result.out.c_str(), result.err.c_str());
    std::exit(1);
  }
}

// The round trips check takes after TCP's to the server on server_port, counted by the relay
// (see bench/delay_relay.h): the median of kRuns checks.
double RoundTrips(unsigned short server_port, const Check& check) {
  std::vector<double> trips;
  for (int run = 0; run < kRuns; ++run) {
    const bench::DelayRelay relay(server_port, kRoundTrip / 2);
    check(relay.port());
    trips.push_back(static_cast<double>(relay.RoundTrips()));
  }
  return bench::Quantile(trips, 0.5);
}

void Print(const std::string& what, double round_trips, const char* target, bool met) {
  std::printf("%-62s %4.1f round trips%s%s%s\n", what.c_str(), round_trips,
              target[0] ? "  (target " : "", target,
              target[0] ? (met ? ": met)" : ": MISSED)") : "");
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string pattern = (fs::temp_directory_path() / "round_trips_bench.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  // PostgreSQL, run as its own user when this runs as root, must get through to its folder.
  fs::permissions(dir, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  const testsupport::TestCertificates certificates(dir);
  fs::create_directories(dir / "d");
  const std::string user = "bench";
  dictionary::Dictionary::Create((dir / "d" / "BENCH.ADD").string());
  dictionary::Dictionary::OpenForUpdate((dir / "d" / "BENCH.ADD").string())
      .AddUser(user, bench::PasswordOf(user));

  auto start_server = [&](const std::string& name, bool tls) {
    const fs::path config = dir / (name + ".ini");
    std::ofstream out(config);
    out << "[Server]\nPort = 0\n[Roots]\nD = " << (dir / "d").string() << "\n";
    if (tls) {
      out << "[TLS]\nCertificate = " << certificates.server.certificate.string()
          << "\nKey = " << certificates.server.key.string() << "\n";
    }
    out.close();
    return std::make_unique<testsupport::ServerProcess>(DICTSERVER_PATH, config.string(),
                                                       (dir / (name + ".log")).string());
  };
  const auto with_tls = start_server("with-tls", true);
  const auto without_tls = start_server("without-tls", false);
  // The client's settings: the defaults, or TLS = mode.
  auto dictcheck = [&](const std::string& tls_mode) -> Check {
    const fs::path settings = dir / ("ace-" + (tls_mode.empty() ? "default" : tls_mode) + ".ini");
    std::ofstream(settings) << "[Remote]\n"
                            << (tls_mode.empty() ? "" : "TLS = " + tls_mode + "\n")
                            << "CAFile = " << certificates.ca.string() << "\n";
    return [=](unsigned short port) {
      Run(DICTCHECK,
          {"-q", "--user", user, "--password-stdin",
           "\\\\127.0.0.1:" + std::to_string(port) + "\\D\\BENCH.ADD"},
          bench::PasswordOf(user) + "\n", {"ACE_SETTINGS=" + settings.string()});
    };
  };

  std::printf(
      "Round trips after TCP's, at %lld ms a round trip; a check is a whole process; "
      "median of %d checks.\n",
      static_cast<long long>(kRoundTrip.count()), kRuns);
  const double default_tls = RoundTrips(with_tls->port(), dictcheck(""));
  Print("dictcheck, default settings (TLS = prefer), server with TLS", default_tls, "3",
        std::lround(default_tls) == 3);
  const double default_plain = RoundTrips(without_tls->port(), dictcheck(""));
  Print("dictcheck, default settings (TLS = prefer), server without TLS", default_plain, "<= 3",
        std::lround(default_plain) <= 3);
  Print("dictcheck, TLS = require, server with TLS",
        RoundTrips(with_tls->port(), dictcheck("require")), "", true);
  Print("dictcheck, TLS = disable, server without TLS",
        RoundTrips(without_tls->port(), dictcheck("disable")), "", true);

  for (bool tls : {true, false}) {
    std::string why_not;
    const auto postgres = bench::PostgresCluster::Start(
        dir / (tls ? "pg-with-tls" : "pg-without-tls"), certificates.server, &why_not, tls);
    if (!postgres) {
      std::printf("psql: not measured: %s.\n", why_not.c_str());
      break;
    }
    const Check psql = [&](unsigned short port) {
      Run(postgres->bin() + "/psql",
          {"-X", "-qAt", "-h", "127.0.0.1", "-p", std::to_string(port), "-U",
           bench::PostgresCluster::user(), "-d", "postgres", "-c", "SELECT 1"},
          "", {std::string("PGPASSWORD=") + bench::PostgresCluster::password()});
    };
    Print(std::string("psql -c 'SELECT 1', default sslmode (prefer), server ") +
              (tls ? "with TLS" : "without TLS"),
          RoundTrips(postgres->port(), psql), "", true);
  }
  with_tls->Stop();
  without_tls->Stop();
  fs::remove_all(dir);
  return 0;
}
