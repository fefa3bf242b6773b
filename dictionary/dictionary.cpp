#include "dictionary/dictionary.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include "base/ini.h"
#include "base/unique_fd.h"
#include "dictionary/descriptor_vfs.h"

namespace dictionary {
namespace {

constexpr int kBusyTimeoutMs = 5000;

const char kSchema[] =
    "CREATE TABLE users ("
    " name TEXT PRIMARY KEY COLLATE NOCASE,"
    " salt TEXT NOT NULL,"
    " iterations INTEGER NOT NULL,"
    " stored_key TEXT NOT NULL,"
    " server_key TEXT NOT NULL"
    ") STRICT, WITHOUT ROWID;"
    "CREATE TABLE settings ("
    " name TEXT PRIMARY KEY,"
    " value BLOB NOT NULL"
    ") STRICT, WITHOUT ROWID;";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

[[noreturn]] void Fail(ErrorKind kind, const std::string& message) { throw Error(kind, message); }

[[noreturn]] void FailNotADictionary(const std::string& path, const std::string& why) {
  Fail(ErrorKind::kNotADictionary, Quoted(path) + " is not a data dictionary (" + why +
                                       "): check the path, or make a dictionary with "
                                       "\"dictadmin create\"");
}

[[noreturn]] void FailDamaged(const std::string& path, const std::string& why) {
  Fail(ErrorKind::kDamaged,
       "data dictionary " + Quoted(path) + " is damaged (" + why + "): restore it from a backup");
}

[[noreturn]] void FailInterrupted(const std::string& path) {
  Fail(ErrorKind::kInterrupted,
       "data dictionary " + Quoted(path) +
           " holds a change that was interrupted; its journal beside the file awaits recovery");
}

// Turns an SQLite failure on an open dictionary into an Error that names the file.
[[noreturn]] void FailSqlite(sqlite3* db, int code, const std::string& path) {
  std::string detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  switch (code & 0xff) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      FailDamaged(path, detail);
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      Fail(ErrorKind::kIo, "data dictionary " + Quoted(path) +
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

// A failed stat() or open() of a dictionary, by errno.
[[noreturn]] void FailErrno(int error, const std::string& path, const char* access) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      Fail(ErrorKind::kNotFound, "data dictionary " + Quoted(path) + " does not exist (" +
                                     std::strerror(error) + "): check the path");
    case EACCES:
    case EPERM:
    case EROFS:
      Fail(ErrorKind::kPermissionDenied,
           "cannot open data dictionary " + Quoted(path) + " (" + std::strerror(error) +
               "): give this user " + access +
               " access to the file and search access to its folders");
    case EISDIR:
    case ENXIO:
      Fail(ErrorKind::kNotAFile, Quoted(path) + " is not a data dictionary file (" +
                                     std::strerror(error) + "): give the path of a .ADD file");
    default:
      Fail(ErrorKind::kIo, "cannot open data dictionary " + Quoted(path) + " (" +
                               std::strerror(error) + "): check the file and its folder");
  }
}

const char* FileTypeName(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}

[[noreturn]] void FailNotAFile(const std::string& path, mode_t mode) {
  Fail(ErrorKind::kNotAFile, Quoted(path) + " is " + FileTypeName(mode) +
                                 ", not a data dictionary file: give the path of a .ADD file");
}

uint32_t BigEndian32(const unsigned char* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
         uint32_t{bytes[3]};
}

// Tells our dictionaries from other files by the SQLite database header (its first 100 bytes)
// alone, so that SQLite never opens a foreign file (a WAL-mode database would make it create
// -wal and -shm files beside it), and names truncation plainly. Returns the header's change
// counter.
uint32_t CheckHeader(int fd, off_t size, const std::string& path) {
  if (size == 0) FailNotADictionary(path, "the file is empty");
  unsigned char header[100];
  ssize_t got = pread(fd, header, sizeof header, 0);
  if (got < 0) FailErrno(errno, path, "read");
  static const char kMagic[16] = "SQLite format 3";  // with its NUL, as in the file
  if (got < static_cast<ssize_t>(sizeof kMagic) ||
      std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    FailNotADictionary(path, "it is not an SQLite database");
  }
  if (got < static_cast<ssize_t>(sizeof header)) FailDamaged(path, "truncated inside its header");
  if (BigEndian32(header + 68) != static_cast<uint32_t>(kApplicationId)) {
    FailNotADictionary(path, "it is an SQLite database of another program");
  }
  uint32_t version = BigEndian32(header + 60);
  if (version != static_cast<uint32_t>(kSchemaVersion)) {
    FailNotADictionary(path, "its schema version is " + std::to_string(version) +
                                 ", this program reads version " + std::to_string(kSchemaVersion));
  }
  uint32_t page_size = header[16] << 8 | header[17];
  if (page_size == 1) page_size = 65536;
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    FailDamaged(path, "its header gives an impossible page size");
  }
  if (header[18] != 1 || header[19] != 1) {
    FailDamaged(path, "it is set to SQLite's WAL journal, which dictionaries never use");
  }
  // The page count in the header is valid when its "version valid for" matches the change
  // counter; SQLite keeps it so on every write.
  uint64_t pages = BigEndian32(header + 28);
  bool pages_valid = BigEndian32(header + 24) == BigEndian32(header + 92);
  uint64_t expected = pages * page_size;
  if (size % page_size != 0 || (pages_valid && static_cast<uint64_t>(size) < expected)) {
    FailDamaged(path, "truncated: " + std::to_string(size) + " bytes where its header gives " +
                          std::to_string(expected));
  }
  return BigEndian32(header + 24);
}

// A dictionary file opened by path, and the folder that holds it (where its journal lies).
struct OpenedPath {
  base::UniqueFd folder;
  base::UniqueFd file;
  std::string name;
};

// Opens path once, following symbolic links as the path leads but keeping the folder of the file
// they end at. Each entry is looked at before it is opened, so that a FIFO or device is refused
// without being opened; the open itself does not block, in case one was swapped in meanwhile.
OpenedPath OpenPath(const std::string& path, bool for_update) {
  const char* access = for_update ? "read and write" : "read";
  const size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  OpenedPath opened;
  opened.folder = base::UniqueFd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened.folder.valid()) FailErrno(errno, path, access);
  for (int links = 0;; ++links) {
    if (name.empty()) name = ".";
    struct stat st;
    if (fstatat(opened.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      FailErrno(errno, path, access);
    }
    if (S_ISLNK(st.st_mode) && links < 40) {
      std::string target(PATH_MAX, '\0');
      ssize_t size = readlinkat(opened.folder.get(), name.c_str(), target.data(), target.size());
      if (size < 0) FailErrno(errno, path, access);
      target.resize(static_cast<size_t>(size));
      const size_t cut = target.rfind('/');
      if (cut != std::string::npos) {
        std::string next = target.substr(0, cut + 1);
        opened.folder = base::UniqueFd(
            openat(opened.folder.get(), next.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!opened.folder.valid()) FailErrno(errno, path, access);
      }
      name = cut == std::string::npos ? target : target.substr(cut + 1);
      continue;
    }
    if (S_ISLNK(st.st_mode)) FailErrno(ELOOP, path, access);
    if (!S_ISREG(st.st_mode)) FailNotAFile(path, st.st_mode);
    opened.file = base::UniqueFd(
        openat(opened.folder.get(), name.c_str(),
               (for_update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.file.valid()) FailErrno(errno == ELOOP ? ENXIO : errno, path, access);
    opened.name = name;
    return opened;
  }
}

// SQLite reads "file:..." as a URI; a relative path is made to start with "./" so that it never is.
std::string SqliteFileName(const std::string& path) {
  return path.front() == '/' ? path : "./" + path;
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql, const std::string& path) : db_(db), path_(path) {
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK) {
      // A statement of ours that does not compile means the tables are not what they must be.
      if ((rc & 0xff) == SQLITE_ERROR) FailDamaged(path, sqlite3_errmsg(db));
      FailSqlite(db, rc, path);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  void Bind(int index, const std::string& text) {
    Check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                            SQLITE_TRANSIENT));
  }
  void Bind(int index, int64_t value) { Check(sqlite3_bind_int64(stmt_, index, value)); }
  void BindBlob(int index, const std::string& bytes) {
    Check(sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                            SQLITE_TRANSIENT));
  }

  // True when a row is ready, false when the statement is done.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) FailSqlite(db_, rc, path_);
    return false;
  }

  std::string Text(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    return text == nullptr ? std::string()
                           : std::string(reinterpret_cast<const char*>(text),
                                         static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string Blob(int column) const {
    const void* bytes = sqlite3_column_blob(stmt_, column);
    return bytes == nullptr ? std::string()
                            : std::string(static_cast<const char*>(bytes),
                                          static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) FailSqlite(db_, rc, path_);
  }
  sqlite3* db_;
  const std::string& path_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Binds a user's row to ?1 (name) and ?2 to ?5 (salt, iterations, stored key, server key).
void BindUser(Statement& statement, const std::string& name, const Verifier& verifier) {
  statement.Bind(1, name);
  statement.Bind(2, verifier.salt);
  statement.Bind(3, int64_t{verifier.iterations});
  statement.Bind(4, verifier.stored_key);
  statement.Bind(5, verifier.server_key);
}

void Exec(sqlite3* db, const char* sql, const std::string& path) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) FailSqlite(db, rc, path);
}

// BEGIN IMMEDIATE takes the write lock at once, so that a change never fails halfway for want of
// it; anything but Commit() rolls back.
class Transaction {
 public:
  Transaction(sqlite3* db, const std::string& path) : db_(db), path_(path) {
    Exec(db_, "BEGIN IMMEDIATE", path_);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (!committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void Commit() {
    Exec(db_, "COMMIT", path_);
    committed_ = true;
  }

 private:
  sqlite3* db_;
  const std::string& path_;
  bool committed_ = false;
};

sqlite3* OpenSqlite(const std::string& sqlite_name, int flags, const std::string& path,
                    const char* vfs = nullptr) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(sqlite_name.c_str(), &db,
                           flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, vfs);
  if (rc != SQLITE_OK) {
    std::string detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    Fail(ErrorKind::kIo, "cannot open data dictionary " + Quoted(path) + " (" + detail +
                             "): check the file and its folder");
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return db;
}

// The secret of Dictionary::MockSecret. Its bytes never go into an error text.
std::string ReadMockSecret(sqlite3* db, const std::string& path) {
  Statement select(db, "SELECT value FROM settings WHERE name = 'mock_secret'", path);
  std::string secret = select.Step() ? select.Blob(0) : std::string();
  if (secret.size() != kMockSecretSize) {
    FailDamaged(path, "its secret for unknown users is missing or corrupt");
  }
  return secret;
}

// The columns our statements use, and the mock secret: a few pages, whatever the number of users.
void CheckContents(sqlite3* db, const std::string& path) {
  Statement columns(db, "SELECT name, salt, iterations, stored_key, server_key FROM users LIMIT 0",
                    path);
  ReadMockSecret(db, path);
}

void CheckName(const std::string& name) {
  if (name.empty()) Fail(ErrorKind::kInvalidArgument, "the user name is empty");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      Fail(ErrorKind::kInvalidArgument, "the user name holds control characters");
    }
  }
}

Verifier NewVerifier(std::string_view password, unsigned iterations) {
  try {
    return MakeVerifier(password, iterations);
  } catch (const std::invalid_argument& e) {
    Fail(ErrorKind::kInvalidArgument, e.what());
  }
}

[[noreturn]] void FailNoSuchUser(const std::string& name, const std::string& path) {
  Fail(ErrorKind::kNoSuchUser, "there is no user " + Quoted(name) + " in data dictionary " +
                                   Quoted(path) + ": see \"dictadmin list\"");
}

// The file being built by Create(): a temporary file in the dictionary's folder, removed
// (with any journal SQLite left) unless Publish() has given it its final name.
class TempFile {
 public:
  explicit TempFile(const std::string& final_path) : final_path_(final_path) {
    std::filesystem::path target(final_path);
    std::filesystem::path folder = target.parent_path();
    folder_ = folder.empty() ? "." : folder.string();
    path_ = folder_ + "/." + target.filename().string() + ".XXXXXX";
    fd_ = mkstemp(path_.data());
    if (fd_ < 0) {
      int error = errno;
      struct stat st;
      if ((error == ENOENT || error == ENOTDIR) && stat(folder_.c_str(), &st) != 0) {
        Fail(ErrorKind::kNotFound, "cannot create data dictionary " + Quoted(final_path) +
                                       ": folder " + Quoted(folder_) +
                                       " does not exist; create it first");
      }
      if (error == EACCES || error == EPERM || error == EROFS) {
        Fail(ErrorKind::kPermissionDenied,
             "cannot create data dictionary " + Quoted(final_path) + " (" + std::strerror(error) +
                 "): give this user write access to folder " + Quoted(folder_));
      }
      Fail(ErrorKind::kIo, "cannot create data dictionary " + Quoted(final_path) + " (" +
                               std::strerror(error) + "): check folder " + Quoted(folder_));
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!published_) {
      unlink(path_.c_str());
      unlink((path_ + "-journal").c_str());
    }
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // Gives the finished file its final name, refusing to replace anything that appeared there
  // meanwhile, and makes the new name durable.
  void Publish() {
    if (fsync(fd_) != 0) FailIo("cannot write it to disk");
    if (renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, final_path_.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) FailExists(final_path_);
      // A file system without RENAME_NOREPLACE: link() refuses to replace, too.
      if (errno != EINVAL && errno != ENOSYS) FailIo("cannot give it its name");
      if (link(path_.c_str(), final_path_.c_str()) != 0) {
        if (errno == EEXIST) FailExists(final_path_);
        FailIo("cannot give it its name");
      }
      unlink(path_.c_str());
    }
    published_ = true;
    base::UniqueFd folder(open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) fsync(folder.get());
  }

  [[noreturn]] static void FailExists(const std::string& path) {
    Fail(ErrorKind::kAlreadyExists,
         Quoted(path) + " already exists: choose another path, or remove the file first");
  }

 private:
  [[noreturn]] void FailIo(const char* what) {
    Fail(ErrorKind::kIo, "cannot create data dictionary " + Quoted(final_path_) + ": " + what +
                             " (" + std::strerror(errno) + "); check folder " + Quoted(folder_));
  }

  std::string final_path_;
  std::string folder_;
  std::string path_;
  int fd_ = -1;
  bool published_ = false;
};

}  // namespace

void Dictionary::Create(const std::string& path) {
  if (path.empty()) Fail(ErrorKind::kInvalidArgument, "the data dictionary path is empty");
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) TempFile::FailExists(path);
  TempFile temp(path);
  if (fchmod(temp.fd(), 0600) != 0) FailErrno(errno, path, "write");
  {
    Dictionary building(OpenSqlite(temp.path(), SQLITE_OPEN_READWRITE, path), path);
    Transaction transaction(building.db_, path);
    Exec(building.db_, kSchema, path);
    std::string secret(kMockSecretSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()),
                   static_cast<int>(secret.size())) != 1) {
      Fail(ErrorKind::kIo, "cannot create data dictionary " + Quoted(path) +
                               ": the system gave no random bytes for its secret; try again");
    }
    Statement insert(building.db_, "INSERT INTO settings (name, value) VALUES ('mock_secret', ?1)",
                     path);
    insert.BindBlob(1, secret);
    insert.Step();
    // Literals from our own constants: pragmas take no bound parameters.
    Exec(building.db_, ("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str(), path);
    Exec(building.db_, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str(), path);
    transaction.Commit();
  }
  temp.Publish();
}

FileIdentity CheckOpenedFile(const OpenedFile& file) {
  struct stat st;
  if (fstat(file.file, &st) != 0) FailErrno(errno, file.path, "read");
  if (!S_ISREG(st.st_mode)) FailNotAFile(file.path, st.st_mode);
  FileIdentity identity;
  identity.change_counter = CheckHeader(file.file, st.st_size, file.path);
  if (HasHotJournal(file.folder, file.name, file.file)) FailInterrupted(file.path);
  identity.device = st.st_dev;
  identity.inode = st.st_ino;
  identity.size = st.st_size;
  identity.changed = st.st_ctim;
  return identity;
}

struct Dictionary::Reading {
  Reading(const OpenedFile& file) : vfs_file(file.folder, file.file, file.name) {}
  DescriptorFile vfs_file;
};

Dictionary Dictionary::OpenReadOnly(const std::string& path) {
  OpenedPath opened = OpenPath(path, /*for_update=*/false);
  return OpenReadOnly(OpenedFile{opened.folder.get(), opened.file.get(), opened.name, path});
}

Dictionary Dictionary::OpenReadOnly(const OpenedFile& file) {
  CheckOpenedFile(file);
  auto reading = std::make_unique<Reading>(file);
  sqlite3* db = OpenSqlite(reading->vfs_file.sqlite_name(), SQLITE_OPEN_READONLY, file.path,
                           reading->vfs_file.vfs_name());
  Dictionary dictionary(db, file.path, std::move(reading));
  try {
    CheckContents(dictionary.db_, file.path);
  } catch (const Error&) {
    // A change interrupted since the check above: SQLite met its journal.
    if (HasHotJournal(file.folder, file.name, file.file)) FailInterrupted(file.path);
    throw;
  }
  return dictionary;
}

bool Dictionary::Recover(const std::string& path) {
  OpenedPath opened = OpenPath(path, /*for_update=*/true);
  if (!HasHotJournal(opened.folder.get(), opened.name, opened.file.get())) return false;
  // A writer's first read rolls the journal back.
  Dictionary recovering(OpenSqlite(SqliteFileName(path), SQLITE_OPEN_READWRITE, path), path);
  Exec(recovering.db_, "PRAGMA schema_version", path);
  return true;
}

Dictionary Dictionary::OpenForUpdate(const std::string& path) {
  Recover(path);
  OpenedPath opened = OpenPath(path, /*for_update=*/true);
  struct stat st;
  if (fstat(opened.file.get(), &st) != 0) FailErrno(errno, path, "read and write");
  CheckHeader(opened.file.get(), st.st_size, path);
  Dictionary dictionary(OpenSqlite(SqliteFileName(path), SQLITE_OPEN_READWRITE, path), path);
  CheckContents(dictionary.db_, path);
  return dictionary;
}

Dictionary::Dictionary(sqlite3* db, std::string path, std::unique_ptr<Reading> reading)
    : reading_(std::move(reading)), db_(db), path_(std::move(path)) {}

Dictionary::Dictionary(Dictionary&& other) noexcept
    : reading_(std::move(other.reading_)),
      db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)) {}

Dictionary& Dictionary::operator=(Dictionary&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    reading_ = std::move(other.reading_);
    path_ = std::move(other.path_);
  }
  return *this;
}

Dictionary::~Dictionary() { sqlite3_close_v2(db_); }

namespace {

// The verifier in columns first to first + 3 (salt, iterations, stored key, server key).
Verifier VerifierAt(const Statement& row, int first, const std::string& name,
                    const std::string& path) {
  Verifier verifier;
  int64_t iterations = row.Int(first + 1);
  verifier.salt = row.Text(first);
  verifier.iterations =
      iterations > 0 && iterations <= kMaxIterations ? static_cast<unsigned>(iterations) : 0;
  verifier.stored_key = row.Text(first + 2);
  verifier.server_key = row.Text(first + 3);
  if (!IsWellFormed(verifier))
    FailDamaged(path, "the entry of user " + Quoted(name) + " is corrupt");
  return verifier;
}

// HMAC(secret, label | user), base64 of its first size bytes.
std::string Derived(const std::string& secret, const std::string& label, const std::string& user,
                    size_t size) {
  std::string message = label + '\0' + base::AsciiLower(user);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  return Base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest), std::min<size_t>(size, length)));
}

}  // namespace

std::optional<Verifier> Dictionary::FindUser(const std::string& name) const {
  Statement select(
      db_, "SELECT salt, iterations, stored_key, server_key FROM users WHERE name = ?1", path_);
  select.Bind(1, name);
  if (!select.Step()) return std::nullopt;
  return VerifierAt(select, 0, name, path_);
}

std::string Dictionary::MockSecret() const { return ReadMockSecret(db_, path_); }

Verifier MadeUpVerifier(const std::string& secret, const std::string& name, unsigned iterations) {
  Verifier made_up;
  made_up.salt = Derived(secret, "salt", name, 16);
  made_up.iterations = iterations;
  made_up.stored_key = Derived(secret, "stored key", name, 32);
  made_up.server_key = Derived(secret, "server key", name, 32);
  return made_up;
}

Verifier Dictionary::VerifierFor(const std::string& name) const {
  if (std::optional<Verifier> verifier = FindUser(name)) return *verifier;
  return MadeUpVerifier(MockSecret(), name, CommonIterations());
}

void Dictionary::ForEachUser(
    const std::function<void(const std::string& name, Verifier verifier)>& visit) const {
  Statement select(db_, "SELECT name, salt, iterations, stored_key, server_key FROM users", path_);
  while (select.Step()) {
    std::string name = select.Text(0);
    Verifier verifier = VerifierAt(select, 1, name, path_);
    visit(name, std::move(verifier));
  }
}

unsigned Dictionary::CommonIterations() const {
  Statement select(db_,
                   "SELECT iterations FROM users WHERE iterations BETWEEN ?1 AND ?2 "
                   "GROUP BY iterations ORDER BY count(*) DESC, iterations LIMIT 1",
                   path_);
  select.Bind(1, int64_t{kMinIterations});
  select.Bind(2, int64_t{kMaxIterations});
  return select.Step() ? static_cast<unsigned>(select.Int(0)) : kDefaultIterations;
}

std::vector<std::string> Dictionary::Check() const {
  std::vector<std::string> damage;
  try {
    Statement check(db_, "PRAGMA integrity_check(100)", path_);
    while (check.Step()) {
      if (check.Text(0) != "ok") damage.push_back(check.Text(0));
    }
    if (!damage.empty()) return damage;
    CheckContents(db_, path_);
    ForEachUser([](const std::string&, const Verifier&) {});
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::kDamaged) throw;
    damage.push_back(e.what());
  }
  return damage;
}

std::vector<std::string> Dictionary::ListUsers() const {
  Statement select(db_, "SELECT name FROM users ORDER BY name", path_);
  std::vector<std::string> names;
  while (select.Step()) names.push_back(select.Text(0));
  return names;
}

void Dictionary::AddUser(const std::string& name, std::string_view password, unsigned iterations) {
  CheckName(name);
  Verifier verifier = NewVerifier(password, iterations);  // hashed before the write lock is taken
  Transaction transaction(db_, path_);
  RequireNewUser(name);
  Statement insert(db_,
                   "INSERT INTO users (name, salt, iterations, stored_key, server_key) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   path_);
  BindUser(insert, name, verifier);
  insert.Step();
  transaction.Commit();
}

void Dictionary::SetPassword(const std::string& name, std::string_view password,
                             unsigned iterations) {
  Verifier verifier = NewVerifier(password, iterations);
  Transaction transaction(db_, path_);
  Statement update(db_,
                   "UPDATE users SET salt = ?2, iterations = ?3, stored_key = ?4, server_key = ?5 "
                   "WHERE name = ?1",
                   path_);
  BindUser(update, name, verifier);
  update.Step();
  if (sqlite3_changes(db_) == 0) FailNoSuchUser(name, path_);
  transaction.Commit();
}

void Dictionary::RequireNewUser(const std::string& name) const {
  CheckName(name);
  if (FindUser(name)) {
    Fail(ErrorKind::kAlreadyExists, "user " + Quoted(name) + " already exists in data dictionary " +
                                        Quoted(path_) +
                                        ": use \"dictadmin passwd\" to change "
                                        "the password");
  }
}

void Dictionary::RequireUser(const std::string& name) const {
  if (!FindUser(name)) FailNoSuchUser(name, path_);
}

void Dictionary::DeleteUser(const std::string& name) {
  Transaction transaction(db_, path_);
  Statement remove(db_, "DELETE FROM users WHERE name = ?1", path_);
  remove.Bind(1, name);
  remove.Step();
  if (sqlite3_changes(db_) == 0) FailNoSuchUser(name, path_);
  transaction.Commit();
}

namespace {

int64_t CountUsers(sqlite3* db, const std::string& path) {
  Statement count(db, "SELECT count(*) FROM users", path);
  count.Step();
  return count.Int(0);
}

}  // namespace

void CheckUserName(const std::string& name) { CheckName(name); }

size_t Dictionary::PutUsers(const std::vector<UserEntry>& users) {
  std::unordered_set<std::string> names;
  for (size_t i = 0; i < users.size(); ++i) {
    const std::string& name = users[i].name;
    const std::string entry = "entry " + std::to_string(i + 1) + " of the batch: ";
    try {
      CheckName(name);
    } catch (const Error& e) {
      Fail(ErrorKind::kInvalidArgument, entry + e.what());
    }
    if (!names.insert(base::AsciiLower(name)).second) {
      Fail(ErrorKind::kInvalidArgument, entry + "user " + Quoted(name) + " appears twice");
    }
    if (!IsWellFormed(users[i].verifier)) {
      Fail(ErrorKind::kInvalidArgument,
           entry + "the verifier of user " + Quoted(name) + " is not well formed");
    }
  }
  Transaction transaction(db_, path_);
  const int64_t before = CountUsers(db_, path_);
  for (const UserEntry& user : users) {
    Statement upsert(db_,
                     "INSERT INTO users (name, salt, iterations, stored_key, server_key) "
                     "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (name) DO UPDATE SET "
                     "salt = ?2, iterations = ?3, stored_key = ?4, server_key = ?5",
                     path_);
    BindUser(upsert, user.name, user.verifier);
    upsert.Step();
  }
  const size_t added = static_cast<size_t>(CountUsers(db_, path_) - before);
  transaction.Commit();
  return added;
}

}  // namespace dictionary
