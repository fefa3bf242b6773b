// What dictserver's threads share, and the counting that decides how an accepted connection is
// taken in: as a session, as a refusal that is told why (the server's or the peer address's
// limit is reached), or closed without a word once refusals are at their own limit.
//
// Admit and Release are thread-safe; each connection that Admit took in (as a session or a
// refusal) is released exactly once, by the thread that ends it.
#pragma once

#include <asio/ssl/context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "dictserver/config.h"
#include "dictserver/roots.h"
#include "dictserver/server_tls.h"

namespace dictserver {

// Threads for file and SQLite work: enough that one locked dictionary or slow disk does not
// hold up the others, few enough that a flood of requests cannot start a crowd of them.
inline constexpr unsigned kFileThreads = 4;

// The settings new sessions start with; a session keeps the ones it started with.
struct Settings {
  explicit Settings(const Config& read);  // throws TlsSetupError
  Config config;
  Roots roots;
  std::shared_ptr<asio::ssl::context> tls;      // none without [TLS]
  std::optional<CertificateState> certificate;  // of tls, to tell a renewal on SIGHUP
};

// What every worker reads; only the counts and the current settings change.
struct Shared {
  std::shared_ptr<const Settings> Current() {
    std::lock_guard lock(mutex);
    return current;
  }

  std::mutex mutex;  // guards current and per_peer
  std::shared_ptr<const Settings> current;
  std::unordered_map<std::string, size_t> per_peer;  // sessions by peer address
  std::atomic<size_t> sessions{0};
  // Connections over a limit that are being told so. They hold a socket for a while, so they are
  // capped too (at max_sessions): past that, a connection is closed without a word and only
  // counted in unheard, which the log sums up from time to time.
  std::atomic<size_t> refusals{0};
  std::atomic<size_t> unheard{0};
  std::atomic<size_t> receiving{0};  // bytes of bodies being received (see session.h)
  asio::thread_pool files{kFileThreads};
};

// How an accepted connection is taken in.
enum class Admission { kSession, kServerBusy, kPeerBusy };

// Counts a connection from peer_address in under config's limits; std::nullopt when it is to be
// closed without a word (counted in shared.unheard).
std::optional<Admission> Admit(Shared& shared, const Config& config,
                               const std::string& peer_address);

// Counts out a connection that Admit took in as admission.
void Release(Shared& shared, Admission admission, const std::string& peer_address);

}  // namespace dictserver
