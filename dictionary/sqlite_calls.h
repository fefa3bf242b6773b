// The few SQLite calls the dictionary layer makes, each turning a failure into an Error that names
// the dictionary file as the caller gave it (path): a statement, a transaction, an open database.
//
// SQLite's own codes are told apart here only: corrupt or not a database reads as kDamaged, busy
// or locked as kLocked ("locked by another program"), read-only or refused as kPermissionDenied, a
// full disk as such, anything else as kIo. A statement of ours that does not compile means the
// tables are not what they must be: kDamaged. So are the failures of reading within bounds (see
// dictionary.h): a value longer than kMaxValueBytes, a step of SQLite longer than kMaxStepTime,
// SQLite's heap limit reached. Each object is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace dictionary {

// Turns an SQLite failure (code, with db's message when there is a db) into an Error.
[[noreturn]] void FailSqlite(sqlite3* db, int code, const std::string& path);

// Opens sqlite_name (through vfs when it is given) with flags, with the busy timeout and the
// bounds every dictionary is read within: values and statements of at most kMaxValueBytes, SQLite's
// defensive mode, no views or triggers, and a schema that is not trusted to run functions. Every
// statement of this module stops at kMaxStepTime per step. The caller closes it
// (sqlite3_close_v2); throws Error.
sqlite3* OpenSqlite(const std::string& sqlite_name, int flags, const std::string& path,
                    const char* vfs = nullptr);

// SQLite reads "file:..." as a URI; a relative path is made to start with "./" so that it never is.
std::string SqliteFileName(const std::string& path);

void Exec(sqlite3* db, const char* sql, const std::string& path);

// One prepared statement; path is kept by reference and must outlive it.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql, const std::string& path);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  void Bind(int index, const std::string& text);
  void Bind(int index, int64_t value);
  void BindBlob(int index, const std::string& bytes);

  // True when a row is ready, false when the statement is done.
  bool Step();

  std::string Text(int column) const;
  int64_t Int(int column) const;
  std::string Blob(int column) const;

 private:
  void Check(int rc);
  sqlite3* db_;
  const std::string& path_;
  sqlite3_stmt* stmt_ = nullptr;
};

// BEGIN IMMEDIATE takes the write lock at once, so that a change never fails halfway for want of
// it; anything but Commit() rolls back. path is kept by reference and must outlive it.
class Transaction {
 public:
  Transaction(sqlite3* db, const std::string& path);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void Commit();

 private:
  sqlite3* db_;
  const std::string& path_;
  bool committed_ = false;
};

}  // namespace dictionary
