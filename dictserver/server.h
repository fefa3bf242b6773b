// dictserver's network side: a fixed pool of worker threads, each running its own Asio event
// loop with the sessions it was given, so that a session's handlers never run concurrently.
//
// Limits: at most config.max_sessions sessions at once (the next connection gets its hello and
// AE_SERVER_BUSY, unread); each login must be done within config.handshake_timeout of the
// accept; a frame over config.max_message or a body that does not parse closes that session.
// An idle session holds its socket and a few hundred bytes: no buffer, no SQLite handle.
//
// Every session ends with one line on standard error:
//   peer=127.0.0.1:40412 path="D:\DATA\X.ADD" user="bob" outcome="ok, goodbye" duration=0.012s
// Control characters and quotes in path and user are written as \xNN, and both are cut at 200
// bytes. No password or proof ever reaches the log.
#pragma once

#include <memory>
#include <string>

#include "dictserver/config.h"

namespace dictserver {

class Server {
 public:
  // Binds and listens on config.listen:config.port; throws std::system_error when it cannot.
  explicit Server(const Config& config);
  ~Server();

  // "HOST:PORT" as bound (the real port when config.port is 0); IPv6 in brackets.
  std::string ListeningOn() const;

  // Serves until SIGTERM or SIGINT, then closes every session and returns.
  void Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dictserver
