// The settings new sessions start with, made from a read settings file: the limits, the roots
// and the TLS context. A session keeps the ones it started with; SIGHUP makes new ones (see
// server.h). Made on a file thread, as they read the certificate and key; immutable, and so
// shared by every thread once made.
#pragma once

#include <asio/ssl/context.hpp>
#include <memory>
#include <optional>

#include "dictserver/config.h"
#include "dictserver/roots.h"
#include "dictserver/server_tls.h"

namespace dictserver {

struct Settings {
  explicit Settings(const Config& read);  // throws TlsSetupError
  Config config;
  Roots roots;
  std::shared_ptr<asio::ssl::context> tls;      // none without [TLS]
  std::optional<CertificateState> certificate;  // of tls, to tell a renewal on SIGHUP
};

}  // namespace dictserver
