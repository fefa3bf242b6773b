// The files that the descriptor VFS (descriptor_vfs.h) hands SQLite: a dictionary file or its
// journal, read and written through a descriptor, never by name.
//
// A dictionary file takes SQLite's locks as open file description locks on SQLite's lock bytes,
// which SQLite's own connections in other processes respect (their POSIX locks and these exclude
// each other); two connections in one process exclude each other too, as long as each opened the
// file itself. One opened read-only takes only the shared lock and refuses every write. A journal
// takes no lock (SQLite never asks for one); a journal just created makes its folder durable at its
// first sync, so that a crash cannot lose it while the file it protects is half written. Each file
// is used by one SQLite connection at a time.
#pragma once

#include <sqlite3.h>

namespace dictionary {

enum class DescriptorRole { kReadOnlyDatabase, kDatabase, kJournal };

// Makes file, of DescriptorFileSize() bytes, the file of descriptor fd in role; it owns fd from
// now on and closes it in SQLite's xClose. For a journal just created, folder_to_sync is a
// descriptor of its folder (opened for reading) that it owns and syncs at its first sync;
// otherwise -1.
void OpenDescriptorFile(sqlite3_file* file, int fd, DescriptorRole role, int folder_to_sync = -1);

// The size of the files above, for the VFS's szOsFile.
int DescriptorFileSize();

// Whether a connection other than those through fd's open file description holds SQLite's
// reserved lock on the database fd: a writer at work.
bool ReservedByOther(int fd);

}  // namespace dictionary
