/*
 * Finds the settings file, takes a user name and password from it and describes what went wrong in
 * the Login it returns. LoadLogin gathers the environment and the executable's folder, lets
 * SettingsFile choose one path, passes it to ReadLogin and repeats a Problem on stderr. A file
 * that cannot be used yields neither name nor password, while one that group or others can access
 * loses only its password.
 */
#include "app/settings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

#include "base/error_text.h"
#include "base/ini.h"

namespace project1 {

namespace fs = std::filesystem;

fs::path SettingsFile(const char* environment, const fs::path& executable_folder,
                      const std::string& config_folder) {
  // A path from the environment wins without a check that it exists.
  if (environment != nullptr && *environment != '\0') return environment;
  fs::path beside = executable_folder / "Project1.ini";
  std::error_code error;
  // With the error code, a failed lookup counts as not found instead of throwing.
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
    return unusable(std::string("it cannot be read (") + base::ErrorText(errno) + ")");
  };
  // The mode comes from the descriptor that was read, so the 0600 rule holds for that very text
  // even if the name is pointed elsewhere meanwhile; the reader refuses anything but a regular
  // file without waiting on it.
  mode_t mode = 0;
  const auto ini = base::IniFile::Load(file, &mode);
  // Having no settings file is normal, so it gives an empty login without a Problem.
  if (!ini && errno == ENOENT) return {};
  if (!ini && (errno == EISDIR || errno == EINVAL || errno == ENXIO)) {
    return unusable("it is not a regular file");
  }
  if (!ini) return unreadable();
  const std::vector<std::string> errors = ini->Errors({{"Connection", {"Username", "Password"}}});
  if (!errors.empty()) return unusable(errors.front());

  Login login;
  login.Username = ini->Get("Connection", "Username").value_or("");
  std::optional<base::Secret> password = ini->GetSecret("Connection", "Password");
  // One bit for group or others is enough: mode 0640 leaves 040 under the mask 077, while 0600
  // leaves 0.
  if (password && (mode & (S_IRWXG | S_IRWXO)) != 0) {
    login.Problem = "the Password in " + name +
                    " was ignored because group or others can access the file; make it "
                    "private with: chmod 600 " +
                    name;
  } else if (password) {
    login.Password = std::move(*password);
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
