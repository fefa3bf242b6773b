/*
 * Copies the read config and derives the rest; without [TLS], tls and certificate both stay empty.
 */
#include "dictserver/settings.h"

namespace dictserver {

Settings::Settings(const Config& read)
    : config(read),
      roots(read.roots),
      tls(read.tls ? MakeTlsContext(*read.tls) : nullptr),
      certificate(read.tls ? std::optional(ReadCertificateState(*read.tls)) : std::nullopt) {}

}  // namespace dictserver
