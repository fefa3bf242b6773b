/*
 * Wraps the SQLite C interface so that failures become Error exceptions and each prepare, step and
 * Exec has a time limit. OpenSqlite returns a connection with its bounds set; Statement, Exec and
 * Transaction run on it and pass failing result codes to FailSqlite, which picks the kind and the
 * text. The connection has no mutex of its own, so one thread at a time may use it. A Statement or
 * Transaction must end before its connection is closed.
 */
#include "dictionary/sqlite_calls.h"

#include <chrono>

#include "base/text.h"
#include "dictionary/dictionary.h"
#include "dictionary/error.h"

namespace dictionary {
namespace {

// Shorter than kMaxStepTime, so that a step that waited for a writer still has time to read.
constexpr int kBusyTimeoutMs = 5000;
// Raising the busy timeout to kMaxStepTime or beyond stops the build.
static_assert(std::chrono::milliseconds(kBusyTimeoutMs) < kMaxStepTime);
// How many of SQLite's virtual machine instructions run between two looks at the clock (a few
// microseconds' worth).
constexpr int kInstructionsPerLook = 1000;

using base::Quoted;

// While it lives, whatever SQLite runs on db stops with SQLITE_INTERRUPT once kMaxStepTime has
// passed: one prepare, step or exec of ours.
class StepDeadline {
 public:
  explicit StepDeadline(sqlite3* db)
      : db_(db), end_(std::chrono::steady_clock::now() + kMaxStepTime) {
    // SQLite keeps the address of this object, which is why it cannot be copied. A connection has
    // one progress handler, so a second StepDeadline on the same db would replace the first and
    // then remove it.
    sqlite3_progress_handler(db_, kInstructionsPerLook, &StepDeadline::Passed, this);
  }
  StepDeadline(const StepDeadline&) = delete;
  StepDeadline& operator=(const StepDeadline&) = delete;
  ~StepDeadline() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

 private:
  static int Passed(void* self) {
    return std::chrono::steady_clock::now() > static_cast<StepDeadline*>(self)->end_ ? 1 : 0;
  }
  sqlite3* db_;
  std::chrono::steady_clock::time_point end_;
};

// The bounds of OpenSqlite; false when SQLite refuses one.
bool Bound(sqlite3* db) {
  // sqlite3_limit returns the former limit and not an error code, so only the sqlite3_db_config
  // calls below decide the result.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, kMaxValueBytes);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) == SQLITE_OK &&
         sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) == SQLITE_OK &&
         sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr) == SQLITE_OK &&
         sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr) == SQLITE_OK;
}

}  // namespace

void FailSqlite(sqlite3* db, int code, const std::string& path) {
  std::string detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // Connections report extended codes, whose low byte is the primary one: SQLITE_BUSY_SNAPSHOT,
  // 517, gives 5, SQLITE_BUSY. Without the mask such codes would fall to the default case.
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      FailDamaged(path, detail);
    // Raised when a value exceeds the length limit that Bound sets.
    case SQLITE_TOOBIG:
      FailDamaged(path, "it holds a value longer than the " + std::to_string(kMaxValueBytes) +
                            " bytes any entry of a data dictionary has");
    case SQLITE_INTERRUPT:
      FailDamaged(path,
                  "reading it took longer than the " + std::to_string(kMaxStepTime.count()) +
                      " s a data dictionary ever needs",
                  /*lasting=*/false);
    case SQLITE_NOMEM:
      FailDamaged(path, "reading it needs more memory than a data dictionary ever does",
                  /*lasting=*/false);
    // Reached after the busy timeout for locks that SQLite waits on; some conflicts are reported
    // at once.
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      Fail(ErrorKind::kLocked, "data dictionary " + Quoted(path) +
                                   " is locked by another program: try again once it is done");
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      Fail(ErrorKind::kPermissionDenied,
           "cannot change data dictionary " + Quoted(path) + " (" + detail +
               "): give this user write access to the file and to its folder");
    case SQLITE_FULL:
      Fail(ErrorKind::kIo,
           "cannot write data dictionary " + Quoted(path) + ": the disk is full; free some space");
    default:
      Fail(ErrorKind::kIo, "cannot use data dictionary " + Quoted(path) + " (" + detail +
                               "): check the file and its folder");
  }
}

// The caller owns the returned connection and must close it. path is only for the texts; SQLite
// opens sqlite_name.
sqlite3* OpenSqlite(const std::string& sqlite_name, int flags, const std::string& path,
                    const char* vfs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(sqlite_name.c_str(), &db,
                           flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, vfs);
  if (rc != SQLITE_OK || !Bound(db)) {
    // SQLite usually hands back a connection even when opening fails, so it has to be closed here.
    // The message belongs to that connection and is copied before the close.
    std::string detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    Fail(ErrorKind::kIo, "cannot open data dictionary " + Quoted(path) + " (" + detail +
                             "): check the file and its folder");
  }
  return db;
}

// path must not be empty, since front() needs a character. The "./" keeps SQLite from giving a
// relative name a special meaning: ":memory:" becomes the file "./:memory:".
std::string SqliteFileName(const std::string& path) {
  return path.front() == '/' ? path : "./" + path;
}

void Exec(sqlite3* db, const char* sql, const std::string& path) {
  const StepDeadline deadline(db);
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) FailSqlite(db, rc, path);
}

Statement::Statement(sqlite3* db, const char* sql, const std::string& path) : db_(db), path_(path) {
  const StepDeadline deadline(db);  // the first prepare reads the schema
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    // The SQL comes from the program, so a plain SQLITE_ERROR, such as an unknown table or column,
    // is put down to the file's schema.
    if ((rc & 0xff) == SQLITE_ERROR) FailDamaged(path, sqlite3_errmsg(db));
    FailSqlite(db, rc, path);
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the bytes, so text may go away before
// Step runs.
void Statement::Bind(int index, const std::string& text) {
  Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT));
}

void Statement::Bind(int index, int64_t value) { Check(sqlite3_bind_int64(stmt_, index, value)); }

void Statement::BindBlob(int index, const std::string& bytes) {
  Check(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                          SQLITE_TRANSIENT));
}

// Returns true while a row is ready to read and false at the end. The deadline starts anew with
// each call, so it bounds one step and not the whole query.
bool Statement::Step() {
  const StepDeadline deadline(db_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) FailSqlite(db_, rc, path_);
  return false;
}

// The text is fetched before its length, because the fetch may convert the value and change its
// byte count. NULL and an empty value both come back as an empty string.
std::string Statement::Text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text),
                                       static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

// SQLite returns a null pointer for a blob of zero length too, so it reads as an empty string just
// as NULL does.
std::string Statement::Blob(int column) const {
  const void* bytes = sqlite3_column_blob(stmt_, column);
  return bytes == nullptr ? std::string()
                          : std::string(static_cast<const char*>(bytes),
                                        static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

void Statement::Check(int rc) {
  if (rc != SQLITE_OK) FailSqlite(db_, rc, path_);
}

Transaction::Transaction(sqlite3* db, const std::string& path) : db_(db), path_(path) {
  // IMMEDIATE takes the write lock at the start, so a competing writer is met here and not halfway
  // through the changes. If this throws, the destructor does not run and nothing is rolled back.
  Exec(db_, "BEGIN IMMEDIATE", path_);
}

Transaction::~Transaction() {
  // Calls SQLite directly because Exec may throw, which a destructor must not do. The result is
  // ignored: after some errors SQLite has already rolled back by itself.
  if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::Commit() {
  Exec(db_, "COMMIT", path_);
  // Set only once COMMIT has succeeded, so a failed commit is still rolled back by the destructor.
  committed_ = true;
}

}  // namespace dictionary
