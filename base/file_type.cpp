/*
 * Turns the kind of a file system entry into fixed wording, with both mode bits and the check for
 * a readable regular file going through one table so that messages agree.
 */
#include "base/file_type.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/error_text.h"
#include "base/unique_fd.h"

namespace base {

const char* FileTypeName(std::filesystem::file_type type) {
  using std::filesystem::file_type;
  switch (type) {
    case file_type::regular:
      return "a file";
    case file_type::directory:
      return "a folder";
    case file_type::fifo:
      return "a FIFO";
    case file_type::socket:
      return "a socket";
    case file_type::block:
    case file_type::character:
      return "a device";
    default:
      return "a special file";
  }
}

// The macros look only at the type bits, so a full st_mode with its permissions can be passed.
const char* FileTypeName(mode_t mode) {
  using std::filesystem::file_type;
  if (S_ISREG(mode)) return FileTypeName(file_type::regular);
  if (S_ISDIR(mode)) return FileTypeName(file_type::directory);
  if (S_ISFIFO(mode)) return FileTypeName(file_type::fifo);
  if (S_ISSOCK(mode)) return FileTypeName(file_type::socket);
  if (S_ISCHR(mode)) return FileTypeName(file_type::character);
  if (S_ISBLK(mode)) return FileTypeName(file_type::block);
  return FileTypeName(file_type::unknown);
}

std::optional<std::string> RegularFileProblem(const std::string& file, struct stat* status) {
  // O_NOCTTY keeps a terminal named by the path from becoming the controlling terminal.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat found {};
  // errno belongs to whichever call failed, as fstat is skipped after a failed open; *status is
  // then left untouched.
  if (!fd.valid() || ::fstat(fd.get(), &found) != 0) return ErrorText(errno);
  if (status != nullptr) *status = found;
  if (S_ISREG(found.st_mode)) return std::nullopt;
  return std::string("it is ") + FileTypeName(found.st_mode) + ", not a file";
}

}  // namespace base
