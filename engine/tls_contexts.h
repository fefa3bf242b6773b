// The remote client's TLS contexts (SSL_CTX): one per way of checking the server (the mode, the
// CA file) and client certificate, shared by every session made with them. Loading
// certificates for each connection would cost more than the handshake.
//
// A context stands for its files as they were when read (name and modification time): a file
// changed since makes a new context, which takes the old one's place in the cache; sessions
// still running keep the old one alive until they end. So the cache holds one context per set
// of file names that the process's settings name, however often the files change.
//
// Thread safety: any number of threads may call at once (one mutex).
#pragma once

#include <memory>
#include <string>

#include "engine/settings.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace ace {

struct ClientContext {
  std::shared_ptr<SSL_CTX> context;
  // What the context stands for (the mode of checking, and each file with its stamp), for the
  // keys of the tickets made under it (tls_tickets.h).
  std::string trust;
};

// The context for settings: TLS 1.2 or later, reading ahead, tickets kept in
// TicketStore::Process() under the key each session files (KeepTicketsUnder), and, under
// verify-ca and verify-full, the server's certificate checked against settings.ca_file or the
// system's store. Throws ace::Error(AE_SETTINGS_ERROR) when a file cannot be read or used, or
// others can read the key (private_key_file.h); AE_INTERNAL_ERROR when OpenSSL cannot start.
ClientContext ClientContextFor(const Settings& settings);

}  // namespace ace
