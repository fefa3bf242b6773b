#include "engine/tls_contexts.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>

#include "base/file_type.h"
#include "base/openssl_reason.h"
#include "engine/connection.h"
#include "engine/tls_tickets.h"
#include "protocol/private_key_file.h"

namespace ace {
namespace {

bool Verifies(TlsMode mode) { return mode == TlsMode::kVerifyCa || mode == TlsMode::kVerifyFull; }

std::string SettingsName(const Settings& settings) {
  return settings.source.empty() ? "ace.ini" : settings.source;
}

// A file of the settings as it is now: its name and modification time, so that a file changed
// since makes a new context. Throws when it cannot be examined or is not a regular file (a FIFO
// would hold OpenSSL's read past every timeout); what: what the file must hold.
std::string Stamp(const Settings& settings, const std::string& key, const std::string& file,
                  const std::string& what) {
  struct stat status {};
  if (std::optional<std::string> problem = base::RegularFileProblem(file, &status)) {
    throw Error(AE_SETTINGS_ERROR, "cannot read " + key + " \"" + file + "\" ([Remote] in " +
                                       SettingsName(settings) + ": " + *problem +
                                       "); name a readable file of " + what);
  }
  return file + '@' + std::to_string(status.st_mtim.tv_sec) + '.' +
         std::to_string(status.st_mtim.tv_nsec) + '\n';
}

std::shared_ptr<SSL_CTX> MakeContext(const Settings& settings) {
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
  if (Verifies(settings.tls)) {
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
    SSL_CTX_set_verify(made.get(), SSL_VERIFY_PEER, nullptr);
  }
  if (!settings.certificate.empty()) {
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
  return made;
}

}  // namespace

ClientContext ClientContextFor(const Settings& settings) {
  const bool verify = Verifies(settings.tls);
  const bool client_certificate = !settings.certificate.empty();
  // names: the files a context reads; trust: those files as they are now.
  std::string names = verify ? "verify\n" + settings.ca_file + '\n' : "\n";
  std::string trust = verify ? "verify\n" : "\n";
  if (verify && !settings.ca_file.empty()) {
    trust += Stamp(settings, "CAFile", settings.ca_file, "PEM CA certificates");
  }
  if (client_certificate) {
    if (std::optional<std::string> problem = PrivateKeyFileProblem("[Remote] Key", settings.key)) {
      throw Error(AE_SETTINGS_ERROR,
                  "engine settings \"" + SettingsName(settings) + "\": " + *problem);
    }
    names += settings.certificate + '\n' + settings.key + '\n';
    trust += Stamp(settings, "Certificate", settings.certificate, "PEM certificates") +
             Stamp(settings, "Key", settings.key, "a PEM private key");
  }
  static std::mutex mutex;
  static std::map<std::string, ClientContext>* contexts = new std::map<std::string, ClientContext>;
  std::lock_guard lock(mutex);
  ClientContext& cached = (*contexts)[names];
  if (!cached.context || cached.trust != trust) cached = {MakeContext(settings), trust};
  return cached;
}

}  // namespace ace
