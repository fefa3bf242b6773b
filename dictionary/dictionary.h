// The data dictionary file: an SQLite database of our own schema that holds a dictionary's users.
//
// A file is ours when SQLite's application id is kApplicationId and its user_version is
// kSchemaVersion. A user is a name (matched case-insensitively, ASCII) and a SCRAM-SHA-256
// verifier; the password itself is never stored. Each dictionary also holds a random secret of its
// own (see MockSecret); a file without it is damaged.
//
// Reading (Dictionary::OpenReadOnly) never changes the file: not its bytes, not its modification
// time, and it creates no journal beside it. It reads the very file that was opened and checked,
// through its descriptor (see descriptor_vfs.h), and costs the same whatever the number of users:
// opening checks the header, the tables and the secret, not every page; Check() reads them all.
// Changes (AddUser, SetPassword, DeleteUser, PutUsers) each run in one transaction, so a
// dictionary is never left half-written; one that was interrupted (its writer killed) leaves a
// journal beside the file, which readers report as kInterrupted and which the next open for changes
// (or Recover) rolls back, keeping the last committed state. Changes, too, go through the
// descriptor of the file that was opened and checked, and its journal through that of its folder.
//
// Failures throw Error (see error.h): its text names the file as given and says what is wrong,
// and never holds a password. A Dictionary is used by one thread at a time.
//
// The parts: error.h (the texts), file_check.h (finding and checking the file before SQLite reads
// it), sqlite_calls.h (SQLite's calls), create.cpp (atomic creation), users.cpp (the users table),
// unknown_users.h (what a login to a name the dictionary does not hold runs against), schema.h
// (the tables, checked exactly on every open).
//
// Reading is bounded, so that a file planted in a served folder costs a reader little: the file is
// at most kMaxFileBytes, its schema is exactly our two tables (no view, trigger, index or anything
// else that could run code or yield endless rows), it holds at most kMaxUsers users, a name is at
// most kMaxUserNameBytes and any value SQLite reads at most kMaxValueBytes (a user's row is under
// 400 bytes: the name, a 24-character salt, the count, two 44-character keys), and no single step
// of SQLite runs longer than kMaxStepTime. A file that breaks a bound is reported as kDamaged.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictionary/error.h"
#include "dictionary/file_check.h"
#include "dictionary/unknown_users.h"
#include "scram/verifier.h"

namespace dictionary {

inline constexpr int kApplicationId = 0x41444431;  // "ADD1"
inline constexpr int kSchemaVersion = 1;
inline constexpr size_t kMockSecretSize = 32;  // bytes

// The bounds of reading (see above). 250,000 users of the longest names take about 100 MB in a
// file and as a server's snapshot; 100,000 users of ordinary names take about 20 MB.
inline constexpr size_t kMaxUsers = 250000;
inline constexpr size_t kMaxUserNameBytes = 255;
inline constexpr int64_t kMaxFileBytes = int64_t{256} << 20;
inline constexpr int kMaxValueBytes = 64 * 1024;
inline constexpr std::chrono::seconds kMaxStepTime{10};
// What SQLite may allocate in all, for a program whose only use of SQLite is reading and changing
// dictionaries: far above what the bounds above let a reader need (a few MB per open dictionary),
// far below what would hurt the machine.
inline constexpr int64_t kSqliteHeapLimit = int64_t{64} << 20;

// Puts kSqliteHeapLimit on SQLite for the whole process (sqlite3_hard_heap_limit64). Only for a
// program that owns SQLite (dictserver, dictadmin, dictcheck): the limit is process-wide, so the
// engine, a library inside other programs that may use SQLite themselves, never calls it and is
// bounded by the per-connection limits alone.
inline void LimitSqliteHeap() { sqlite3_hard_heap_limit64(kSqliteHeapLimit); }

// Throws Error(kInvalidArgument) for a name no user can be given: an empty one, one longer than
// kMaxUserNameBytes, one that is not valid UTF-8, or one that holds a control character (C0, DEL,
// C1) or an invisible or direction-changing one (U+00AD, U+061C, U+200B-200F, U+202A-202E,
// U+2060-2064, U+2066-2069, U+FEFF), which would let two names look alike. The text names the
// character (e.g. "U+200B") but not the name.
void CheckUserName(const std::string& name);

// A user of a batch for Dictionary::PutUsers: a name and the verifier to give it.
struct UserEntry {
  std::string name;
  scram::Verifier verifier;
};

// The group a new dictionary is given to, to read it; name is for texts.
struct ReaderGroup {
  gid_t id;
  std::string name;
};

class Dictionary {
 public:
  // Makes a new, empty dictionary file: mode 0600, or 0640 and given to group when one is given.
  // The file appears at path whole, with its group and mode, or not at all. Fails with
  // kAlreadyExists if path exists, kPermissionDenied if the file cannot be given to the group.
  static void Create(const std::string& path, const std::optional<ReaderGroup>& group = {});

  // Opens an existing dictionary for reading: the file is opened once (symbolic links followed
  // as the path leads; a FIFO or device is refused after a look at its entry, and the open does
  // not block if one is swapped in), then read as OpenReadOnly(OpenedFile) does.
  static Dictionary OpenReadOnly(const std::string& path);
  // Reads a file the caller opened: CheckOpenedFile, then the tables and the secret, through the
  // descriptor. Damage elsewhere in the file shows when it is read, or in Check().
  static Dictionary OpenReadOnly(const OpenedFile& file);
  // Opens an existing dictionary for changes, after recovering an interrupted change (Recover);
  // the same cheap checks. Like Recover, it opens the file once (as OpenReadOnly does), checks by
  // its header that it is ours before SQLite may touch it or its journal, and changes that very
  // file through its descriptor: another program's file, with or without an interrupted change
  // beside it, is refused as kNotADictionary and left as it was, journal included.
  static Dictionary OpenForUpdate(const std::string& path);
  // Rolls back a change that was interrupted (see kInterrupted), leaving the last committed state.
  // False when there was nothing to recover.
  static bool Recover(const std::string& path);

  Dictionary(Dictionary&&) noexcept;
  Dictionary& operator=(Dictionary&&) noexcept;
  ~Dictionary();

  // The verifier of a user, found case-insensitively; std::nullopt when there is no such user.
  // A stored verifier that is not well formed (see scram::IsWellFormed) is reported as kDamaged.
  std::optional<scram::Verifier> FindUser(const std::string& name) const;
  // The dictionary's secret: kMockSecretSize random bytes made by Create() and never changed.
  // A server derives from it the verifiers it makes up for users the dictionary does not hold, so
  // that an unknown user is offered the same salt every time, by every server, like a real user.
  // Whoever knows it can tell made-up users from real ones: it is never written anywhere but the
  // dictionary file, never logged, never shown, never put in an error text.
  std::string MockSecret() const;
  // The verifier a login of name runs against: the user's own, or, for a user the dictionary does
  // not hold, one made up from MockSecret and the name (lower-cased), with a count drawn from
  // Iterations(). A login to an unknown user then costs and reads like one with a wrong password,
  // and is offered the same salt and count each time.
  scram::Verifier VerifierFor(const std::string& name) const;
  // User names as they were added, sorted case-insensitively.
  std::vector<std::string> ListUsers() const;
  // Every user, in no particular order; kDamaged for an entry that is not well formed, a name
  // longer than kMaxUserNameBytes, or more than kMaxUsers users.
  void ForEachUser(
      const std::function<void(const std::string& name, scram::Verifier verifier)>& visit) const;
  // How many users have each iteration count: what an unknown name's count is drawn from (see
  // IterationTally). Reads every user's count; kDamaged beyond kMaxUsers users.
  IterationTally Iterations() const;
  // The full structural check: every page, every index, every entry, the secret. What is damaged,
  // one line per finding; empty when the dictionary is sound.
  std::vector<std::string> Check() const;

  // Changes need a dictionary opened with OpenForUpdate. The password is hashed with
  // scram::MakeVerifier (kInvalidArgument where it refuses the password or the iteration count, or
  // when AddUser would make more than kMaxUsers users).
  void AddUser(const std::string& name, std::string_view password,
               unsigned iterations = scram::kDefaultIterations);
  void SetPassword(const std::string& name, std::string_view password,
                   unsigned iterations = scram::kDefaultIterations);
  void DeleteUser(const std::string& name);
  // Adds each user of the batch that the dictionary does not hold and gives each one it holds
  // (matched case-insensitively, keeping its name as it was added) the batch's verifier, all in
  // one transaction. Refuses the whole batch, changing nothing, with kInvalidArgument when a name
  // fails CheckUserName, when two entries name the same user, or when a verifier is not well
  // formed; the text counts the entry from 1; and when the dictionary would hold more than
  // kMaxUsers users. Returns how many users were added.
  size_t PutUsers(const std::vector<UserEntry>& users);
  // Raise what AddUser (a name that is taken or not allowed) and SetPassword (an unknown name)
  // would, so that a caller can check before it asks for the password.
  void RequireNewUser(const std::string& name) const;
  void RequireUser(const std::string& name) const;

 private:
  struct Descriptors;  // what SQLite reads (and changes) the dictionary through
  Dictionary(sqlite3* db, std::string path, std::unique_ptr<Descriptors> descriptors);
  // Opens the file opened at path for changes once its header shows it is ours, rolling back an
  // interrupted change (*recovered tells whether there was one); not the further checks of
  // OpenForUpdate.
  static Dictionary OpenForChanges(const OpenedPath& opened, const std::string& path,
                                   bool* recovered);
  std::unique_ptr<Descriptors> descriptors_;  // outlives db_
  sqlite3* db_;
  std::string path_;
};

}  // namespace dictionary
