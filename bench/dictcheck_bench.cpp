// dictcheck as a whole process, as a monitoring system runs it: on a folder, a local dictionary
// and a dictionary on a dictserver over loopback; beside pg_isready and psql -c 'SELECT 1' when
// a PostgreSQL server answers (run under pg_virtualenv to have one), skipped otherwise.
// Target: dictcheck on a folder takes at most half of pg_isready's time.
//
//   dictcheck_bench [RUNS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/stats.h"
#include "dictionary/dictionary.h"
#include "testsupport/run_tool.h"
#include "testsupport/server_process.h"

namespace {

namespace fs = std::filesystem;

struct Timed {
  double median_ms = 0;
  bool ok = true;
};

// Runs program with args runs times; the median wall time of one whole process.
Timed Measure(const char* what, const std::string& program, const std::vector<std::string>& args,
              const std::string& input, int runs, const std::vector<std::string>& env) {
  std::vector<double> samples;
  Timed timed;
  for (int i = 0; i < runs; ++i) {
    const bench::Clock::time_point start = bench::Clock::now();
    testsupport::ToolResult result = testsupport::RunTool(program, args, input, env);
    samples.push_back(bench::Milliseconds(bench::Clock::now() - start));
    if (result.status != 0) {
      std::printf("%s failed (status %d): %s%s", what, result.status, result.out.c_str(),
                  result.err.c_str());
      timed.ok = false;
      return timed;
    }
  }
  timed.median_ms = bench::Quantile(samples, 0.5);
  std::vector<double> copy = samples;
  std::printf("%-44s median %8.3f ms   p99 %8.3f ms   (%d runs)\n", what, timed.median_ms,
              bench::Quantile(copy, 0.99), runs);
  return timed;
}

// The path of a program on $PATH; empty when there is none.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "";
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string pattern = (fs::temp_directory_path() / "dictcheck_bench.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  const std::string dictionary = (dir / "COMPANY.ADD").string();
  dictionary::Dictionary::Create(dictionary);
  dictionary::Dictionary::OpenForUpdate(dictionary).AddUser("bench", "bench-pw");
  std::ofstream(dir / "ace.ini") << "; defaults\n";
  std::ofstream(dir / "dictserver.ini")
      << "[Server]\nPort = 0\n[Roots]\ndata = " << dir.string() << "\n";
  const std::vector<std::string> env{"ACE_SETTINGS=" + (dir / "ace.ini").string()};
  testsupport::ServerProcess server(DICTSERVER_PATH, (dir / "dictserver.ini").string(),
                                    (dir / "dictserver.log").string());
  const std::string remote =
      "\\\\127.0.0.1:" + std::to_string(server.port()) + "\\data\\COMPANY.ADD";

  std::printf("dictcheck as a whole process (wall time from spawn to exit)\n");
  Timed folder = Measure("dictcheck, folder (local server)", DICTCHECK,
                         {"-q", "--server-types", "local", dir.string()}, "", runs, env);
  Measure("dictcheck, local dictionary with login", DICTCHECK,
          {"-q", "--server-types", "local", "--user", "bench", "--password-stdin", dictionary},
          "bench-pw\n", runs, env);
  Measure("dictcheck, dictionary on dictserver (loopback)", DICTCHECK,
          {"-q", "--user", "bench", "--password-stdin", remote}, "bench-pw\n", runs, env);
  server.Stop();

  const std::string pg_isready = OnPath("pg_isready");
  const std::string psql = OnPath("psql");
  if (pg_isready.empty() || testsupport::RunTool(pg_isready, {"-q"}, "").status != 0) {
    std::printf("pg_isready, psql: skipped (no PostgreSQL answers; run under pg_virtualenv)\n");
  } else {
    Timed ready = Measure("pg_isready", pg_isready, {"-q"}, "", runs, {});
    if (!psql.empty()) Measure("psql -c 'SELECT 1'", psql, {"-qAtc", "SELECT 1"}, "", runs, {});
    if (folder.ok && ready.ok) {
      std::printf("target: dictcheck on a folder <= half of pg_isready (%.3f ms): %s\n",
                  ready.median_ms / 2, folder.median_ms <= ready.median_ms / 2 ? "met" : "MISSED");
    }
  }
  fs::remove_all(dir);
  return 0;
}
