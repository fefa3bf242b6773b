/*
 * Turns a client's path into an answer for its session: a failure status, a verifier, or neither
 * for a folder that passed. LookUp resolves the path, opens it through Open and checks the result;
 * a folder is answered at once, a dictionary from a callback when its users are loaded. Both
 * routes run inside Attempt, which turns exceptions into failure statuses, so PendingLookup gets
 * an answer either way. PathProblem stands apart and judges the text of a path without touching
 * the file system.
 */
#include "dictserver/opening.h"

#include <limits.h>

#include <algorithm>
#include <cerrno>

#include "base/error_text.h"
#include "base/text.h"
#include "dictionary/dictionary.h"
#include "dictserver/snapshot.h"
#include "protocol/error.h"
#include "protocol/open_failure.h"
#include "protocol/path.h"

namespace dictserver {
namespace {

using base::Quoted;

// Opens what placed names; what (e.g. "folder \"D:\\X\"") is for texts.
ace::OpenedEntry Open(const PathBelowRoot& placed, const std::string& client_path,
                      const std::string& what) {
  ace::OpenedEntry opened;
  int error = ace::OpenBeneath(placed.root, placed.relative, ace::Links::kRefuse, &opened);
  // OpenBeneath reports an errno value. ENOTDIR counts as not found because it means that a name
  // in the middle of the path is not a folder.
  switch (error) {
    case 0:
      return opened;
    case ENOENT:
    case ENOTDIR:
      throw ace::Error(ace::code::kNotFound, what + " not found on the server; check the path");
    case EACCES:
    case EPERM:
      throw ace::Error(
          ace::code::kPermissionDenied,
          "the server may not read " + what + "; ask the server's administrator for access");
    case ELOOP:
    case EXDEV:
      throw ace::Error(ace::code::kNotServed,
                       "path " + Quoted(client_path) +
                           " passes through a symbolic link, which this server does not follow; "
                           "name the file or folder itself, inside the served drive or share");
    default:
      throw ace::Error(ace::Status{ace::code::kInternalError,
                                   "the server cannot open " + what + " (" +
                                       base::ErrorText(error) +
                                       "); try again, or ask the server's administrator",
                                   false, ace::Severity::kWarning});
  }
}

void CheckFolder(const std::string& client_path, const PathBelowRoot& placed) {
  ace::OpenedEntry opened = Open(placed, client_path, "folder " + Quoted(client_path));
  ace::CheckFolder(opened.entry.get(), opened.status.st_mode, ace::Reader::kServer,
                   Quoted(client_path));
}

// What find returns, or what it throws as a failure's code and text.
template <typename Find>
auto Attempt(const std::string& client_path, Find find) -> decltype(find()) {
  // Two nested try blocks are needed: an ace::Error thrown by FailDictionary inside the inner
  // handler reaches the outer handlers, but would pass by handlers of the same try.
  try {
    try {
      return find();
    } catch (const dictionary::Error& e) {
      ace::FailDictionary(e, ace::Reader::kServer, Quoted(client_path), client_path);
    }
  } catch (const ace::Error& e) {
    return LookupAnswer{e.status(), std::nullopt};
  } catch (const std::exception& e) {
    return LookupAnswer{ace::Status{ace::code::kInternalError,
                                    std::string("the server failed (") + e.what() +
                                        "); try again, or ask its administrator",
                                    true, ace::Severity::kWarning},
                        std::nullopt};
  }
}

}  // namespace

std::optional<std::string> PathProblem(const std::string& path) {
  if (path.find('\0') != std::string::npos) return "holds a NUL byte";
  // PATH_MAX counts the closing NUL, so with a PATH_MAX of 4096 a path of 4095 bytes passes and
  // one of 4096 is refused.
  if (path.size() >= PATH_MAX) {
    return "is " + std::to_string(path.size()) + " bytes long, over the " +
           std::to_string(PATH_MAX - 1) + " that a path may have";
  }
  size_t start = 0;
  while (start < path.size()) {
    // Either slash ends a name, and the last name ends at the path's end. For "D\ab" (4 bytes) the
    // names span 0 to 1 and 2 to 4; start then becomes 5 and the loop stops. Empty names pass.
    size_t end = std::min(path.find_first_of("\\/", start), path.size());
    if (end - start > NAME_MAX) {
      return "holds a name of " + std::to_string(end - start) + " bytes, over the " +
             std::to_string(NAME_MAX) + " that a name may have";
    }
    start = end + 1;
  }
  return std::nullopt;
}

void LookUp(const Roots& roots, const std::string& client_path, const ace::ParsedPath& parsed,
            const std::string& user, const std::shared_ptr<PendingLookup>& pending) {
  if (pending->CalledOff()) return;
  // An empty result means that the answer comes later from the snapshot callback; a value, success
  // or failure, is delivered at the end of this function.
  std::optional<LookupAnswer> found = Attempt(client_path, [&]() -> std::optional<LookupAnswer> {
    const PathBelowRoot placed = roots.Resolve(parsed, client_path);
    if (!parsed.dictionary) {
      CheckFolder(client_path, placed);
      return LookupAnswer{};
    }
    // Shared because the load callback captures it and may run after this function has returned;
    // the descriptors must stay open until then.
    auto opened = std::make_shared<ace::OpenedEntry>(
        Open(placed, client_path, "data dictionary " + Quoted(client_path)));
    // A FIFO, device or socket is looked at, never opened.
    if (!opened->entry.valid()) throw dictionary::Error(dictionary::ErrorKind::kNotAFile, "");
    const dictionary::FileIdentity identity = dictionary::CheckOpenedFile(
        {opened->folder.get(), opened->entry.get(), opened->name, client_path});
    // The loader reads through the descriptors that were just checked, so a file put under the
    // same name meanwhile is not read in its place.
    Snapshots::Shared().Request(
        identity,
        [opened, client_path] {
          return dictionary::Dictionary::OpenReadOnly(
              {opened->folder.get(), opened->entry.get(), opened->name, client_path});
        },
        [pending, client_path, user](std::shared_ptr<const Users> users, std::exception_ptr error) {
          // The outer Attempt does not cover a callback that runs later, so this one translates
          // failures again. Rethrowing the load error inside it gives that error the same status
          // and text as one thrown during the open.
          pending->Answer(Attempt(client_path, [&] {
            if (error) std::rethrow_exception(error);
            return LookupAnswer{std::nullopt, users->VerifierFor(user)};
          }));
        });
    return std::nullopt;  // answered with the users
  });
  if (found) pending->Answer(std::move(*found));
}

}  // namespace dictserver
