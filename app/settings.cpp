#include "app/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "base/ini.h"

namespace project1 {

namespace fs = std::filesystem;

fs::path SettingsFile(const char* environment, const fs::path& executable_folder,
                      const char* home) {
  if (environment != nullptr && *environment != '\0') return environment;
  const fs::path beside = executable_folder / "Project1.ini";
  std::error_code error;
  if (fs::exists(beside, error)) return beside;
  if (home != nullptr && *home != '\0') return fs::path(home) / ".config/Project1/Project1.ini";
  return {};
}

Login ReadLogin(const fs::path& file, std::ostream& warnings) {
  if (file.empty()) return {};
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    if (errno != ENOENT) {
      warnings << "Project1: cannot read the settings file " << file.string() << ": "
               << std::strerror(errno) << "; going on without a user name and password.\n";
    }
    return {};
  }
  // Checked before reading, so that a FIFO or device is never opened.
  if (!S_ISREG(info.st_mode)) {
    warnings << "Project1: the settings file " << file.string()
             << " is not a regular file; going on without a user name and password.\n";
    return {};
  }
  const auto ini = base::IniFile::Load(file);
  if (!ini) {
    warnings << "Project1: cannot read the settings file " << file.string() << ": "
             << std::strerror(errno) << "; going on without a user name and password.\n";
    return {};
  }
  for (const std::string& error : ini->errors()) {
    warnings << "Project1: " << file.string() << ": " << error << " (ignored)\n";
  }

  Login login;
  login.Username = ini->Get("Connection", "Username").value_or("");
  const auto password = ini->Get("Connection", "Password");
  if (password && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    warnings << "Project1: ignoring the Password in " << file.string()
             << ": the file has group or world access. Make it private with: chmod 600 "
             << file.string() << "\n";
  } else if (password) {
    login.Password = *password;
  }
  return login;
}

Login LoadLogin() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  return ReadLogin(
      SettingsFile(std::getenv("PROJECT1_SETTINGS"), executable.parent_path(), std::getenv("HOME")),
      std::cerr);
}

}  // namespace project1
