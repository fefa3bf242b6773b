// Finding and checking a dictionary file before SQLite reads it: the path opened once, and the
// cheap checks made on the descriptor that was opened (a regular file, one of ours by its header,
// no interrupted change beside it).
//
// Nothing here reads past the file's first 108 bytes or changes the file, and no FIFO or device is
// ever waited on. Failures throw Error (see error.h). Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "base/unique_fd.h"

namespace dictionary {

// A dictionary file that the caller opened (read-only, non-blocking) and the folder that holds
// it, as the entry `name`; the descriptors stay the caller's. path is for texts only.
struct OpenedFile {
  int folder;
  int file;
  std::string name;
  std::string path;
};

// What tells one state of a dictionary file from another: a committed change always changes
// change_counter (kept by SQLite in the header), even when the file's times do not move.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec changed{};
  uint32_t change_counter = 0;

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec &&
           change_counter == other.change_counter;
  }
};

// The cheap checks of an opened file, made on its descriptor: a regular file, one of ours by its
// header, no interrupted change beside it. Constant time; throws Error.
FileIdentity CheckOpenedFile(const OpenedFile& file);

// Throws Error (kNotADictionary, or kDamaged for a header cut short) unless the file fd, by its
// header alone, is one of ours: an SQLite database with our application id and schema version.
// Reads the header only, takes no lock and never looks at a journal: what a writer checks before
// SQLite may touch a file or its journal, since SQLite rolls an interrupted change back as soon
// as a writer reads.
void CheckOurs(int fd, const std::string& path);

// Tells our dictionaries from other files by the SQLite database header alone, so that SQLite
// never opens a foreign file, and names truncation plainly; refuses as kDamaged a file over
// kMaxFileBytes and one whose schema page holds more entries than our tables. fd is the file, size
// its size. Returns the header's change counter.
uint32_t CheckHeader(int fd, off_t size, const std::string& path);

// A dictionary file opened by path, and the folder that holds it (where its journal lies).
struct OpenedPath {
  base::UniqueFd folder;
  base::UniqueFd file;
  std::string name;
};

// Opens path once, following symbolic links as the path leads but keeping the folder of the file
// they end at. Each entry is looked at before it is opened, so that a FIFO or device is refused
// without being opened; the open itself does not block, in case one was swapped in meanwhile.
OpenedPath OpenPath(const std::string& path, bool for_update);

}  // namespace dictionary
