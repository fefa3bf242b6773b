/*
 * Turns each failure of the dictionary layer into a thrown Error, with a kind for the caller to
 * branch on and a finished sentence for a person. Specific functions build the text and hand it to
 * Fail, except that damage is thrown directly so that its lasting flag can be chosen. None of them
 * returns, so a call can close a branch without a return after it.
 */
#include "dictionary/error.h"

#include <cerrno>
#include <cstring>

#include "base/error_text.h"
#include "base/file_type.h"
#include "base/text.h"
#include "dictionary/dictionary.h"

namespace dictionary {

using base::Quoted;

void Fail(ErrorKind kind, const std::string& message) { throw Error(kind, message); }

void FailNotADictionary(const std::string& path, const std::string& why) {
  Fail(ErrorKind::kNotADictionary, Quoted(path) + " is not a data dictionary (" + why + ")");
}

// why lands inside parentheses and the advice is appended here, so callers pass a bare clause
// without a final stop.
void FailDamaged(const std::string& path, const std::string& why, bool lasting) {
  throw Error(
      ErrorKind::kDamaged,
      "data dictionary " + Quoted(path) + " is damaged (" + why + "): restore it from a backup",
      lasting);
}

void FailInterrupted(const std::string& path) {
  Fail(ErrorKind::kInterrupted,
       "data dictionary " + Quoted(path) +
           " holds a change that was interrupted; its journal beside the file awaits recovery");
}

// error is a copy, so building the text cannot disturb it even if errno changes meanwhile. Each
// group of cases ends in a call that throws, which is why there is no break.
void FailErrno(int error, const std::string& path, const char* access) {
  switch (error) {
    // ENOTDIR means that a part of the path before the last is not a folder, so nothing can exist
    // at that path.
    case ENOENT:
    case ENOTDIR:
      Fail(ErrorKind::kNotFound, "data dictionary " + Quoted(path) + " does not exist (" +
                                     base::ErrorText(error) + "): check the path");
    case EACCES:
    case EPERM:
    case EROFS:
      Fail(ErrorKind::kPermissionDenied,
           "cannot open data dictionary " + Quoted(path) + " (" + base::ErrorText(error) +
               "): give this user " + access +
               " access to the file and search access to its folders");
    // OpenPath also passes ENXIO on purpose, when a symbolic link took the file's place just
    // before the open.
    case EISDIR:
    case ENXIO:
      Fail(ErrorKind::kNotAFile, Quoted(path) + " is not a data dictionary file (" +
                                     base::ErrorText(error) + "): give the path of a .ADD file");
    default:
      Fail(ErrorKind::kIo, "cannot open data dictionary " + Quoted(path) + " (" +
                               base::ErrorText(error) + "): check the file and its folder");
  }
}

void FailNotAFile(const std::string& path, mode_t mode) {
  Fail(ErrorKind::kNotAFile, Quoted(path) + " is " + base::FileTypeName(mode) +
                                 ", not a data dictionary file: give the path of a .ADD file");
}

void FailNoSuchUser(const std::string& name, const std::string& path) {
  Fail(ErrorKind::kNoSuchUser,
       "there is no user " + Quoted(name) + " in data dictionary " + Quoted(path));
}

void FailTooManyUsers(const std::string& path) {
  FailDamaged(path, "it holds more than the " + std::to_string(kMaxUsers) +
                        " users a data dictionary may have");
}

}  // namespace dictionary
