/*
 * Prepares dictionaries and servers for the benchmarks, runs login cycles from several clients at
 * once and turns their latencies into figures. RunCycles picks threads or child processes; both
 * ways warm up first, wait until the clients are ready, read the server's processor time, release
 * the clients together and hand the gathered samples to Summarize. The engine finds the server
 * through ACE_SETTINGS, which StartServer sets, so that comes before the cycles. Failures that are
 * checked for end the process through Exit, so callers get no error values.
 */
#include "bench/cycles.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/text.h"
#include "bench/stats.h"
#include "engine/ace.h"

extern char** environ;

namespace bench {
namespace {

namespace fs = std::filesystem;

// RunInProcesses divides the names by this, so that no process logs in as more names than its
// engine can keep.
constexpr size_t kEngineKeeps = 8;  // salted passwords the engine keeps per process

[[noreturn]] void Exit(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Letters that a name's spellings can vary: enough that no spelling comes back within a run, as
// the engine would then find its salted password kept.
constexpr size_t kSpelledLetters = 16;

// isalpha is undefined for negative values, which a plain char may hold, hence the conversion.
bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// The i-th spelling of name: the bits of i choose which of its letters are upper case.
std::string Spelling(const std::string& name, size_t i) {
  std::string spelled = name;
  size_t bit = 0;
  for (char& c : spelled) {
    // bit moves on only at letters, because && skips the shift for other characters.
    // Spelling("ab1c", 5) gives "Ab1C": bits 0 and 2 of 5 are set, and the digit uses up no bit.
    if (IsLetter(c) && ((i >> bit++) & 1)) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return spelled;
}

// The processor seconds of the server so far; 0 when there is no server to count.
CpuTimes ServerCpuTimes(pid_t server) { return server > 0 ? ProcessCpuTimes(server) : CpuTimes{}; }

CycleFigures RunInThreads(const std::string& path, const std::vector<std::string>& names,
                          int clients, std::chrono::milliseconds run_time, pid_t server) {
  if (names.size() == 1 && std::count_if(names[0].begin(), names[0].end(), IsLetter) <
                               static_cast<std::ptrdiff_t>(kSpelledLetters)) {
    Exit("a PBKDF2-every-cycle run of one name needs a name of at least " +
         std::to_string(kSpelledLetters) + " letters, so that its spellings do not come back");
  }
  // One counter serves the warm-up and timed cycles of all threads, so no two of them draw the
  // same index. A lower-case name of 16 letters has 65536 spellings, one for each index from 0 to
  // 65535.
  std::atomic<size_t> next{0};
  auto next_name = [&] {
    size_t i = next++;
    return names.size() == 1 ? Spelling(names[0], i) : names[i % names.size()];
  };
  // Each thread appends only to its own vector, so no lock is needed; the outer vector gets its
  // full size here and does not move while they run.
  std::vector<std::vector<double>> samples(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(clients));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Cycle(path, next_name(), ADS_REMOTE_SERVER);  // loads what a first connect loads
      ++ready;
      while (!go) std::this_thread::yield();
      std::vector<double>& mine = samples[static_cast<size_t>(c)];
      // The time is checked before a cycle, so one begun just in time still runs to its end and
      // counts. elapsed is therefore taken after the joins, not assumed to be run_time.
      while (Clock::now() - start < run_time) {
        const std::string name = next_name();
        auto begin = Clock::now();
        Cycle(path, name, ADS_REMOTE_SERVER);
        mine.push_back(Milliseconds(Clock::now() - begin));
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  // The warm-up cycles are over once every client is ready, so their processor time stays out of
  // the figures.
  const double clients_before = CpuSeconds(RUSAGE_SELF);
  const CpuTimes server_before = ServerCpuTimes(server);
  start = Clock::now();
  // start is not atomic: it must be written before go is set, so that a thread that sees go also
  // sees start.
  go = true;
  for (auto& thread : threads) thread.join();
  const Clock::duration elapsed = Clock::now() - start;
  const CpuTimes server_cpu = ServerCpuTimes(server) - server_before;
  const double cpu = CpuSeconds(RUSAGE_SELF) - clients_before + server_cpu.Total();
  std::vector<double> all;
  for (auto& some : samples) all.insert(all.end(), some.begin(), some.end());
  // Without a server the sum would hold the clients' part only, so 0 is passed, which stands for
  // not measured.
  return Summarize(all, elapsed, server > 0 ? cpu : 0, server_cpu);
}

CycleFigures RunInProcesses(const std::string& path, const std::vector<std::string>& names,
                            int clients, std::chrono::milliseconds run_time, pid_t server) {
  static int run = 0;
  // The pid and the run number keep the names of different runs apart, as in "/bench.1234.1"; with
  // O_EXCL a name already in use is an error, not a semaphore shared by accident.
  const std::string tag = "/bench." + std::to_string(getpid()) + "." + std::to_string(++run);
  const fs::path folder = fs::temp_directory_path() / ("cycles" + tag.substr(1));
  fs::create_directories(folder);
  // Tokens let no more than clients run a cycle at once, the warm-up cycles too.
  sem_t* tokens = sem_open((tag + ".tokens").c_str(), O_CREAT | O_EXCL, 0600, clients);
  // ready and go start at 0, so a wait blocks until a post: each client posts ready once, and go
  // is posted once for each client.
  sem_t* ready = sem_open((tag + ".ready").c_str(), O_CREAT | O_EXCL, 0600, 0);
  sem_t* go = sem_open((tag + ".go").c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (tokens == SEM_FAILED || ready == SEM_FAILED || go == SEM_FAILED) {
    Exit("cannot make the benchmark's semaphores");
  }

  // Enough processes for the clients, and for every name to be kept by the one that uses it.
  const size_t processes =
      std::max(static_cast<size_t>(clients), (names.size() + kEngineKeeps - 1) / kEngineKeeps);
  const std::string stop = (folder / "stop").string();
  std::vector<pid_t> children;
  for (size_t p = 0; p < processes; ++p) {
    std::vector<std::string> args = {CYCLE_CLIENT, path, tag, stop,
                                     (folder / std::to_string(p)).string()};
    // Process p takes names p, p + processes and so on. 20 names and 2 clients give max(2, 27 / 8)
    // = 3 processes, and process 0 takes names 0, 3, up to 18, seven in all. With more processes
    // than names, the remainder gives the later ones a name that is already in use. names must not
    // be empty.
    for (size_t n = p % names.size(); n < names.size(); n += processes) args.push_back(names[n]);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The pointers lead into the strings of args, so args must not change until the process has
    // been started.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, CYCLE_CLIENT, nullptr, nullptr, argv.data(), environ) != 0) {
      Exit("cannot start " + std::string(CYCLE_CLIENT));
    }
    children.push_back(pid);
  }
  for (size_t p = 0; p < processes; ++p) {
    // A client that fails ends without saying it is ready; the others would wait for ever.
    timespec deadline{};
    // sem_timedwait takes an absolute time on this clock. It is set anew for each wait, so 120 s
    // limits each wait and not the start as a whole.
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 120;
    if (sem_timedwait(ready, &deadline) != 0) {
      for (pid_t pid : children) kill(pid, SIGTERM);
      Exit("a cycle_client did not get ready within 120 s");
    }
  }
  const CpuTimes server_before = ServerCpuTimes(server);
  const Clock::time_point start = Clock::now();
  for (size_t p = 0; p < processes; ++p) sem_post(go);
  std::this_thread::sleep_for(run_time);
  // Creating the file is the signal: a client looks for it before each timed cycle, so cycles in
  // progress are finished first.
  if (!std::ofstream(stop)) Exit("cannot create " + stop + " to stop the cycle_clients");
  for (pid_t pid : children) {
    int status = 0;
    // A client writes its samples just before it exits, so the files are read only after every
    // client has ended well.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      Exit("a cycle_client failed");
    }
  }
  const Clock::duration elapsed = Clock::now() - start;
  const CpuTimes server_cpu = ServerCpuTimes(server) - server_before;
  double cpu = server_cpu.Total();
  std::vector<double> all;
  for (size_t p = 0; p < processes; ++p) {
    std::ifstream in(folder / std::to_string(p), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The file is raw doubles, processor seconds first: 24 bytes are three values, so two timed
    // cycles.
    std::vector<double> values(bytes.size() / sizeof(double));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(double));
    // A client that ran no timed cycle still writes its processor time, so an empty file means
    // that the writing failed.
    if (values.empty()) Exit("a cycle_client wrote no figures");
    cpu += values.front();  // its processor time over the timed cycles
    all.insert(all.end(), values.begin() + 1, values.end());
  }
  // Closing gives up only this process's handles; the names stay in the system until they are
  // unlinked.
  for (sem_t* semaphore : {tokens, ready, go}) sem_close(semaphore);
  for (const char* suffix : {".tokens", ".ready", ".go"}) sem_unlink((tag + suffix).c_str());
  fs::remove_all(folder);
  return Summarize(all, elapsed, server > 0 ? cpu : 0, server_cpu);
}

}  // namespace

CycleFigures Summarize(std::vector<double>& samples, Clock::duration elapsed, double cpu_seconds,
                       const CpuTimes& server_cpu) {
  CycleFigures figures;
  const double cycles = static_cast<double>(samples.size());
  figures.per_second = cycles / std::chrono::duration<double>(elapsed).count();
  figures.median_ms = Quantile(samples, 0.5);
  figures.p99_ms = Quantile(samples, 0.99);
  // Without cycles the divisions have no meaning, so the times per cycle stay 0. Otherwise seconds
  // become milliseconds: 2 s over 500 cycles is 1000 * 2 / 500 = 4 ms.
  if (cycles > 0) {
    figures.cpu_ms = 1000 * cpu_seconds / cycles;
    figures.server_cpu_ms = 1000 * server_cpu.Total() / cycles;
    figures.server_system_ms = 1000 * server_cpu.system / cycles;
  }
  return figures;
}

// Folded first, so that every spelling of a name that RunInThreads tries logs in with the same
// password.
std::string PasswordOf(const std::string& name) { return "password of " + base::AsciiLower(name); }

std::vector<std::string> UserNames(size_t count, size_t first, size_t step) {
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    // Six digits is the least width, not a limit: a larger number makes a longer name. first 10
    // and step 5 give user000010, user000015 and so on.
    std::snprintf(name, sizeof name, "user%06zu", first + i * step);
    names.push_back(name);
  }
  return names;
}

ImportTime ImportUsers(const std::string& dictadmin, const std::string& path,
                       const std::vector<std::string>& names) {
  const std::string lines = path + ".lines";
  {
    // The block closes the stream, so all lines are in the file before the import reads it.
    std::ofstream out(lines);
    for (const std::string& name : names) out << name << ':' << PasswordOf(name) << '\n';
  }
  // The paths stand in single quotes for the shell, so path must not contain one.
  const std::string import = dictadmin + " import '" + path + "' <'" + lines + "' >/dev/null";
  const auto start = Clock::now();
  // Children count here only once they have been waited for. std::system waits, so the difference
  // covers the shell and the import it ran.
  const double cpu_before = CpuSeconds(RUSAGE_CHILDREN);
  if (std::system(import.c_str()) != 0) Exit("dictadmin import failed: " + path);
  ImportTime time;
  time.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  time.cpu_seconds = CpuSeconds(RUSAGE_CHILDREN) - cpu_before;
  fs::remove(lines);
  return time;
}

ImportTime MakeDictionary(const std::string& dictadmin, const std::string& path,
                          const std::vector<std::string>& names) {
  const std::string create = dictadmin + " create '" + path + "' >/dev/null";
  if (std::system(create.c_str()) != 0) Exit("dictadmin create failed: " + path);
  // The time returned is that of the import alone; creating the dictionary is not in it.
  return ImportUsers(dictadmin, path, names);
}

std::unique_ptr<testsupport::ServerProcess> StartServer(const fs::path& folder, size_t max_sessions,
                                                        std::string& share,
                                                        const std::string& sections) {
  // The stream is a temporary, closed at the end of the statement, so the settings are complete
  // before the server starts.
  std::ofstream(folder / "dictserver.ini")
      << "[Server]\nPort = 0\nMaxSessions = " << max_sessions
      << "\nMaxSessionsPerPeer = " << max_sessions  // every client is on 127.0.0.1
      << "\n[Roots]\nD = " << (folder / "d").string() << "\n"
      << sections;
  auto server = std::make_unique<testsupport::ServerProcess>(
      DICTSERVER_PATH, (folder / "dictserver.ini").string(), "/dev/null");
  // Written only now because it needs the port, which is known once the server runs.
  std::ofstream(folder / "ace.ini")
      << "[Remote]\nPort = " << server->port() << "\nConnectTimeout = 60\nReplyTimeout = 60\n";
  setenv("ACE_SETTINGS", (folder / "ace.ini").c_str(), 1);
  share = "\\\\127.0.0.1:" + std::to_string(server->port()) + "\\D\\";
  return server;
}

CycleFigures RunCycles(const std::string& path, const std::vector<std::string>& names, int clients,
                       Salting salting, std::chrono::milliseconds run_time, pid_t server) {
  return salting == Salting::kReused ? RunInProcesses(path, names, clients, run_time, server)
                                     : RunInThreads(path, names, clients, run_time, server);
}

void PrintCycles(const std::string& what, const CycleFigures& figures, const std::string& target) {
  // Stays empty when the processor time was not measured, and the line then leaves it out.
  char cpu[32] = "";
  if (figures.cpu_ms > 0) std::snprintf(cpu, sizeof cpu, "  CPU %.3f ms/cycle", figures.cpu_ms);
  std::printf("%-40s %7.0f cycles/s  median %7.3f ms  p99 %7.3f ms%s  %s\n", what.c_str(),
              figures.per_second, figures.median_ms, figures.p99_ms, cpu, target.c_str());
}

void Cycle(const std::string& path, const std::string& name, int server_type) {
  ADSHANDLE handle = 0;
  UNSIGNED32 status = AdsConnect60(path.c_str(), static_cast<UNSIGNED16>(server_type), name.c_str(),
                                   PasswordOf(name).c_str(), 0, &handle);
  // Disconnects only after a login that worked; a failed disconnect fails the cycle too.
  if (status == AE_SUCCESS) status = AdsDisconnect(handle);
  if (status != AE_SUCCESS) {
    char text[ADS_MAX_ERROR_LEN];
    UNSIGNED16 length = sizeof text;
    UNSIGNED32 code = 0;
    AdsGetLastError(&code, text, &length);
    Exit("check of " + path + " as " + name + " failed: " + std::to_string(code) + " " + text);
  }
}

// Unlike StartServer, this leaves ACE_SETTINGS as it is, so the engine is not pointed at the new
// server here.
std::unique_ptr<testsupport::ServerProcess> StartTlsServer(const fs::path& folder,
                                                           const std::string& name,
                                                           const testsupport::TestCertificates& c,
                                                           bool tickets) {
  const fs::path config = folder / (name + ".ini");
  std::ofstream(config) << "[Server]\nPort = 0\nMaxSessions = 1000\nMaxSessionsPerPeer = 1000\n"
                        << "[Roots]\nD = " << (folder / "d").string()
                        << "\n[TLS]\nCertificate = " << c.server.certificate.string()
                        << "\nKey = " << c.server.key.string() << "\n";
  const fs::path openssl_conf = folder / "no-tickets.cnf";
  if (!tickets) {
    // Each entry names the next section: conf, then ssl, then no_tickets, where the number of
    // tickets is set to 0.
    std::ofstream(openssl_conf) << "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\n"
                                   "system_default = no_tickets\n[no_tickets]\nNumTickets = 0\n";
    setenv("OPENSSL_CONF", openssl_conf.c_str(), 1);
  }
  // The server inherits the environment, so it must be started while OPENSSL_CONF is set.
  auto server = std::make_unique<testsupport::ServerProcess>(DICTSERVER_PATH, config.string(),
                                                             (folder / (name + ".log")).string());
  // Processes started later must not inherit the setting, or they would run without tickets too.
  unsetenv("OPENSSL_CONF");
  return server;
}

}  // namespace bench
