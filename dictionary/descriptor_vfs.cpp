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
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "base/unique_fd.h"
#include "dictionary/descriptor_io.h"

namespace dictionary {
namespace {

const char kJournalSuffix[] = "-journal";

struct Registered {
  base::UniqueFd folder;
  base::UniqueFd file;
  std::string name;
  DescriptorFile::Access access;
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

  // What act returns for the entry of sqlite_name (nullptr when none is registered), under the
  // registry's lock.
  template <typename Act>
  auto With(std::string_view sqlite_name, Act act) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(sqlite_name));
    return act(it == entries_.end() ? nullptr : &it->second);
  }

 private:
  std::mutex mutex_;
  std::atomic<unsigned long> next_{0};
  std::unordered_map<std::string, Registered> entries_;
};

sqlite3_vfs* Default() { return sqlite3_vfs_find(nullptr); }

// The made-up name of the dictionary whose journal is journal_name; empty for any other file.
std::string_view DictionaryOfJournal(std::string_view journal_name) {
  const std::string_view suffix(kJournalSuffix);
  if (journal_name.size() <= suffix.size() ||
      journal_name.substr(journal_name.size() - suffix.size()) != suffix) {
    return {};
  }
  return journal_name.substr(0, journal_name.size() - suffix.size());
}

bool Writable(const Registered* entry) {
  return entry != nullptr && entry->access == DescriptorFile::Access::kReadWrite;
}

// A new descriptor of the dictionary itself, or -1.
int OpenDictionary(const Registered* entry, bool write) {
  if (entry == nullptr || (write && !Writable(entry))) return -1;
  return fcntl(entry->file.get(), F_DUPFD_CLOEXEC, 0);
}

// A descriptor of a dictionary's journal, the entry beside it in its folder, or -1. A new journal
// gets the dictionary's mode and, for root, its owner, as SQLite gives them, so that whoever reads
// the dictionary can also tell an interrupted change; its folder is synced at its first sync
// (*folder_to_sync).
int OpenJournal(const Registered* entry, int flags, int* folder_to_sync) {
  if (!Writable(entry)) return -1;  // a reader meets only hot journals, which it cannot roll back
  struct stat dictionary;
  if (fstat(entry->file.get(), &dictionary) != 0) return -1;
  const bool create = (flags & SQLITE_OPEN_CREATE) != 0;
  const int fd = openat(entry->folder.get(), (entry->name + kJournalSuffix).c_str(),
                        ((flags & SQLITE_OPEN_READWRITE) != 0 ? O_RDWR : O_RDONLY) |
                            (create ? O_CREAT : 0) | O_NOFOLLOW | O_CLOEXEC,
                        dictionary.st_mode & 0777);
  if (fd < 0 || !create) return fd;
  // Whatever the umask, as SQLite does; at best, since only a file's owner may change its mode (and
  // only root its owner): the dictionary's readers can read a journal of its mode.
  [[maybe_unused]] const bool as_dictionary =
      fchmod(fd, dictionary.st_mode & 0777) == 0 &&
      (geteuid() != 0 || fchown(fd, dictionary.st_uid, dictionary.st_gid) == 0);
  *folder_to_sync = openat(entry->folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  // SQLite's nameless temporary files (large sorts) go where its default VFS puts them.
  if (name == nullptr) return Default()->xOpen(Default(), name, file, flags, out_flags);
  const bool write = (flags & SQLITE_OPEN_READWRITE) != 0;
  int fd = -1;
  int folder_to_sync = -1;
  DescriptorRole role = DescriptorRole::kJournal;
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    fd = Registry::Get().With(
        name, [&](const Registered* entry) { return OpenDictionary(entry, write); });
    role = write ? DescriptorRole::kDatabase : DescriptorRole::kReadOnlyDatabase;
  } else if ((flags & SQLITE_OPEN_MAIN_JOURNAL) != 0) {
    fd = Registry::Get().With(DictionaryOfJournal(name), [&](const Registered* entry) {
      return OpenJournal(entry, flags, &folder_to_sync);
    });
  }
  if (fd < 0) return SQLITE_CANTOPEN;
  OpenDescriptorFile(file, fd, role, folder_to_sync);
  if (out_flags != nullptr) *out_flags = write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

// Only a writer's journal is ever deleted, once its change is committed or rolled back.
int Delete(sqlite3_vfs*, const char* name, int sync_folder) {
  return Registry::Get().With(DictionaryOfJournal(name), [&](const Registered* entry) {
    if (!Writable(entry)) return SQLITE_IOERR_DELETE;
    if (unlinkat(entry->folder.get(), (entry->name + kJournalSuffix).c_str(), 0) != 0) {
      return errno == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
    }
    if (sync_folder == 0) return SQLITE_OK;
    const base::UniqueFd folder(
        openat(entry->folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.valid() && fsync(folder.get()) == 0 ? SQLITE_OK : SQLITE_IOERR_DIR_FSYNC;
  });
}

// Only the journal is ever there: a WAL file is not looked for, since dictionaries never use one.
// A writer is told of a journal that is there and not empty, as SQLite's own VFS tells it. A
// reader is told only of one that holds a change to roll back (see HasHotJournal): of one that
// holds none (empty, or its header zeroed by a commit cut short before the journal was deleted),
// SQLite would try to open it, fail (a reader opens no journal) and take the file as needing a
// rollback it cannot make.
int Access(sqlite3_vfs*, const char* name, int, int* result) {
  *result = Registry::Get().With(DictionaryOfJournal(name), [&](const Registered* entry) {
    if (entry == nullptr) return false;
    if (!Writable(entry)) return HasHotJournal(entry->folder.get(), entry->name, entry->file.get());
    struct stat st;
    return fstatat(entry->folder.get(), (entry->name + kJournalSuffix).c_str(), &st,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
           (!S_ISREG(st.st_mode) || st.st_size > 0);
  });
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
  // Never destroyed, as SQLite reads the name for as long as the process runs: a reading thread
  // may still be at work while the process exits.
  static const std::string& name = *new std::string(
      "dictionary-descriptor-" + std::to_string(reinterpret_cast<uintptr_t>(&Registry::Get())));
  static const bool registered = [] {
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = std::max(DescriptorFileSize(), Default()->szOsFile);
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

DescriptorFile::DescriptorFile(int folder, int file, const std::string& name, Access access) {
  RegisterOnce();
  base::UniqueFd folder_copy = Duplicate(folder);
  base::UniqueFd file_copy = Duplicate(file);
  sqlite_name_ = Registry::Get().Add({std::move(folder_copy), std::move(file_copy), name, access});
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
