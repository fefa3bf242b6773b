#include "engine/tls_client.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "base/file_type.h"
#include "base/openssl_reason.h"
#include "base/text.h"
#include "engine/connection.h"
#include "protocol/certificate_text.h"
#include "protocol/private_key_file.h"
#include "protocol/tls_binding.h"

namespace ace {
namespace {

// What one TLS session needs beside OpenSSL's own state: the first failure of the certificate
// check, with the certificate it is about, for the text; and where its tickets are kept.
struct SessionState {
  long error = X509_V_OK;
  X509* certificate = nullptr;  // owned
  std::string resumption_key;
  ~SessionState() { X509_free(certificate); }
};

int SessionStateIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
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
    if (failure->certificate != nullptr) X509_up_ref(failure->certificate);
  }
  return ok;
}

bool Verifies(TlsMode mode) { return mode == TlsMode::kVerifyCa || mode == TlsMode::kVerifyFull; }

// The tickets of this process for resuming TLS sessions, the latest per key. A key names all
// that the first handshake checked (see the TlsClient constructor), so a session is resumed only
// under the settings that verified it: a ticket never stands in for a check of another host name
// or against other CA certificates.
class Tickets {
 public:
  static Tickets& Instance() {
    static Tickets* tickets = new Tickets;  // used until the process ends
    return *tickets;
  }

  // Keeps session (owned) under key, in place of the one kept before.
  void Keep(const std::string& key, SSL_SESSION* session) {
    std::lock_guard lock(mutex_);
    if (kept_.size() >= kMaxKept && kept_.count(key) == 0) kept_.erase(kept_.begin());
    kept_[key].reset(session);
  }

  // The session kept under key (a reference of the caller's own), or null. When verified (the
  // key is of a mode that checks certificates), one whose server certificate has expired since
  // is dropped: it would not pass the check again.
  SSL_SESSION* Take(const std::string& key, bool verified) {
    std::lock_guard lock(mutex_);
    auto found = kept_.find(key);
    if (found == kept_.end()) return nullptr;
    X509* peer = SSL_SESSION_get0_peer(found->second.get());
    if (verified && peer != nullptr && X509_cmp_current_time(X509_get0_notAfter(peer)) <= 0) {
      kept_.erase(found);
      return nullptr;
    }
    SSL_SESSION_up_ref(found->second.get());
    return found->second.get();
  }

 private:
  static constexpr size_t kMaxKept = 64;  // servers; a process rarely reaches more than a few
  struct FreeSession {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
  };
  using Owned = std::unique_ptr<SSL_SESSION, FreeSession>;
  std::mutex mutex_;
  std::map<std::string, Owned> kept_;
};

// OpenSSL's call for each ticket a server sends. A copy is kept: the connection's own session
// is marked spent when the connection ends without a close_notify, and the ticket stays good.
int KeepTicket(SSL* ssl, SSL_SESSION* session) {
  auto* state = static_cast<SessionState*>(SSL_get_ex_data(ssl, SessionStateIndex()));
  if (state != nullptr && SSL_SESSION_is_resumable(session) == 1) {
    if (SSL_SESSION* copy = SSL_SESSION_dup(session))
      Tickets::Instance().Keep(state->resumption_key, copy);
  }
  return 0;  // OpenSSL keeps its own reference to session
}

// A file of the settings as it is now: its name and modification time, so that a file changed
// since makes a new context. Throws when it cannot be examined or is not a regular file (a FIFO
// would hold OpenSSL's read past every timeout); what: what the file must hold.
std::string Stamp(const Settings& settings, const std::string& key, const std::string& file,
                  const std::string& what) {
  struct stat status {};
  if (std::optional<std::string> problem = base::RegularFileProblem(file, &status)) {
    throw Error(AE_SETTINGS_ERROR, "cannot read " + key + " \"" + file + "\" ([Remote] in " +
                                       (settings.source.empty() ? "ace.ini" : settings.source) +
                                       ": " + *problem + "); name a readable file of " + what);
  }
  return file + '@' + std::to_string(status.st_mtim.tv_sec) + '.' +
         std::to_string(status.st_mtim.tv_nsec) + '\n';
}

// One context per way of checking and client certificate (the files as they were when read):
// loading certificates for every connection would cost more than the handshake. *trust is set
// to what the context stands for, for the keys of the tickets made under it.
std::shared_ptr<SSL_CTX> ContextFor(const Settings& settings, std::string* trust) {
  const bool verify = Verifies(settings.tls);
  const bool client_certificate = !settings.certificate.empty();
  std::string key = verify ? "verify\n" : "\n";
  if (verify && !settings.ca_file.empty()) {
    key += Stamp(settings, "CAFile", settings.ca_file, "PEM CA certificates");
  }
  if (client_certificate) {
    if (std::optional<std::string> problem = PrivateKeyFileProblem("[Remote] Key", settings.key)) {
      throw Error(AE_SETTINGS_ERROR, "engine settings \"" +
                                         (settings.source.empty() ? "ace.ini" : settings.source) +
                                         "\": " + *problem);
    }
    key += Stamp(settings, "Certificate", settings.certificate, "PEM certificates") +
           Stamp(settings, "Key", settings.key, "a PEM private key");
  }
  *trust = key;
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<SSL_CTX>> contexts;
  std::lock_guard lock(mutex);
  std::shared_ptr<SSL_CTX>& context = contexts[key];
  if (context) return context;

  std::shared_ptr<SSL_CTX> made(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!made) throw Error(AE_INTERNAL_ERROR, "OpenSSL cannot make a TLS context");
  SSL_CTX_set_min_proto_version(made.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(made.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(made.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Whole records (and the server's whole flight) in one read instead of a header and a body
  // each: a handshake then costs a few system calls instead of a dozen. Nothing but TLS
  // follows on the socket, so reading ahead takes nothing that is not OpenSSL's.
  SSL_CTX_set_read_ahead(made.get(), 1);
  SSL_CTX_set_session_cache_mode(made.get(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(made.get(), KeepTicket);
  ERR_clear_error();
  if (verify) {
    bool loaded =
        settings.ca_file.empty()
            ? SSL_CTX_set_default_verify_paths(made.get()) == 1
            : SSL_CTX_load_verify_locations(made.get(), settings.ca_file.c_str(), nullptr) == 1;
    if (!loaded) {
      throw Error(AE_SETTINGS_ERROR,
                  "cannot read CA certificates from " +
                      (settings.ca_file.empty() ? "the system's store"
                                                : "CAFile \"" + settings.ca_file + "\"") +
                      " (" + base::OpenSslReason() +
                      "); name a file of PEM CA certificates in [Remote] CAFile");
    }
    SSL_CTX_set_verify(made.get(), SSL_VERIFY_PEER, RecordFailure);
  }
  if (client_certificate) {
    if (SSL_CTX_use_certificate_chain_file(made.get(), settings.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(made.get(), settings.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(made.get()) != 1) {
      throw Error(AE_SETTINGS_ERROR,
                  "[Remote] Certificate = \"" + settings.certificate + "\" and Key = \"" +
                      settings.key + "\" cannot be used (" + base::OpenSslReason() +
                      "); name a PEM certificate chain (its own certificate first) and the "
                      "PEM private key it was issued for, without a passphrase");
    }
  }
  context = made;
  return context;
}

using base::Quoted;

}  // namespace

TlsClient::TlsClient(int fd, const std::string& host, const std::string& server_name,
                     const Settings& settings)
    : fd_(fd), server_name_(server_name), host_(host), settings_(settings) {
  std::string trust;
  // cppcheck-suppress useInitializationList ; made together with trust, which is said below
  context_ = ContextFor(settings, &trust);
  ssl_ = SSL_new(context_.get());
  if (ssl_ == nullptr) throw Error(AE_INTERNAL_ERROR, "OpenSSL cannot start a TLS session");
  auto* state = new SessionState;
  SSL_set_ex_data(ssl_, SessionStateIndex(), state);
  in6_addr address{};
  bool is_address = inet_pton(AF_INET, host.c_str(), &address) == 1 ||
                    inet_pton(AF_INET6, host.c_str(), &address) == 1;
  if (!is_address) SSL_set_tlsext_host_name(ssl_, host.c_str());
  if (settings.tls == TlsMode::kVerifyFull) {
    X509_VERIFY_PARAM* check = SSL_get0_param(ssl_);
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool set = is_address ? X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str()) == 1
                          : X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0) == 1;
    if (!set) throw Error(AE_INTERNAL_ERROR, "OpenSSL cannot check the host name " + host);
  }
  // A ticket from a session checked in the same way with the same server, if there is one.
  state->resumption_key = std::to_string(static_cast<int>(settings.tls)) + '\n' + trust + '\n' +
                          host + '\n' + server_name;
  if (SSL_SESSION* ticket =
          Tickets::Instance().Take(state->resumption_key, Verifies(settings.tls))) {
    SSL_set_session(ssl_, ticket);
    SSL_SESSION_free(ticket);
  }
}

TlsClient::~TlsClient() {
  if (ssl_ == nullptr) return;
  delete static_cast<SessionState*>(SSL_get_ex_data(ssl_, SessionStateIndex()));
  SSL_free(ssl_);
}

std::string TlsClient::Start() {
  // The hello is written to memory, and reading waits on an empty memory source: the socket
  // still carries the server's answer to the offer in clear.
  BIO* hello = BIO_new(BIO_s_mem());
  BIO* nothing = BIO_new(BIO_s_mem());
  if (hello == nullptr || nothing == nullptr) {
    BIO_free(hello);
    BIO_free(nothing);
    throw Error(AE_INTERNAL_ERROR, "OpenSSL cannot start a TLS session");
  }
  BIO_set_mem_eof_return(nothing, -1);  // "not yet", not the end
  SSL_set_bio(ssl_, nothing, hello);
  short wait = 0;
  if (Handshake(&wait)) throw Error(AE_INTERNAL_ERROR, "OpenSSL ended a handshake unasked");
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(hello, &bytes);
  std::string message(bytes, static_cast<size_t>(size));
  if (SSL_set_fd(ssl_, fd_) != 1) {  // frees the memory BIOs
    throw Error(AE_INTERNAL_ERROR, "OpenSSL cannot start a TLS session");
  }
  return message;
}

bool TlsClient::Handshake(short* wait) {
  ERR_clear_error();
  int rc = SSL_connect(ssl_);
  if (rc == 1 && !CanBind(ssl_)) {
    throw Error(AE_TLS_FAILED,
                "the TLS session with dictserver at " + server_name_ +
                    " runs TLS 1.2 without the extended master secret, which dictserver never "
                    "does: a man in the middle may have ended the TLS session to read the "
                    "login, so nothing was sent; check the network path to the server");
  }
  if (rc == 1) return true;
  int error = SSL_get_error(ssl_, rc);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    *wait = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    return false;
  }
  const std::string where = "cannot verify dictserver at " + server_name_ + ": ";
  auto* failure = static_cast<SessionState*>(SSL_get_ex_data(ssl_, SessionStateIndex()));
  X509* certificate = failure->certificate;
  const std::string trusted = settings_.ca_file.empty() ? "the system's CA certificates"
                                                        : "CAFile " + Quoted(settings_.ca_file);
  switch (failure->error) {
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
  const unsigned long code = ERR_peek_last_error();
  const int reason = ERR_GET_REASON(code);
  const std::string server = "dictserver at " + server_name_;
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
  return Error(AE_TLS_FAILED,
               "TLS with " + server + " failed (" +
                   (code != 0                    ? base::OpenSslReason()
                    : error == SSL_ERROR_SYSCALL ? "the connection was closed"
                                                 : "error " + std::to_string(error)) +
                   "); check that the server runs dictserver with TLS 1.2 or later");
}

ssize_t TlsClient::Read(char* buffer, size_t size, short* wait) {
  ERR_clear_error();
  size_t done = 0;
  int rc = SSL_read_ex(ssl_, buffer, size, &done);
  ssize_t outcome = Outcome(rc, done, wait);
  if (outcome < 0 && errno == EPROTO) throw Failure(SSL_ERROR_SSL);
  return outcome;
}

ssize_t TlsClient::Write(const char* bytes, size_t size, short* wait) {
  ERR_clear_error();
  size_t done = 0;
  int rc = SSL_write_ex(ssl_, bytes, size, &done);
  return Outcome(rc, done, wait);
}

ssize_t TlsClient::Outcome(int rc, size_t done, short* wait) const {
  if (rc == 1) return static_cast<ssize_t>(done);
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      *wait = SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_SYSCALL:
      if (errno == 0) errno = ECONNRESET;
      return -1;
    default:
      errno = EPROTO;
      return -1;
  }
}

std::string TlsClient::Version() const { return SSL_get_version(ssl_); }

std::optional<std::string> TlsClient::Binding() const { return TlsExporterBinding(ssl_); }

}  // namespace ace
