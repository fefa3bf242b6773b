/*
 * Judges one key file by a single stat call, without opening it, and returns either nothing or a
 * ready sentence for the user.
 */
#include "protocol/private_key_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/error_text.h"
#include "base/text.h"

namespace ace {

std::optional<std::string> PrivateKeyFileProblem(const std::string& setting,
                                                 const std::string& file) {
  const std::string named = setting + " = " + base::Quoted(file);
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    return named + " cannot be read (" + base::ErrorText(errno) +
           "); name the private key file (PEM)";
  }
  // Root's file may also carry group read, so 0640 leaves no bits over; under another owner the
  // same mode leaves 0040 and is refused.
  const mode_t allowed = status.st_uid == 0 ? S_IRUSR | S_IWUSR | S_IRGRP : S_IRUSR | S_IWUSR;
  if ((status.st_mode & 0777 & ~allowed) == 0) return std::nullopt;
  // Four octal digits and the NUL fit.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return named + " can be read by other users (mode " + mode + "); make it private: chmod 600 " +
         file +
         (status.st_uid == 0 ? " (or 640, owned by root and a group such as ssl-cert that the "
                               "program's user belongs to)"
                             : "");
}

}  // namespace ace
