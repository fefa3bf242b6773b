// What dictserver does with an open request once its path is resolved below a root: check a
// folder of free tables, or find the verifier a dictionary login runs against. Texts quote the
// path as the client wrote it, never the folder it resolved to.
#pragma once

#include <filesystem>
#include <string>

#include "dictionary/scram.h"

namespace dictserver {

// Throws ace::Error unless resolved is a folder the server may read.
void CheckFolder(const std::string& client_path, const std::filesystem::path& resolved);

// The verifier of user in the dictionary at resolved. For a user the dictionary does not hold,
// a made-up one derived from the dictionary's mock secret and the user name (case-insensitively):
// like a real user's, its salt stays the same from one attempt to the next, across restarts of
// the server and on every server that serves the file, so it does not tell which users exist;
// the login then runs as usual and fails like a wrong password. Throws ace::Error when the file is
// missing, not a dictionary, damaged or unreadable. The dictionary is opened read-only and closed
// again before returning; what it said is kept in a small per-thread cache for as long as the file
// stays unchanged.
dictionary::Verifier VerifierFor(const std::string& client_path,
                                 const std::filesystem::path& resolved, const std::string& user);

// One text for an unknown user and a wrong password alike.
std::string LoginFailedText(const std::string& client_path, const std::string& user);

}  // namespace dictserver
