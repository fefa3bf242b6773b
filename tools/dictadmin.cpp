// dictadmin: makes data dictionaries and keeps their users.
//
//   dictadmin create [--group NAME] FILE
//   dictadmin add-user [--iterations N] FILE NAME
//   dictadmin passwd [--iterations N] FILE NAME
//   dictadmin del-user FILE NAME
//   dictadmin list FILE
//   dictadmin check FILE
//   dictadmin recover FILE
//   dictadmin import [--iterations N] FILE < name:password lines
//
// Passwords come from the terminal (asked twice, not echoed) or from the first line of standard
// input (import: every line), never from the command line, where other users could read them.
#include <grp.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>
#include <vector>

#include "base/error_text.h"
#include "base/text.h"
#include "dictionary/dictionary.h"
#include "tools/import_users.h"
#include "tools/read_password.h"

namespace {

using dictionary::Dictionary;

// Exit statuses: 1 when a command was understood but could not be done or found damage, 2 when the
// command line itself was wrong.
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

using base::Quoted;

// Looks the group up by name and throws kInvalidArgument when there is none. getgrnam_r reports an
// unknown name as 0 with found left null, and a failed lookup as an error number, so the error
// text is added only for the latter. A group entry too large for the buffer also ends here, as
// ERANGE.
gid_t GroupId(const std::string& group) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  int error = getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (found == nullptr) {
    throw dictionary::Error(
        dictionary::ErrorKind::kInvalidArgument,
        "no group " + Quoted(group) +
            (error != 0 ? std::string(" (") + base::ErrorText(error) + ")" : "") +
            "; name an existing group (getent group lists them)");
  }
  // gr_gid is returned by value, so it does not depend on buffer, which holds the entry's strings
  // and ends with this function.
  return found->gr_gid;
}

// confirm makes a terminal user type the password a second time; differing answers end in a
// PasswordError, which main reports with status 1.
base::Secret NewPassword(const std::string& name) {
  return tools::ReadPassword("New password for " + Quoted(name) + ": ", /*confirm=*/true);
}

// What the dictionary layer leaves to the tool: the dictadmin command that helps, appended to its
// text. adding_user tells "that user already exists" from "that file already exists".
std::string Advice(dictionary::ErrorKind kind, const std::string& file, bool adding_user) {
  // Each text brings its own separator, as it is put straight after the error's message. Kinds
  // without a helpful command get an empty string, and so does kAlreadyExists from create, where
  // passwd would be no help.
  switch (kind) {
    case dictionary::ErrorKind::kInterrupted:
      return "; run \"dictadmin recover " + file + "\" to finish it";
    case dictionary::ErrorKind::kNotADictionary:
      return ": check the path, or make a dictionary with \"dictadmin create\"";
    case dictionary::ErrorKind::kAlreadyExists:
      return adding_user ? ": use \"dictadmin passwd\" to change the password" : "";
    case dictionary::ErrorKind::kNoSuchUser:
      return ": see \"dictadmin list\"";
    default:
      return "";
  }
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): any other escape is a fault; abort() reports it
int main(int argc, char** argv) {
  CLI::App app("Makes data dictionaries and keeps their users.", "dictadmin");
  // Exactly one command per run, so the chain of parsed() tests below finds a single match.
  app.require_subcommand(1);
  // Shared by all commands: whichever one is parsed fills them in, and iterations keeps its
  // default unless the option is given.
  std::string file, name;
  unsigned iterations = scram::kDefaultIterations;

  auto add_file = [&](CLI::App* command) {
    command->add_option("FILE", file, "the data dictionary (.ADD)")->required();
  };
  auto add_name = [&](CLI::App* command) {
    command->add_option("NAME", name, "the user name (matched case-insensitively)")->required();
  };
  // A number outside the range is a parse error and ends with status 2, before any file is opened.
  auto add_iterations = [&](CLI::App* command) {
    command
        ->add_option("--iterations", iterations,
                     "PBKDF2 iterations of the password's verifier (default " +
                         std::to_string(scram::kDefaultIterations) + ")")
        ->check(CLI::Range(scram::kMinIterations, scram::kMaxIterations));
  };

  app.set_version_flag("-V,--version", "dictadmin (Project1) " PROJECT1_VERSION);
  CLI::App* create = app.add_subcommand("create", "make a new, empty data dictionary");
  add_file(create);
  std::string group;
  create->add_option("--group", group,
                     "let this group read it (mode 0640), e.g. dictserver for the packaged server");
  CLI::App* add_user = app.add_subcommand("add-user", "add a user and set the password");
  add_file(add_user);
  add_name(add_user);
  add_iterations(add_user);
  CLI::App* passwd = app.add_subcommand("passwd", "change the password of a user");
  add_file(passwd);
  add_name(passwd);
  add_iterations(passwd);
  CLI::App* del_user = app.add_subcommand("del-user", "delete a user");
  add_file(del_user);
  add_name(del_user);
  CLI::App* list = app.add_subcommand("list", "list the users, one per line");
  add_file(list);
  CLI::App* check =
      app.add_subcommand("check", "read every page and entry of a dictionary; say what is damaged");
  add_file(check);
  CLI::App* recover = app.add_subcommand(
      "recover", "finish an interrupted change, keeping the last committed state");
  add_file(recover);
  CLI::App* import = app.add_subcommand(
      "import", "add or change the users of \"name:password\" lines on standard input, at once");
  add_file(import);
  add_iterations(import);

  // Named here, as CLI11 would only say that a command is missing.
  auto is_command = [&](const std::string& word) {
    // get_subcommand throws for a name it does not know rather than returning null, so the
    // exception is the usual "no".
    try {
      return app.get_subcommand(word) != nullptr;
    } catch (const CLI::OptionNotFound&) {
      return false;
    }
  };
  // Only a first word that is not an option is tested: "dictadmin rename FILE" is answered here,
  // while "--help" and a call without arguments go on to the parser.
  if (argc > 1 && argv[1][0] != '-' && !is_command(argv[1])) {
    std::cerr << "dictadmin: unknown command " << Quoted(argv[1])
              << "; the commands are create, add-user, passwd, del-user, list, check, recover and "
                 "import (see --help)\n";
    return kBadUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version arrive as ParseErrors too. exit() prints what belongs to the exception
    // and returns 0 for those two; CLI11's various other codes all become 2.
    int status = app.exit(e);
    return status == 0 ? 0 : kBadUsage;
  }

  dictionary::LimitSqliteHeap();
  try {
    if (create->parsed()) {
      if (group.empty()) {
        Dictionary::Create(file);
      } else {
        // GroupId runs before Create is entered, so an unknown group leaves no file behind.
        Dictionary::Create(file, dictionary::ReaderGroup{GroupId(group), group});
      }
      std::cout << "created data dictionary " << Quoted(file) << "\n";
    } else if (add_user->parsed()) {
      Dictionary dictionary = Dictionary::OpenForUpdate(file);
      dictionary.RequireNewUser(name);  // before the password is typed, twice, for nothing
      // The Secret is a temporary that lives until the end of this statement, so its view stays
      // valid throughout AddUser.
      dictionary.AddUser(name, NewPassword(name).view(), iterations);
      std::cout << "added user " << Quoted(name) << "\n";
    } else if (passwd->parsed()) {
      Dictionary dictionary = Dictionary::OpenForUpdate(file);
      // As with add-user, the name is checked before the prompt: an unknown user throws here and
      // no password is asked for.
      dictionary.RequireUser(name);
      dictionary.SetPassword(name, NewPassword(name).view(), iterations);
      std::cout << "changed the password of user " << Quoted(name) << "\n";
    } else if (del_user->parsed()) {
      Dictionary::OpenForUpdate(file).DeleteUser(name);
      std::cout << "deleted user " << Quoted(name) << "\n";
    } else if (list->parsed()) {
      for (const std::string& user : Dictionary::OpenReadOnly(file).ListUsers()) {
        std::cout << user << "\n";
      }
    } else if (check->parsed()) {
      // Check returns one text per finding, and an empty list means the dictionary is sound. Every
      // finding is printed before the advice to restore, and the status is then 1.
      std::vector<std::string> damage = Dictionary::OpenReadOnly(file).Check();
      for (const std::string& finding : damage) {
        std::cerr << "dictadmin: data dictionary " << Quoted(file) << " is damaged: " << finding
                  << "\n";
      }
      if (!damage.empty()) {
        std::cerr << "dictadmin: restore " << Quoted(file) << " from a backup\n";
        return kFailed;
      }
      std::cout << "data dictionary " << Quoted(file) << " is sound\n";
    } else if (recover->parsed()) {
      bool recovered = Dictionary::Recover(file);
      // Opened only for the errors this can throw: success is reported only after the file has
      // opened as a dictionary.
      Dictionary::OpenReadOnly(file);
      std::cout << (recovered ? "recovered data dictionary " + Quoted(file) +
                                    ": the interrupted change was rolled back, leaving the last "
                                    "committed state"
                              : "data dictionary " + Quoted(file) +
                                    " holds no interrupted change; nothing to recover")
                << "\n";
    } else if (import->parsed()) {
      // The last argument says whether standard error is a terminal; when it is not, no progress
      // line is written. In the summary, 2 added and 1 changed make 3 imported.
      tools::ImportCounts counts =
          tools::ImportUsers(file, std::cin, iterations, isatty(STDERR_FILENO) == 1);
      std::cout << "imported " << counts.added + counts.changed << " users into " << Quoted(file)
                << " (" << counts.added << " added, " << counts.changed << " changed)\n";
    }
  } catch (const dictionary::Error& e) {
    // parsed() still tells which command ran, which Advice needs to know a taken user name from a
    // taken file name.
    std::cerr << "dictadmin: " << e.what() << Advice(e.kind(), file, add_user->parsed()) << "\n";
    return kFailed;
  } catch (const tools::PasswordError& e) {
    std::cerr << "dictadmin: " << e.what() << "\n";
    return kFailed;
  }
  // Output may still be buffered, so a write error such as a full disk shows in the stream's state
  // only after the flush. Without this, "list > file" could lose names and still return 0.
  std::cout.flush();
  return std::cout ? 0 : kFailed;
}
