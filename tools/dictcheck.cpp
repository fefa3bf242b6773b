// dictcheck: the connection check from a shell, for people, scripts and monitoring. Opens each
// PATH through the client engine with the same call, server types and settings as Project1's
// button, closes it again and says how it went.
//
//   dictcheck [options] PATH...
//
// One line per path: "ok" on standard output, or "NUMBER NAME: the engine's text" on standard
// error, whole; with several paths each line starts with "PATH: ". --json prints one object per
// path on standard output instead, -q nothing. The exit status is pg_isready's (the highest of
// all paths): 0 every path opened, 1 a server or the local server answered with a refusal, 2 no
// server answered, 3 no attempt was made (bad usage or bad settings).
//
// The password of --user is read as dictadmin reads it, from the terminal; from standard input
// only with --password-stdin. --login-file takes the login from a file as Project1 reads it, and
// a failed login then also says what that file's login lacks (a password ignored for the file's
// mode, errors in the file).
// Never from the command line, where other users could read it.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "base/utf8.h"
#include "dictionary/dictionary.h"
#include "engine/ace.h"
#include "protocol/codes.h"
#include "tools/read_password.h"

namespace {

// The exit statuses, as pg_isready gives them.
constexpr int kOpened = 0;
constexpr int kRefused = 1;
constexpr int kNoAnswer = 2;
constexpr int kNoAttempt = 3;

constexpr unsigned kMaxJobs = 64;

struct PathVerdict {
  UNSIGNED32 code = AE_SUCCESS;
  std::string text;
  ADS_CONNECT_INFO info{};
};

// Whether a server answered is the engine's to say (ulServerAnswered): its answer is a refusal.
// Of the rest, those refused before any server was asked are bad arguments or settings (a drive
// that ace.ini does not map, a \\server path with only the local type allowed); the others
// reached no server that answered.
int StatusOf(const PathVerdict& outcome) {
  if (outcome.code == AE_SUCCESS) return kOpened;
  if (outcome.info.ulServerAnswered != 0) return kRefused;
  switch (outcome.code) {
    case AE_INVALID_ARGUMENT:
    case AE_TYPE_UNAVAILABLE:
    case AE_DRIVE_NOT_MAPPED:
    case AE_UNC_NEEDS_REMOTE:
    case AE_SETTINGS_ERROR:
      return kNoAttempt;
    default:
      return kNoAnswer;
  }
}

// The engine's verdict on one path, made on the calling thread.
PathVerdict Check(const std::string& path, UNSIGNED16 server_types, const std::string& user,
                  const base::Secret& password) {
  PathVerdict outcome;
  ADSHANDLE connection = 0;
  outcome.code =
      AdsConnect60(path.c_str(), server_types, user.c_str(), password.c_str(), 0, &connection);
  outcome.info.ulSize = sizeof outcome.info;
  AdsGetLastConnectInfo(&outcome.info);
  if (outcome.code == AE_SUCCESS) outcome.code = AdsDisconnect(connection);
  outcome.text = AdsGetLastErrorText();
  return outcome;
}

// text as a JSON string. Bytes that start no valid UTF-8 character (base::FirstUtf8Char: also
// overlong forms, surrogates and code points past U+10FFFF) each become U+FFFD, so that the output
// is always valid JSON.
std::string JsonString(const std::string& text) {
  std::string json = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      json += escaped;
      ++i;
    } else if (const auto character = base::FirstUtf8Char(std::string_view(text).substr(i))) {
      json.append(text, i, character->length);
      i += character->length;
    } else {
      json += "\\ufffd";
      ++i;
    }
  }
  return json + "\"";
}

std::string JsonLine(const std::string& path, const PathVerdict& outcome) {
  const ADS_CONNECT_INFO& info = outcome.info;
  std::ostringstream json;
  json.setf(std::ios::fixed);
  json.precision(3);
  json << "{\"path\":" << JsonString(path)
       << ",\"ok\":" << (outcome.code == AE_SUCCESS ? "true" : "false")
       << ",\"status\":" << StatusOf(outcome) << ",\"error\":" << outcome.code
       << ",\"error_name\":\"" << ace::code::Name(outcome.code)
       << "\",\"message\":" << JsonString(outcome.text)
       << ",\"server\":" << (info.acServer[0] != '\0' ? JsonString(info.acServer) : "null")
       << ",\"tls\":" << (info.acTls[0] != '\0' ? JsonString(info.acTls) : "null")
       << ",\"channel_binding\":" << (info.ulChannelBound != 0 ? "true" : "false")
       << ",\"ms\":{\"total\":" << info.dTotalMs << ",\"settings\":" << info.dSettingsMs
       << ",\"lookup\":" << info.dLookupMs << ",\"connect\":" << info.dConnectMs
       << ",\"open\":" << info.dOpenMs << ",\"login\":" << info.dLoginMs << "}}\n";
  return json.str();
}

// Checks every path, jobs at a time, each on a thread of its own; the outcomes keep the paths'
// order. The calling thread is one of the jobs, so that when the system starts no more threads
// the paths are still all checked, by fewer jobs.
std::vector<PathVerdict> CheckAll(const std::vector<std::string>& paths, unsigned jobs,
                                  UNSIGNED16 server_types, const std::string& user,
                                  const base::Secret& password, UNSIGNED32 timeout_ms) {
  std::vector<PathVerdict> outcomes(paths.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    AdsSetThreadTimeouts(timeout_ms, timeout_ms);
    for (size_t i; (i = next++) < paths.size();) {
      outcomes[i] = Check(paths[i], server_types, user, password);
    }
  };
  std::vector<std::thread> workers;
  try {
    for (unsigned j = 1; j < std::min<size_t>(jobs, paths.size()); ++j) workers.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads: the ones started and this one share the paths.
  }
  work();
  for (std::thread& worker : workers) worker.join();
  return outcomes;
}

// Lists each option with the name of its value only: what it needs or excludes, and its limits,
// are told by its text or by the error that breaks them, so that --help fits 80 x 24.
class ShortFormatter : public CLI::Formatter {
 public:
  std::string make_option_opts(const CLI::Option* option) const override {
    return option->get_option_text().empty() ? "" : " " + option->get_option_text();
  }
};

// pg_isready's -h, -p, -U and -d name the server, the port, the user and the database apart from
// one another; dictcheck names the server and the dictionary in the path. Taken silently (or as
// -h for help), a script's check would read as a success: each is refused as bad usage, with
// where its value goes instead. They are not listed in --help.
void RefusePgIsreadyOptions(CLI::App& app) {
  const std::pair<const char*, const char*> kOptions[] = {
      {"-h,--host", "name the server in the path: \\\\HOST:PORT\\SHARE\\DIR\\FILE.ADD"},
      {"-p,--port",
       "name the port in the path: \\\\HOST:PORT\\SHARE\\..., or set [Remote] Port in "
       "ace.ini for drive paths"},
      {"-U,--username", "give the dictionary user as --user NAME"},
      {"-d,--dbname", "give the dictionary as the PATH: \\\\HOST:PORT\\SHARE\\DIR\\FILE.ADD"},
  };
  for (const auto& [names, hint] : kOptions) {
    const std::string refusal = std::string("dictcheck does not take pg_isready's ") + names +
                                "; " + hint + " (dictcheck --help)";
    app.add_option_function<std::string>(
           names, [refusal](const std::string&) { throw CLI::ValidationError(refusal); })
        ->group("")
        ->expected(0, 1)
        ->trigger_on_parse();
  }
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): any other escape is a fault; abort() reports it
int main(int argc, char** argv) {
  CLI::App app("Checks that data dictionaries or folders of free tables open, as Project1 does.",
               "dictcheck");
  app.set_help_flag("--help", "print this help and exit");
  app.set_version_flag("-V,--version", "dictcheck (Project1) " PROJECT1_VERSION,
                       "print the version and exit");
  app.formatter(std::make_shared<ShortFormatter>());
  app.get_formatter()->column_width(26);
  app.footer(
      "Exit status: 0 all opened, 1 refused, 2 no server answered, 3 not tried.\n"
      "A remote server goes into the path: \\\\HOST:PORT\\SHARE\\DIR\\FILE.ADD");
  std::vector<std::string> paths;
  std::string user, login_file;
  bool password_stdin = false, quiet = false, json = false;
  double timeout = 0;
  unsigned jobs = 1;
  std::vector<std::string> types{"remote", "local"};
  const std::map<std::string, UNSIGNED16> kTypes{
      {"local", ADS_LOCAL_SERVER}, {"remote", ADS_REMOTE_SERVER}, {"internet", ADS_AIS_SERVER}};

  app.add_option("PATH", paths, "dictionaries (.ADD) or folders of free tables")
      ->required()
      ->option_text("...");
  auto* user_option =
      app.add_option("--user", user, "the dictionary user; asks the password")->option_text("NAME");
  app.add_flag("--password-stdin", password_stdin, "read that password from standard input")
      ->needs(user_option);
  app.add_option("--login-file", login_file, "the login from a file, as Project1.ini")
      ->check(CLI::ExistingFile)
      ->option_text("FILE")
      ->excludes(user_option);
  app.add_option("--server-types", types, "of local, remote, internet")
      ->delimiter(',')
      ->option_text("T,...")
      ->check(CLI::IsMember({"local", "remote", "internet"}));
  app.add_option("-t,--timeout", timeout, "seconds to wait for a server")
      ->check(CLI::Range(0.001, 3600.0))
      ->option_text("SECONDS");
  app.add_option("-j,--jobs", jobs, "check this many paths at once (1 to 64)")
      ->check(CLI::Range(1u, kMaxJobs))
      ->option_text("N");
  auto* quiet_option = app.add_flag("-q,--quiet", quiet, "print nothing; only the exit status");
  app.add_flag("--json", json, "one JSON object per path, with timings")->excludes(quiet_option);
  RefusePgIsreadyOptions(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : kNoAttempt;
  }
  // This process's SQLite reads nothing but dictionaries, through the engine's local server.
  dictionary::LimitSqliteHeap();

  UNSIGNED16 server_types = 0;
  for (const std::string& type : types) server_types |= kTypes.at(type);

  base::Secret password;
  project1::Login login;
  if (!login_file.empty()) {
    login = project1::ReadLogin(login_file);
    user = login.Username;
    password = std::move(login.Password);
  } else if (!user.empty()) {
    if (!password_stdin && !isatty(STDIN_FILENO)) {
      std::cerr << "dictcheck: --user: standard input is not a terminal to ask the password on; "
                   "add --password-stdin to read it from its first line\n";
      return kNoAttempt;
    }
    try {
      password = tools::ReadPassword("Password for \"" + user + "\": ", /*confirm=*/false);
    } catch (const tools::PasswordError& e) {
      std::cerr << "dictcheck: --user: " << e.what() << "\n";
      return kNoAttempt;
    }
  }

  const auto timeout_ms = static_cast<UNSIGNED32>(std::max(1.0, std::round(timeout * 1000)));
  std::vector<PathVerdict> outcomes =
      CheckAll(paths, jobs, server_types, user, password, timeout != 0 ? timeout_ms : 0);
  // A failed login alone cannot tell that the file's login was not what it meant.
  for (PathVerdict& outcome : outcomes) {
    if (outcome.code == AE_LOGIN_FAILED && !login.Problem.empty()) {
      outcome.text += "; " + login.Problem;
    }
  }
  int status = kOpened;
  for (size_t i = 0; i < paths.size(); ++i) {
    const PathVerdict& outcome = outcomes[i];
    status = std::max(status, StatusOf(outcome));
    if (quiet) continue;
    if (json) {
      std::cout << JsonLine(paths[i], outcome);
      continue;
    }
    const std::string prefix = paths.size() > 1 ? paths[i] + ": " : "";
    if (outcome.code == AE_SUCCESS) {
      std::cout << prefix << "ok\n";
    } else {
      std::cout.flush();  // keeps the lines in the paths' order when both streams are one
      std::cerr << prefix << outcome.code << " " << ace::code::Name(outcome.code) << ": "
                << outcome.text << "\n";
    }
  }
  return status;
}
