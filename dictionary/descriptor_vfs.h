// Lets SQLite read and change a dictionary through descriptors that the caller opened and checked,
// so that what SQLite reads and writes is exactly the file that was checked, and never a name
// looked up again.
//
// A DescriptorFile registers duplicates of a folder's descriptor and of a file's descriptor (the
// file being the entry `name` of that folder) under a made-up name; sqlite3_open_v2() of that name
// with the VFS vfs_name() then reaches the file through its descriptor, and its journal as the
// entry beside it in that folder, by descriptor too (see descriptor_io.h for the files and their
// locks, which SQLite's own connections in other processes respect). A file registered for
// reading takes only SQLite's shared lock and refuses every write, so a change in progress
// elsewhere is waited for, and an interrupted one is reported (see HasHotJournal) rather than
// rolled back. One registered for reading and writing is changed as SQLite's own VFS would change
// it, journal included, and an interrupted change is rolled back by its first read. The VFS opens
// no other file by name but SQLite's nameless temporary files. Thread-safe.
#pragma once

#include <string>

namespace dictionary {

class DescriptorFile {
 public:
  enum class Access { kRead, kReadWrite };

  // Throws std::system_error when a descriptor cannot be duplicated. For kReadWrite, file must be
  // open for reading and writing.
  DescriptorFile(int folder, int file, const std::string& name, Access access = Access::kRead);
  DescriptorFile(const DescriptorFile&) = delete;
  DescriptorFile& operator=(const DescriptorFile&) = delete;
  ~DescriptorFile();

  // The name and the VFS to give sqlite3_open_v2(). The VFS's name is that of this copy of the
  // code: a process may hold two (a program linking this library and a shared library that holds
  // it too), and each reads only the files it registered.
  const std::string& sqlite_name() const { return sqlite_name_; }
  const char* vfs_name() const;

 private:
  std::string sqlite_name_;
};

// True when the journal beside the file (entry name + "-journal" of folder) holds a change that
// was interrupted: it is there, not empty, has a header, and no writer holds the file's reserved
// lock (a writer at work keeps its journal, and that one is not hot). SQLite rolls such a change
// back the next time a writer opens the file.
bool HasHotJournal(int folder, const std::string& name, int file);

}  // namespace dictionary
