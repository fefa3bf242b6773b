// Opening a dictionary (for reading or for changes, through its descriptors), rolling
// back an interrupted change, the secret, and the full check. Creation is in create.cpp, the users
// table in users.cpp, what an unknown user is offered in unknown_users.cpp.
#include "dictionary/dictionary.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "dictionary/descriptor_vfs.h"
#include "dictionary/schema.h"
#include "dictionary/sqlite_calls.h"

namespace dictionary {
namespace {

// The secret of Dictionary::MockSecret. Its bytes never go into an error text.
std::string ReadMockSecret(sqlite3* db, const std::string& path) {
  Statement select(db, "SELECT value FROM settings WHERE name = 'mock_secret'", path);
  std::string secret = select.Step() ? select.Blob(0) : std::string();
  if (secret.size() != kMockSecretSize) {
    FailDamaged(path, "its secret for unknown users is missing or corrupt");
  }
  return secret;
}

// The tables, exactly, and the mock secret: a few pages, whatever the number of users.
void CheckContents(sqlite3* db, const std::string& path) {
  CheckSchema(db, path);
  ReadMockSecret(db, path);
}

}  // namespace

struct Dictionary::Descriptors {
  Descriptors(const OpenedFile& file, DescriptorFile::Access access)
      : vfs_file(file.folder, file.file, file.name, access) {}
  DescriptorFile vfs_file;
};

Dictionary Dictionary::OpenReadOnly(const std::string& path) {
  OpenedPath opened = OpenPath(path, /*for_update=*/false);
  return OpenReadOnly(OpenedFile{opened.folder.get(), opened.file.get(), opened.name, path});
}

Dictionary Dictionary::OpenReadOnly(const OpenedFile& file) {
  CheckOpenedFile(file);
  auto descriptors = std::make_unique<Descriptors>(file, DescriptorFile::Access::kRead);
  sqlite3* db = OpenSqlite(descriptors->vfs_file.sqlite_name(), SQLITE_OPEN_READONLY, file.path,
                           descriptors->vfs_file.vfs_name());
  Dictionary dictionary(db, file.path, std::move(descriptors));
  try {
    CheckContents(dictionary.db_, file.path);
  } catch (const Error&) {
    // A change interrupted since the check above: SQLite met its journal.
    if (HasHotJournal(file.folder, file.name, file.file)) FailInterrupted(file.path);
    throw;
  }
  return dictionary;
}

// The header is checked on the descriptor first: SQLite, once it reads as a writer, rolls back
// whatever journal lies beside the file, even one of another program's file.
Dictionary Dictionary::OpenForChanges(const OpenedPath& opened, const std::string& path,
                                      bool* recovered) {
  CheckOurs(opened.file.get(), path);
  const OpenedFile file{opened.folder.get(), opened.file.get(), opened.name, path};
  *recovered = HasHotJournal(file.folder, file.name, file.file);
  auto descriptors = std::make_unique<Descriptors>(file, DescriptorFile::Access::kReadWrite);
  sqlite3* db = OpenSqlite(descriptors->vfs_file.sqlite_name(), SQLITE_OPEN_READWRITE, path,
                           descriptors->vfs_file.vfs_name());
  Dictionary dictionary(db, path, std::move(descriptors));
  // A writer's first read rolls an interrupted change back; this one reads the header only.
  if (*recovered) Exec(dictionary.db_, "PRAGMA schema_version", path);
  return dictionary;
}

bool Dictionary::Recover(const std::string& path) {
  bool recovered = false;
  OpenForChanges(OpenPath(path, /*for_update=*/true), path, &recovered);
  return recovered;
}

Dictionary Dictionary::OpenForUpdate(const std::string& path) {
  const OpenedPath opened = OpenPath(path, /*for_update=*/true);
  bool recovered = false;
  Dictionary dictionary = OpenForChanges(opened, path, &recovered);
  struct stat st;
  if (fstat(opened.file.get(), &st) != 0) FailErrno(errno, path, "read and write");
  CheckHeader(opened.file.get(), st.st_size, path);
  CheckContents(dictionary.db_, path);
  return dictionary;
}

Dictionary::Dictionary(sqlite3* db, std::string path, std::unique_ptr<Descriptors> descriptors)
    : descriptors_(std::move(descriptors)), db_(db), path_(std::move(path)) {}

Dictionary::Dictionary(Dictionary&& other) noexcept
    : descriptors_(std::move(other.descriptors_)),
      db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)) {}

Dictionary& Dictionary::operator=(Dictionary&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    descriptors_ = std::move(other.descriptors_);
    path_ = std::move(other.path_);
  }
  return *this;
}

Dictionary::~Dictionary() { sqlite3_close_v2(db_); }

std::string Dictionary::MockSecret() const { return ReadMockSecret(db_, path_); }

std::vector<std::string> Dictionary::Check() const {
  std::vector<std::string> damage;
  try {
    Statement check(db_, "PRAGMA integrity_check(100)", path_);
    while (check.Step()) {
      if (check.Text(0) != "ok") damage.push_back(check.Text(0));
    }
    if (!damage.empty()) return damage;
    CheckContents(db_, path_);
    ForEachUser([](const std::string&, const scram::Verifier&) {});
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::kDamaged) throw;
    damage.push_back(e.what());
  }
  return damage;
}

}  // namespace dictionary
