// The folders dictserver serves, and the confinement of clients' paths to them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "dictserver/config.h"
#include "protocol/path.h"

namespace dictserver {

// Where a client's path lies: below the folder of a root, as plain names (no "." or "..").
struct PathBelowRoot {
  std::filesystem::path root;
  std::filesystem::path relative;
};

class Roots {
 public:
  explicit Roots(std::vector<Root> roots) : roots_(std::move(roots)) {}

  // The file or folder that a client's path names (parsed: client_path as ace::ParsePath reads
  // it), below one of the roots:
  //   "\\host\share\rest"   the root of that share name (any case; host and port are ignored:
  //                         the client has already chosen this server by them)
  //   "D:\rest"             the root of that drive letter
  //   "/abs/rest"           allowed when it lies inside a root's folder, as written
  // Throws ace::Error(AE_NOT_SERVED) for an unserved drive or share, a relative path, ".." that
  // climbs out of a root, a symbolic link that leads out of one, or an absolute path outside
  // every root. Texts quote the client's path and never the folders behind the roots. The names
  // are matched as ace::ResolveBelow matches them; what they name is opened with OpenPlaced.
  PathBelowRoot Resolve(const ace::ParsedPath& parsed, const std::string& client_path) const;

 private:
  std::vector<Root> roots_;
};

}  // namespace dictserver
