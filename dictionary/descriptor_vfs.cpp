#include "dictionary/descriptor_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "base/unique_fd.h"

namespace dictionary {
namespace {

// SQLite's lock bytes (see its file format): a reader holds a read lock on the shared range, a
// writer about to change the file a write lock on it; a writer at work holds the reserved byte.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;

const char kJournalSuffix[] = "-journal";

struct Registered {
  base::UniqueFd folder;
  base::UniqueFd file;
  std::string name;
};

// The files of every DescriptorFile alive, by their made-up names.
class Registry {
 public:
  static Registry& Get() {
    static Registry* registry = new Registry;  // used by SQLite until the process ends
    return *registry;
  }

  std::string Add(Registered entry) {
    std::string sqlite_name = "/descriptor/" + std::to_string(next_.fetch_add(1));
    std::lock_guard lock(mutex_);
    entries_.emplace(sqlite_name, std::move(entry));
    return sqlite_name;
  }

  void Remove(const std::string& sqlite_name) {
    std::lock_guard lock(mutex_);
    entries_.erase(sqlite_name);
  }

  // A duplicate of the file's descriptor (-1 when sqlite_name is not registered).
  int DuplicateFile(const std::string& sqlite_name) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(sqlite_name);
    return it == entries_.end() ? -1 : fcntl(it->second.file.get(), F_DUPFD_CLOEXEC, 0);
  }

  // Whether a registered file has a journal that holds a change to roll back. A journal that
  // holds none (empty, or its header zeroed by a commit that was cut short before the journal was
  // deleted) is not reported: SQLite would then try to open it, fail (this VFS opens nothing but
  // the main file) and take the file as needing a rollback it cannot make.
  bool HotJournal(const std::string& sqlite_name) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(sqlite_name);
    return it != entries_.end() &&
           HasHotJournal(it->second.folder.get(), it->second.name, it->second.file.get());
  }

 private:
  std::mutex mutex_;
  std::atomic<unsigned long> next_{0};
  std::unordered_map<std::string, Registered> entries_;
};

// Open file description locks: they belong to this open of the file rather than to the process,
// so that threads reading the same file do not release each other's locks.
bool SetLock(int fd, short type, off_t start, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool ReservedByOther(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kReservedByte;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

struct File {
  sqlite3_file base;  // first, as SQLite requires
  int fd;
  int lock;  // SQLite's lock level
};

int Close(sqlite3_file* file) {
  File* self = reinterpret_cast<File*>(file);
  // The description is shared with the caller's descriptor, so closing does not unlock it.
  SetLock(self->fd, F_UNLCK, kPendingByte, kSharedFirst + kSharedSize - kPendingByte);
  close(self->fd);
  return SQLITE_OK;
}

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  File* self = reinterpret_cast<File*>(file);
  char* out = static_cast<char*>(buffer);
  int done = 0;
  while (done < amount) {
    ssize_t got = pread(self->fd, out + done, amount - done, offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return SQLITE_IOERR_READ;
    if (got == 0) break;
    done += static_cast<int>(got);
  }
  if (done == amount) return SQLITE_OK;
  std::memset(out + done, 0, amount - done);
  return SQLITE_IOERR_SHORT_READ;
}

int Write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int Truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int Sync(sqlite3_file*, int) { return SQLITE_OK; }

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  struct stat st;
  if (fstat(reinterpret_cast<File*>(file)->fd, &st) != 0) return SQLITE_IOERR_FSTAT;
  *size = st.st_size;
  return SQLITE_OK;
}

// Only the shared lock: this VFS never writes, and a reader asked for more has met an
// interrupted change that only a writer may roll back.
int Lock(sqlite3_file* file, int level) {
  File* self = reinterpret_cast<File*>(file);
  if (level <= self->lock) return SQLITE_OK;
  if (level > SQLITE_LOCK_SHARED) return SQLITE_IOERR_LOCK;
  if (!SetLock(self->fd, F_RDLCK, kPendingByte, 1)) return SQLITE_BUSY;
  bool shared = SetLock(self->fd, F_RDLCK, kSharedFirst, kSharedSize);
  SetLock(self->fd, F_UNLCK, kPendingByte, 1);
  if (!shared) return SQLITE_BUSY;
  self->lock = SQLITE_LOCK_SHARED;
  return SQLITE_OK;
}

int Unlock(sqlite3_file* file, int level) {
  File* self = reinterpret_cast<File*>(file);
  if (level == SQLITE_LOCK_NONE && self->lock != SQLITE_LOCK_NONE) {
    SetLock(self->fd, F_UNLCK, kSharedFirst, kSharedSize);
  }
  self->lock = std::min(self->lock, level);
  return SQLITE_OK;
}

int CheckReservedLock(sqlite3_file* file, int* reserved) {
  *reserved = ReservedByOther(reinterpret_cast<File*>(file)->fd);
  return SQLITE_OK;
}

int FileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int SectorSize(sqlite3_file*) { return 4096; }
int DeviceCharacteristics(sqlite3_file*) { return 0; }

const sqlite3_io_methods kMethods = {
    1,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

sqlite3_vfs* Default() { return sqlite3_vfs_find(nullptr); }

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // SQLite's nameless temporary files (large sorts) go where its default VFS puts them.
  if (name == nullptr) return Default()->xOpen(Default(), name, file, flags, out_flags);
  if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || (flags & SQLITE_OPEN_READWRITE) != 0) {
    return SQLITE_CANTOPEN;
  }
  int fd = Registry::Get().DuplicateFile(name);
  if (fd < 0) return SQLITE_CANTOPEN;
  File* self = reinterpret_cast<File*>(file);
  self->base.pMethods = &kMethods;
  self->fd = fd;
  self->lock = SQLITE_LOCK_NONE;
  if (out_flags != nullptr) *out_flags = SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

// Only the journal is ever there: a WAL file is not looked for, since dictionaries never use one.
int Access(sqlite3_vfs*, const char* name, int, int* result) {
  std::string_view text(name);
  std::string_view suffix(kJournalSuffix);
  *result = text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix &&
            Registry::Get().HotJournal(std::string(text.substr(0, text.size() - suffix.size())));
  return SQLITE_OK;
}

int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (std::strlen(name) + 1 > static_cast<size_t>(size)) return SQLITE_CANTOPEN;
  std::strcpy(out, name);
  return SQLITE_OK;
}

int Randomness(sqlite3_vfs*, int size, char* out) {
  return Default()->xRandomness(Default(), size, out);
}
int Sleep(sqlite3_vfs*, int microseconds) { return Default()->xSleep(Default(), microseconds); }
int CurrentTime(sqlite3_vfs*, double* now) { return Default()->xCurrentTime(Default(), now); }
int GetLastError(sqlite3_vfs*, int size, char* out) {
  return Default()->xGetLastError(Default(), size, out);
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
  return Default()->xCurrentTimeInt64(Default(), now);
}

// Registers the VFS once; returns its name.
const char* RegisterOnce() {
  static const std::string name =
      "dictionary-descriptor-" + std::to_string(reinterpret_cast<uintptr_t>(&Registry::Get()));
  static const bool registered = [] {
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = std::max(static_cast<int>(sizeof(File)), Default()->szOsFile);
    vfs.mxPathname = 512;
    vfs.zName = name.c_str();
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = FullPathname;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    return sqlite3_vfs_register(&vfs, /*makeDflt=*/0) == SQLITE_OK;
  }();
  if (!registered) throw std::system_error(ENOMEM, std::generic_category(), "sqlite3_vfs_register");
  return name.c_str();
}

base::UniqueFd Duplicate(int fd) {
  base::UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) throw std::system_error(errno, std::generic_category(), "dup");
  return copy;
}

}  // namespace

DescriptorFile::DescriptorFile(int folder, int file, const std::string& name) {
  RegisterOnce();
  base::UniqueFd folder_copy = Duplicate(folder);
  base::UniqueFd file_copy = Duplicate(file);
  sqlite_name_ = Registry::Get().Add({std::move(folder_copy), std::move(file_copy), name});
}

DescriptorFile::~DescriptorFile() { Registry::Get().Remove(sqlite_name_); }

const char* DescriptorFile::vfs_name() const { return RegisterOnce(); }

bool HasHotJournal(int folder, const std::string& name, int file) {
  const std::string journal = name + kJournalSuffix;
  struct stat st;
  if (fstatat(folder, journal.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_size == 0) {
    return false;
  }
  if (ReservedByOther(file)) return false;
  // A journal whose header was zeroed holds nothing to roll back. One that cannot be read is
  // taken as hot, as SQLite takes it.
  const base::UniqueFd fd(
      openat(folder, journal.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return true;
  char first = 0;
  return !S_ISREG(st.st_mode) || pread(fd.get(), &first, 1, 0) != 1 || first != 0;
}

}  // namespace dictionary
