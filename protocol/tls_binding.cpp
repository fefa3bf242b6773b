/*
 * Gives a login its channel binding from a finished TLS session, testing first that the session
 * may be bound at all.
 */
#include "protocol/tls_binding.h"

#include <openssl/ssl.h>

namespace ace {

bool CanBind(SSL* ssl) {
  return SSL_version(ssl) >= TLS1_3_VERSION || SSL_get_extms_support(ssl) == 1;
}

std::optional<std::string> TlsExporterBinding(SSL* ssl) {
  static constexpr char kLabel[] = "EXPORTER-Channel-Binding";
  if (!CanBind(ssl)) return std::nullopt;
  std::string binding(32, '\0');
  // The label goes without its NUL, and TLS 1.2 distinguishes an empty context from none.
  if (SSL_export_keying_material(ssl, reinterpret_cast<unsigned char*>(binding.data()),
                                 binding.size(), kLabel, sizeof kLabel - 1, nullptr, 0,
                                 /*use_context=*/1) != 1) {
    return std::nullopt;
  }
  return binding;
}

}  // namespace ace
