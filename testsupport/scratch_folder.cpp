#include "testsupport/scratch_folder.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace testsupport {

fs::path TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? fs::path(folder) : fs::path("/tmp");
}

ScratchFolder::ScratchFolder(const std::string& prefix) {
  std::string pattern = (TemporaryFolder() / (prefix + ".XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder like " + pattern);
  }
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // A test may leave a folder closed to its owner; open every folder first so that a user
  // other than root can remove what is inside.
  std::error_code ignored;
  for (auto entry = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ignored);
       entry != fs::recursive_directory_iterator(); entry.increment(ignored)) {
    if (entry->is_directory(ignored) && !entry->is_symlink(ignored)) {
      fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

}  // namespace testsupport
