#include "engine/tls_tickets.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace ace {
namespace {

constexpr size_t kMaxServers = 64;  // keys; a process rarely reaches more than a few

// The ex_data slot of an SSL that holds the key its tickets are kept under; OpenSSL frees it
// with the SSL.
void FreeKey(void*, void* key, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(key);
}

int KeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeKey);
  return index;
}

}  // namespace

void TicketStore::FreeSession::operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }

TicketStore& TicketStore::Process() {
  static TicketStore* store = new TicketStore(kMaxServers);  // used until the process ends
  return *store;
}

void TicketStore::Keep(const std::string& key, SSL_SESSION* session) {
  Owned owned(session);
  std::lock_guard lock(mutex_);
  if (auto found = by_key_.find(key); found != by_key_.end()) {
    by_use_.erase(found->second);
    by_key_.erase(found);
  } else if (by_key_.size() >= capacity_) {
    by_key_.erase(by_use_.back().first);
    by_use_.pop_back();
  }
  by_use_.emplace_front(key, std::move(owned));
  by_key_[key] = by_use_.begin();
}

SSL_SESSION* TicketStore::Take(const std::string& key, bool verified) {
  Owned taken;
  {
    std::lock_guard lock(mutex_);
    auto found = by_key_.find(key);
    if (found == by_key_.end()) return nullptr;
    taken = std::move(found->second->second);
    by_use_.erase(found->second);
    by_key_.erase(found);
  }
  X509* peer = SSL_SESSION_get0_peer(taken.get());
  if (verified && peer != nullptr && X509_cmp_current_time(X509_get0_notAfter(peer)) <= 0) {
    return nullptr;
  }
  return taken.release();
}

void KeepTicketsUnder(SSL* ssl, const std::string& key) {
  auto* owned = new std::string(key);
  if (SSL_set_ex_data(ssl, KeyIndex(), owned) != 1) delete owned;
}

// A copy is kept: the connection's own session is marked spent when the connection ends
// without a close_notify, and the ticket stays good.
int KeepTicket(SSL* ssl, SSL_SESSION* session) {
  const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, KeyIndex()));
  if (key != nullptr && SSL_SESSION_is_resumable(session) == 1) {
    if (SSL_SESSION* copy = SSL_SESSION_dup(session)) TicketStore::Process().Keep(*key, copy);
  }
  return 0;  // OpenSSL keeps its own reference to session
}

}  // namespace ace
