// The users table of a dictionary: finding, listing and changing users.
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "dictionary/dictionary.h"
#include "dictionary/sqlite_calls.h"

namespace dictionary {
namespace {

using base::Quoted;

// Control characters (C0, DEL, C1), and those that are invisible or change the direction of text:
// with them two different names look alike.
bool IsHiddenCharacter(char32_t c) {
  // Besides the controls, this takes in the soft hyphen (0xad), the zero-width space and joiners
  // (0x200b to 0x200d), the word joiner and invisible operators (0x2060 to 0x2064) and the byte
  // order mark (0xfeff).
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0xad || base::IsDirectionControl(c) ||
         (c >= 0x200b && c <= 0x200d) || (c >= 0x2060 && c <= 0x2064) || c == 0xfeff;
}

// A std::invalid_argument from the hashing becomes an Error of kInvalidArgument, so callers handle
// a refused password or iteration count like any other bad argument. Other exceptions pass through
// unchanged.
scram::Verifier NewVerifier(std::string_view password, unsigned iterations) {
  try {
    return scram::MakeVerifier(password, iterations);
  } catch (const std::invalid_argument& e) {
    Fail(ErrorKind::kInvalidArgument, e.what());
  }
}

// The verifier in columns first to first + 3 (salt, iterations, stored key, server key).
scram::Verifier VerifierAt(const Statement& row, int first, const std::string& name,
                           const std::string& path) {
  // A row was found before this runs, so a name over the limit is one the file really holds. It is
  // checked first, which keeps such a name out of the message further down.
  if (name.size() > kMaxUserNameBytes) {
    FailDamaged(path,
                "it holds a user name longer than " + std::to_string(kMaxUserNameBytes) + " bytes");
  }
  scram::Verifier verifier;
  int64_t iterations = row.Int(first + 1);
  verifier.salt = row.Text(first);
  // The column is a signed 64-bit number, and a plain cast to a 32-bit unsigned would turn 2^32 +
  // 4096 into 4096. A value outside 1 to kMaxIterations therefore becomes 0, and IsWellFormed
  // judges the verifier with that.
  verifier.iterations =
      iterations > 0 && iterations <= scram::kMaxIterations ? static_cast<unsigned>(iterations) : 0;
  verifier.stored_key = row.Text(first + 2);
  verifier.server_key = row.Text(first + 3);
  if (!scram::IsWellFormed(verifier))
    FailDamaged(path, "the entry of user " + Quoted(name) + " is corrupt");
  return verifier;
}

// Binds a user's row to ?1 (name) and ?2 to ?5 (salt, iterations, stored key, server key).
void BindUser(Statement& statement, const std::string& name, const scram::Verifier& verifier) {
  statement.Bind(1, name);
  statement.Bind(2, verifier.salt);
  statement.Bind(3, int64_t{verifier.iterations});
  statement.Bind(4, verifier.stored_key);
  statement.Bind(5, verifier.server_key);
}

int64_t CountUsers(sqlite3* db, const std::string& path) {
  Statement count(db, "SELECT count(*) FROM users", path);
  // count(*) without GROUP BY gives exactly one row, even for an empty table, so the result of
  // Step needs no check.
  count.Step();
  return count.Int(0);
}

// Refuses a change that leaves more users than any reader takes.
void RequireRoomFor(sqlite3* db, const std::string& path) {
  // Callers run this after their inserts and before Commit: the count includes the new rows, and
  // the Error thrown here makes the open Transaction roll them back. Exactly kMaxUsers users still
  // pass.
  if (CountUsers(db, path) > static_cast<int64_t>(kMaxUsers)) {
    Fail(ErrorKind::kInvalidArgument, "data dictionary " + Quoted(path) + " would hold more than " +
                                          std::to_string(kMaxUsers) +
                                          " users, more than servers read; nothing was changed");
  }
}

}  // namespace

void CheckUserName(const std::string& name) {
  if (name.empty()) Fail(ErrorKind::kInvalidArgument, "the user name is empty");
  if (name.size() > kMaxUserNameBytes) {
    Fail(ErrorKind::kInvalidArgument,
         "the user name is longer than " + std::to_string(kMaxUserNameBytes) + " bytes");
  }
  // Each round decodes one character from the front of rest and cuts off its bytes, so a name is
  // refused at its first bad sequence or hidden character.
  for (std::string_view rest = name; !rest.empty();) {
    const std::optional<base::Utf8Char> c = base::FirstUtf8Char(rest);
    if (!c) Fail(ErrorKind::kInvalidArgument, "the user name is not valid UTF-8");
    if (IsHiddenCharacter(c->code_point)) {
      Fail(ErrorKind::kInvalidArgument,
           "the user name holds a control, invisible or direction-changing character (" +
               base::CodePointName(c->code_point) + "); type the name plainly");
    }
    rest.remove_prefix(c->length);
  }
}

// The name is not checked here: one that CheckUserName would refuse is looked up like any other.
// No row gives std::nullopt, while a row with a corrupt verifier throws.
std::optional<scram::Verifier> Dictionary::FindUser(const std::string& name) const {
  Statement select(
      db_, "SELECT salt, iterations, stored_key, server_key FROM users WHERE name = ?1", path_);
  select.Bind(1, name);
  if (!select.Step()) return std::nullopt;
  return VerifierAt(select, 0, name, path_);
}

void Dictionary::ForEachUser(
    const std::function<void(const std::string& name, scram::Verifier verifier)>& visit) const {
  Statement select(db_, "SELECT name, salt, iterations, stored_key, server_key FROM users", path_);
  // users is the number of the row in hand, starting at 1, so row kMaxUsers + 1 throws before it
  // is visited. By then visit has already seen kMaxUsers users; a corrupt entry can also stop the
  // loop midway, so a caller must not take what it gathered as complete until this returns.
  for (size_t users = 1; select.Step(); ++users) {
    if (users > kMaxUsers) {
      FailTooManyUsers(path_);
    }
    std::string name = select.Text(0);
    scram::Verifier verifier = VerifierAt(select, 1, name, path_);
    visit(name, std::move(verifier));
  }
}

// Only names are read, so a user whose verifier is corrupt is still listed where ForEachUser would
// throw.
std::vector<std::string> Dictionary::ListUsers() const {
  Statement select(db_, "SELECT name FROM users ORDER BY name", path_);
  std::vector<std::string> names;
  while (select.Step()) names.push_back(select.Text(0));
  return names;
}

void Dictionary::AddUser(const std::string& name, std::string_view password, unsigned iterations) {
  // RequireNewUser repeats this check, but here it refuses a bad name before the password is
  // hashed.
  CheckUserName(name);
  scram::Verifier verifier =
      NewVerifier(password, iterations);  // hashed before the write lock is taken
  Transaction transaction(db_, path_);
  // This must come after the transaction has begun: with the write lock held, no other connection
  // can add the same name between this look and the insert.
  RequireNewUser(name);
  Statement insert(db_,
                   "INSERT INTO users (name, salt, iterations, stored_key, server_key) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   path_);
  BindUser(insert, name, verifier);
  insert.Step();
  RequireRoomFor(db_, path_);
  transaction.Commit();
}

void Dictionary::SetPassword(const std::string& name, std::string_view password,
                             unsigned iterations) {
  // As in AddUser, the slow hashing is done before the write lock is taken, so other writers do
  // not wait for it.
  scram::Verifier verifier = NewVerifier(password, iterations);
  Transaction transaction(db_, path_);
  Statement update(db_,
                   "UPDATE users SET salt = ?2, iterations = ?3, stored_key = ?4, server_key = ?5 "
                   "WHERE name = ?1",
                   path_);
  BindUser(update, name, verifier);
  update.Step();
  // SQLite counts the rows the UPDATE matched, even if their values stay the same, so 0 means that
  // no user has this name. The count belongs to the latest change on the connection, so no other
  // write may come between Step and this line.
  if (sqlite3_changes(db_) == 0) FailNoSuchUser(name, path_);
  transaction.Commit();
}

// FindUser reads the whole entry, so an existing user with a corrupt verifier is reported as
// damage, not as kAlreadyExists. No lock is taken here, so the answer holds for a later write only
// if the caller is already in a transaction, as AddUser is.
void Dictionary::RequireNewUser(const std::string& name) const {
  CheckUserName(name);
  if (FindUser(name)) {
    Fail(ErrorKind::kAlreadyExists,
         "user " + Quoted(name) + " already exists in data dictionary " + Quoted(path_));
  }
}

void Dictionary::RequireUser(const std::string& name) const {
  if (!FindUser(name)) FailNoSuchUser(name, path_);
}

// The row is removed without reading its verifier, so a user whose entry is corrupt can still be
// deleted.
void Dictionary::DeleteUser(const std::string& name) {
  Transaction transaction(db_, path_);
  Statement remove(db_, "DELETE FROM users WHERE name = ?1", path_);
  remove.Bind(1, name);
  remove.Step();
  if (sqlite3_changes(db_) == 0) FailNoSuchUser(name, path_);
  transaction.Commit();
}

// All or nothing: the entire batch is checked before the write lock is taken, and a failure after
// that rolls back every row. Errors found by the checks give the entry's position counted from 1.
size_t Dictionary::PutUsers(const std::vector<UserEntry>& users) {
  std::unordered_set<std::string> names;
  for (size_t i = 0; i < users.size(); ++i) {
    const std::string& name = users[i].name;
    const std::string entry = "entry " + std::to_string(i + 1) + " of the batch: ";
    try {
      CheckUserName(name);
    } catch (const Error& e) {
      Fail(ErrorKind::kInvalidArgument, entry + e.what());
    }
    // Names are compared in ASCII lower case, so "Anna" and "anna" in one batch count as the same
    // user twice.
    if (!names.insert(base::AsciiLower(name)).second) {
      Fail(ErrorKind::kInvalidArgument, entry + "user " + Quoted(name) + " appears twice");
    }
    if (!scram::IsWellFormed(users[i].verifier)) {
      Fail(ErrorKind::kInvalidArgument,
           entry + "the verifier of user " + Quoted(name) + " is not well formed");
    }
  }
  Transaction transaction(db_, path_);
  // Counted under the write lock, so the difference taken below comes from this batch alone. With
  // 10 users before and a batch of 3, one of them known already, the count goes to 12 and 2 is
  // returned.
  const int64_t before = CountUsers(db_, path_);
  for (const UserEntry& user : users) {
    // A known user gets the new verifier but keeps the name as stored, since the update leaves
    // that column alone. Both halves use the same numbered parameters, so BindUser binds each
    // value once.
    Statement upsert(db_,
                     "INSERT INTO users (name, salt, iterations, stored_key, server_key) "
                     "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (name) DO UPDATE SET "
                     "salt = ?2, iterations = ?3, stored_key = ?4, server_key = ?5",
                     path_);
    BindUser(upsert, user.name, user.verifier);
    upsert.Step();
  }
  RequireRoomFor(db_, path_);
  const size_t added = static_cast<size_t>(CountUsers(db_, path_) - before);
  transaction.Commit();
  return added;
}

}  // namespace dictionary
