// The data dictionary file: an SQLite database of our own schema that holds a dictionary's users.
//
// A file is ours when SQLite's application id is kApplicationId and its user_version is
// kSchemaVersion. A user is a name (matched case-insensitively, ASCII) and a SCRAM-SHA-256
// verifier; the password itself is never stored. Each dictionary also holds a random secret of its
// own (see MockSecret); a file without it is damaged.
//
// Reading (Dictionary::OpenReadOnly) never changes the file: not its bytes, not its modification
// time, and it creates no journal beside it. Changes (AddUser, SetPassword, DeleteUser) each run
// in one transaction, so a dictionary is never left half-written.
//
// Failures throw Error; its text names the file as given and says what to do, and never holds
// a password. A Dictionary is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictionary/scram.h"

namespace dictionary {

inline constexpr int kApplicationId = 0x41444431;  // "ADD1"
inline constexpr int kSchemaVersion = 1;
inline constexpr size_t kMockSecretSize = 32;  // bytes

enum class ErrorKind {
  kNotFound,          // no such file
  kNotAFile,          // a folder, device, FIFO or socket where a dictionary file should be
  kNotADictionary,    // a readable file that is not one of ours (foreign, empty)
  kDamaged,           // ours, but truncated or corrupt
  kPermissionDenied,  // the operating system refused access
  kAlreadyExists,     // Create() on an existing path; AddUser() of an existing name
  kNoSuchUser,        // SetPassword()/DeleteUser() of an unknown name
  kInvalidArgument,   // an empty user name, an empty password, a name with control characters
  kIo,                // any other failure of the file system or of SQLite
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

class Dictionary {
 public:
  // Makes a new, empty dictionary file (mode 0600). Fails with kAlreadyExists if path exists.
  static void Create(const std::string& path);

  // Opens an existing dictionary for reading. Checks, before SQLite sees the file, that it is a
  // regular file (a FIFO or device is refused without being opened at all) and that its header
  // marks it as ours; then runs SQLite's quick structural check, so that damage shows here.
  static Dictionary OpenReadOnly(const std::string& path);
  // Opens an existing dictionary for changes; the same checks.
  static Dictionary OpenForUpdate(const std::string& path);

  Dictionary(Dictionary&&) noexcept;
  Dictionary& operator=(Dictionary&&) noexcept;
  ~Dictionary();

  // The verifier of a user, found case-insensitively; std::nullopt when there is no such user.
  // A stored verifier that is not well formed (see IsWellFormed) is reported as kDamaged.
  std::optional<Verifier> FindUser(const std::string& name) const;
  // The dictionary's secret: kMockSecretSize random bytes made by Create() and never changed.
  // A server derives from it the verifiers it makes up for users the dictionary does not hold, so
  // that an unknown user is offered the same salt every time, by every server, like a real user.
  // Whoever knows it can tell made-up users from real ones: it is never written anywhere but the
  // dictionary file, never logged, never shown, never put in an error text.
  std::string MockSecret() const;
  // The verifier a login of name runs against: the user's own, or, for a user the dictionary does
  // not hold, one made up from MockSecret and the name (lower-cased). A login to an unknown user
  // then costs and reads like one with a wrong password, and is offered the same salt each time.
  Verifier VerifierFor(const std::string& name) const;
  // User names as they were added, sorted case-insensitively.
  std::vector<std::string> ListUsers() const;

  // Changes need a dictionary opened with OpenForUpdate. The password is hashed with
  // MakeVerifier (kInvalidArgument where it refuses the password or the iteration count).
  void AddUser(const std::string& name, const std::string& password,
               unsigned iterations = kDefaultIterations);
  void SetPassword(const std::string& name, const std::string& password,
                   unsigned iterations = kDefaultIterations);
  void DeleteUser(const std::string& name);
  // Raise what AddUser (a name that is taken or not allowed) and SetPassword (an unknown name)
  // would, so that a caller can check before it asks for the password.
  void RequireNewUser(const std::string& name) const;
  void RequireUser(const std::string& name) const;

 private:
  Dictionary(sqlite3* db, std::string path);
  sqlite3* db_;
  std::string path_;
};

}  // namespace dictionary
