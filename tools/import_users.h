// dictadmin import: adds or changes many users at once from "name:password" lines, as chpasswd
// reads them.
//
// Each line is a user name, a colon and the password (which may itself hold colons); "\r\n" line
// endings are taken too. The whole batch is checked before any verifier is computed, and it is
// written in one transaction: a bad line (no colon, an empty name or password, a name the
// dictionary refuses, a name already given on an earlier line, a password SCRAM refuses) refuses
// the batch, changes nothing and is named by its line number, never by its password.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

namespace tools {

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
