// Paths as users of the engine write them (they come from a case-insensitive platform):
// "D:\DATA\X.ADD", "\\host\share\X.ADD", "\\host:port\share\...", "\\[::1]:port\share\...",
// "/abs/path", "relative\path"; '\' and '/' both separate.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace ace {

struct ParsedPath {
  enum class Kind { kDrive, kUnc, kAbsolute, kRelative };
  Kind kind = Kind::kRelative;
  char drive = 0;           // kDrive: upper-case letter
  std::string host;         // kUnc: name or address, without brackets; empty when the
                            // server part is broken (no host, a bad port, no closing ']')
  unsigned short port = 0;  // kUnc: 0 when not given
  std::string share;        // kUnc
  std::vector<std::string> components;  // the rest; empty components and "." dropped
  bool dictionary = false;  // names a data dictionary: the last component ends in ".ADD" (any
                            // case); anything else names a folder of free tables
};

// Never throws; anything unusual is still some kind of path (a bad UNC form is reported by
// ace::Error(code::kInvalidArgument) from the caller that needs a host).
ParsedPath ParsePath(const std::string& text);

// ParsePath(path).dictionary.
bool NamesDictionary(const std::string& path);

// Walks components below base. A component that does not exist with its exact case matches an
// entry that differs only in ASCII case; one with no match at all is kept as written (so the
// caller reports "not found" with the path the user meant). ".." steps up, lexically; at base
// it stays there, as ".." does at a drive's root. A component holding '/' or NUL is refused with
// ace::Error(code::kInvalidArgument).
//
// confine: ".." may not climb above base, and the result's existing part, with symbolic links
// followed, must stay inside base; otherwise ace::Error(code::kNotServed) whose text does not name
// base. Used by dictserver for its roots.
std::filesystem::path ResolveBelow(const std::filesystem::path& base,
                                   const std::vector<std::string>& components, bool confine);

// An entry opened once: the folder that holds it, and the entry itself, read-only, non-blocking and
// close-on-exec. A FIFO, device or socket is looked at but not opened (entry stays invalid).
struct OpenedEntry {
  base::UniqueFd folder;
  base::UniqueFd entry;
  std::string name;  // its name in folder ("." for base itself)
  struct stat status {};
};

// What OpenBeneath does with a symbolic link on the way or at the end.
enum class Links {
  kRefuse,  // a server's root: a link could lead a client out of it
  kFollow,  // a user's own folder: the user may read where its links lead anyway
};

// Opens base/relative, relative being plain names as ResolveBelow leaves them below base, from
// base's descriptor. With Links::kRefuse it follows no symbolic link anywhere on the way or at its
// end and does not leave base at the moment of opening (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, or, on kernels without it, a walk with O_NOFOLLOW at each step), so that
// renaming entries in the meantime cannot lead it elsewhere. With Links::kFollow links are followed
// wherever they lead; one at the end is followed to the folder that holds its target, which is
// then opened.folder. Returns 0, or the errno of what failed (ELOOP for a refused link, EXDEV for a
// way out of base, ENOENT, EACCES, ...).
int OpenBeneath(const std::filesystem::path& base, const std::filesystem::path& relative,
                Links links, OpenedEntry* opened);

}  // namespace ace
