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
                      const std::string& config_folder) {
  if (environment != nullptr && *environment != '\0') return environment;
  const fs::path beside = executable_folder / "Project1.ini";
  std::error_code error;
  if (fs::exists(beside, error)) return beside;
  if (!config_folder.empty()) return fs::path(config_folder) / "Project1/Project1.ini";
  return {};
}

Login ReadLogin(const fs::path& file) {
  if (file.empty()) return {};
  const std::string name = file.string();
  auto unusable = [&name](const std::string& why) {
    Login none;
    none.Problem =
        "no user name and password were taken from the settings file " + name + ": " + why;
    return none;
  };
  auto unreadable = [&unusable] {
    return unusable(std::string("it cannot be read (") + std::strerror(errno) + ")");
  };
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return unreadable();
  }
  // Checked before reading, so that a FIFO or device is never opened.
  if (!S_ISREG(info.st_mode)) return unusable("it is not a regular file");
  const auto ini = base::IniFile::Load(file);
  if (!ini) return unreadable();
  const std::vector<std::string> errors = ini->Errors({{"Connection", {"Username", "Password"}}});
  if (!errors.empty()) return unusable(errors.front());

  Login login;
  login.Username = ini->Get("Connection", "Username").value_or("");
  const auto password = ini->Get("Connection", "Password");
  if (password && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    login.Problem = "the Password in " + name +
                    " was ignored because group or others can access the file; make it "
                    "private with: chmod 600 " +
                    name;
  } else if (password) {
    login.Password = base::Secret(*password);
  }
  return login;
}

Login LoadLogin() {
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  Login login = ReadLogin(
      SettingsFile(std::getenv("PROJECT1_SETTINGS"), executable.parent_path(),
                   base::UserConfigFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"))));
  if (!login.Problem.empty()) std::cerr << "Project1: " << login.Problem << "\n";
  return login;
}

}  // namespace project1
