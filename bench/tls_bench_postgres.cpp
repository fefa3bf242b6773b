/*
 * Sets up a private PostgreSQL server by running its own command-line programs, then times logins
 * against it. Start finds an installation, fills a folder with certificate, key and password, runs
 * initdb, writes the settings and starts the server; each step needs the files or ownership left
 * by the one before. RunCycles then connects from several threads at once to the port that Start
 * chose and turns their timings into a rate and two quantiles. The destructor stops the server
 * through the same folder, program path and command prefix. Without HAVE_LIBPQ, Start returns null
 * and RunCycles returns default figures.
 */
#include "bench/tls_bench_postgres.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "bench/stats.h"
#include "testsupport/loopback_socket.h"

#ifdef HAVE_LIBPQ
#include <libpq-fe.h>
#endif

namespace fs = std::filesystem;

namespace bench {
namespace {

constexpr const char* kUser = "bench";
// Holds a space, so the connection string in RunCycles has to put it in quotes.
constexpr const char* kPassword = "bench password";

// A port on 127.0.0.1 that nothing listens on at this moment.
unsigned short FreePort() { return testsupport::LoopbackSocket().port(); }

// Succeeds only when the shell reports exit status 0. The output is thrown away, so callers word
// their own message. Callers put paths in single quotes to keep spaces in them from splitting an
// argument.
bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

std::unique_ptr<PostgresCluster> PostgresCluster::Start(
    const fs::path& folder, const testsupport::CertificateFiles& certificate, std::string* why_not,
    bool tls) {
#ifndef HAVE_LIBPQ
  (void)folder;
  (void)certificate;
  (void)tls;
  *why_not = "libpq was not found when this benchmark was built (install libpq-dev)";
  return nullptr;
#else
  std::unique_ptr<PostgresCluster> cluster(new PostgresCluster);
  std::error_code error;
  // With the error_code overload a missing folder gives an empty loop instead of an exception, and
  // bin_ then stays empty, which is the test for "not installed" below.
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
    if (fs::exists(entry.path() / "bin" / "initdb") &&
        entry.path().filename() > cluster->version_) {
      cluster->version_ = entry.path().filename().string();
      cluster->bin_ = (entry.path() / "bin").string();
    }
  }
  if (cluster->bin_.empty()) {
    *why_not = "PostgreSQL is not installed here (no /usr/lib/postgresql/*/bin/initdb)";
    return nullptr;
  }
  cluster->folder_ = folder;
  cluster->port_ = FreePort();
  fs::create_directories(folder / "data");
  const fs::path data = folder / "data";
  // These calls take no error_code, so a failure throws instead of setting *why_not. That includes
  // a folder that already holds a server.crt or server.key, since copy_file does not overwrite by
  // default.
  fs::copy_file(certificate.certificate, folder / "server.crt");
  fs::copy_file(certificate.key, folder / "server.key");
  std::ofstream(folder / "password") << kPassword << "\n";
  // The prefix makes initdb, the server and the later stop run as "postgres". The chown has to
  // follow the writes above, so that this user owns the data folder, the key and the password
  // file.
  if (geteuid() == 0) {
    cluster->as_owner_ = "runuser -u postgres -- ";
    if (!Run("chown -R postgres: '" + folder.string() + "'")) {
      *why_not = "PostgreSQL refuses to run as root, and there is no user \"postgres\"";
      return nullptr;
    }
  }
  // Mode 0700: PostgreSQL refuses a data folder that other users can write to or that is open to
  // everyone.
  fs::permissions(data, fs::perms::owner_all);
  if (!Run(cluster->as_owner_ + cluster->bin_ + "/initdb -D '" + data.string() + "' -U " + kUser +
           " --auth=scram-sha-256 --pwfile='" + (folder / "password").string() + "'")) {
    *why_not = "initdb failed in " + data.string();
    return nullptr;
  }
  // Appended to the file that initdb wrote: when a setting appears twice, PostgreSQL takes the
  // last one. The socket folder is moved into the cluster's own folder, which the server's user
  // can write to.
  std::ofstream(data / "postgresql.conf", std::ios::app)
      << "listen_addresses = '127.0.0.1'\nport = " << cluster->port_
      << "\nunix_socket_directories = '" << folder.string()
      << "'\nmax_connections = 100\nfsync = off\nssl = " << (tls ? "on" : "off")
      << "\nssl_cert_file = '" << (folder / "server.crt").string() << "'\nssl_key_file = '"
      << (folder / "server.key").string() << "'\npassword_encryption = 'scram-sha-256'\n";
  // Opened without append, so this one rule replaces those from initdb. With tls the rule is
  // hostssl, which does not match a connection in clear, so such a login is refused.
  std::ofstream(data / "pg_hba.conf")
      << (tls ? "hostssl" : "host") << " all all 127.0.0.1/32 scram-sha-256\n";
  // With -w, pg_ctl returns once the server accepts connections or 60 seconds have passed, so a
  // returned cluster is ready for logins.
  if (!Run(cluster->as_owner_ + cluster->bin_ + "/pg_ctl -D '" + data.string() + "' -l '" +
           (folder / "log").string() + "' -w -t 60 start")) {
    *why_not = "pg_ctl start failed; see " + (folder / "log").string();
    return nullptr;
  }
  return cluster;
#endif
}

const char* PostgresCluster::user() { return kUser; }
const char* PostgresCluster::password() { return kPassword; }

PostgresCluster::~PostgresCluster() {
  Run(as_owner_ + bin_ + "/pg_ctl -D '" + (folder_ / "data").string() + "' -m fast -w stop");
}

CycleFigures PostgresCluster::RunCycles(int clients, std::chrono::milliseconds run_time) const {
  CycleFigures figures;
#ifdef HAVE_LIBPQ
  const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + kUser +
                               " password='" + kPassword +
                               "' dbname=postgres sslmode=require connect_timeout=60";
  // One full connection. It ends the whole process on failure, since a figure with failed logins
  // in it would mean nothing. The PQsslInUse test and sslmode=require mean that a cluster started
  // with tls false cannot be measured here.
  auto cycle = [&conninfo] {
    PGconn* connection = PQconnectdb(conninfo.c_str());
    if (PQstatus(connection) != CONNECTION_OK || PQsslInUse(connection) != 1) {
      std::fprintf(stderr, "PostgreSQL login failed: %s\n", PQerrorMessage(connection));
      std::exit(1);
    }
    PQfinish(connection);
  };
  // One vector for each thread, sized before any thread starts, so the threads add samples without
  // a lock.
  std::vector<std::vector<double>> samples(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start;
  for (size_t c = 0; c < samples.size(); ++c) {
    threads.emplace_back([&, c] {
      cycle();  // loads what a first connection loads
      // Counted after the warm-up cycle, so the clock starts only when every client has connected
      // once.
      ++ready;
      while (!go) std::this_thread::yield();
      while (Clock::now() - start < run_time) {
        auto begin = Clock::now();
        cycle();
        samples[c].push_back(Milliseconds(Clock::now() - begin));
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  // start is a plain variable: it must be written before go is set, because the atomic store to go
  // is what makes it visible to the waiting threads.
  start = Clock::now();
  go = true;
  for (auto& thread : threads) thread.join();
  // Read after the joins. A cycle begun just before run_time ends still finishes and counts, so
  // the rate divides by the real elapsed time: 1000 cycles in 2.5 s give 400 per second even if
  // run_time was 2 s.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& some : samples) all.insert(all.end(), some.begin(), some.end());
  figures.per_second = static_cast<double>(all.size()) / seconds;
  figures.median_ms = Quantile(all, 0.5);
  figures.p99_ms = Quantile(all, 0.99);
#else
  (void)clients;
  (void)run_time;
#endif
  return figures;
}

}  // namespace bench
