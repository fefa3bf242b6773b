// What a server answers when the path of an open request cannot be opened as asked: the AE_* code
// for each way a data dictionary or a folder of free tables fails, and its text. Both servers use
// it, the engine's local one and dictserver, so that a failure has the same code wherever it is
// met; the texts differ only in the advice, as the one who can act differs: the user of this
// machine (kLocal), or the server's administrator (kServer).
//
// where is the path as the client wrote it, quoted; the local server adds the path it resolved to.
// Pure apart from the folder check's faccessat() on the descriptor given; thread-safe.
#pragma once

#include <sys/types.h>

#include <string>

#include "dictionary/error.h"

namespace ace {

enum class Reader { kLocal, kServer };

// Throws the ace::Error for a dictionary::Error met reading the dictionary at where: a warning
// for the operator when the file is locked by another program (AE_DICTIONARY_LOCKED, that lock
// named as the cause) or cannot be read for another reason, else a refusal to log as information.
// file is the dictionary file as this machine names it (for kLocal's "dictadmin recover FILE").
[[noreturn]] void FailDictionary(const dictionary::Error& error, Reader reader,
                                 const std::string& where, const std::string& file);

// Throws ace::Error unless the entry of mode, opened as folder (-1 when it could not be opened),
// is a folder this process may search: code::kNotAFolder for anything else, code::kPermissionDenied
// for a folder it may not open or search.
void CheckFolder(int folder, mode_t mode, Reader reader, const std::string& where);

}  // namespace ace
