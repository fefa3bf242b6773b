// One client's session, from the accepted connection to its one log line: the hello, TLS when
// both ends want it, the open request, the lookup on a file thread, the SCRAM login, then the
// wait for the client's goodbye; or a refusal that the client is given time to read.
//
// A session runs on its worker's thread only: its handlers never run concurrently, and whatever
// one throws ends that session alone, logged. Its limits are those of its settings (handshake
// and idle timeouts, MaxMessage) and the receive budget shared by all sessions: a frame's body is
// kept as its bytes arrive, a piece at a time, never as announced. Every session ends with one
// line in the log (see log.h) and releases what Admit counted (see admission.h).
//
// session.cpp is longer than most files here (about 460 lines) because it is one class, the
// session's state machine, whose steps read best in the order a session takes them.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>

#include "dictserver/admission.h"

namespace dictserver {

class Session;

// A thread with its own event loop and the sessions it runs.
struct Worker {
  std::unordered_set<Session*> sessions;  // touched only on this worker's thread; outlives context
  asio::io_context context{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> busy{
      context.get_executor()};
  std::thread thread;
};

// Starts a session with an accepted socket; on worker's thread. Throws when it cannot start.
void StartSession(Worker& worker, Shared& shared, std::shared_ptr<const Settings> settings,
                  asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer, Admission admission);

// Ends every session of worker, each logged as stopped with the server; on worker's thread.
void StopSessions(Worker& worker);

}  // namespace dictserver
