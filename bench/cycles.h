// Remote cycles for the benchmarks: connect, SCRAM-SHA-256 login, open the dictionary, goodbye,
// through the engine's C API against a running dictserver, by concurrent clients.
//
// A client pays for its salted password (one PBKDF2) in one of two ways, and both are real:
// - kReused: a program that checks again and again. The engine keeps the salted passwords of its
//   last 8 logins per process, so the clients run as separate processes (cycle_client), each
//   holding at most 8 names, with a shared semaphore that lets `clients` of them run a cycle at a
//   time; every cycle after the first of each name reuses the salted password.
// - kEveryCycle: a new process per check, which computes the PBKDF2 each time. Starting a process
//   per cycle would measure process start-up instead, so the clients are threads of this process
//   that never meet a kept salted password: with many names they take them in turn (more than the
//   engine keeps); with one name they take its spellings in turn (names match case-insensitively,
//   but the engine keeps salted passwords by the name as typed), so the server sees one user. That
//   name needs at least 16 letters, so that no spelling comes back within a run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/stats.h"
#include "testsupport/server_process.h"
#include "testsupport/test_certificates.h"

namespace bench {

enum class Salting { kReused, kEveryCycle };

struct CycleFigures {
  double per_second = 0;
  double median_ms = 0;
  double p99_ms = 0;
  // Processor time per cycle, clients and server together (user and system, kernel work on
  // their behalf included); 0 when not measured.
  double cpu_ms = 0;
  // The server's share of cpu_ms, and of that the kernel's part; 0 when not measured.
  double server_cpu_ms = 0;
  double server_system_ms = 0;
};

// The figures of timed cycles: samples are their latencies (milliseconds, sorted in place),
// elapsed the time they ran in, cpu_seconds the processor time they took and server_cpu the
// server's part of it (0: not measured).
CycleFigures Summarize(std::vector<double>& samples, std::chrono::steady_clock::duration elapsed,
                       double cpu_seconds, const CpuTimes& server_cpu);

// The password the benchmarks give user name (lower case) in their dictionaries.
std::string PasswordOf(const std::string& name);

// Names user000000, user000001, ... (width digits).
std::vector<std::string> UserNames(size_t count, size_t first = 0, size_t step = 1);

// The time an import took: on the clock, and on the processor (user and system, all threads).
struct ImportTime {
  double seconds = 0;
  double cpu_seconds = 0;
};

// Adds names (each with PasswordOf) to the dictionary at path with "dictadmin import" at the
// default iteration count, and returns the time the import took. Exits on failure.
ImportTime ImportUsers(const std::string& dictadmin, const std::string& path,
                       const std::vector<std::string>& names);

// Makes a dictionary at path holding names with "dictadmin create" and ImportUsers.
ImportTime MakeDictionary(const std::string& dictadmin, const std::string& path,
                          const std::vector<std::string>& names);

// Starts a dictserver on 127.0.0.1 that serves folder/d as share D and takes max_sessions, and
// points the engine at it (ACE_SETTINGS, long timeouts: on a busy machine a slow answer is to be
// measured, not failed). Returns the server; share is set to "\\127.0.0.1:PORT\D\". sections:
// more of the server's settings, such as a [TLS] section.
std::unique_ptr<testsupport::ServerProcess> StartServer(const std::filesystem::path& folder,
                                                        size_t max_sessions, std::string& share,
                                                        const std::string& sections = "");

// A dictserver with [TLS] (c's server certificate) serving folder/d as share D and taking 1000
// sessions, logging to folder/NAME.log; tickets says whether its OpenSSL gives tickets.
std::unique_ptr<testsupport::ServerProcess> StartTlsServer(const std::filesystem::path& folder,
                                                           const std::string& name,
                                                           const testsupport::TestCertificates& c,
                                                           bool tickets);

// Runs cycles on the dictionary at path (a \\host:port\share\file path; ACE_SETTINGS already
// set) for run_time, by clients clients logging in as names, and returns rate and latency; with
// the pid of the server, also the processor time per cycle of the timed cycles.
CycleFigures RunCycles(const std::string& path, const std::vector<std::string>& names, int clients,
                       Salting salting, std::chrono::milliseconds run_time, pid_t server = 0);

// Prints one line of figures: what, rate, median, p99 and the processor time per cycle when it
// was measured, then the target text.
void PrintCycles(const std::string& what, const CycleFigures& figures, const std::string& target);

// One login of name with its password, then disconnect; exits with the engine's error if it
// fails.
void Cycle(const std::string& path, const std::string& name, int server_type);

}  // namespace bench
