/*
 * Accepts connections on its own thread, pairs each with a new one to the target and leaves the
 * traffic to the handler, in the clear or through TLS sessions set on the ends. Pump can serve as
 * the handler's main loop. The destructor sets stop_ and joins, so it waits until the handler has
 * returned.
 */
#include "testsupport/relay.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/unique_fd.h"
#include "testsupport/raw_client.h"

namespace testsupport {
namespace {

// How long the relay's loops wait on their sockets before they look at stop again.
constexpr int kStopLatencyMs = 100;

}  // namespace

ssize_t End::Read(char* buffer, size_t size) {
  if (ssl == nullptr) return recv(fd, buffer, size, 0);
  size_t got = 0;
  const int rc = SSL_read_ex(ssl, buffer, size, &got);
  if (rc == 1) return static_cast<ssize_t>(got);
  // Every other failure, a clean TLS close included, becomes EPROTO, so a TLS end reports its
  // close as -1, never as 0.
  errno = SSL_get_error(ssl, rc) == SSL_ERROR_WANT_READ ? EAGAIN : EPROTO;
  return -1;
}

bool End::Write(const std::string& bytes) {
  size_t done = 0;
  return ssl == nullptr ? send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(bytes.size())
                        : SSL_write_ex(ssl, bytes.data(), bytes.size(), &done) == 1;
}

std::string End::ReadExactly(size_t size) {
  std::string bytes(size, '\0');
  size_t got = 0;
  // Starting n at 1 only lets the loop begin; a close or an error, EAGAIN included, adds nothing
  // to got and ends it.
  for (ssize_t n = 1; got < size && n > 0; got += n > 0 ? static_cast<size_t>(n) : 0) {
    n = Read(bytes.data() + got, size - got);
  }
  return bytes.substr(0, got);
}

// The thread is the last member declared, so everything Run uses is built before it starts.
Relay::Relay(unsigned short target, Handler relay)
    : relay_(std::move(relay)),
      target_(target),
      listener_(LoopbackSocket::kListening),
      thread_([this] { Run(); }) {}

Relay::~Relay() {
  stop_ = true;
  thread_.join();
}

void Relay::Pump(End& client, End& server, const std::atomic<bool>& stop,
                 const std::function<void(bool, std::string&)>& seen) {
  char buffer[16384];
  while (!stop) {
    pollfd entries[] = {{client.fd, POLLIN, 0}, {server.fd, POLLIN, 0}};
    // TLS may hold decrypted bytes that poll cannot see, so the wait is skipped when either end
    // has some. The revents then stay 0, and only ends with pending bytes are read in this round.
    if (!client.Pending() && !server.Pending() && poll(entries, 2, kStopLatencyMs) <= 0) continue;
    for (bool from_server : {false, true}) {
      End& in = from_server ? server : client;
      End& out = from_server ? client : server;
      if (!in.Pending() && (entries[from_server ? 1 : 0].revents & (POLLIN | POLLHUP)) == 0) {
        continue;
      }
      ssize_t n = in.Read(buffer, sizeof buffer);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) return;
      std::string chunk(buffer, static_cast<size_t>(n));
      if (seen) seen(from_server, chunk);
      if (!out.Write(chunk)) return;
    }
  }
}

void Relay::Run() {
  while (!stop_) {
    pollfd entry{listener_.fd(), POLLIN, 0};
    if (poll(&entry, 1, kStopLatencyMs) <= 0) continue;
    const base::UniqueFd client_fd(accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    const base::UniqueFd server_fd = ConnectFrom(target_);
    End client{client_fd.get()};
    End server{server_fd.get()};
    relay_(client, server, stop_);
    // Frees the sessions before their descriptors close at the end of this round; SSL_free ignores
    // null, the case of an end without TLS.
    for (End* end : {&client, &server}) SSL_free(end->ssl);
  }
}

}  // namespace testsupport
