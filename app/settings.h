// The program's settings: the data dictionary login that the connection presents.
//
//   Project1.ini   [Connection]   Username = adsuser
//                                 Password = ...
//
// The file is the one named by $PROJECT1_SETTINGS when that is set and not empty; otherwise
// Project1.ini beside the executable when it exists; otherwise ~/.config/Project1/Project1.ini.
// A missing file or key leaves the value empty: that is not an error, the engine then reports
// the failed login.
//
// The Password is honoured only when the file grants no access to group or others (mode 0600
// or less, the rule libpq applies to its password file); otherwise it is ignored and a warning
// on standard error names the file and the fix. The password is never shown, logged or written.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>

namespace project1 {

struct Login {
  std::string Username;
  std::string Password;
};

// The settings file chosen by the rules above: environment is $PROJECT1_SETTINGS (may be null),
// executable_folder the folder of the running executable, home the user's home folder (may be
// null). Empty when there is none.
std::filesystem::path SettingsFile(const char* environment,
                                   const std::filesystem::path& executable_folder,
                                   const char* home);

// Reads the login from file; warnings (never holding the password) go to warnings.
Login ReadLogin(const std::filesystem::path& file, std::ostream& warnings);

// ReadLogin of the SettingsFile for this process, warnings to standard error.
Login LoadLogin();

}  // namespace project1
