// PostgreSQL beside dictserver in the benchmarks: a throwaway cluster on 127.0.0.1 (a free port, a
// temporary data folder) with SCRAM-SHA-256 logins, over TLS only (ssl = on) or without TLS
// (ssl = off), and cycles of connect, login and disconnect through libpq with sslmode=require by
// concurrent clients.
//
// It uses the PostgreSQL installed on this machine (/usr/lib/postgresql/VERSION/bin) and libpq
// when the benchmark was built with it; when either is missing, Start says why and returns null.
// As root, the cluster runs as the user "postgres", since PostgreSQL refuses to run as root.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/cycles.h"
#include "testsupport/test_certificates.h"

namespace bench {

class PostgresCluster {
 public:
  // Starts a cluster in folder (which it makes) serving certificate over TLS, or without TLS
  // when tls is false; on failure sets *why_not and returns null.
  static std::unique_ptr<PostgresCluster> Start(const std::filesystem::path& folder,
                                                const testsupport::CertificateFiles& certificate,
                                                std::string* why_not, bool tls = true);
  ~PostgresCluster();  // stops the cluster
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // Cycles by clients threads for run_time; exits on a failed connection.
  CycleFigures RunCycles(int clients, std::chrono::milliseconds run_time) const;

  const std::string& version() const { return version_; }
  // The folder of PostgreSQL's own programs (initdb, pg_isready, psql...).
  const std::string& bin() const { return bin_; }
  unsigned short port() const { return port_; }
  // The login of the cluster's one user, for PostgreSQL's programs: "-U NAME" and PGPASSWORD.
  static const char* user();
  static const char* password();

 private:
  PostgresCluster() = default;

  std::filesystem::path folder_;
  std::string bin_;       // the folder of initdb, pg_ctl and postgres
  std::string as_owner_;  // "runuser -u postgres -- " when run as root, else empty
  std::string version_;
  unsigned short port_ = 0;
};

}  // namespace bench
