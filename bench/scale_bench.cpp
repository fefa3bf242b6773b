// What a dictionary's size and the names logged in cost: "dictadmin import" of 100,000 users
// against its floor; the local check and the remote cycle on dictionaries of 1 and 100,000
// users; the time a dictserver takes to answer the first login message of a name seen for the
// first time versus a repeated one, and of a known versus an unknown name; and the server's
// memory once it has served the 100,000-user dictionary.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "bench/cycles.h"
#include "bench/floor.h"
#include "bench/stats.h"
#include "engine/ace.h"
#include "protocol/wire.h"
#include "scram/client.h"
#include "testsupport/server_process.h"

namespace fs = std::filesystem;
using bench::Clock;

namespace {

constexpr size_t kBigUsers = 100000;
constexpr size_t kImportParts = 10;  // the import runs in parts, each beside its floor
constexpr int kLocalRuns = 60;       // each of the two dictionaries; a check of the big one is slow
constexpr int kProbesPerKind = 1000;  // login timing samples of each of the four kinds
constexpr std::chrono::milliseconds kRunTime(2000);
constexpr std::chrono::milliseconds kSettleTime(2100);  // see server_bench

[[noreturn]] void Exit(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::vector<double> LocalChecks(const std::string& path, const std::string& name) {
  std::vector<double> samples;
  for (int i = 0; i < kLocalRuns; ++i) {
    auto begin = Clock::now();
    bench::Cycle(path, name, ADS_LOCAL_SERVER);
    samples.push_back(bench::Milliseconds(Clock::now() - begin));
  }
  return samples;
}

// The time from sending the open request with the first SCRAM message as name to the server's
// answer (its salt and iteration count for the name): the part of a login in which the server
// finds the user's verifier. The connection is then dropped.
double FirstLoginAnswer(unsigned short port, const std::string& server_path,
                        const std::string& name) {
  const base::UniqueFd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket_fd.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Exit("cannot connect to the dictserver");
  }
  scram::Client scram(name, "any password");
  const std::optional<std::string> first = scram.First();
  if (!first) Exit("the SCRAM client cannot start a login for " + name);
  const std::string request =
      ace::protocol::Hello() + ace::protocol::EncodeOpen({server_path, name, *first});
  auto begin = Clock::now();
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    Exit("cannot send to the dictserver");
  }
  auto receive = [fd](size_t size) {
    std::string bytes(size, '\0');
    for (size_t got = 0; got < size;) {
      ssize_t n = recv(fd, bytes.data() + got, size - got, 0);
      if (n <= 0) Exit("the dictserver closed the connection");
      got += static_cast<size_t>(n);
    }
    return bytes;
  };
  receive(ace::protocol::kHelloSize);
  std::string body = receive(ace::protocol::BodyLength(receive(ace::protocol::kFrameHeaderSize)));
  const double ms = bench::Milliseconds(Clock::now() - begin);
  if (ace::protocol::TypeOf(body) != ace::protocol::Type::kSasl) {
    std::optional<ace::protocol::Result> result = ace::protocol::DecodeResult(body);
    Exit("the dictserver did not answer the login of " + name + " with its salt: " +
         (result ? std::to_string(result->code) + " " + result->text : "an unexpected message"));
  }
  return ms;
}

// "dictadmin import" of kBigUsers users into a new dictionary at path, in kImportParts parts,
// each timed in turn with its floor (its users x one PBKDF2 / cores).
void ImportAgainstFloor(const std::string& path, unsigned cores) {
  bench::MakeDictionary(DICTADMIN, path, {});
  bench::Paired seconds;  // the Samples hold seconds here
  double cpu_seconds = 0;
  double pbkdf2_seconds = 0;
  constexpr size_t kPart = kBigUsers / kImportParts;
  for (size_t part = 0; part < kImportParts; ++part) {
    const double pbkdf2_s = kPart * bench::MedianFloorPbkdf2(40).cpu_ms / 1000;
    seconds.floor.push_back({.wall_ms = pbkdf2_s / cores, .cpu_ms = pbkdf2_s});
    const bench::ImportTime import =
        bench::ImportUsers(DICTADMIN, path, bench::UserNames(kPart, part * kPart));
    seconds.line.push_back({.wall_ms = import.seconds, .cpu_ms = import.cpu_seconds});
    cpu_seconds += import.cpu_seconds;
    pbkdf2_seconds += pbkdf2_s;
  }
  std::printf(
      "dictadmin import of %zu users in %zu parts, each timed right after its floor: processor "
      "time beside the PBKDF2s', and in brackets wall time beside the PBKDF2s / %u cores (on a "
      "shared machine the import also waits for the cores)\n",
      kBigUsers, kImportParts, cores);
  char what[96];
  std::snprintf(what, sizeof what, "dictadmin import, %zu users", kPart);
  char floor[96];
  std::snprintf(floor, sizeof floor, "%zu x one PBKDF2", kPart);
  bench::PrintPaired(what, seconds, floor, 1.3, "s");
  std::printf("  all %zu users: %.1f s of processor time, %.2fx the %.1f s of their PBKDF2s\n",
              kBigUsers, cpu_seconds, cpu_seconds / pbkdf2_seconds, pbkdf2_seconds);
}

std::string RateOf(const bench::CycleFigures& figures, const bench::CycleFigures& one_user) {
  char text[64];
  std::snprintf(text, sizeof text, "(%.2fx the 1-user rate)",
                figures.per_second / one_user.per_second);
  return text;
}

void PrintRatio(const char* what, std::vector<double>& over, std::vector<double>& under) {
  const double ratio = bench::Quantile(over, 0.5) / bench::Quantile(under, 0.5);
  std::printf("%-52s %.3f / %.3f ms = %.2f   (target 0.9 to 1.1: %s)\n", what,
              bench::Quantile(over, 0.5), bench::Quantile(under, 0.5), ratio,
              bench::Verdict(ratio >= 0.9 && ratio <= 1.1));
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
  const fs::path folder = fs::temp_directory_path() / ("scale_bench." + std::to_string(getpid()));
  fs::create_directories(folder / "d");
  const std::string one = (folder / "d" / "ONE.ADD").string();
  const std::string big = (folder / "d" / "BIG.ADD").string();
  const unsigned cores = std::thread::hardware_concurrency();

  ImportAgainstFloor(big, cores);
  const std::string name = bench::UserNames(1)[0];  // in both dictionaries
  bench::MakeDictionary(DICTADMIN, one, {name});
  const auto made = Clock::now();

  // Interleaved, so that a change in the machine's load meets both alike.
  std::vector<double> local_one, local_big;
  for (int round = 0; round < 2; ++round) {
    for (auto [path, samples] : {std::pair{&one, &local_one}, std::pair{&big, &local_big}}) {
      std::vector<double> some = LocalChecks(*path, name);
      samples->insert(samples->end(), some.begin(), some.end());
    }
  }
  bench::PrintLatency("local check, 1 user", local_one, 5);
  bench::PrintLatency("local check, 100,000 users", local_big, 5);
  const double local_ratio = bench::Quantile(local_big, 0.5) / bench::Quantile(local_one, 0.5);
  std::printf("local check, 100,000 users / 1 user (medians): %.2fx (target <= 1.2x: %s)\n",
              local_ratio, bench::Verdict(local_ratio <= 1.2));

  {
    std::string share;
    auto server_process = bench::StartServer(folder, 1000, share);
    testsupport::ServerProcess& server = *server_process;
    std::this_thread::sleep_until(made + kSettleTime);

    // Remote cycles of 8 clients that reuse their salted passwords: one name on each dictionary,
    // and 1,000 names spread over the big one.
    const auto remote_one =
        bench::RunCycles(share + "ONE.ADD", {name}, 8, bench::Salting::kReused, kRunTime);
    const auto remote_big =
        bench::RunCycles(share + "BIG.ADD", {name}, 8, bench::Salting::kReused, kRunTime);
    const auto remote_spread =
        bench::RunCycles(share + "BIG.ADD", bench::UserNames(1000, 0, kBigUsers / 1000), 8,
                         bench::Salting::kReused, kRunTime);
    bench::PrintCycles("remote, 1 user, 1 name, 8 clients", remote_one, "");
    bench::PrintCycles("remote, 100,000 users, 1 name, 8 clients", remote_big,
                       RateOf(remote_big, remote_one));
    bench::PrintCycles("remote, 100,000 users, 1,000 names, 8 clients", remote_spread,
                       RateOf(remote_spread, remote_one));

    // Login timing at the server, the four kinds interleaved: names from the big dictionary not
    // used above (first), one used many times (repeated), and the same for unknown names. Each
    // round starts with the next kind, so that every kind takes every place in the round alike:
    // a probe's wall time depends on how recently the server's threads last ran.
    const std::string server_path = share + "BIG.ADD";
    const std::string repeated_known = bench::UserNames(1, 3)[0];
    const std::string repeated_unknown = "stranger";
    for (int i = 0; i < 20; ++i) {
      FirstLoginAnswer(server.port(), server_path, repeated_known);
      FirstLoginAnswer(server.port(), server_path, repeated_unknown);
    }
    const std::vector<std::string> fresh =
        bench::UserNames(kProbesPerKind, kBigUsers / 2000, kBigUsers / 1000);
    enum Kind { kFirstKnown, kAgainKnown, kFirstUnknown, kAgainUnknown, kKinds };
    std::vector<double> samples[kKinds];
    for (int i = 0; i < kProbesPerKind; ++i) {
      const std::string names[kKinds] = {fresh[static_cast<size_t>(i)], repeated_known,
                                         "stranger" + std::to_string(i), repeated_unknown};
      for (int place = 0; place < kKinds; ++place) {
        const int kind = (i + place) % kKinds;
        samples[kind].push_back(FirstLoginAnswer(server.port(), server_path, names[kind]));
      }
    }
    std::printf("login timing at the server (open request to its salt), 100,000 users, %d each:\n",
                kProbesPerKind);
    PrintRatio("  known name, first login / repeated login", samples[kFirstKnown],
               samples[kAgainKnown]);
    PrintRatio("  unknown name, first login / repeated login", samples[kFirstUnknown],
               samples[kAgainUnknown]);
    PrintRatio("  first login, known / unknown name", samples[kFirstKnown], samples[kFirstUnknown]);
    PrintRatio("  repeated login, known / unknown name", samples[kAgainKnown],
               samples[kAgainUnknown]);

    const long resident = bench::ResidentKiB(server.pid());
    std::printf(
        "server memory after serving the 100,000-user dictionary: %.1f MiB resident "
        "(target < 64 MiB: %s)\n",
        static_cast<double>(resident) / 1024.0, bench::Verdict(resident < 64L * 1024));
    server.Stop();
  }
  fs::remove_all(folder);
  return 0;
}
