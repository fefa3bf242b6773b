#include "dictserver/opening.h"

#include <limits.h>

#include <algorithm>
#include <cerrno>

#include "base/error_text.h"
#include "base/text.h"
#include "dictionary/dictionary.h"
#include "dictserver/snapshot.h"
#include "engine/connection.h"
#include "engine/open_failure.h"
#include "engine/path.h"

namespace dictserver {
namespace {

using base::Quoted;

// Opens what placed names; what (e.g. "folder \"D:\\X\"") is for texts.
ace::OpenedEntry Open(const Placed& placed, const std::string& client_path,
                      const std::string& what) {
  ace::OpenedEntry opened;
  int error = ace::OpenBeneath(placed.root, placed.relative, &opened);
  switch (error) {
    case 0:
      return opened;
    case ENOENT:
    case ENOTDIR:
      throw ace::Error(AE_NOT_FOUND, what + " not found on the server; check the path");
    case EACCES:
    case EPERM:
      throw ace::Error(AE_PERMISSION_DENIED, "the server may not read " + what +
                                                 "; ask the server's administrator for access");
    case ELOOP:
    case EXDEV:
      throw ace::Error(AE_NOT_SERVED,
                       "path " + Quoted(client_path) +
                           " passes through a symbolic link, which this server does not follow; "
                           "name the file or folder itself, inside the served drive or share");
    default:
      throw ace::Error(AE_INTERNAL_ERROR, "the server cannot open " + what + " (" +
                                              base::ErrorText(error) +
                                              "); try again, or ask the server's administrator");
  }
}

}  // namespace

std::optional<std::string> PathProblem(const std::string& path) {
  if (path.find('\0') != std::string::npos) return "holds a NUL byte";
  if (path.size() >= PATH_MAX) {
    return "is " + std::to_string(path.size()) + " bytes long, over the " +
           std::to_string(PATH_MAX - 1) + " that a path may have";
  }
  size_t start = 0;
  while (start < path.size()) {
    size_t end = std::min(path.find_first_of("\\/", start), path.size());
    if (end - start > NAME_MAX) {
      return "holds a name of " + std::to_string(end - start) + " bytes, over the " +
             std::to_string(NAME_MAX) + " that a name may have";
    }
    start = end + 1;
  }
  return std::nullopt;
}

void CheckFolder(const std::string& client_path, const Placed& placed) {
  ace::OpenedEntry opened = Open(placed, client_path, "folder " + Quoted(client_path));
  ace::CheckFolder(opened.entry.get(), opened.status.st_mode, ace::Reader::kServer,
                   Quoted(client_path));
}

scram::Verifier VerifierFor(const std::string& client_path, const Placed& placed,
                            const std::string& user) {
  ace::OpenedEntry opened = Open(placed, client_path, "data dictionary " + Quoted(client_path));
  try {
    if (!opened.entry.valid()) {
      // A FIFO, device or socket: looked at, never opened.
      throw dictionary::Error(dictionary::ErrorKind::kNotAFile, "");
    }
    return Snapshots::Shared()
        .For({opened.folder.get(), opened.entry.get(), opened.name, client_path})
        ->VerifierFor(user);
  } catch (const dictionary::Error& e) {
    ace::FailDictionary(e, ace::Reader::kServer, Quoted(client_path), client_path);
  }
}

}  // namespace dictserver
