#include "dictionary/descriptor_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dictionary {
namespace {

// SQLite's lock bytes (see its file format): a reader holds a read lock on the shared range; a
// writer at work holds the reserved byte, and one about to write the file the pending byte and a
// write lock on the shared range.
constexpr off_t kPendingByte = 0x40000000;
constexpr off_t kReservedByte = kPendingByte + 1;
constexpr off_t kSharedFirst = kPendingByte + 2;
constexpr off_t kSharedSize = 510;
constexpr off_t kAllLockBytes = kSharedFirst + kSharedSize - kPendingByte;

struct File {
  sqlite3_file base;  // first, as SQLite requires
  int fd;
  DescriptorRole role;
  int lock;            // SQLite's lock level
  int folder_to_sync;  // -1 once synced, or when there is none to sync
};

File* Of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }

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

int Close(sqlite3_file* file) {
  File* self = Of(file);
  // The description may be shared with the caller's descriptor, so closing does not unlock it.
  if (self->role != DescriptorRole::kJournal)
    SetLock(self->fd, F_UNLCK, kPendingByte, kAllLockBytes);
  close(self->fd);
  if (self->folder_to_sync >= 0) close(self->folder_to_sync);
  return SQLITE_OK;
}

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  File* self = Of(file);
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

int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  File* self = Of(file);
  if (self->role == DescriptorRole::kReadOnlyDatabase) return SQLITE_READONLY;
  const char* in = static_cast<const char*>(buffer);
  for (int done = 0; done < amount;) {
    ssize_t put = pwrite(self->fd, in + done, amount - done, offset + done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    done += static_cast<int>(put);
  }
  return SQLITE_OK;
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  File* self = Of(file);
  if (self->role == DescriptorRole::kReadOnlyDatabase) return SQLITE_READONLY;
  return ftruncate(self->fd, size) == 0 ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
}

int Sync(sqlite3_file* file, int flags) {
  File* self = Of(file);
  if (self->role == DescriptorRole::kReadOnlyDatabase) return SQLITE_OK;
  const int synced = (flags & SQLITE_SYNC_DATAONLY) != 0 ? fdatasync(self->fd) : fsync(self->fd);
  if (synced != 0) return SQLITE_IOERR_FSYNC;
  if (self->folder_to_sync >= 0) {
    const int folder_synced = fsync(self->folder_to_sync);
    close(self->folder_to_sync);
    self->folder_to_sync = -1;
    if (folder_synced != 0) return SQLITE_IOERR_DIR_FSYNC;
  }
  return SQLITE_OK;
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  struct stat st;
  if (fstat(Of(file)->fd, &st) != 0) return SQLITE_IOERR_FSTAT;
  *size = st.st_size;
  return SQLITE_OK;
}

// SQLite's locking protocol, as its own VFS for Unix follows it: a pending lock is taken on the
// way to a shared lock and to an exclusive one, so that new readers wait while a writer waits for
// the readers to go. A read-only file stops at the shared lock: a reader asked for more has met an
// interrupted change that only a writer may roll back.
int Lock(sqlite3_file* file, int level) {
  File* self = Of(file);
  if (level <= self->lock) return SQLITE_OK;
  if (self->role == DescriptorRole::kReadOnlyDatabase && level > SQLITE_LOCK_SHARED) {
    return SQLITE_IOERR_LOCK;
  }
  if (level == SQLITE_LOCK_SHARED) {
    if (!SetLock(self->fd, F_RDLCK, kPendingByte, 1)) return SQLITE_BUSY;
    const bool shared = SetLock(self->fd, F_RDLCK, kSharedFirst, kSharedSize);
    SetLock(self->fd, F_UNLCK, kPendingByte, 1);
    if (!shared) return SQLITE_BUSY;
  } else if (level == SQLITE_LOCK_RESERVED) {
    if (!SetLock(self->fd, F_WRLCK, kReservedByte, 1)) return SQLITE_BUSY;
  } else {
    if (self->lock < SQLITE_LOCK_PENDING) {
      if (!SetLock(self->fd, F_WRLCK, kPendingByte, 1)) return SQLITE_BUSY;
      self->lock = SQLITE_LOCK_PENDING;  // kept while the readers finish; SQLite asks again
    }
    if (!SetLock(self->fd, F_WRLCK, kSharedFirst, kSharedSize)) return SQLITE_BUSY;
  }
  self->lock = level;
  return SQLITE_OK;
}

int Unlock(sqlite3_file* file, int level) {
  File* self = Of(file);
  if (level >= self->lock) return SQLITE_OK;
  if (level == SQLITE_LOCK_SHARED) {
    if (self->lock == SQLITE_LOCK_EXCLUSIVE &&
        !SetLock(self->fd, F_RDLCK, kSharedFirst, kSharedSize)) {
      return SQLITE_IOERR_RDLOCK;
    }
    SetLock(self->fd, F_UNLCK, kPendingByte, 2);  // the pending and the reserved byte
  } else {
    SetLock(self->fd, F_UNLCK, kPendingByte, kAllLockBytes);
  }
  self->lock = level;
  return SQLITE_OK;
}

int CheckReservedLock(sqlite3_file* file, int* reserved) {
  File* self = Of(file);
  *reserved = self->lock >= SQLITE_LOCK_RESERVED || ReservedByOther(self->fd);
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

}  // namespace

void OpenDescriptorFile(sqlite3_file* file, int fd, DescriptorRole role, int folder_to_sync) {
  File* self = Of(file);
  self->base.pMethods = &kMethods;
  self->fd = fd;
  self->role = role;
  self->lock = SQLITE_LOCK_NONE;
  self->folder_to_sync = folder_to_sync;
}

int DescriptorFileSize() { return static_cast<int>(sizeof(File)); }

bool ReservedByOther(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kReservedByte;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

}  // namespace dictionary
