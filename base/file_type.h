// What kind of entry a path names, in the words every message of this system uses: "a file",
// "a folder", "a FIFO", "a socket", "a device". Pure and thread-safe.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace base {

// For a type that is none of those (unknown, or no entry at all): "a special file".
const char* FileTypeName(std::filesystem::file_type type);
// The same for st_mode, as stat() gives it.
const char* FileTypeName(mode_t mode);

}  // namespace base
