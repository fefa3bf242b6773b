// dictcheck as a whole process, as a monitoring system runs it, beside what bounds it: a process
// that computes one PBKDF2 and exits (the least a new process per check can cost; target: a local
// check with login within 2.0x of it) and the same check warm in this process. Also dictcheck on
// a folder and on a dictserver over loopback, and PostgreSQL's own pg_isready and psql binaries
// (not Debian's wrappers) against a throwaway cluster. Every program runs once per round, in turn,
// so that a change in the machine's speed meets them all alike; ratios are medians of rounds.
//
//   dictcheck_bench [ROUNDS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/cycles.h"
#include "bench/floor.h"
#include "bench/stats.h"
#include "bench/tls_bench_postgres.h"
#include "dictionary/dictionary.h"
#include "testsupport/server_process.h"
#include "engine/ace.h"
#include "testsupport/test_certificates.h"
#include "testsupport/run_tool.h"

namespace {

namespace fs = std::filesystem;

struct Line {
  std::string what;
  std::function<bench::Sample()> sample;  // one run
  std::vector<bench::Sample> samples;
};

// A function that runs program with args once and measures it from spawn to exit.
std::function<bench::Sample()> Process(const std::string& program, std::vector<std::string> args,
                                       std::string input = "", std::vector<std::string> env = {}) {
  return [=] {
    testsupport::ToolResult result;
    const bench::Sample sample =
        bench::Measure([&] { result = testsupport::RunTool(program, args, input, env); });
    if (result.status != 0) {
      std::fprintf(stderr, "%s failed (status %d): %s%s\n", program.c_str(), result.status,
                   result.out.c_str(), result.err.c_str());
      std::exit(1);
    }
    return sample;
  };
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  std::string pattern = (fs::temp_directory_path() / "dictcheck_bench.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  // PostgreSQL, run as its own user when this runs as root, must get through to its folder.
  fs::permissions(dir, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
  const std::string user = "bench";
  const std::string password_line = bench::PasswordOf(user) + "\n";
  const std::string dictionary = (dir / "COMPANY.ADD").string();
  dictionary::Dictionary::Create(dictionary);
  dictionary::Dictionary::OpenForUpdate(dictionary).AddUser(user, bench::PasswordOf(user));
  std::ofstream(dir / "ace.ini") << "; defaults\n";
  setenv("ACE_SETTINGS", (dir / "ace.ini").c_str(), 1);  // for the warm check in this process
  std::ofstream(dir / "dictserver.ini")
      << "[Server]\nPort = 0\n[Roots]\ndata = " << dir.string() << "\n";
  testsupport::ServerProcess server(DICTSERVER_PATH, (dir / "dictserver.ini").string(),
                                   (dir / "dictserver.log").string());
  const std::string remote =
      "\\\\127.0.0.1:" + std::to_string(server.port()) + "\\data\\COMPANY.ADD";
  const testsupport::TestCertificates certificates(dir);
  std::string why_no_postgres;
  std::unique_ptr<bench::PostgresCluster> postgres =
      bench::PostgresCluster::Start(dir / "postgres", certificates.server, &why_no_postgres);

  const std::vector<std::string> login = {"-q", "--user", user, "--password-stdin"};
  std::vector<Line> lines;
  lines.push_back({"a process computing one PBKDF2", Process(PBKDF2_PROCESS, {}), {}});
  std::vector<std::string> local = login;
  local.insert(local.begin(), {"--server-types", "local"});
  local.push_back(dictionary);
  lines.push_back(
      {"dictcheck, local dictionary with login", Process(DICTCHECK, local, password_line), {}});
  lines.push_back(
      {"warm local check (one more in a process)",
       [&] { return bench::Measure([&] { bench::Cycle(dictionary, user, ADS_LOCAL_SERVER); }); },
       {}});
  lines.push_back({"dictcheck, folder (local server)",
                   Process(DICTCHECK, {"-q", "--server-types", "local", dir.string()}),
                   {}});
  std::vector<std::string> on_server = login;
  on_server.push_back(remote);
  lines.push_back({"dictcheck, dictionary on dictserver (loopback)",
                   Process(DICTCHECK, on_server, password_line),
                   {}});
  if (postgres) {
    const std::string port = std::to_string(postgres->port());
    lines.push_back(
        {"pg_isready (" + postgres->bin() + ")",
         Process(postgres->bin() + "/pg_isready", {"-q", "-h", "127.0.0.1", "-p", port}),
         {}});
    lines.push_back({"psql -c 'SELECT 1' (TLS, SCRAM login)",
                     Process(postgres->bin() + "/psql",
                             {"-X", "-qAt", "-h", "127.0.0.1", "-p", port, "-U",
                              bench::PostgresCluster::user(), "-d", "postgres", "-c", "SELECT 1"},
                             "", {std::string("PGPASSWORD=") + bench::PostgresCluster::password()}),
                     {}});
  }

  for (Line& line : lines) line.sample();  // the disk cache and the dictionary's first open
  for (int round = 0; round < rounds; ++round) {
    for (Line& line : lines) line.samples.push_back(line.sample());
  }
  std::printf(
      "Whole processes, from spawn to exit; %d rounds, each program once per round in turn. "
      "Processor time (the process's and the benchmark's spawning it), wall time in brackets; "
      "the machine is shared, so wall times carry other work's turns.\n",
      rounds);
  for (Line& line : lines) {
    const bench::Sample median = bench::Paired{line.samples, {}}.LineMedian();
    std::printf("%-46s %8.3f ms (%8.3f)\n", line.what.c_str(), median.cpu_ms, median.wall_ms);
  }
  auto pair = [&](size_t over, size_t under) {
    return bench::Paired{lines[over].samples, lines[under].samples};
  };
  bench::PrintPaired("dictcheck, local dictionary with login", pair(1, 0),
                     "a process computing one PBKDF2", 2.0);
  bench::PrintPaired("dictcheck, local dictionary with login", pair(1, 2), "the same check warm",
                     0);
  if (postgres) {
    bench::PrintPaired("dictcheck, folder", pair(3, 5), "pg_isready", 0.5);
    bench::PrintPaired("dictcheck, dictionary on dictserver", pair(4, 6), "psql", 0);
  } else {
    std::printf("pg_isready, psql: not measured: %s.\n", why_no_postgres.c_str());
  }
  postgres.reset();
  server.Stop();
  fs::remove_all(dir);
  return 0;
}
