// The remote server's client side: a session with a dictserver over TCP, run in the order of
// the protocol (protocol/wire.h) with the steps of engine/remote_session.h.
#pragma once

#include <memory>

#include "engine/connection.h"
#include "engine/settings.h"

namespace ace {

// Opens request.path on a dictserver: a \\host[:port]\share\rest path on that host, any other
// path on 127.0.0.1 at settings.remote_port (a relative path made absolute against the current
// folder first). A dictionary login runs SCRAM-SHA-256: the password never crosses the wire.
// Throws ace::Error; with no_answer() set when no server answered within the timeouts.
//
// Runs on the calling thread; any number of threads may call it at once (what calls share, the
// SCRAM client's cache of salted passwords, is locked: scram/client.h). It
// blocks for at most settings.connect_timeout to reach the server (the name lookup and every
// address together), then for at most settings.reply_timeout for each answer, plus the PBKDF2 of
// a login (at most scram::kMaxClientIterations); a CancelScope (engine/cancel.h) ends any wait at
// once. The connection returned belongs to no thread: it may be closed on another one, and its
// Close never waits (a goodbye that cannot be sent at once is left unsent).
std::unique_ptr<Connection> OpenRemote(const ConnectRequest& request, const Settings& settings);

}  // namespace ace
