// What dictserver does with an open request once its path is placed below a root: check a folder
// of free tables, or find the verifier a dictionary login runs against. Each opens what the path
// names once, without following a symbolic link and without leaving the root at the moment of
// opening (ace::OpenBeneath), and checks what it opened on that descriptor; a FIFO or device
// swapped in is refused without blocking. Texts quote the path as the client wrote it, never the
// folder it resolved to. Blocking (file system work) and thread-safe: run them away from the
// event loop threads.
#pragma once

#include <optional>
#include <string>

#include "dictserver/roots.h"
#include "scram/verifier.h"

namespace dictserver {

// Why no file system could open path, when that can be told from the path alone: it holds a NUL
// byte, a name longer than NAME_MAX or more than PATH_MAX bytes. Checked before any lookup.
std::optional<std::string> PathProblem(const std::string& path);

// Throws ace::Error unless placed is a folder the server may read.
void CheckFolder(const std::string& client_path, const Placed& placed);

// The verifier of user in the dictionary at placed, from the shared snapshot of the file's
// users (see snapshot.h). For a user the dictionary does not hold, a made-up one derived from the
// dictionary's mock secret and the user name (case-insensitively), with the iteration count most
// of its users have: like a real user's, it stays the same from one attempt to the next, across
// restarts of the server and on every server that serves the file, so it does not tell which
// users exist; the login then runs as usual and fails like a wrong password. Throws ace::Error
// when the file is missing, not a dictionary, damaged, unreadable or holds an interrupted change.
scram::Verifier VerifierFor(const std::string& client_path, const Placed& placed,
                            const std::string& user);

}  // namespace dictserver
