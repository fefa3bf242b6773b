#include "bench/tcp_floor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/unique_fd.h"
#include "bench/stats.h"

namespace bench {
namespace {

constexpr size_t kMaxSamples = 50000;  // per client; more than any client runs in a few seconds
constexpr size_t kRequestBytes = 100;  // about the size of an open request or a SCRAM message

// What a client process leaves for the benchmark, in memory shared across fork.
struct ClientSlot {
  std::atomic<size_t> count{0};
  double cpu_seconds = 0;
  double samples[kMaxSamples];
};

struct Board {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
};

// Also called in forked children, which must leave without running the parent's exit handlers.
[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::_Exit(1);
}

void SetNoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// An echo server: answers each read with as many bytes, until killed.
[[noreturn]] void Serve(int listener) {
  const base::UniqueFd loop(epoll_create1(EPOLL_CLOEXEC));
  epoll_event listening{};
  listening.events = EPOLLIN | EPOLLEXCLUSIVE;
  listening.data.fd = listener;
  if (!loop.valid() || epoll_ctl(loop.get(), EPOLL_CTL_ADD, listener, &listening) != 0) {
    Fail("tcp floor: epoll");
  }
  std::unordered_map<int, base::UniqueFd> connections;
  char buffer[512];
  for (;;) {
    epoll_event events[64];
    const int ready = epoll_wait(loop.get(), events, 64, -1);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        base::UniqueFd connection(
            accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!connection.valid()) continue;
        SetNoDelay(connection.get());
        epoll_event readable{};
        readable.events = EPOLLIN;
        readable.data.fd = connection.get();
        epoll_ctl(loop.get(), EPOLL_CTL_ADD, connection.get(), &readable);
        connections.emplace(connection.get(), std::move(connection));
        continue;
      }
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        connections.erase(fd);  // closing it also takes it out of the loop
      } else {
        send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
      }
    }
  }
}

// One floor cycle: connect, exchanges of kRequestBytes each way, close.
void Cycle(const sockaddr_in& server, int exchanges, char (&buffer)[kRequestBytes]) {
  const base::UniqueFd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket_fd.get();
  if (fd < 0) Fail("tcp floor: socket");
  SetNoDelay(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    Fail("tcp floor: connect");
  }
  for (int i = 0; i < exchanges; ++i) {
    if (send(fd, buffer, sizeof buffer, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof buffer)) {
      Fail("tcp floor: send");
    }
    // The answer may come in pieces; an exchange ends when all of it is back.
    for (size_t got = 0; got < sizeof buffer;) {
      const ssize_t n = recv(fd, buffer + got, sizeof buffer - got, 0);
      if (n <= 0) Fail("tcp floor: recv");
      got += static_cast<size_t>(n);
    }
  }
}

[[noreturn]] void RunClient(const sockaddr_in& server, int exchanges, const Board& board,
                            ClientSlot& slot) {
  while (!board.go) std::this_thread::yield();
  const double cpu_before = CpuSeconds(RUSAGE_SELF);
  char buffer[kRequestBytes] = {};
  while (!board.stop && slot.count < kMaxSamples) {
    const auto begin = Clock::now();
    Cycle(server, exchanges, buffer);
    slot.samples[slot.count] = Milliseconds(Clock::now() - begin);
    ++slot.count;
  }
  slot.cpu_seconds = CpuSeconds(RUSAGE_SELF) - cpu_before;
  std::_Exit(0);
}

}  // namespace

CycleFigures RunTcpFloor(int clients, int exchanges, std::chrono::milliseconds run_time) {
  // Non-blocking: every echo server waits on the listener, and one that loses the race for a
  // connection must get EAGAIN, not block in accept with its own connections unserved.
  const base::UniqueFd listening(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int listener = listening.get();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail("tcp floor: listen on 127.0.0.1");
  }
  const size_t bytes = sizeof(Board) + static_cast<size_t>(clients) * sizeof(ClientSlot);
  // An anonymous mapping takes no file: its descriptor is -1 by the rule of mmap(2), which
  // cppcheck's posix library does not know.
  // cppcheck-suppress invalidFunctionArg
  void* shared = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) Fail("tcp floor: mmap");
  auto* board = new (shared) Board;
  auto* slots = reinterpret_cast<ClientSlot*>(static_cast<char*>(shared) + sizeof(Board));

  std::vector<pid_t> servers;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    const pid_t pid = fork();
    if (pid < 0) Fail("tcp floor: fork");
    if (pid == 0) Serve(listener);
    servers.push_back(pid);
  }
  std::vector<pid_t> children;
  for (int c = 0; c < clients; ++c) {
    ClientSlot* slot = new (&slots[c]) ClientSlot;
    const pid_t pid = fork();
    if (pid < 0) Fail("tcp floor: fork");
    if (pid == 0) RunClient(address, exchanges, *board, *slot);
    children.push_back(pid);
  }

  std::vector<CpuTimes> servers_before;
  servers_before.reserve(servers.size());
  for (pid_t server : servers) servers_before.push_back(ProcessCpuTimes(server));
  const Clock::time_point start = Clock::now();
  board->go = true;
  std::this_thread::sleep_for(run_time);
  board->stop = true;
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  const Clock::duration elapsed = Clock::now() - start;
  CpuTimes server_cpu;
  for (size_t i = 0; i < servers.size(); ++i) {
    const pid_t server = servers[i];
    server_cpu += ProcessCpuTimes(server) - servers_before[i];
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
  }

  double cpu = server_cpu.Total();
  std::vector<double> all;
  for (int c = 0; c < clients; ++c) {
    const ClientSlot& slot = slots[c];
    all.insert(all.end(), slot.samples, slot.samples + slot.count.load());
    cpu += slot.cpu_seconds;
  }
  munmap(shared, bytes);
  return Summarize(all, elapsed, cpu, server_cpu);
}

}  // namespace bench
