// The price of TLS: remote cycles per second and their 99th percentile with 1, 8 and 64 clients
// against one dictserver, in clear (TLS = disable) and over TLS with a full handshake per cycle
// (TLS = verify-full, TLS 1.3, the login bound to the channel), in one run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/cycles.h"
#include "engine/test_certificates.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kRunTime = std::chrono::seconds(3);

// Points the engine at the server on port with TLS = mode, trusting the CA in ca.
void UseClient(const fs::path& folder, unsigned short port, const char* mode, const fs::path& ca) {
  std::ofstream(folder / "ace.ini") << "[Remote]\nPort = " << port
                                    << "\nConnectTimeout = 60\nReplyTimeout = 60\nTLS = " << mode
                                    << "\nCAFile = " << ca.string() << "\n";
  setenv("ACE_SETTINGS", (folder / "ace.ini").c_str(), 1);
}

}  // namespace

int main() {
  const fs::path folder = fs::temp_directory_path() / ("tls_bench." + std::to_string(getpid()));
  fs::create_directories(folder / "d");
  const ace::testing::TestCertificates certificates(folder);
  const std::vector<std::string> names = bench::UserNames(1);
  bench::MakeDictionary(DICTADMIN, (folder / "d" / "BENCH.ADD").string(), names);
  std::string share;
  auto server = bench::StartServer(folder, 1000, share,
                                   "[TLS]\nCertificate = " +
                                       certificates.server.certificate.string() +
                                       "\nKey = " + certificates.server.key.string() + "\n");
  std::printf(
      "dictserver with [TLS] on 127.0.0.1:%u, %u cores; a cycle is connect, login, open the "
      "dictionary, goodbye, each client reusing its salted password.\nTLS: verify-full, a full "
      "TLS 1.3 handshake per cycle (P-256 certificate, no resumption), SCRAM-SHA-256-PLUS.\n"
      "PostgreSQL with sslmode=require: not measured by this benchmark (see the notes).\n",
      server->port(), std::thread::hardware_concurrency());
  for (int clients : {1, 8, 64}) {
    UseClient(folder, server->port(), "disable", certificates.ca);
    const bench::CycleFigures plain =
        bench::RunCycles(share + "BENCH.ADD", names, clients, bench::Salting::kReused, kRunTime);
    UseClient(folder, server->port(), "verify-full", certificates.ca);
    const bench::CycleFigures tls =
        bench::RunCycles(share + "BENCH.ADD", names, clients, bench::Salting::kReused, kRunTime);
    const std::string who = std::to_string(clients) + (clients == 1 ? " client" : " clients");
    bench::PrintCycles(who + ", plain TCP", plain, "");
    const double cost = plain.per_second / tls.per_second;
    char target[96] = "";
    if (clients == 64) {
      std::snprintf(target, sizeof target, "(TLS costs %.2fx plain; target <= 2x: %s)", cost,
                    cost <= 2 ? "met" : "MISSED");
    }
    bench::PrintCycles(who + ", TLS", tls, target);
  }
  server->Stop();
  fs::remove_all(folder);
  return 0;
}
