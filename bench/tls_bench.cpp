// The price of TLS: remote cycles per second and their 99th percentile with 1, 8 and 64 clients
// against dictserver, in one run: in clear (TLS = disable); over TLS with a full handshake per
// cycle; over TLS resumed from a ticket, as every connection after a program's first to a server
// is; and, like for like, full handshakes with a PBKDF2 every cycle beside PostgreSQL's connect,
// login and disconnect with sslmode=require (libpq computes the PBKDF2 every time) where it is
// installed.
// TLS is verify-full, TLS 1.3 with a P-256 ECDSA certificate, the login bound to the channel.
//
// A full handshake per cycle comes from a second dictserver whose OpenSSL gives no tickets
// (NumTickets = 0 in an OpenSSL configuration of its own, OPENSSL_CONF): the engine resumes
// whenever a server lets it. The CPU time per cycle (clients and server together, from the
// kernel's accounting) is printed too: unlike the rates it hardly depends on what else runs.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/cycles.h"
#include "bench/stats.h"
#include "bench/tls_bench_postgres.h"
#include "testsupport/test_certificates.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kRunTime = std::chrono::seconds(3);

// Points the engine at port with TLS = mode, trusting the CA in ca.
void UseClient(const fs::path& folder, unsigned short port, const char* mode, const fs::path& ca) {
  std::ofstream(folder / "ace.ini")
      << "[Remote]\nPort = " << port << "\nConnectTimeout = 60\nReplyTimeout = 60\nTLS = " << mode
      << "\nCAFile = " << ca.string() << "\n";
  setenv("ACE_SETTINGS", (folder / "ace.ini").c_str(), 1);
}

// Cycles by clients cycle_client processes against server, as ace.ini says.
bench::CycleFigures Cycles(const std::string& path, const std::vector<std::string>& names,
                           int clients, pid_t server) {
  return bench::RunCycles(path, names, clients, bench::Salting::kReused, kRunTime, server);
}

// "N of M": the sessions in a server's log that were resumed, of all its TLS sessions.
std::string Resumed(const fs::path& log) {
  std::ifstream in(log);
  size_t resumed = 0, all = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" tls=TLSv") == std::string::npos) continue;
    ++all;
    if (line.find(",resumed ") != std::string::npos) ++resumed;
  }
  return std::to_string(resumed) + " of " + std::to_string(all);
}

}  // namespace

int main() {
  const fs::path folder = fs::temp_directory_path() / ("tls_bench." + std::to_string(getpid()));
  fs::create_directories(folder / "d");
  const testsupport::TestCertificates certificates(folder);
  // A name of many letters: the clients that compute the PBKDF2 every cycle take its spellings in
  // turn (see bench/cycles.h).
  const std::vector<std::string> names = {"theonlyuserofthisdictionary"};
  bench::MakeDictionary(DICTADMIN, (folder / "d" / "BENCH.ADD").string(), names);
  auto resuming = bench::StartTlsServer(folder, "resuming", certificates, true);
  auto full = bench::StartTlsServer(folder, "full", certificates, false);
  std::string why_no_postgres;
  auto postgres =
      bench::PostgresCluster::Start(folder / "postgres", certificates.server, &why_no_postgres);

  std::printf(
      "dictserver with [TLS] on 127.0.0.1, %u cores; a cycle is connect, login, open the "
      "dictionary, goodbye, each client a process reusing its salted password, except in the "
      "lines set beside PostgreSQL, whose clients are threads that compute the PBKDF2 every "
      "cycle, as libpq does.\n"
      "TLS: verify-full, TLS 1.3, P-256 ECDSA certificate, SCRAM-SHA-256-PLUS; \"full\": a full "
      "handshake per cycle (the server gives no tickets), \"resumed\": resumed from a ticket.\n",
      std::thread::hardware_concurrency());
  if (postgres) {
    std::printf(
        "PostgreSQL %s on 127.0.0.1: ssl = on (the same certificate), SCRAM-SHA-256 over "
        "hostssl only; a cycle is PQconnectdb with sslmode=require, then PQfinish; clients are "
        "threads.\n",
        postgres->version().c_str());
  } else {
    std::printf("PostgreSQL: not measured: %s.\n", why_no_postgres.c_str());
  }
  for (int clients : {1, 8, 64}) {
    const std::string who = std::to_string(clients) + (clients == 1 ? " client" : " clients");
    auto share = [](const testsupport::ServerProcess& server) {
      return "\\\\127.0.0.1:" + std::to_string(server.port()) + "\\D\\BENCH.ADD";
    };
    UseClient(folder, resuming->port(), "disable", certificates.ca);
    const bench::CycleFigures plain = Cycles(share(*resuming), names, clients, resuming->pid());
    UseClient(folder, full->port(), "verify-full", certificates.ca);
    const bench::CycleFigures tls_full = Cycles(share(*full), names, clients, full->pid());
    UseClient(folder, resuming->port(), "verify-full", certificates.ca);
    const bench::CycleFigures tls_resumed =
        Cycles(share(*resuming), names, clients, resuming->pid());

    bench::PrintCycles(who + ", plain TCP", plain, "");
    auto added = [&](const bench::CycleFigures& tls) {
      char text[64];
      std::snprintf(text, sizeof text, "(TLS adds %.3f ms CPU/cycle)", tls.cpu_ms - plain.cpu_ms);
      return std::string(text);
    };
    bench::PrintCycles(who + ", TLS full handshake", tls_full, added(tls_full));
    bench::PrintCycles(who + ", TLS resumed", tls_resumed, added(tls_resumed));
    if (postgres) {
      // Like for like: libpq computes the PBKDF2 at every connection and resumes no session.
      const bench::CycleFigures ours = bench::RunCycles(
          share(*full), names, clients, bench::Salting::kEveryCycle, kRunTime, full->pid());
      const bench::CycleFigures pg = postgres->RunCycles(clients, kRunTime);
      bench::PrintCycles(who + ", TLS full, PBKDF2 every cycle", ours, "");
      const double times = ours.per_second / pg.per_second;
      char ratio[64];
      std::snprintf(ratio, sizeof ratio, "(the line above: %.1fx its rate)", times);
      bench::PrintCycles(who + ", PostgreSQL sslmode=require", pg, ratio);
    }
  }
  std::printf("Sessions resumed: %s on the resuming server, %s on the full-handshake one.\n",
              Resumed(folder / "resuming.log").c_str(), Resumed(folder / "full.log").c_str());
  postgres.reset();
  resuming->Stop();
  full->Stop();
  fs::remove_all(folder);
  return 0;
}
