// OpenSSL's own TLS handshake, the floor that TLS in a cycle is measured against, with the
// settings of the engine and dictserver: TLS 1.3, the server's P-256 ECDSA certificate checked
// against its CA and its address (verify-full), one ticket per handshake, each ticket used once,
// both ends ending with close_notify; one byte each way once the handshake is done.
//
// Over memory (ProbeOpenSslHandshakes): one thread runs both ends through a BIO pair, with no
// sockets and no system calls. Over loopback (LoopbackProbe): a client in this thread and a
// server in a process of its own, over TCP, as the engine and dictserver run; what TLS adds
// there is a TLS connection's processor time, both processes together, less that of the same
// connection and byte each way in clear. The difference between the two is what the kernel
// and two processes add to OpenSSL's own work. Not thread safe (one caller).
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "testsupport/test_certificates.h"

namespace bench {

struct HandshakeCost {
  double full_ms = 0;     // processor time of one full handshake, both ends together
  double resumed_ms = 0;  // the same, resumed from the ticket of the handshake before
  // The key exchange's group ("P-384", "X25519"), which this system's OpenSSL settings choose
  // for the engine and dictserver alike; over memory only. Nearly all of a handshake's time is
  // its key exchange, so the figures mean little without it.
  std::string group;
};

// The median processor time of count handshakes of each kind, over memory.
HandshakeCost ProbeOpenSslHandshakes(const testsupport::TestCertificates& certificates, int count);

class LoopbackProbe {
 public:
  // Starts the server's process on a loopback port; made before the process starts a thread,
  // as the server's process goes on from a fork. It ends with this object (or this process).
  explicit LoopbackProbe(const testsupport::TestCertificates& certificates);
  ~LoopbackProbe();
  LoopbackProbe(const LoopbackProbe&) = delete;
  LoopbackProbe& operator=(const LoopbackProbe&) = delete;

  // The processor time that TLS adds to a connection, full and resumed, each over count
  // connections in turn with count in clear.
  HandshakeCost Measure(int count);

 private:
  int Connect() const;
  double ServerMs() const;    // the server process's processor time so far
  void Connection(int kind);  // 0: in clear, 1: TLS full, 2: TLS resumed
  double PerConnection(int kind, int count);

  sockaddr_in address_{};
  pid_t server_ = -1;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_;
  SSL_SESSION* ticket_ = nullptr;
};

}  // namespace bench
