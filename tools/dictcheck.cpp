// dictcheck: the connection check from a shell. Opens PATH through the client engine, as
// Project1's button does, and closes it again.
//
//   dictcheck [--user NAME | --settings FILE] [--server-types local,remote] PATH
//
// Prints "ok" and exits 0; otherwise prints the engine's error text on standard error and exits
// 1. Bad usage exits 2. With --user, the password is read as dictadmin reads it (terminal
// without echo, or the first line of standard input); with --settings, the login comes from a
// Project1.ini file as Project1 reads it, and a failed login says what the file's login lacks.
#include <CLI/CLI.hpp>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app/settings.h"
#include "engine/ace.h"
#include "tools/read_password.h"

namespace {

constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

// login_note, when not empty, ends the text of a failed login.
int ReportEngineError(const std::string& login_note = "") {
  UNSIGNED32 code = AE_SUCCESS;
  char text[ADS_MAX_ERROR_LEN + 1];
  UNSIGNED16 length = sizeof text;
  if (AdsGetLastError(&code, text, &length) != AE_SUCCESS) {
    std::cerr << "dictcheck: the engine reported a failure but not its text\n";
  } else {
    std::cerr << text << (code == AE_LOGIN_FAILED && !login_note.empty() ? "; " + login_note : "")
              << "\n";
  }
  return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Checks that a data dictionary or table folder opens through the client engine.",
               "dictcheck");
  std::string path, user, settings;
  std::vector<std::string> types{"remote", "local"};
  const std::map<std::string, UNSIGNED16> kTypes{
      {"local", ADS_LOCAL_SERVER}, {"remote", ADS_REMOTE_SERVER}, {"internet", ADS_AIS_SERVER}};

  app.add_option("PATH", path, "the data dictionary (.ADD) or folder of free tables")->required();
  CLI::Option* user_option =
      app.add_option("--user", user, "the dictionary user; the password is then asked for");
  app.add_option("--settings", settings, "take the login from this Project1.ini file")
      ->excludes(user_option);
  app.add_option("--server-types", types, "allowed server types: local, remote, internet")
      ->delimiter(',')
      ->check(CLI::IsMember({"local", "remote", "internet"}));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : kBadUsage;
  }

  UNSIGNED16 server_types = 0;
  for (const std::string& type : types) server_types |= kTypes.at(type);

  std::string password;
  project1::Login login;
  if (!settings.empty()) {
    login = project1::ReadLogin(settings);
    user = login.Username;
    password = login.Password;
  } else if (!user.empty()) {
    try {
      password = tools::ReadPassword("Password for \"" + user + "\": ", /*confirm=*/false);
    } catch (const tools::PasswordError& e) {
      std::cerr << "dictcheck: " << e.what() << "\n";
      return kBadUsage;
    }
  }

  ADSHANDLE connection = 0;
  if (AdsConnect60(path.c_str(), server_types, user.c_str(), password.c_str(), 0, &connection) !=
      AE_SUCCESS) {
    return ReportEngineError(login.Problem);
  }
  if (AdsDisconnect(connection) != AE_SUCCESS) return ReportEngineError();
  std::cout << "ok\n";
  return 0;
}
