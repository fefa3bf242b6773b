/*
 * Makes uniquely named folders with mkdtemp, lists them in Made() and removes them all in one exit
 * handler, registered with the first.
 */
#include "fuzz/scratch.h"

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {
namespace {

std::vector<std::filesystem::path>& Made() {
  // Never destroyed, so RemoveAll can still read the list at exit.
  static auto* made = new std::vector<std::filesystem::path>;
  return *made;
}

void RemoveAll() {
  std::error_code ignored;
  for (const auto& folder : Made()) std::filesystem::remove_all(folder, ignored);
}

}  // namespace

std::filesystem::path ScratchFolder(const char* name) {
  std::string pattern = (std::filesystem::temp_directory_path() / name).string() + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  if (Made().empty()) std::atexit(RemoveAll);
  Made().push_back(pattern);
  return pattern;
}

}  // namespace fuzz
