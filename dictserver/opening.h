// What dictserver does with an open request once its path is resolved below a root: check a
// folder of free tables, or find the verifier a dictionary login runs against. Texts quote the
// path as the client wrote it, never the folder it resolved to.
#pragma once

#include <array>
#include <filesystem>
#include <string>

#include "dictionary/scram.h"

namespace dictserver {

// A random key of this server process; it makes the made-up verifiers of unknown users.
using Secret = std::array<unsigned char, 32>;
Secret MakeSecret();

// Throws ace::Error unless resolved is a folder the server may read.
void CheckFolder(const std::string& client_path, const std::filesystem::path& resolved);

// The verifier of user in the dictionary at resolved. For a user the dictionary does not hold,
// a made-up one: its salt is derived from secret, the dictionary and the user name, so that it
// stays the same from one attempt to the next, like a real user's; the login then runs as usual
// and fails like a wrong password. Throws ace::Error when the file is missing, not a dictionary,
// damaged or unreadable. The dictionary is opened read-only and closed again before returning;
// what it said is kept in a small per-thread cache for as long as the file stays unchanged.
dictionary::Verifier VerifierFor(const std::string& client_path,
                                 const std::filesystem::path& resolved, const std::string& user,
                                 const Secret& secret);

// One text for an unknown user and a wrong password alike.
std::string LoginFailedText(const std::string& client_path, const std::string& user);

}  // namespace dictserver
