/*
 * Finds a dictionary file by path and judges it by its header before SQLite gets to read it.
 * OpenPath walks to the file and returns descriptors; CheckOpenedFile then tests the type, header
 * and journal of an opened file and sums up its state as a FileIdentity. CheckHeader and CheckOurs
 * both start with ReadOurHeader, so a foreign file is named as such before its page layout is
 * judged. The checks use the descriptor, so renaming the path meanwhile does not change which file
 * they look at.
 */
#include "dictionary/file_check.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "dictionary/descriptor_vfs.h"
#include "dictionary/dictionary.h"
#include "dictionary/error.h"
#include "dictionary/schema.h"

namespace dictionary {
namespace {

// SQLite stores its header numbers big-endian on every machine. Each byte is widened before the
// shift, since a byte of 0x80 or more shifted by 24 as a plain int would reach the sign bit. The
// bytes 00 00 10 00 give 4096.
uint32_t BigEndian32(const unsigned char* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
         uint32_t{bytes[3]};
}

// The first 108 bytes (the database header and that of the schema's page), once they show that the
// file is one of ours. Nothing past them is read: a WAL-mode database opened by SQLite would make
// it create -wal and -shm files beside it.
std::array<unsigned char, 108> ReadOurHeader(int fd, off_t size, const std::string& path) {
  if (size == 0) FailNotADictionary(path, "the file is empty");
  std::array<unsigned char, 108> header;
  // pread leaves the file offset alone, so the check does not disturb other uses of the
  // descriptor.
  ssize_t got = pread(fd, header.data(), header.size(), 0);
  if (got < 0) FailErrno(errno, path, "read");
  static const char kMagic[16] = "SQLite format 3";  // with its NUL, as in the file
  // The length is tested first so that memcmp compares only bytes that were read. A 10-byte file
  // is therefore foreign, while 50 bytes that start with the magic go on to be reported as
  // damaged.
  if (got < static_cast<ssize_t>(sizeof kMagic) ||
      std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) {
    FailNotADictionary(path, "it is not an SQLite database");
  }
  if (got < static_cast<ssize_t>(header.size())) FailDamaged(path, "truncated inside its header");
  // Offset 68 holds the application id and offset 60 the user version, two fields SQLite leaves
  // for programs to set.
  if (BigEndian32(&header[68]) != static_cast<uint32_t>(kApplicationId)) {
    FailNotADictionary(path, "it is an SQLite database of another program");
  }
  uint32_t version = BigEndian32(&header[60]);
  if (version != static_cast<uint32_t>(kSchemaVersion)) {
    FailNotADictionary(path, "its schema version is " + std::to_string(version) +
                                 ", this program reads version " + std::to_string(kSchemaVersion));
  }
  return header;
}

}  // namespace

void CheckOurs(int fd, const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) FailErrno(errno, path, "read");
  ReadOurHeader(fd, st.st_size, path);
}

uint32_t CheckHeader(int fd, off_t size, const std::string& path) {
  const std::array<unsigned char, 108> header = ReadOurHeader(fd, size, path);
  // Tested only after the file is known as ours, so a huge foreign file is reported as foreign and
  // not as damaged.
  if (size > kMaxFileBytes) {
    FailDamaged(path, "it is " + std::to_string(size) + " bytes, more than the " +
                          std::to_string(kMaxFileBytes) + " any data dictionary has");
  }
  // The size takes two bytes, where 65536 does not fit and is stored as 1. The bytes 10 00 (hex)
  // give 4096.
  uint32_t page_size = uint32_t{header[16]} << 8 | uint32_t{header[17]};
  if (page_size == 1) page_size = 65536;
  // A power of two has a single bit set, so 4096 & 4095 is 0 while 3000 & 2999 is not. Refusing 0
  // here also keeps the remainder taken below from dividing by zero.
  if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) {
    FailDamaged(path, "its header gives an impossible page size");
  }
  if (header[18] != 1 || header[19] != 1) {
    FailDamaged(path, "it is set to SQLite's WAL journal, which dictionaries never use");
  }
  // The schema, on page 1, is one leaf of our few tables: SQLite then reads a bounded schema before
  // CheckSchema can look at it.
  constexpr unsigned char kTableLeaf = 13;
  // Page 1 starts with the 100-byte database header, so its own page header begins at byte 100,
  // with the entry count at 103 and 104. Too few entries pass here; CheckSchema finds the missing
  // table.
  const unsigned schema_entries = unsigned{header[103]} << 8 | header[104];
  if (header[100] != kTableLeaf || schema_entries > kSchemaEntries) {
    FailDamaged(path, "its schema holds more than the tables of a data dictionary");
  }
  // The page count in the header is valid when its "version valid for" matches the change
  // counter; SQLite keeps it so on every write.
  uint64_t pages = BigEndian32(&header[28]);
  bool pages_valid = BigEndian32(&header[24]) == BigEndian32(&header[92]);
  uint64_t expected = pages * page_size;
  // With 10 pages of 4096 the header expects 40960 bytes: 36864 is refused, while 45056 passes,
  // since only a shortfall counts. A partial page is refused even when the page count is not
  // valid.
  if (size % page_size != 0 || (pages_valid && static_cast<uint64_t>(size) < expected)) {
    FailDamaged(path, "truncated: " + std::to_string(size) + " bytes where its header gives " +
                          std::to_string(expected));
  }
  return BigEndian32(&header[24]);
}

OpenedPath OpenPath(const std::string& path, bool for_update) {
  const char* access = for_update ? "read and write" : "read";
  const size_t slash = path.rfind('/');
  // The slash stays with the folder, so that "/x.add" gives "/" and not an empty name. A bare
  // "x.add" is looked up in ".".
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  OpenedPath opened;
  // O_PATH asks for no read permission on the folder, and such a descriptor is enough for the
  // *at() calls below.
  opened.folder = base::UniqueFd(open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!opened.folder.valid()) FailErrno(errno, path, access);
  for (int links = 0;; ++links) {
    // A path or link target that ends in a slash leaves no name; "." then stands for the folder
    // itself, which is refused below as not a regular file.
    if (name.empty()) name = ".";
    struct stat st;
    if (fstatat(opened.folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      FailErrno(errno, path, access);
    }
    // Up to 40 links are followed; one more falls through to the ELOOP failure, so a circle of
    // links ends.
    if (S_ISLNK(st.st_mode) && links < 40) {
      std::string target(PATH_MAX, '\0');
      ssize_t size = readlinkat(opened.folder.get(), name.c_str(), target.data(), target.size());
      if (size < 0) FailErrno(errno, path, access);
      target.resize(static_cast<size_t>(size));
      const size_t cut = target.rfind('/');
      if (cut != std::string::npos) {
        std::string next = target.substr(0, cut + 1);
        // A relative target counts from the folder of the link, and openat ignores that folder for
        // an absolute one. A link in /data/ to "../real/x.add" moves the folder to /real/ and the
        // name to "x.add".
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
    // O_NOFOLLOW gives ELOOP when a link replaced the file after fstatat. ENXIO makes FailErrno
    // report it as kNotAFile instead of a general I/O failure.
    if (!opened.file.valid()) FailErrno(errno == ELOOP ? ENXIO : errno, path, access);
    opened.name = name;
    return opened;
  }
}

FileIdentity CheckOpenedFile(const OpenedFile& file) {
  struct stat st;
  if (fstat(file.file, &st) != 0) FailErrno(errno, file.path, "read");
  if (!S_ISREG(st.st_mode)) FailNotAFile(file.path, st.st_mode);
  FileIdentity identity;
  identity.change_counter = CheckHeader(file.file, st.st_size, file.path);
  // Asked after the header check, so that a foreign file with a journal beside it is not reported
  // as an interrupted dictionary.
  if (HasHotJournal(file.folder, file.name, file.file)) FailInterrupted(file.path);
  identity.device = st.st_dev;
  identity.inode = st.st_ino;
  identity.size = st.st_size;
  identity.changed = st.st_ctim;
  return identity;
}

}  // namespace dictionary
