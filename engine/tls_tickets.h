// The tickets of this process for resuming the remote client's TLS sessions.
//
// A ticket is kept under a key that names all that the handshake which earned it checked (the
// mode, the CA file as it was, the host as the path names it, the port: see TlsClient), so a
// session is resumed only under the settings that verified it: a ticket never stands in for a
// check of another host name or against other CA certificates. The latest ticket per key is
// kept, and taking it removes it: a ticket is used once, so that no two connections can be
// linked by the ticket they show (a server gives a new one with every session). When the store
// is full, the key used least recently goes first.
//
// Thread safety: any number of threads may call at once (one mutex).
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace ace {

class TicketStore {
 public:
  explicit TicketStore(size_t capacity) : capacity_(capacity) {}

  // The store of this process, which OpenSSL's new-ticket call (SSL_CTX_sess_set_new_cb with
  // KeepTicket) fills.
  static TicketStore& Process();

  // Keeps session (owned) under key, in place of the one kept before.
  void Keep(const std::string& key, SSL_SESSION* session);

  // The session kept under key (a reference of the caller's own), or null; it leaves the store.
  // When verified (the key is of a mode that checks certificates), one whose server certificate
  // has expired since is dropped instead: it would not pass the check again.
  SSL_SESSION* Take(const std::string& key, bool verified);

 private:
  struct FreeSession {
    void operator()(SSL_SESSION* session) const;
  };
  using Owned = std::unique_ptr<SSL_SESSION, FreeSession>;
  using Entry = std::pair<std::string, Owned>;

  const size_t capacity_;
  std::mutex mutex_;
  std::list<Entry> by_use_;  // the most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> by_key_;
};

// Files the tickets that the server of ssl gives under key, in the process's store (ssl's own
// ex_data holds the key until SSL_free).
void KeepTicketsUnder(SSL* ssl, const std::string& key);

// OpenSSL's call for each ticket a server sends (SSL_CTX_sess_set_new_cb).
int KeepTicket(SSL* ssl, SSL_SESSION* session);

}  // namespace ace
