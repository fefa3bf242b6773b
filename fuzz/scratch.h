// A scratch folder for a fuzz target's files, made once per process and removed at its exit.
#pragma once

#include <filesystem>

namespace fuzz {

// A new folder <name>.XXXXXX under $TMPDIR (or /tmp); aborts when it cannot be made.
std::filesystem::path ScratchFolder(const char* name);

}  // namespace fuzz
