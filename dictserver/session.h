// One client's session, from the accepted connection to its one log line: the hello, TLS when
// both ends want it, the open request, the lookup on a file thread, the SCRAM login, then the
// wait for the client's goodbye; or a refusal that the client is given time to read.
//
// A session runs on its worker's thread only: its handlers never run concurrently, and whatever
// one throws ends that session alone, logged; a newer connection that displaces it (see
// admission.h) posts its end to that thread. Its limits are those of its settings: the login
// within HandshakeTimeout, then IdleTimeout after a folder open or LoginIdleTimeout after a
// login; its messages are read within the limits of frame_reader.h. Every session ends with one
// line in the log (see log.h) and releases the place Admit gave it.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>

#include "dictserver/admission.h"
#include "dictserver/inbox.h"

namespace dictserver {

class Session;

// A thread with its own event loop and the sessions it runs.
struct Worker {
  std::unordered_set<Session*> sessions;  // touched only on this worker's thread; outlives context
  // Connections handed to this worker whose sessions have not ended: counted up by the acceptor
  // as it hands one over, down as the session goes (or when none could be started), read by the
  // acceptor to choose a worker.
  std::atomic<size_t> load{0};
  asio::io_context context{1};
  Inbox inbox{context};  // what other threads hand to this one
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> busy{
      context.get_executor()};
  std::thread thread;
};

// Where a session's worker finds it from its admission on, so that a newer connection can end it
// (see admission.h) before it has started as well as after. Touched on its worker's thread only.
struct SessionSlot {
  std::weak_ptr<Session> session;
  bool displaced = false;
};

// The end function for admission.h: ends the session of slot on worker's thread, at once or as
// soon as it starts. Runs on any thread.
std::function<void()> DisplaceLater(Worker& worker, std::shared_ptr<SessionSlot> slot);

// Starts a session with an accepted socket in slot; on worker's thread. Throws only when no
// session could be made (out of memory): place is then still the caller's to release.
void StartSession(Worker& worker, ServerState& shared, std::shared_ptr<const Settings> settings,
                  asio::ip::tcp::socket socket, asio::ip::tcp::endpoint peer, Place place,
                  const std::shared_ptr<SessionSlot>& slot);

// Ends every session of worker, each logged as stopped with the server; on worker's thread.
void StopSessions(Worker& worker);

}  // namespace dictserver
