/*
 * Measures the processor time of OpenSSL handshakes, full and resumed, in two settings. In memory,
 * one thread plays both ends over a pair of BIOs, so its own clock covers client and server. Over
 * loopback, a forked child serves one connection at a time and reports its processor time on
 * request, and the cost of a connection in clear is subtracted from that of a TLS one. In both, a
 * handshake leaves a session that the next one may resume, so a resumed handshake needs an earlier
 * one before it.
 */
#include "bench/tls_probe.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "bench/stats.h"

namespace bench {
namespace {

using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

double ThreadMs() { return CpuClockMs(CLOCK_THREAD_CPUTIME_ID); }

// The first byte of a connection to the loopback probe's server says what it is for; a TLS
// connection starts with a handshake record (22).
constexpr char kInClear = 'p';
constexpr char kReportTime = 'q';
constexpr char kStop = 'x';

// Both ends turn Nagle's algorithm off, since the one-byte messages could otherwise wait for the
// peer's acknowledgement.
int NoDelaySocket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The loopback probe's server: one connection at a time, until told to stop.
[[noreturn]] void Serve(int listener, SSL_CTX* context) {
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char byte = 0;
    // Peeking leaves the byte queued, so SSL_accept still reads the client's first record whole. A
    // peer that closes without sending a byte ends the server too. _exit keeps the child from
    // running exit handlers inherited from the parent.
    if (recv(fd, &byte, 1, MSG_PEEK) != 1 || byte == kStop) _exit(0);
    if (byte == kReportTime) {
      const double used = CpuClockMs(CLOCK_PROCESS_CPUTIME_ID);
      (void)!write(fd, &used, sizeof used);
    } else if (byte == kInClear) {
      (void)!read(fd, &byte, 1);
      (void)!write(fd, &byte, 1);
      // Waits for the client's end of stream before closing, as the TLS branch waits for its
      // close_notify.
      while (read(fd, &byte, 1) > 0) {
      }
    } else {
      SSL* ssl = SSL_new(context);
      SSL_set_fd(ssl, fd);
      SSL_set_read_ahead(ssl, 1);
      if (SSL_accept(ssl) == 1 && SSL_read(ssl, &byte, 1) == 1 && SSL_write(ssl, &byte, 1) == 1) {
        SSL_shutdown(ssl);
        while (SSL_read(ssl, &byte, 1) > 0) {
        }
      }
      SSL_free(ssl);
    }
    close(fd);
  }
}

Context ServerContext(const testsupport::CertificateFiles& files) {
  Context context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // One ticket is enough: each is used once, and the connection that uses it brings the next.
  SSL_CTX_set_num_tickets(context.get(), 1);
  static const unsigned char kSessionContext[] = "probe";
  SSL_CTX_set_session_id_context(context.get(), kSessionContext, sizeof kSessionContext - 1);
  if (SSL_CTX_use_certificate_chain_file(context.get(), files.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context.get(), files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("the probe's server cannot load its certificate");
  }
  return context;
}

Context ClientContext(const std::filesystem::path& ca) {
  Context context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
  // Sessions are not kept in the context: callers take them with SSL_get1_session and choose which
  // connection resumes.
  SSL_CTX_set_session_cache_mode(context.get(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  if (SSL_CTX_load_verify_locations(context.get(), ca.c_str(), nullptr) != 1) {
    throw std::runtime_error("the probe's client cannot load the CA");
  }
  // This checks the certificate's chain only; the address it must name is set on each SSL object.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  return context;
}

// One handshake, resumed from *ticket when it holds one; *ticket then holds the new ticket.
// Returns the key exchange's group.
std::string Handshake(SSL_CTX* server_context, SSL_CTX* client_context, SSL_SESSION** ticket) {
  SSL* server = SSL_new(server_context);
  SSL* client = SSL_new(client_context);
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  // Size 0 selects OpenSSL's default buffer size. SSL_set_bio then hands each end to its SSL
  // object, which frees it.
  BIO_new_bio_pair(&client_end, 0, &server_end, 0);
  SSL_set_bio(client, client_end, client_end);
  SSL_set_bio(server, server_end, server_end);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client), "127.0.0.1");
  if (*ticket != nullptr) {
    SSL_set_session(client, *ticket);
    // SSL_set_session took a reference of its own, so this drops only the caller's.
    SSL_SESSION_free(*ticket);  // used once
    *ticket = nullptr;
  }
  // Neither end blocks: each call goes as far as the bytes in the pair allow. In a plain full TLS
  // 1.3 handshake, step 0 carries the client's hello and the server's answer, and step 1 finishes
  // both ends. The bound of 16 ends a handshake that makes no progress, and the check below
  // reports it.
  for (int step = 0; step < 16 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server));
       ++step) {
    SSL_do_handshake(client);
    SSL_do_handshake(server);
  }
  // The ticket comes after the handshake, as the client reads.
  char byte = 0;
  size_t done = 0;
  SSL_write_ex(server, "x", 1, &done);
  SSL_read_ex(client, &byte, 1, &done);
  if (!SSL_is_init_finished(client) || done != 1) {
    throw std::runtime_error("the probe's handshake failed");
  }
  *ticket = SSL_get1_session(client);
  const char* group = SSL_group_to_name(client, static_cast<int>(SSL_get_negotiated_group(client)));
  std::string named = group != nullptr ? group : "unknown";
  // OpenSSL counts a session as bad when its connection is freed without a shutdown, so this comes
  // before SSL_free to keep the ticket usable.
  SSL_shutdown(client);
  SSL_shutdown(server);
  SSL_free(client);
  SSL_free(server);
  return named;
}

}  // namespace

// Runs count pairs, each a full handshake and then one resumed from its ticket, and returns the
// medians. The times include creating and freeing both SSL objects.
HandshakeCost ProbeOpenSslHandshakes(const testsupport::TestCertificates& certificates, int count) {
  Context server = ServerContext(certificates.server);
  Context client = ClientContext(certificates.ca);
  std::vector<double> full, resumed;
  std::string group;
  SSL_SESSION* ticket = nullptr;
  for (int i = 0; i < count; ++i) {
    // Drops the ticket that the resumed handshake left, so that the next one is full; freeing null
    // does nothing.
    SSL_SESSION_free(ticket);
    ticket = nullptr;
    double start = ThreadMs();
    group = Handshake(server.get(), client.get(), &ticket);
    full.push_back(ThreadMs() - start);
    start = ThreadMs();
    Handshake(server.get(), client.get(), &ticket);
    resumed.push_back(ThreadMs() - start);
  }
  SSL_SESSION_free(ticket);
  return {Median(full), Median(resumed), group};
}

}  // namespace bench

namespace bench {

LoopbackProbe::LoopbackProbe(const testsupport::TestCertificates& certificates)
    : client_(ClientContext(certificates.ca)) {
  const int listener = NoDelaySocket();
  address_.sin_family = AF_INET;
  address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address_;
  // The port is still 0 here, so bind picks a free one and getsockname writes it into address_ for
  // later connections.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address_), size) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address_), &size) != 0) {
    throw std::runtime_error("the loopback probe cannot listen");
  }
  // Loaded before the fork, so a bad certificate throws in the caller and the child inherits a
  // ready context.
  Context server = ServerContext(certificates.server);
  signal(SIGPIPE, SIG_IGN);  // a peer's close_notify may meet a closed socket
  server_ = fork();
  if (server_ < 0) throw std::runtime_error("the loopback probe cannot start its server");
  if (server_ == 0) {
    // Ends the child if the thread that forked it dies without running the destructor.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    Serve(listener, server.get());
  }
  // The child keeps its own copy. Connections made before it reaches accept wait in the backlog.
  close(listener);
}

LoopbackProbe::~LoopbackProbe() {
  SSL_SESSION_free(ticket_);
  const int fd = NoDelaySocket();
  // If the stop byte cannot be delivered the child is killed, so the waitpid below does not wait
  // forever.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0 ||
      write(fd, &kStop, 1) != 1) {
    kill(server_, SIGKILL);
  }
  close(fd);
  waitpid(server_, nullptr, 0);
}

int LoopbackProbe::Connect() const {
  const int fd = NoDelaySocket();
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0) {
    throw std::runtime_error("the loopback probe cannot reach its server");
  }
  return fd;
}

// The server takes connections in turn, so its answer includes the whole of those before this one,
// their closing too. The double travels as raw bytes, since both ends are the same program.
double LoopbackProbe::ServerMs() const {
  const int fd = Connect();
  double used = 0;
  if (write(fd, &kReportTime, 1) != 1 || read(fd, &used, sizeof used) != sizeof used) {
    throw std::runtime_error("the loopback probe's server did not report its time");
  }
  close(fd);
  return used;
}

// Kind 0 is an exchange in clear, 1 a full handshake and 2 one resumed from ticket_. Both TLS
// kinds leave a new ticket there.
void LoopbackProbe::Connection(int kind) {
  const int fd = Connect();
  char byte = kInClear;
  if (kind == 0) {
    if (write(fd, &byte, 1) != 1 || read(fd, &byte, 1) != 1) {
      throw std::runtime_error("the loopback probe's exchange in clear failed");
    }
    // Closing only the sending side ends the server's read loop; the loop below then waits until
    // the server has closed.
    shutdown(fd, SHUT_WR);
    while (read(fd, &byte, 1) > 0) {
    }
    close(fd);
    return;
  }
  SSL* ssl = SSL_new(client_.get());
  SSL_set_fd(ssl, fd);
  SSL_set_read_ahead(ssl, 1);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  if (kind == 2 && ticket_ != nullptr) SSL_set_session(ssl, ticket_);
  SSL_SESSION_free(ticket_);  // used once
  ticket_ = nullptr;
  // Reading the echoed byte also takes in the ticket sent ahead of it. The reuse check keeps a
  // full handshake from being counted as a resumed one, and the reverse.
  if (SSL_connect(ssl) != 1 || SSL_write(ssl, &byte, 1) != 1 || SSL_read(ssl, &byte, 1) != 1 ||
      SSL_session_reused(ssl) != (kind == 2 ? 1 : 0)) {
    throw std::runtime_error("the loopback probe's handshake failed");
  }
  ticket_ = SSL_get1_session(ssl);
  SSL_shutdown(ssl);
  while (SSL_read(ssl, &byte, 1) > 0) {
  }
  SSL_free(ssl);
  close(fd);
}

// Mean processor time per connection, client thread and server process together, after one
// unmeasured connection to warm up. With 30 ms on the client and 45 ms on the server over 150
// connections it gives 0.5 ms. count must be above zero, as it divides.
double LoopbackProbe::PerConnection(int kind, int count) {
  if (kind == 2) Connection(1);  // the first ticket
  Connection(kind);
  const double client = ThreadMs(), server = ServerMs();
  for (int i = 0; i < count; ++i) Connection(kind);
  return (ThreadMs() - client + ServerMs() - server) / count;
}

// Subtracting the exchange in clear leaves what TLS adds: 0.6 ms full against 0.1 ms in clear
// gives 0.5 ms. The group stays empty here.
HandshakeCost LoopbackProbe::Measure(int count) {
  const double in_clear = PerConnection(0, count);
  const double full = PerConnection(1, count);
  const double resumed = PerConnection(2, count);
  return {full - in_clear, resumed - in_clear, {}};
}

}  // namespace bench
