/*
 * Runs a client's TLS session over a non-blocking socket that the caller owns. The constructor
 * prepares the session and perhaps a ticket to resume from, Start yields the hello, Handshake is
 * repeated until it returns true, and then Read and Write move data. OpenSSL reads straight from
 * the socket but writes into the memory buffer held_, which SendHeld empties into the socket.
 * Certificate failures are recorded by a callback during the handshake and turned into error texts
 * afterwards. Waiting is reported through errno EAGAIN and *wait, or by false from Handshake.
 */
#include "engine/tls_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/openssl_reason.h"
#include "base/text.h"
#include "engine/connection.h"
#include "engine/tls_contexts.h"
#include "engine/tls_tickets.h"
#include "protocol/certificate_text.h"
#include "protocol/tls_binding.h"

namespace ace {
namespace {

// What one TLS session needs beside OpenSSL's own state: the first failure of the certificate
// check, with the certificate it is about, for the text. OpenSSL frees it with the SSL.
struct SessionState {
  // X509_V_OK also means that no failure has been recorded yet.
  long error = X509_V_OK;
  X509* certificate = nullptr;  // owned
  ~SessionState() { X509_free(certificate); }
};

// OpenSSL calls this when the SSL is freed. The pointer is null if no state was attached, and
// deleting null does nothing.
void FreeSessionState(void*, void* state, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionState*>(state);
}

// The index is registered once per process, on first use; the static makes that happen once even
// when several threads start sessions together.
int SessionStateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSessionState);
  return index;
}

// Keeps the first failure, with its certificate, for the text; OpenSSL's verdict stands.
int RecordFailure(int ok, X509_STORE_CTX* store) {
  if (ok != 0) return ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* failure = static_cast<SessionState*>(SSL_get_ex_data(ssl, SessionStateIndex()));
  if (failure != nullptr && failure->error == X509_V_OK) {
    failure->error = X509_STORE_CTX_get_error(store);
    failure->certificate = X509_STORE_CTX_get_current_cert(store);
    // The store merely lends its current certificate, so a reference is taken to keep it until the
    // text is made; ~SessionState gives it back.
    if (failure->certificate != nullptr) X509_up_ref(failure->certificate);
  }
  return ok;
}

// The other modes do not check the server's certificate, so RecordFailure is not installed for
// them and their recorded error stays X509_V_OK.
bool Verifies(TlsMode mode) { return mode == TlsMode::kVerifyCa || mode == TlsMode::kVerifyFull; }

using base::Quoted;

}  // namespace

void TlsClient::FreeSsl::operator()(SSL* ssl) const { SSL_free(ssl); }

// settings is kept by reference and read again when an error text is made, so it must outlive this
// object. The socket is not touched here.
TlsClient::TlsClient(int fd, const std::string& host, const std::string& server_name,
                     const Settings& settings)
    : fd_(fd), server_name_(server_name), host_(host), settings_(settings) {
  ClientContext context = ClientContextFor(settings);
  context_ = std::move(context.context);
  ssl_.reset(SSL_new(context_.get()));
  auto* state = ssl_ ? new SessionState : nullptr;
  // Once attached, the state belongs to the SSL and FreeSessionState deletes it. If attaching
  // fails it is still ours, hence the delete before the throw.
  if (state == nullptr || SSL_set_ex_data(ssl_.get(), SessionStateIndex(), state) != 1) {
    delete state;
    throw Error(AE_INTERNAL_ERROR, "OpenSSL cannot start a TLS session");
  }
  if (Verifies(settings.tls)) SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, RecordFailure);
  // An in6_addr has room for either kind of address; the parsed value itself is not used, just
  // whether parsing succeeded.
  in6_addr address{};
  bool is_address = inet_pton(AF_INET, host.c_str(), &address) == 1 ||
                    inet_pton(AF_INET6, host.c_str(), &address) == 1;
  if (!is_address) SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
  // Under verify-ca the chain is checked but not the name, so any certificate from a trusted CA
  // passes.
  if (settings.tls == TlsMode::kVerifyFull) {
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl_.get());
    // A wildcard must fill its whole label: *.example.com can match, while db*.example.com cannot.
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool set = is_address ? X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) == 1
                          : X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0) == 1;
    if (!set) throw Error(AE_INTERNAL_ERROR, "OpenSSL cannot check the host name " + host);
  }
  // A ticket from a session checked in the same way with the same server, if there is one.
  const std::string resumption_key = std::to_string(static_cast<int>(settings.tls)) + '\n' +
                                     context.trust + '\n' + host + '\n' + server_name;
  // Set before the handshake, so that tickets arriving during or after it are filed under this
  // key. The key holds the mode, the trust files with their modification times, the host and the
  // server name; a change in any of them means a full handshake.
  KeepTicketsUnder(ssl_.get(), resumption_key);
  // Take hands over a reference and SSL_set_session takes its own, so ours is freed at once.
  if (SSL_SESSION* ticket = TicketStore::Process().Take(resumption_key, Verifies(settings.tls))) {
    SSL_set_session(ssl_.get(), ticket);
    SSL_SESSION_free(ticket);
  }
}

TlsClient::~TlsClient() = default;

std::string TlsClient::Start() {
  // The hello is written to memory, and reading waits on an empty memory source: the socket
  // still carries the server's answer to the offer in clear. Once the hello is taken, OpenSSL
  // reads from the socket and goes on writing to memory (see SendHeld).
  BIO* nothing = BIO_new(BIO_s_mem());
  // held_ is a plain pointer: from SSL_set_bio on, the SSL owns both buffers and frees them.
  // Before that they must be freed here, and held_ is reset so that it does not dangle.
  held_ = BIO_new(BIO_s_mem());
  if (held_ == nullptr || nothing == nullptr) {
    BIO_free(held_);
    BIO_free(nothing);
    held_ = nullptr;
    throw Error(AE_INTERNAL_ERROR, "OpenSSL cannot start a TLS session");
  }
  BIO_set_mem_eof_return(nothing, -1);  // "not yet", not the end
  SSL_set_bio(ssl_.get(), nothing, held_);
  ERR_clear_error();
  const int rc = SSL_connect(ssl_.get());
  // With nothing to read, the one good outcome is that the hello is written and OpenSSL wants the
  // server's answer.
  if (rc == 1 || SSL_get_error(ssl_.get(), rc) != SSL_ERROR_WANT_READ) {
    throw Error(AE_INTERNAL_ERROR, "OpenSSL cannot start a TLS session");
  }
  char* bytes = nullptr;
  // The pointer leads into the buffer's own memory, so the bytes are copied out before the reset.
  // The reset keeps SendHeld from sending the hello a second time.
  const long size = BIO_get_mem_data(held_, &bytes);
  std::string message(bytes, static_cast<size_t>(size));
  (void)BIO_reset(held_);
  // BIO_NOCLOSE leaves the descriptor open when the SSL is freed, as the caller closes it.
  BIO* socket = BIO_new_socket(fd_, BIO_NOCLOSE);
  if (socket == nullptr) throw Error(AE_INTERNAL_ERROR, "OpenSSL cannot start a TLS session");
  SSL_set0_rbio(ssl_.get(), socket);  // frees the empty source
  return message;
}

bool TlsClient::SendHeld(short* wait) {
  char* bytes = nullptr;
  // Size and address are fetched anew in each round because reading from the buffer changes both.
  // With nothing held, the loop makes no system call and the result is true.
  for (long size = BIO_get_mem_data(held_, &bytes); size > 0;
       size = BIO_get_mem_data(held_, &bytes)) {
    // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a SIGPIPE that could
    // end the process.
    const ssize_t sent = ::send(fd_, bytes, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) errno = EAGAIN;
      if (errno == EAGAIN) *wait = POLLOUT;
      return false;
    }
    char discarded[4096];
    // Removes just what the socket took. If 10000 bytes are held and 6000 are sent, reads of 4096
    // and 1904 discard those, and the next round offers the remaining 4000.
    for (ssize_t left = sent; left > 0;) {
      left -=
          BIO_read(held_, discarded, static_cast<int>(std::min<ssize_t>(left, sizeof discarded)));
    }
  }
  return true;
}

bool TlsClient::Handshake(short* wait) {
  // Bytes left from an earlier step go first: the server may be waiting for them before it
  // answers.
  if (!SendHeld(wait)) {
    if (errno == EAGAIN) return false;
    throw Failure(SSL_ERROR_SYSCALL);
  }
  // SSL_get_error also looks at the thread's error queue, so a stale entry from other OpenSSL work
  // would make a mere wait look like a failure.
  ERR_clear_error();
  int rc = SSL_connect(ssl_.get());
  if (rc == 1 && !CanBind(ssl_.get())) {
    throw Error(AE_TLS_FAILED,
                "the TLS session with dictserver at " + server_name_ +
                    " runs TLS 1.2 without the extended master secret, which dictserver never "
                    "does: a man in the middle may have ended the TLS session to read the "
                    "login, so nothing was sent; check the network path to the server");
  }
  // The last flight stays held for the first request to take along.
  if (rc == 1) return true;
  int error = SSL_get_error(ssl_.get(), rc);
  if (error == SSL_ERROR_WANT_READ) {
    *wait = POLLIN;
    // If the socket is full, SendHeld changes *wait from POLLIN to POLLOUT, since the server
    // cannot answer what it has not received. The next call sends the rest first.
    if (!SendHeld(wait) && errno != EAGAIN) throw Failure(SSL_ERROR_SYSCALL);
    return false;
  }
  const std::string where = "cannot verify dictserver at " + server_name_ + ": ";
  // Not null here: the constructor throws unless the state was attached.
  auto* failure = static_cast<SessionState*>(SSL_get_ex_data(ssl_.get(), SessionStateIndex()));
  X509* certificate = failure->certificate;
  const std::string trusted = settings_.ca_file.empty() ? "the system's CA certificates"
                                                        : "CAFile " + Quoted(settings_.ca_file);
  switch (failure->error) {
    // No certificate failure was recorded, so the cause lies elsewhere and Failure below words it
    // from OpenSSL's error.
    case X509_V_OK:
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      throw Error(AE_TLS_FAILED, where + "its certificate (" + CertificateNames(certificate) +
                                     ") expired on " +
                                     CertificateTime(X509_get0_notAfter(certificate)) +
                                     "; its administrator must renew it ([TLS] Certificate)");
    case X509_V_ERR_CERT_NOT_YET_VALID:
      throw Error(AE_TLS_FAILED, where + "its certificate is not valid before " +
                                     CertificateTime(X509_get0_notBefore(certificate)) +
                                     "; check the clocks of both machines");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      throw Error(AE_TLS_FAILED, where + "its certificate is for " + CertificateNames(certificate) +
                                     ", not for " + host_ +
                                     " (wrong host, TLS = verify-full); write the server's "
                                     "name as its certificate has it in the path, or check "
                                     "that the path names the right server");
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      throw Error(AE_TLS_FAILED,
                  where + "its certificate was issued by " + CertificateIssuer(certificate) +
                      ", which is not among " + trusted +
                      " (unknown issuer); add that CA to [Remote] CAFile if you trust it, or "
                      "check that the path names the right server");
    default:
      throw Error(AE_TLS_FAILED, where + "its certificate failed the check (" +
                                     X509_verify_cert_error_string(failure->error) +
                                     "); ask its administrator to check [TLS] Certificate");
  }
  throw Failure(error);
}

Error TlsClient::Failure(int error) const {
  // Peeking leaves the error in the queue. The code is 0 when the queue is empty, as after a plain
  // socket failure.
  const unsigned long code = ERR_peek_last_error();
  const int reason = ERR_GET_REASON(code);
  const std::string server = "dictserver at " + server_name_;
  // Without a configured certificate, these two alerts are read as the server asking for one. With
  // one configured, the next test looks for alerts that reject it.
  if (settings_.certificate.empty() && (reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED ||
                                        reason == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE)) {
    return Error(AE_TLS_FAILED,
                 server +
                     " refused the connection: it asks for a client certificate ([TLS] "
                     "ClientCA), and ace.ini gives none; set [Remote] Certificate and Key "
                     "to a certificate from a CA that the server trusts");
  }
  if (!settings_.certificate.empty() &&
      (reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED ||
       reason == SSL_R_TLSV1_ALERT_UNKNOWN_CA || reason == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE ||
       reason == SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN ||
       reason == SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED)) {
    return Error(AE_TLS_FAILED, server + " refused the client certificate " +
                                    Quoted(settings_.certificate) + " (" + base::OpenSslReason() +
                                    "); [Remote] Certificate must be valid and issued by a CA of "
                                    "the server's [TLS] ClientCA");
  }
  // The queued reason is preferred, then a closed connection, then the bare number: an empty queue
  // with SSL_ERROR_ZERO_RETURN gives "error 6".
  return Error(AE_TLS_FAILED,
               "TLS with " + server + " failed (" +
                   (code != 0                    ? base::OpenSslReason()
                    : error == SSL_ERROR_SYSCALL ? "the connection was closed"
                                                 : "error " + std::to_string(error)) +
                   "); check that the server runs dictserver with TLS 1.2 or later");
}

ssize_t TlsClient::Read(char* buffer, size_t size, short* wait) {
  // Waiting for an answer while part of the request is still held could leave both ends waiting
  // for each other.
  if (!SendHeld(wait)) return -1;
  ERR_clear_error();
  size_t done = 0;
  int rc = SSL_read_ex(ssl_.get(), buffer, size, &done);
  ssize_t outcome = Outcome(rc, done, wait);
  if (outcome < 0 && errno == EPROTO) throw Failure(SSL_ERROR_SSL);
  // What reading made OpenSSL write (an alert, a key update) goes before the wait for more.
  if (outcome < 0 && errno == EAGAIN && !SendHeld(wait)) return -1;
  return outcome;
}

// The bytes count as written once OpenSSL holds them sealed; a socket too full to take them
// all now gets the rest before the next read.
ssize_t TlsClient::Write(const char* bytes, size_t size, short* wait) {
  ERR_clear_error();
  size_t done = 0;
  int rc = SSL_write_ex(ssl_.get(), bytes, size, &done);
  ssize_t outcome = Outcome(rc, done, wait);
  // A full socket is no failure here, as OpenSSL has already sealed the bytes and reporting -1
  // would make the caller write them twice. Other socket errors do give -1. The buffer keeps its
  // order, so a held handshake flight leaves ahead of this data.
  if (outcome > 0 && !SendHeld(wait) && errno != EAGAIN) return -1;
  return outcome;
}

// Must follow the SSL call directly, since SSL_get_error depends on that call's result, the error
// queue and errno.
ssize_t TlsClient::Outcome(int rc, size_t done, short* wait) const {
  if (rc == 1) return static_cast<ssize_t>(done);
  switch (SSL_get_error(ssl_.get(), rc)) {
    // The contexts set SSL_OP_IGNORE_UNEXPECTED_EOF, so a server that closes without a TLS goodbye
    // ends up here too and reads as 0.
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      *wait = SSL_get_error(ssl_.get(), rc) == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_SYSCALL:
      // An errno of 0 would leave the caller a -1 without a cause.
      if (errno == 0) errno = ECONNRESET;
      return -1;
    default:
      // EPROTO marks a TLS failure: Read turns it into an exception, while Write passes it on.
      errno = EPROTO;
      return -1;
  }
}

// SSL_has_pending also counts bytes that are read but not yet decrypted, which SSL_pending would
// miss; the contexts turn on read-ahead, so such bytes can be there.
bool TlsClient::Idle() const { return SSL_has_pending(ssl_.get()) == 0 && BIO_pending(held_) == 0; }

std::string TlsClient::Version() const { return SSL_get_version(ssl_.get()); }

std::optional<std::string> TlsClient::Binding() const { return TlsExporterBinding(ssl_.get()); }

}  // namespace ace
