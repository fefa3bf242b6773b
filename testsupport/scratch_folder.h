// Test support: a folder of one test's own under $TMPDIR (or /tmp when it is not set), made with
// mkdtemp so that runs at once never share one, and removed whole with everything in it (server
// logs, dictionaries, sockets, folders a test closed with mode 0) when the object goes.
// Not thread-safe; one object per test.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

class ScratchFolder {
 public:
  // A new empty folder whose name begins with prefix. Throws std::runtime_error when it cannot
  // be made.
  explicit ScratchFolder(const std::string& prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& entry) const {
    return path_ / entry;
  }

 private:
  std::filesystem::path path_;
};

// The folder that temporary files go to: $TMPDIR, or /tmp when it is not set.
std::filesystem::path TemporaryFolder();

}  // namespace testsupport
