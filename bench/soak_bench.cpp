// dictserver soaked on loopback: 64 clients cycling (connect, SCRAM login, goodbye) through the
// engine's C API for a set time, while 10,000 idle sessions stay open and a hostile flood runs
// beside them: never-senders, slow senders (a byte of hello every 300 ms) and bursts of connects
// over the session limit. Prints: every honest attempt answered (none lost, none hung), the
// server's memory at the end against after the first 10 seconds (target: within 10%), and its
// descriptors after everyone left against at rest (target: back to rest).
//
// Usage: soak_bench [SECONDS]   (default 60)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "bench/stats.h"
#include "dictionary/dictionary.h"
#include "engine/ace.h"
#include "testsupport/server_process.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "soak";
constexpr const char* kPassword = "soak-password";
constexpr size_t kIdleSessions = 10000;
constexpr int kCyclers = 64;
constexpr size_t kMaxSessions = kIdleSessions + 300;
constexpr size_t kBurst = 400;  // connects at once, enough to pass the limit while idle ones stay
// An attempt that takes longer than this counts as hung: the client's own timeouts are 5 s.
constexpr auto kHung = std::chrono::seconds(15);

// Descriptors a process holds open.
long OpenDescriptors(pid_t pid) {
  long count = 0;
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    // cppcheck-suppress readdirCalled ; a stream of this thread's own: readdir is safe on it
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

base::UniqueFd RawConnect(unsigned short port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // Not blocking: the connection completes on its own.
  (void)connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  return fd;
}

struct Tally {
  std::mutex mutex;
  long ok = 0, busy = 0, lost = 0, hung = 0;
  std::vector<double> ms;
  std::string first_lost;
};

// One honest client: cycles until stop, counting how each attempt ended.
void Cycle(const std::string& path, const std::atomic<bool>& stop, Tally* tally) {
  std::vector<double> mine;
  long ok = 0, busy = 0, lost = 0, hung = 0;
  std::string first_lost;
  while (!stop) {
    auto begin = bench::Clock::now();
    ADSHANDLE handle = 0;
    UNSIGNED32 code = AdsConnect60(path.c_str(), ADS_REMOTE_SERVER, kUser, kPassword, 0, &handle);
    auto took = bench::Clock::now() - begin;
    hung += took > kHung;
    if (code == AE_SUCCESS) {
      ++ok;
      AdsDisconnect(handle);
      mine.push_back(bench::Milliseconds(took));
    } else if (code == AE_SERVER_BUSY) {
      ++busy;  // an answer: the server said it is full
    } else {
      ++lost;
      if (first_lost.empty()) {
        char text[ADS_MAX_ERROR_LEN];
        UNSIGNED16 length = sizeof text;
        AdsGetLastError(&code, text, &length);
        first_lost = std::to_string(code) + " " + text;
      }
    }
  }
  std::lock_guard<std::mutex> lock(tally->mutex);
  tally->ok += ok;
  tally->busy += busy;
  tally->lost += lost;
  tally->hung += hung;
  tally->ms.insert(tally->ms.end(), mine.begin(), mine.end());
  if (tally->first_lost.empty()) tally->first_lost = first_lost;
}

// The hostile flood, until stop: every round opens never-senders and slow senders that the
// server's handshake limit must cut off, and a burst over the session limit that must be refused.
long Flood(unsigned short port, const std::atomic<bool>& stop) {
  long connects = 0;
  while (!stop) {
    // Both close at the end of the round.
    std::vector<base::UniqueFd> held;
    std::vector<base::UniqueFd> slow;
    held.reserve(20 + kBurst);
    slow.reserve(20);
    for (int i = 0; i < 20; ++i) held.push_back(RawConnect(port));         // never send
    for (int i = 0; i < 20; ++i) slow.push_back(RawConnect(port));         // send a byte at a time
    for (size_t i = 0; i < kBurst; ++i) held.push_back(RawConnect(port));  // over the limit
    connects += 40 + kBurst;
    for (int step = 0; step < 10 && !stop; ++step) {
      for (const base::UniqueFd& fd : slow) send(fd.get(), "D", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  return connects;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (seconds < 1) {
    std::fprintf(stderr, "usage: soak_bench [SECONDS]   (default 60)\n");
    return 2;
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);  // the server inherits it
  if (limit.rlim_cur < kIdleSessions + kBurst + 1000) {
    std::fprintf(stderr, "the open file limit (%lu) is too low; raise ulimit -n\n",
                 static_cast<unsigned long>(limit.rlim_cur));
    return 1;
  }

  const fs::path folder = fs::temp_directory_path() / ("soak_bench." + std::to_string(getpid()));
  fs::create_directories(folder / "d");
  const std::string file = (folder / "d" / "SOAK.ADD").string();
  dictionary::Dictionary::Create(file);
  dictionary::Dictionary::OpenForUpdate(file).AddUser(kUser, kPassword);
  std::ofstream(folder / "dictserver.ini")
      << "[Server]\nPort = 0\nMaxSessions = " << kMaxSessions
      << "\nMaxSessionsPerPeer = " << kMaxSessions  // every client is on 127.0.0.1
      << "\nIdleTimeout = 3600"                     // the idle sessions stay for the whole run
      << "\nHandshakeTimeout = 2\n[Roots]\nD = " << (folder / "d").string() << "\n";
  {
    testsupport::ServerProcess server(DICTSERVER_PATH, (folder / "dictserver.ini").string(),
                                      "/dev/null");
    std::ofstream(folder / "ace.ini") << "[Remote]\nPort = " << server.port() << "\n";
    setenv("ACE_SETTINGS", (folder / "ace.ini").c_str(), 1);
    const std::string path = "\\\\127.0.0.1:" + std::to_string(server.port()) + "\\D\\SOAK.ADD";
    // At rest: after a few sessions have set up what each worker thread keeps for good.
    for (int warm = 0; warm < 16; ++warm) {
      ADSHANDLE handle = 0;
      if (AdsConnect60(path.c_str(), ADS_REMOTE_SERVER, kUser, kPassword, 0, &handle) ==
          AE_SUCCESS) {
        AdsDisconnect(handle);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rest_fds = OpenDescriptors(server.pid());

    std::vector<ADSHANDLE> idle(kIdleSessions);
    std::vector<std::thread> openers;
    for (size_t t = 0; t < 8; ++t) {
      openers.emplace_back([&, t] {
        for (size_t i = t; i < idle.size(); i += 8) {
          if (AdsConnect60(path.c_str(), ADS_REMOTE_SERVER, kUser, kPassword, 0, &idle[i]) !=
              AE_SUCCESS) {
            std::fprintf(stderr, "an idle session could not be opened\n");
            std::exit(1);
          }
        }
      });
    }
    for (auto& opener : openers) opener.join();

    std::atomic<bool> stop{false};
    Tally tally;
    std::vector<std::thread> cyclers;
    cyclers.reserve(kCyclers);
    for (int c = 0; c < kCyclers; ++c) cyclers.emplace_back(Cycle, path, std::cref(stop), &tally);
    long hostile = 0;
    std::thread flood([&] { hostile = Flood(server.port(), stop); });

    const auto start = bench::Clock::now();
    const int first = std::min(10, seconds / 2);
    std::this_thread::sleep_for(std::chrono::seconds(first));
    const long early_kib = bench::ResidentKiB(server.pid());
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
    const long end_kib = bench::ResidentKiB(server.pid());
    stop = true;
    for (auto& cycler : cyclers) cycler.join();
    flood.join();
    const double ran = std::chrono::duration<double>(bench::Clock::now() - start).count();

    for (ADSHANDLE handle : idle) AdsDisconnect(handle);
    // The server closes a departed client's session when it reads the goodbye; give it time.
    long after_fds = OpenDescriptors(server.pid());
    for (int wait = 0; wait < 100 && after_fds > rest_fds; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after_fds = OpenDescriptors(server.pid());
    }

    const long attempts = tally.ok + tally.busy + tally.lost;
    const double growth =
        100.0 * static_cast<double>(end_kib - early_kib) / static_cast<double>(early_kib);
    std::printf(
        "soak: %.0f s on 127.0.0.1, %u cores; %zu idle sessions held throughout; "
        "%d clients cycling; %ld hostile connects (never-senders, slow senders, bursts of "
        "%zu over the limit of %zu sessions)\n",
        ran, std::thread::hardware_concurrency(), kIdleSessions, kCyclers, hostile, kBurst,
        kMaxSessions);
    std::printf(
        "honest attempts: %ld, answered %ld (%ld logged in, %ld told busy), lost %ld, "
        "hung %ld (target: none lost, none hung: %s)\n",
        attempts, tally.ok + tally.busy, tally.ok, tally.busy, tally.lost, tally.hung,
        tally.lost == 0 && tally.hung == 0 ? "met" : "MISSED");
    if (!tally.first_lost.empty()) std::printf("  first lost: %s\n", tally.first_lost.c_str());
    std::printf("logins: %.0f per second, median %.3f ms, p99 %.3f ms\n",
                static_cast<double>(tally.ok) / ran, bench::Quantile(tally.ms, 0.5),
                bench::Quantile(tally.ms, 0.99));
    std::printf(
        "server memory: %.1f MiB after %d s, %.1f MiB at the end (%+.1f%%; target within "
        "10%%: %s)\n",
        static_cast<double>(early_kib) / 1024.0, first, static_cast<double>(end_kib) / 1024.0,
        growth, growth <= 10 && growth >= -10 ? "met" : "MISSED");
    std::printf(
        "server descriptors: %ld at rest, %ld after the clients left (target: back to "
        "rest: %s)\n",
        rest_fds, after_fds, after_fds <= rest_fds ? "met" : "MISSED");
    server.Stop();
  }
  fs::remove_all(folder);
  return 0;
}
