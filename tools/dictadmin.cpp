// dictadmin: makes data dictionaries and keeps their users.
//
//   dictadmin create FILE
//   dictadmin add-user [--iterations N] FILE NAME
//   dictadmin passwd [--iterations N] FILE NAME
//   dictadmin del-user FILE NAME
//   dictadmin list FILE
//
// Passwords come from the terminal (asked twice, not echoed) or from the first line of standard
// input, never from the command line, where other users could read them.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "dictionary/dictionary.h"
#include "tools/read_password.h"

namespace {

using dictionary::Dictionary;

constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string NewPassword(const std::string& name) {
  return tools::ReadPassword("New password for " + Quoted(name) + ": ", /*confirm=*/true);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Makes data dictionaries and keeps their users.", "dictadmin");
  app.require_subcommand(1);
  std::string file, name;
  unsigned iterations = dictionary::kDefaultIterations;

  auto add_file = [&](CLI::App* command) {
    command->add_option("FILE", file, "the data dictionary (.ADD)")->required();
  };
  auto add_name = [&](CLI::App* command) {
    command->add_option("NAME", name, "the user name (matched case-insensitively)")->required();
  };
  auto add_iterations = [&](CLI::App* command) {
    command
        ->add_option("--iterations", iterations,
                     "PBKDF2 iterations of the password's verifier (default " +
                         std::to_string(dictionary::kDefaultIterations) + ")")
        ->check(CLI::Range(dictionary::kMinIterations, dictionary::kMaxIterations));
  };

  CLI::App* create = app.add_subcommand("create", "make a new, empty data dictionary");
  add_file(create);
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : kBadUsage;
  }

  try {
    if (create->parsed()) {
      Dictionary::Create(file);
      std::cout << "created data dictionary " << Quoted(file) << "\n";
    } else if (add_user->parsed()) {
      Dictionary dictionary = Dictionary::OpenForUpdate(file);
      dictionary.RequireNewUser(name);  // before the password is typed, twice, for nothing
      dictionary.AddUser(name, NewPassword(name), iterations);
      std::cout << "added user " << Quoted(name) << "\n";
    } else if (passwd->parsed()) {
      Dictionary dictionary = Dictionary::OpenForUpdate(file);
      dictionary.RequireUser(name);
      dictionary.SetPassword(name, NewPassword(name), iterations);
      std::cout << "changed the password of user " << Quoted(name) << "\n";
    } else if (del_user->parsed()) {
      Dictionary::OpenForUpdate(file).DeleteUser(name);
      std::cout << "deleted user " << Quoted(name) << "\n";
    } else if (list->parsed()) {
      for (const std::string& user : Dictionary::OpenReadOnly(file).ListUsers()) {
        std::cout << user << "\n";
      }
    }
  } catch (const dictionary::Error& e) {
    std::cerr << "dictadmin: " << e.what() << "\n";
    return kFailed;
  } catch (const tools::PasswordError& e) {
    std::cerr << "dictadmin: " << e.what() << "\n";
    return kFailed;
  }
  std::cout.flush();
  return std::cout ? 0 : kFailed;
}
