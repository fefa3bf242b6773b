// Dictionary::Create: a new dictionary is built whole in a temporary file beside its final name,
// then given that name in one step that never replaces anything, so that no reader ever sees a
// half-made dictionary and no existing file is ever overwritten.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/error_text.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "dictionary/dictionary.h"
#include "dictionary/error.h"
#include "dictionary/schema.h"
#include "dictionary/sqlite_calls.h"

namespace dictionary {
namespace {

using base::Quoted;

[[noreturn]] void FailExists(const std::string& path) {
  Fail(ErrorKind::kAlreadyExists,
       Quoted(path) + " already exists: choose another path, or remove the file first");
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
    fd_ = base::UniqueFd(mkstemp(path_.data()));
    if (!fd_.valid()) {
      int error = errno;
      struct stat st;
      if ((error == ENOENT || error == ENOTDIR) && stat(folder_.c_str(), &st) != 0) {
        Fail(ErrorKind::kNotFound, "cannot create data dictionary " + Quoted(final_path) +
                                       ": folder " + Quoted(folder_) +
                                       " does not exist; create it first");
      }
      if (error == EACCES || error == EPERM || error == EROFS) {
        Fail(ErrorKind::kPermissionDenied,
             "cannot create data dictionary " + Quoted(final_path) + " (" + base::ErrorText(error) +
                 "): give this user write access to folder " + Quoted(folder_));
      }
      Fail(ErrorKind::kIo, "cannot create data dictionary " + Quoted(final_path) + " (" +
                               base::ErrorText(error) + "): check folder " + Quoted(folder_));
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();  // closed before its name goes
    if (!published_) {
      unlink(path_.c_str());
      unlink((path_ + "-journal").c_str());
    }
  }

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // Gives the finished file its final name, refusing to replace anything that appeared there
  // meanwhile, and makes the new name durable.
  void Publish() {
    if (fsync(fd_.get()) != 0) FailIo("cannot write it to disk");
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

 private:
  [[noreturn]] void FailIo(const char* what) {
    Fail(ErrorKind::kIo, "cannot create data dictionary " + Quoted(final_path_) + ": " + what +
                             " (" + base::ErrorText(errno) + "); check folder " + Quoted(folder_));
  }

  std::string final_path_;
  std::string folder_;
  std::string path_;
  base::UniqueFd fd_;
  bool published_ = false;
};

// The tables, the secret and the header's marks, in one transaction.
void Build(sqlite3* db, const std::string& path) {
  Transaction transaction(db, path);
  for (const char* table : kTableStatements) Exec(db, table, path);
  std::string secret(kMockSecretSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()),
                 static_cast<int>(secret.size())) != 1) {
    Fail(ErrorKind::kIo, "cannot create data dictionary " + Quoted(path) +
                             ": the system gave no random bytes for its secret; try again");
  }
  Statement insert(db, "INSERT INTO settings (name, value) VALUES ('mock_secret', ?1)", path);
  insert.BindBlob(1, secret);
  insert.Step();
  // Literals from our own constants: pragmas take no bound parameters.
  Exec(db, ("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str(), path);
  Exec(db, ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str(), path);
  transaction.Commit();
}

}  // namespace

void Dictionary::Create(const std::string& path, const std::optional<ReaderGroup>& group) {
  if (path.empty()) Fail(ErrorKind::kInvalidArgument, "the data dictionary path is empty");
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) FailExists(path);
  TempFile temp(path);
  if (group && fchown(temp.fd(), static_cast<uid_t>(-1), group->id) != 0) {
    Fail(ErrorKind::kPermissionDenied,
         "cannot give data dictionary " + Quoted(path) + " to group " + Quoted(group->name) + ": " +
             base::ErrorText(errno) + "; run as root or as a member of that group");
  }
  if (fchmod(temp.fd(), group ? 0640 : 0600) != 0) FailErrno(errno, path, "write");
  {
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> building(
        OpenSqlite(temp.path(), SQLITE_OPEN_READWRITE, path), sqlite3_close_v2);
    Build(building.get(), path);
  }
  temp.Publish();
}

}  // namespace dictionary
