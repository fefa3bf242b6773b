// Fuzzes the engine's path parser and its resolver below a folder: any text a user may type,
// resolved with and without confinement, below a small tree with mixed-case names and a link out.
#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/connection.h"
#include "fuzz/scratch.h"
#include "protocol/path.h"

namespace fs = std::filesystem;

namespace {

fs::path MakeTree() {
  fs::path base = fuzz::ScratchFolder("path_fuzz");
  fs::create_directories(base / "Data" / "Sub");
  fs::create_directories(base / "data");
  fs::create_symlink("/tmp", base / "Data" / "out");
  fs::create_symlink("Sub", base / "Data" / "in");
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path base = MakeTree();
  std::string text(reinterpret_cast<const char*>(data), size);
  ace::ParsedPath parsed = ace::ParsePath(text);
  for (bool confine : {false, true}) {
    try {
      ace::ResolveBelow(base, parsed.components, confine);
    } catch (const ace::Error&) {
    }
  }
  return 0;
}
