// The remote client's end of TLS: a TLS 1.2 or 1.3 session over a connected, non-blocking
// socket, checked as settings.tls asks (see TlsMode in settings.h).
//
// The caller owns the socket and the waiting: each call does what it can at once and, when the
// socket must become readable or writable first, says so through *wait (POLLIN or POLLOUT), so
// that the caller's deadlines and cancellation govern TLS exactly as they govern plain TCP.
//
// What OpenSSL writes is held in memory and sent by this class, in one send per call: the
// client's last handshake flight then goes with the first request, in one segment, instead of
// waking the server twice. Held bytes are always sent before a read waits for an answer.
//
// Sessions are resumed: the tickets a server gives are kept in the process, the latest per
// server, mode and CA file (as it was when read), and the next session with the same server under
// the same settings resumes from it, using it up (tls_tickets.h) (no certificate is sent or checked
// again: the first handshake checked it under those very settings). A ticket whose server
// certificate has expired meanwhile is not used. The channel binding is the resumed session's own,
// as for any session.
//
// A failed handshake throws ace::Error(AE_TLS_FAILED) whose text names what failed (the
// certificate expired, names another host, comes from an unknown issuer, or the server did not
// speak TLS 1.2 or later) and what to do. So does a handshake that ends in TLS 1.2 without the
// extended master secret, whatever the mode: dictserver always has it, so only a relay in
// between takes it away (see tls_binding.h). No key material ever reaches a text.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "engine/connection.h"
#include "engine/settings.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

namespace ace {

class TlsClient {
 public:
  // fd: the connected socket; host: the server's name or address as the path names it (checked
  // against the certificate under verify-full, and sent as SNI when it is a name); server_name:
  // "host:port", for texts. settings.certificate and key, when given, are shown to a server that
  // asks for a client certificate. Throws ace::Error(AE_SETTINGS_ERROR) when settings.ca_file,
  // certificate or key cannot be read or used, or others can read the key (private_key_file.h);
  // AE_INTERNAL_ERROR when OpenSSL cannot start.
  TlsClient(int fd, const std::string& host, const std::string& server_name,
            const Settings& settings);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // The client's first handshake message (its hello), for the caller to send: with the offer of
  // TLS (protocol.h), which saves a round trip, or after the server's answer. Nothing is read
  // from the socket here; the caller reads the server's answer to the offer in clear before the
  // first Handshake. Called once, before Handshake.
  std::string Start();

  // One step of the handshake: true when it is done; false with *wait set when the socket must
  // be waited on before the next step. Throws as described above.
  bool Handshake(short* wait);

  // Like recv and send: the bytes moved (Read: 0 when the server closed); -1 with errno EAGAIN
  // and *wait set when the socket must be waited on, or with the socket's error. When TLS
  // fails, Read throws ace::Error(AE_TLS_FAILED) that says why (such as a server that refused
  // the client certificate, which TLS 1.3 tells only after the handshake); Write returns -1 with
  // errno EPROTO, so that it can say goodbye without throwing.
  ssize_t Read(char* buffer, size_t size, short* wait);
  ssize_t Write(const char* bytes, size_t size, short* wait);

  // True when OpenSSL holds no received bytes and nothing waits to be sent: a read now could
  // only find what the socket has.
  bool Idle() const;

  // After the handshake: "TLSv1.3" or "TLSv1.2", and the tls-exporter binding data (see
  // tls_binding.h).
  std::string Version() const;
  std::optional<std::string> Binding() const;

 private:
  // The error of a failed handshake or read (error: SSL_get_error's), as the class comment says.
  Error Failure(int error) const;

  // What SSL_read_ex or SSL_write_ex returned (rc, done) as Read and Write return it.
  ssize_t Outcome(int rc, size_t done, short* wait) const;

  // Sends what OpenSSL has written and this class still holds: true when all of it is sent;
  // false with errno EAGAIN and *wait = POLLOUT when the socket is full, else with the
  // socket's errno.
  bool SendHeld(short* wait);

  int fd_;
  std::string server_name_;
  std::string host_;
  const Settings& settings_;
  struct FreeSsl {
    void operator()(SSL* ssl) const;
  };
  std::shared_ptr<SSL_CTX> context_;  // shared by the sessions with the same settings
  std::unique_ptr<SSL, FreeSsl> ssl_;
  BIO* held_ = nullptr;  // what OpenSSL has written, not yet sent; owned by ssl_
};

}  // namespace ace
