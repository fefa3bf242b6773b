// dictserver's settings file (INI):
//
//   [Server]
//   Listen = 127.0.0.1        the address to listen on; 0.0.0.0 or :: only when written here
//   Port = 6262               0 picks a free port (the "listening on" line tells which)
//   MaxSessions = 1000        sessions at once; when full, one more displaces the oldest that
//                             has not finished its login, else it is refused with AE_SERVER_BUSY
//   MaxSessionsPerPeer = 100  sessions at once from one address (default: a tenth of MaxSessions)
//   PeerPrefix6 = 64          leading bits by which IPv6 addresses count as one address
//   HandshakeTimeout = 10     seconds from accepting a connection to the end of its login
//   MessageTimeout = 5        seconds from a message's header to its last byte
//   IdleTimeout = 60          seconds a session without a login (a folder) stays open after it
//   LoginIdleTimeout = 3600   seconds a session with a login stays open after it
//   MaxMessage = 65536        bytes in one message; a larger one closes that session
//   KeepaliveIdle = 30        whole seconds a peer may be silent before the kernel probes it
//   KeepaliveInterval = 10    whole seconds between two probes
//   KeepaliveProbes = 3       probes unanswered before the session ends (see keepalive.h)
//   [Roots]
//   D = /srv/data/d           a drive letter: "D:\..." paths and the share "\\host\D\..."
//   company = /srv/company    a share name: "\\host\company\..."
//   [TLS]                     optional; without it the server speaks plain TCP only
//   Certificate = FILE        the server's certificate and its chain, PEM
//   Key = FILE                its private key, PEM, readable by the server's user only
//   ClientCA = FILE           optional: clients must present a certificate from these CAs
//   [Metrics]                 optional; without Port the server serves no metrics
//   Listen = 127.0.0.1        the address of GET /metrics (see metrics_endpoint.h)
//   Port = 9262               0 picks a free port (the log's "metrics on" line tells which)
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dictserver/keepalive.h"
#include "protocol/wire.h"

namespace dictserver {

struct Root {
  std::string name;              // a drive letter (upper case) or a share name
  std::filesystem::path folder;  // absolute, with symbolic links resolved
};

struct TlsConfig {
  std::string certificate;
  std::string key;
  std::string client_ca;  // empty: clients need no certificate
};

struct MetricsConfig {
  std::string listen = "127.0.0.1";
  unsigned short port = 0;
};

struct Config {
  std::string listen = "127.0.0.1";
  unsigned short port = ace::protocol::kDefaultPort;
  size_t max_sessions = 1000;
  size_t max_sessions_per_peer = 0;  // 0: not set, PerPeerLimit() derives it from max_sessions
  unsigned peer_prefix6 = 64;
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds message_timeout{5000};
  std::chrono::milliseconds idle_timeout{60000};
  std::chrono::milliseconds login_idle_timeout{3600000};
  uint32_t max_message = ace::protocol::kDefaultMaxMessage;
  KeepaliveSettings keepalive;
  std::vector<Root> roots;
  std::optional<TlsConfig> tls;          // no [TLS] section: plain TCP only
  std::optional<MetricsConfig> metrics;  // no [Metrics] Port: no metrics served

  // Sessions at once from one peer address: MaxSessionsPerPeer when set, else a tenth of
  // MaxSessions (at least 1), so that one address never takes most of the server.
  size_t PerPeerLimit() const {
    return max_sessions_per_peer != 0 ? max_sessions_per_peer
                                      : std::max<size_t>(1, max_sessions / 10);
  }
};

// Reads and checks a settings file. Every problem found goes to *errors as one line that names
// the file, the section and key, what is wrong and how to fix it; the returned Config is only
// meant to be used when *errors stays empty. Its tls is set only when [TLS] itself is sound, so
// that its files can be checked even when other sections have problems. Root folders are checked
// with the rights of the user that runs this process.
Config LoadConfig(const std::string& path, std::vector<std::string>* errors);

}  // namespace dictserver
