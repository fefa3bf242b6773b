// What kind of entry a path names, in the words every message of this system uses: "a file",
// "a folder", "a FIFO", "a socket", "a device"; and whether a setting's file is one that can be
// read without waiting on anyone. Thread-safe; only RegularFileProblem touches the file system.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace base {

// For a type that is none of those (unknown, or no entry at all): "a special file".
const char* FileTypeName(std::filesystem::file_type type);
// The same for st_mode, as stat() gives it.
const char* FileTypeName(mode_t mode);

// Why file cannot be read as a regular file, found without blocking: it is opened with
// O_NONBLOCK (a FIFO with no writer never holds the caller) and examined through that
// descriptor. The text is the system's error ("No such file or directory") or what the file is
// instead ("it is a FIFO, not a file"); std::nullopt for a regular file. When given, *status
// receives the file's status. A file swapped after the check is the caller's to guard against.
std::optional<std::string> RegularFileProblem(const std::string& file,
                                              struct stat* status = nullptr);

}  // namespace base
