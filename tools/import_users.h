// dictadmin import: adds or changes many users at once from "name:password" lines, as chpasswd
// reads them.
//
// Each line is a user name, a colon and the password (which may itself hold colons); "\r\n" line
// endings are taken too, and a UTF-8 byte-order mark at the start of the input is skipped. A line
// is read only up to kMaxLineBytes: a longer one is refused once that many bytes and one more
// have been read, whatever its length. The whole batch is checked before any verifier is computed,
// and it is written in one transaction: a bad line (no colon, an empty name or password, a name the
// dictionary refuses (see dictionary::CheckUserName), a name already given on an earlier line, a
// password SCRAM refuses) refuses the batch, changes nothing and is named by its line number, never
// by its password.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

#include "dictionary/dictionary.h"
#include "tools/read_password.h"

namespace tools {

// The longest line: a name of dictionary::kMaxUserNameBytes, a colon, a password of kMaxPassword
// and a '\r'.
inline constexpr size_t kMaxLineBytes = dictionary::kMaxUserNameBytes + 1 + kMaxPassword + 1;

struct ImportCounts {
  size_t added = 0;
  size_t changed = 0;
};

// Imports the users of lines into the dictionary at path, their verifiers computed with
// iterations on all cores. With show_progress, a progress line on standard error shows how many
// verifiers are done. Throws dictionary::Error.
ImportCounts ImportUsers(const std::string& path, std::istream& lines, unsigned iterations,
                         bool show_progress);

}  // namespace tools
