// The remote server's client side: a session with a dictserver over TCP.
#pragma once

#include <memory>

#include "engine/connection.h"
#include "engine/settings.h"

namespace ace {

// Opens request.path on a dictserver: a \\host[:port]\share\rest path on that host, any other
// path on 127.0.0.1 at settings.remote_port (a relative path made absolute against the current
// folder first). A dictionary login runs SCRAM-SHA-256: the password never crosses the wire.
// Throws ace::Error; with no_answer() set when no server answered within the timeouts.
std::unique_ptr<Connection> OpenRemote(const ConnectRequest& request, const Settings& settings);

}  // namespace ace
