// How the dictionary layer fails: one exception type, Error, whose kind a caller acts on and whose
// text a person reads.
//
// A text says what is wrong and where: it names the file as it was given (quoted), and the user
// or the entry concerned, and never holds a password or the dictionary's secret. It gives advice
// only where the layer itself knows it ("restore it from a backup", "give this user write access
// to the file and to its folder"); advice that names a command (a tool's, or a server
// administrator's) is added by the program above, which knows which command fits.
//
// The Fail* functions are the layer's own phrasing of each failure; only this layer calls them.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

namespace dictionary {

enum class ErrorKind {
  kNotFound,          // no such file
  kNotAFile,          // a folder, device, FIFO or socket where a dictionary file should be
  kNotADictionary,    // a readable file that is not one of ours (foreign, empty)
  kDamaged,           // ours, but truncated, corrupt, or past the bounds of reading
  kPermissionDenied,  // the operating system refused access
  kAlreadyExists,     // Create() on an existing path; AddUser() of an existing name
  kNoSuchUser,        // SetPassword()/DeleteUser() of an unknown name
  kInvalidArgument,   // an empty user name, an empty password, a name with control characters
  kInterrupted,       // a change was interrupted; its journal awaits recovery by a writer
  kLocked,            // another program holds a lock on the file (SQLite: busy or locked)
  kIo,                // any other failure of the file system or of SQLite
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message, bool lasting = true)
      : std::runtime_error(message), kind_(kind), lasting_(lasting) {}
  ErrorKind kind() const { return kind_; }
  // False for damage that the same file may not show again: a bound of time or memory met while
  // the machine was busy. A reader may remember lasting damage for as long as the file is
  // unchanged.
  bool lasting() const { return lasting_; }

 private:
  ErrorKind kind_;
  bool lasting_;
};

[[noreturn]] void Fail(ErrorKind kind, const std::string& message);
// path is not one of our dictionaries; why says how it was told.
[[noreturn]] void FailNotADictionary(const std::string& path, const std::string& why);
[[noreturn]] void FailDamaged(const std::string& path, const std::string& why, bool lasting = true);
[[noreturn]] void FailInterrupted(const std::string& path);
// A failed stat(), open() or read() of path, by errno; access ("read", "read and write") is what
// the user needs.
[[noreturn]] void FailErrno(int error, const std::string& path, const char* access);
// path names an entry of mode (a folder, a FIFO...), not a regular file.
[[noreturn]] void FailNotAFile(const std::string& path, mode_t mode);
[[noreturn]] void FailNoSuchUser(const std::string& name, const std::string& path);
// path holds more than kMaxUsers users: damaged.
[[noreturn]] void FailTooManyUsers(const std::string& path);

}  // namespace dictionary
