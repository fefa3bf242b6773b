// dictserver's network side: a fixed pool of worker threads, each running its own Asio event
// loop with the sessions it was given, so that a session's handlers never run concurrently; a
// small pool of file threads that resolves paths below a root and opens what they name (see
// file_threads.h), and a thread of its own for each dictionary being read (see snapshot.h), so
// that a locked dictionary or a slow file holds up only the requests that wait for it. A stop
// waits for no file.
//
// Limits (see admission.h and session.h): at most config.max_sessions sessions at once, a full
// server making room for a newcomer by displacing the oldest session that has not finished its
// login, and config.PerPeerLimit() from one peer address (IPv6 by its /64); a refused connection
// gets its hello and AE_SERVER_BUSY. The login must be done within config.handshake_timeout of
// the accept, each message within config.message_timeout of its header; a session is closed
// config.idle_timeout after a folder open, config.login_idle_timeout after a login. A frame over
// config.max_message or a body that does not parse closes that session. A message's bytes count
// as they arrive, never as announced, against a receive budget for all sessions and a share of
// it per address, which each TLS handshake in progress is charged to as well; one address has at
// most HandshakesPerPeer(config) handshakes in progress, its next connection is closed. A failure
// inside one session's handler ends that session only.
//
// The log goes to standard error, one line per event, each with a severity prefix that journald
// reads (<6> for information, <4> for a warning). Every session ends with one line:
//   <6>peer=127.0.0.1:40412 path="D:\\DATA\\X.ADD" user="bob" outcome="ok, goodbye" duration=0.012s
// Every byte of path and user that is not printable ASCII, and the quote and the backslash, are
// written as \xNN or \\, and both are cut at 200 bytes. No password or proof ever reaches the
// log. Connections closed without a word (the last resort of a flood) and messages refused by the
// receive budget are counted by address and logged as one line each per interval, naming the
// addresses with the most. A lost log (standard error closed by its reader) never stops the
// server, and a slow one holds up no session (see log.h).
#pragma once

#include <memory>
#include <string>

#include "dictserver/config.h"

namespace dictserver {

class Server {
 public:
  // Binds and listens on config.listen:config.port; throws std::system_error when it cannot.
  // settings_file is what SIGHUP reads again.
  Server(const Config& config, std::string settings_file);
  ~Server();

  // "HOST:PORT" as bound (the real port when config.port is 0); IPv6 in brackets.
  std::string ListeningOn() const;

  // Serves until SIGTERM or SIGINT, then closes every session and returns, without waiting for
  // any file. On SIGHUP it reads the settings file again, away from the event loops and in the
  // order of the signals: when it is valid, new sessions use its roots and limits (open ones
  // go on as they are) and the log says what changed; when it is not, the settings stay as they
  // were and the log says why. Listen and Port change only with a restart.
  void Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dictserver
