/*
 * Turns a dictionary error, or a descriptor that is no usable folder, into the ace::Error that the
 * user reads. FailDictionary throws on every path, while CheckFolder returns normally when the
 * folder passes. In both, the reader picks the wording but not the code: a local reader is told
 * what to do on this machine, any other is sent to the server's administrator.
 */
#include "protocol/open_failure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_type.h"
#include "protocol/codes.h"
#include "protocol/error.h"

namespace ace {

void FailDictionary(const dictionary::Error& error, Reader reader, const std::string& where,
                    const std::string& file) {
  const bool local = reader == Reader::kLocal;
  const std::string dictionary = "data dictionary " + where;
  switch (error.kind()) {
    case dictionary::ErrorKind::kNotFound:
      throw Error(code::kNotFound,
                  dictionary + (local ? " not found; check the path and the drive "
                                        "mapping"
                                      : " not found on the server; check the path"));
    // Both kinds give one code and one text, so the caller cannot tell a path that is no file from
    // a file of another format.
    case dictionary::ErrorKind::kNotAFile:
    case dictionary::ErrorKind::kNotADictionary:
      throw Error(code::kNotADictionary,
                  where +
                      (local ? " is not a data dictionary of this engine"
                             : " is not a data "
                               "dictionary") +
                      "; a path ending in \".ADD\" must name a dictionary file made with "
                      "\"dictadmin create\"");
    case dictionary::ErrorKind::kDamaged:
      throw Error(
          code::kDamagedDictionary,
          dictionary +
              " is damaged (truncated, corrupt, or holding what no data dictionary holds); " +
              (local ? "restore it from a backup"
                     : "ask the server's administrator to restore it from a backup"));
    // Shares its code with kDamaged, so only the text tells a recoverable dictionary from one that
    // needs a backup. The file's own path appears only in the local text; the other leaves it out.
    case dictionary::ErrorKind::kInterrupted:
      throw Error(code::kDamagedDictionary,
                  dictionary + " holds a change that was interrupted and awaits recovery; " +
                      (local ? "run \"dictadmin recover " + file +
                                   "\" as a user who may write the file and its folder"
                             : "ask the server's administrator to run \"dictadmin recover\" on "
                               "its file"));
    case dictionary::ErrorKind::kPermissionDenied:
      throw Error(code::kPermissionDenied, local
                                               ? "permission denied reading " + dictionary +
                                                     "; ask its owner for read access"
                                               : "the server may not read " + dictionary +
                                                     "; ask the server's administrator for access");
    // Built from a Status because the constructor taking a code and a text always sets kInfo, and
    // this failure is to be logged as a warning. The false is server_answered, which Answered()
    // can set later.
    case dictionary::ErrorKind::kLocked:
      throw Error(Status{code::kDictionaryLocked,
                         dictionary + " is locked by another program" +
                             (local ? "; try again once it is done"
                                    : " on the server; try again once it is done, or ask the "
                                      "server's administrator which program holds it"),
                         false, Severity::kWarning});
    // Takes each kind not named above, so a kind added to the dictionary layer ends here as an
    // internal error until it gets its own case. The underlying reason, error.what(), goes to the
    // local reader alone.
    default:
      throw Error(Status{code::kInternalError,
                         local ? dictionary + " cannot be read: " + error.what()
                               : "the server cannot read " + dictionary +
                                     "; try again, or ask the server's administrator",
                         false, Severity::kWarning});
  }
}

void CheckFolder(int folder, mode_t mode, Reader reader, const std::string& where) {
  const bool local = reader == Reader::kLocal;
  // The type is tested before the descriptor, so a regular file that came with folder = -1 is
  // reported as not a folder rather than as permission denied.
  if (!S_ISDIR(mode)) {
    throw Error(code::kNotAFolder,
                where +
                    (local ? std::string(" is ") + base::FileTypeName(mode) + ", not" : " is not") +
                    " a folder of free tables; name a folder, or a data dictionary file ending in "
                    "\".ADD\"");
  }
  // Reading it was granted by the open; searching it is asked of the descriptor.
  if (folder < 0 || faccessat(folder, "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0) {
    // A negative descriptor comes straight here, since || skips faccessat. Otherwise the empty
    // path with AT_EMPTY_PATH tests the open folder itself, whatever its path names by now, and
    // AT_EACCESS tests it with the effective user and group.
    throw Error(code::kPermissionDenied, local ? "permission denied opening folder " + where +
                                                     "; ask its owner for read access"
                                               : "the server may not read folder " + where +
                                                     "; ask the server's administrator for access");
  }
}

}  // namespace ace
