// Round trips after TCP's of one check, through a relay on loopback that holds every chunk for
// kOneWay in each direction (a round trip of 2 x kOneWay): a check's time divided by that round
// trip, for each TLS mode against a dictserver with [TLS] and one without. The relay accepts at
// once and its own connection to the server is made before the check's first byte, so TCP's
// handshake is not in the figure. Each check is a new connection from a process that has
// checked before (its TLS sessions resume, as every connection after a program's first does).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "bench/cycles.h"
#include "engine/ace.h"
#include "testsupport/loopback_socket.h"
#include "testsupport/test_certificates.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kOneWay = std::chrono::milliseconds(25);
constexpr int kChecks = 5;

// Moves bytes from one socket to another, each chunk kOneWay after it arrived.
void Delay(int from, int to) {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<Clock::time_point, std::string>> queue;  // an empty chunk: the end
  std::thread writer([&] {
    for (;;) {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return !queue.empty(); });
      auto [due, chunk] = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      std::this_thread::sleep_until(due);
      if (chunk.empty() || send(to, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
    shutdown(to, SHUT_WR);
  });
  char buffer[65536];
  for (;;) {
    const ssize_t n = recv(from, buffer, sizeof buffer, 0);
    std::lock_guard lock(mutex);
    queue.emplace_back(Clock::now() + kOneWay, n > 0 ? std::string(buffer, size_t(n)) : "");
    ready.notify_one();
    if (n <= 0) break;
  }
  writer.join();
}

// A relay to 127.0.0.1:target that delays both ways, one connection at a time.
class DelayingRelay {
 public:
  explicit DelayingRelay(unsigned short target)
      : target_(target),
        listener_(testsupport::LoopbackSocket::kListening),
        thread_([this] { Run(); }) {}
  ~DelayingRelay() {
    stop_ = true;
    thread_.join();
  }
  unsigned short port() const { return listener_.port(); }

 private:
  // Each connection on threads of its own: the next check must not wait for the last one's
  // delayed end.
  void Run() {
    std::vector<std::thread> connections;
    while (!stop_) {
      pollfd entry{listener_.fd(), POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      base::UniqueFd client(accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
      base::UniqueFd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(target_);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        continue;
      }
      for (int fd : {client.get(), server.get()}) {
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      }
      connections.emplace_back([client = std::move(client), server = std::move(server)] {
        std::thread back([&] { Delay(server.get(), client.get()); });
        Delay(client.get(), server.get());
        back.join();
      });
    }
    for (std::thread& connection : connections) connection.join();
  }

  unsigned short target_;
  testsupport::LoopbackSocket listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::unique_ptr<testsupport::ServerProcess> StartServer(const fs::path& folder,
                                                       const std::string& name,
                                                       const testsupport::TestCertificates* c) {
  const fs::path config = folder / (name + ".ini");
  std::ofstream out(config);
  out << "[Server]\nPort = 0\n[Roots]\nD = " << (folder / "d").string() << "\n";
  if (c != nullptr) {
    out << "[TLS]\nCertificate = " << c->server.certificate.string()
        << "\nKey = " << c->server.key.string() << "\n";
  }
  out.close();
  return std::make_unique<testsupport::ServerProcess>(DICTSERVER_PATH, config.string(),
                                                     (folder / (name + ".log")).string());
}

// The median round trips of kChecks checks of path as user, TLS = mode, through relay.
double RoundTrips(const fs::path& folder, const DelayingRelay& relay, const char* mode,
                  const fs::path& ca, const std::string& user) {
  std::ofstream(folder / "ace.ini") << "[Remote]\nPort = " << relay.port() << "\nTLS = " << mode
                                    << "\nCAFile = " << ca.string() << "\n";
  setenv("ACE_SETTINGS", (folder / "ace.ini").c_str(), 1);
  const std::string path = "\\\\127.0.0.1:" + std::to_string(relay.port()) + "\\D\\BENCH.ADD";
  const std::string password = bench::PasswordOf(user);
  std::vector<double> trips;
  for (int check = 0; check <= kChecks; ++check) {
    ADSHANDLE handle = 0;
    const Clock::time_point start = Clock::now();
    const UNSIGNED32 code =
        AdsConnect60(path.c_str(), ADS_REMOTE_SERVER, user.c_str(), password.c_str(), 0, &handle);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (code != AE_SUCCESS) {
      std::printf("  TLS = %s: the check failed (%u: %s)\n", mode, code, AdsGetLastErrorText());
      return 0;
    }
    AdsDisconnect(handle);
    // The first check of a mode computes the salted password and makes the first handshake.
    if (check > 0) trips.push_back(elapsed / std::chrono::duration<double>(2 * kOneWay).count());
  }
  std::sort(trips.begin(), trips.end());
  return trips[trips.size() / 2];
}

}  // namespace

int main() {
  const fs::path folder =
      fs::temp_directory_path() / ("round_trips_bench." + std::to_string(getpid()));
  fs::create_directories(folder / "d");
  const testsupport::TestCertificates certificates(folder);
  const std::vector<std::string> names = bench::UserNames(1);
  bench::MakeDictionary(DICTADMIN, (folder / "d" / "BENCH.ADD").string(), names);
  auto with_tls = StartServer(folder, "tls", &certificates);
  auto plain = StartServer(folder, "plain", nullptr);
  std::printf(
      "Round trips after TCP's of one check (login to a dictionary), through a relay of "
      "%lld ms each way; the median of %d checks.\n",
      static_cast<long long>(kOneWay.count()), kChecks);
  struct Line {
    const char* server;
    testsupport::ServerProcess* process;
    const char* mode;
    double target;
  } const lines[] = {
      {"with TLS", with_tls.get(), "disable", 2}, {"with TLS", with_tls.get(), "prefer", 3},
      {"with TLS", with_tls.get(), "require", 3}, {"with TLS", with_tls.get(), "verify-full", 3},
      {"without TLS", plain.get(), "disable", 2}, {"without TLS", plain.get(), "prefer", 3},
  };
  for (const Line& line : lines) {
    DelayingRelay relay(line.process->port());
    const double trips = RoundTrips(folder, relay, line.mode, certificates.ca, names[0]);
    std::printf("  server %-11s TLS = %-11s %.2f round trips (target <= %.0f: %s)\n", line.server,
                line.mode, trips, line.target, trips < line.target + 0.5 ? "met" : "MISSED");
  }
  unsetenv("ACE_SETTINGS");
  with_tls.reset();
  plain.reset();
  fs::remove_all(folder);
}
