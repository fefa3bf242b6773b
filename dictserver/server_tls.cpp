#include "dictserver/server_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/ssl/context.hpp>
#include <cerrno>
#include <cstdio>

#include "base/error_text.h"
#include "base/file_type.h"
#include "base/openssl_reason.h"
#include "base/text.h"
#include "protocol/certificate_text.h"
#include "protocol/private_key_file.h"

namespace dictserver {
namespace {

using base::Quoted;

// The first certificate of a PEM file, which for a chain is the server's own.
std::unique_ptr<X509, decltype(&X509_free)> FirstCertificate(const std::string& file) {
  if (std::optional<std::string> problem = base::RegularFileProblem(file)) {
    throw TlsSetupError("[TLS] Certificate = " + Quoted(file) + " cannot be read (" + *problem +
                        "); name the server's certificate chain in PEM");
  }
  std::unique_ptr<X509, decltype(&X509_free)> certificate(nullptr, X509_free);
  FILE* in = std::fopen(file.c_str(), "r");
  const std::string open_error = in == nullptr ? base::ErrorText(errno) : "";
  if (in != nullptr) {
    certificate.reset(PEM_read_X509(in, nullptr, nullptr, nullptr));
    std::fclose(in);
  }
  if (!certificate) {
    throw TlsSetupError("[TLS] Certificate = " + Quoted(file) +
                        " cannot be read as a PEM certificate (" +
                        (in == nullptr ? open_error : base::OpenSslReason()) +
                        "); name the server's certificate chain, its own certificate first");
  }
  return certificate;
}

}  // namespace

std::shared_ptr<asio::ssl::context> MakeTlsContext(const TlsConfig& tls) {
  if (std::optional<std::string> problem = ace::PrivateKeyFileProblem("[TLS] Key", tls.key)) {
    throw TlsSetupError(*problem);
  }
  // OpenSSL would wait on a FIFO for a writer, holding the start or the SIGHUP.
  for (const auto& [setting, file] :
       {std::pair{"Certificate", tls.certificate}, std::pair{"Key", tls.key},
        std::pair{"ClientCA", tls.client_ca}}) {
    if (file.empty()) continue;
    if (std::optional<std::string> problem = base::RegularFileProblem(file)) {
      throw TlsSetupError(std::string("[TLS] ") + setting + " = " + Quoted(file) +
                          " cannot be used (" + *problem + "); name a PEM file");
    }
  }
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                  SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Clients resume sessions from the tickets OpenSSL gives: one per handshake, since the engine
  // keeps only the latest per server (OpenSSL would give 2 after a full handshake, the second
  // made and sealed for nothing); an OpenSSL configuration with NumTickets = 0 still turns
  // resumption off. Tickets are sealed with a key of this context, so none outlives a reload of
  // the settings. The session id context lets a client whose certificate was checked resume
  // (OpenSSL refuses such a resumption without one).
  if (SSL_CTX_get_num_tickets(native) > 1) SSL_CTX_set_num_tickets(native, 1);
  static const unsigned char kSessionContext[] = "dictserver";
  SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(native, tls.certificate.c_str()) != 1) {
    throw TlsSetupError("[TLS] Certificate = " + Quoted(tls.certificate) + " cannot be used (" +
                        base::OpenSslReason() +
                        "); name the server's certificate chain in PEM, its own certificate "
                        "first");
  }
  // OpenSSL checks the key against the certificate as it loads it, or (for key types it cannot
  // compare there) in SSL_CTX_check_private_key.
  if (SSL_CTX_use_PrivateKey_file(native, tls.key.c_str(), SSL_FILETYPE_PEM) != 1 &&
      ERR_GET_REASON(ERR_peek_last_error()) != X509_R_KEY_VALUES_MISMATCH) {
    throw TlsSetupError("[TLS] Key = " + Quoted(tls.key) + " cannot be used (" +
                        base::OpenSslReason() +
                        "); name the server's private key in PEM, without a passphrase");
  }
  if (ERR_peek_last_error() != 0 || SSL_CTX_check_private_key(native) != 1) {
    throw TlsSetupError("[TLS] Key = " + Quoted(tls.key) + " does not match Certificate = " +
                        Quoted(tls.certificate) + " (" + base::OpenSslReason() +
                        "); name the key that the certificate was issued for");
  }
  if (!tls.client_ca.empty()) {
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(tls.client_ca.c_str());
    if (names == nullptr ||
        SSL_CTX_load_verify_locations(native, tls.client_ca.c_str(), nullptr) != 1) {
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      throw TlsSetupError("[TLS] ClientCA = " + Quoted(tls.client_ca) + " cannot be used (" +
                          base::OpenSslReason() + "); name a file of PEM CA certificates");
    }
    SSL_CTX_set_client_CA_list(native, names);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return context;
}

CertificateState ReadCertificateState(const TlsConfig& tls) {
  auto certificate = FirstCertificate(tls.certificate);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  X509_digest(certificate.get(), EVP_sha256(), digest, &size);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string fingerprint;
  for (unsigned i = 0; i < size; ++i) {
    fingerprint += {kDigits[digest[i] >> 4], kDigits[digest[i] & 15]};
  }
  return {fingerprint, ace::CertificateTime(X509_get0_notAfter(certificate.get()))};
}

std::string DescribeCertificate(const TlsConfig& tls) {
  auto certificate = FirstCertificate(tls.certificate);
  const ASN1_TIME* expiry = X509_get0_notAfter(certificate.get());
  int days = 0;
  int seconds = 0;
  ASN1_TIME_diff(&days, &seconds, nullptr, expiry);
  std::string when = days < 0 || (days == 0 && seconds < 0)
                         ? "EXPIRED on " + ace::CertificateTime(expiry) +
                               "; clients that verify it refuse it: renew it"
                         : "expires " + ace::CertificateTime(expiry) + ", in " +
                               std::to_string(days) + (days == 1 ? " day" : " days");
  return "[TLS] Certificate " + Quoted(tls.certificate) + ": for " +
         ace::CertificateNames(certificate.get()) + ", issued by " +
         ace::CertificateIssuer(certificate.get()) + ", " + when;
}

}  // namespace dictserver
