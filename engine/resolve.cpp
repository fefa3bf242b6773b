/*
 * Turns a host and port into socket addresses, first as a numeric address, which needs no name
 * server, then as a c-ares query driven by a poll loop on the calling thread. The query's callback
 * writes addresses or an error into the ResolvedAddresses that Resolve holds, and the loop runs
 * until one of them is filled or the deadline passes. Both still empty at the end marks a timeout,
 * so a lookup that fails by itself must leave an error.
 */
#include "engine/resolve.h"

#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "engine/cancel.h"

namespace ace {
namespace {

using Clock = std::chrono::steady_clock;

void Add(ResolvedAddresses* result, int family, const sockaddr* address, size_t size) {
  Address entry;
  entry.family = family;
  // Capped at the storage, so that the copy below cannot run past it.
  entry.size = static_cast<socklen_t>(std::min(size, sizeof entry.storage));
  std::memcpy(&entry.storage, address, entry.size);
  result->list.push_back(entry);
}

std::optional<ResolvedAddresses> Numeric(const std::string& host, const std::string& service) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  // AI_NUMERICHOST forbids a name lookup, so a name fails here without blocking, and nullopt sends
  // it on to c-ares.
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
  ResolvedAddresses result;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    Add(&result, at->ai_family, at->ai_addr, at->ai_addrlen);
  }
  ::freeaddrinfo(found);
  return result;
}

void Found(void* arg, int status, int, ares_addrinfo* found) {
  auto* result = static_cast<ResolvedAddresses*>(arg);
  if (status == ARES_SUCCESS) {
    for (ares_addrinfo_node* at = found->nodes; at != nullptr; at = at->ai_next) {
      Add(result, at->ai_family, at->ai_addr, at->ai_addrlen);
    }
  }
  // ARES_EDESTRUCTION means that Resolve destroyed the channel under a running query; error stays
  // empty then, which is how Resolve tells a timeout from a failure.
  if (status != ARES_EDESTRUCTION && result->list.empty()) {
    result->error = status == ARES_SUCCESS ? "no address" : ares_strerror(status);
  }
  ares_freeaddrinfo(found);
}

// Runs the channel's queries until they end or deadline passes; throws Cancelled() as soon as
// the connect is cancelled (engine/cancel.h).
void RunUntil(ares_channel channel, const ResolvedAddresses& result, Clock::time_point deadline) {
  while (result.list.empty() && result.error.empty()) {
    // Rounded up: with 0.4 ms left this still waits 1 ms, so the loop does not give up before the
    // deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd entries[ARES_GETSOCK_MAXNUM + 1];
    entries[0] = {CancelFd(), POLLIN, 0};
    nfds_t count = 1;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = (ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) |
                     (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0);
      if (events != 0) entries[count++] = {sockets[i], events, 0};
    }
    timeval most{static_cast<time_t>(left.count() / 1000),
                 static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    timeval wait{};
    // Picks the sooner of the time left and the next query timeout, so that c-ares can retry or
    // fail a query before our deadline.
    ares_timeout(channel, &most, &wait);
    int ready = ::poll(entries, count, static_cast<int>(wait.tv_sec * 1000 + wait.tv_usec / 1000));
    if (entries[0].revents != 0) throw Cancelled();
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // the queries' own timeouts
      continue;
    }
    for (nfds_t i = 1; i < count; ++i) {
      short got = entries[i].revents;
      // Errors and hang-ups, which poll reports unasked, count as readable: c-ares then meets the
      // failure itself, where an ignored one would wake poll again at once.
      ares_process_fd(channel,
                      (got & (POLLIN | POLLERR | POLLHUP)) ? entries[i].fd : ARES_SOCKET_BAD,
                      (got & POLLOUT) ? entries[i].fd : ARES_SOCKET_BAD);
    }
  }
}

}  // namespace

ResolvedAddresses Resolve(const std::string& host, unsigned short port,
                          std::chrono::steady_clock::time_point deadline,
                          const std::string& name_servers) {
  const std::string service = std::to_string(port);
  if (std::optional<ResolvedAddresses> numeric = Numeric(host, service)) return *numeric;

  static std::once_flag library;
  std::call_once(library, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ResolvedAddresses result;
  ares_channel channel = nullptr;
  if (int status = ares_init(&channel); status != ARES_SUCCESS) {
    result.error = ares_strerror(status);
    return result;
  }
  if (!name_servers.empty()) {
    if (int status = ares_set_servers_ports_csv(channel, name_servers.c_str());
        status != ARES_SUCCESS) {
      ares_destroy(channel);
      result.error = ares_strerror(status);
      return result;
    }
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NUMERICSERV;
  // The callback may run before this returns, for a name in /etc/hosts for example; RunUntil then
  // finds the result filled and does not wait.
  ares_getaddrinfo(channel, host.c_str(), service.c_str(), &hints, Found, &result);
  try {
    RunUntil(channel, result, deadline);
  } catch (...) {
    // Destroyed before the exception leaves, because a pending query's callback still writes to
    // result.
    ares_destroy(channel);
    throw;
  }
  ares_destroy(channel);  // cancels what is still running; its callback sees ARES_EDESTRUCTION
  result.timed_out = result.list.empty() && result.error.empty();
  return result;
}

}  // namespace ace
