// The program's settings: the data dictionary login that the connection presents.
//
//   Project1.ini   [Connection]   Username = adsuser
//                                 Password = ...
//
// The file is the one named by $PROJECT1_SETTINGS when that is set and not empty; otherwise
// Project1.ini beside the executable when it exists; otherwise Project1/Project1.ini in the
// user's settings folder ($XDG_CONFIG_HOME, else ~/.config). It is in the INI dialect of
// base/ini.h; any other section or key is an error. A missing file or key leaves the value
// empty: that is not an error, the engine then reports the failed login.
//
// The Password is honoured only when the file grants no access to group or others (mode 0600
// or less, the rule libpq applies to its password file). The password is never shown, logged or
// written.
#pragma once

#include <filesystem>
#include <string>

#include "base/secret.h"

namespace project1 {

struct Login {
  std::string Username;
  base::Secret Password;
  // Why the login may not be the one the file means, with the fix; empty when there is nothing
  // to say. A file with errors gives no login at all; one that others can read gives no password.
  // It belongs with a failed login's message, which alone cannot tell the cause.
  std::string Problem;
};

// The settings file chosen by the rules above: environment is $PROJECT1_SETTINGS (may be null),
// executable_folder the folder of the running executable, config_folder the user's settings
// folder (base::UserConfigFolder; may be empty). Empty when there is none.
std::filesystem::path SettingsFile(const char* environment,
                                   const std::filesystem::path& executable_folder,
                                   const std::string& config_folder);

// Reads the login from file.
Login ReadLogin(const std::filesystem::path& file);

// ReadLogin of the SettingsFile for this process; a Problem is also written to standard error.
Login LoadLogin();

}  // namespace project1
