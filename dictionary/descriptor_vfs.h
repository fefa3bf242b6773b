// Lets SQLite read a dictionary through descriptors that the caller opened and checked, so that
// what SQLite reads is exactly the file that was checked and never a name looked up again.
//
// A DescriptorFile registers duplicates of a folder's descriptor and of a file's descriptor (the
// file being the entry `name` of that folder) under a made-up name; sqlite3_open_v2() of that name
// with the VFS vfs_name() then reads the file through its descriptor and looks for the file's
// journal in that folder, by descriptor too. The VFS reads only: it takes SQLite's shared lock
// (as open file description locks, which SQLite's own writers in other processes respect) and
// refuses every write, so a change in progress elsewhere is waited for, and an interrupted one is
// reported (see HasHotJournal) rather than rolled back. It opens no other file by name but
// SQLite's nameless temporary files. Thread-safe.
#pragma once

#include <string>

namespace dictionary {

class DescriptorFile {
 public:
  // Throws std::system_error when a descriptor cannot be duplicated.
  DescriptorFile(int folder, int file, const std::string& name);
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
