#include "tools/import_users.h"

#include <cstdio>
#include <functional>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "dictionary/dictionary.h"
#include "dictionary/make_verifiers.h"
#include "tools/read_password.h"

namespace tools {
namespace {

using dictionary::Error;
using dictionary::ErrorKind;

[[noreturn]] void FailLine(const std::string& path, size_t line, const std::string& why) {
  throw Error(ErrorKind::kInvalidArgument,
              "cannot import users into \"" + path + "\": line " + std::to_string(line) + ": " +
                  why + "; give one \"name:password\" per line (nothing was changed)");
}

}  // namespace

ImportCounts ImportUsers(const std::string& path, std::istream& lines, unsigned iterations,
                         bool show_progress) {
  dictionary::Dictionary dictionary = dictionary::Dictionary::OpenForUpdate(path);

  std::vector<dictionary::UserEntry> users;
  std::vector<base::Secret> passwords;
  std::unordered_map<std::string, size_t> line_of_name;  // lower case
  // A line holds a password: its buffer is reserved for the longest line usually given, so that
  // it does not grow (leaving copies behind), and wiped after each line.
  std::string text;
  text.reserve(kMaxPassword + 1024);
  for (size_t line = 1; std::getline(lines, text); ++line) {
    const base::WipedOnExit wiped(text);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    const size_t colon = text.find(':');
    if (colon == std::string::npos) FailLine(path, line, "it has no colon");
    std::string name = text.substr(0, colon);
    if (name.empty()) FailLine(path, line, "the user name is empty");
    if (colon + 1 == text.size()) FailLine(path, line, "the password is empty");
    if (text.size() - colon - 1 > kMaxPassword) {
      FailLine(path, line,
               "the password is longer than " + std::to_string(kMaxPassword) + " bytes");
    }
    try {
      dictionary::CheckUserName(name);
    } catch (const Error& e) {
      FailLine(path, line, e.what());
    }
    auto [earlier, is_new] = line_of_name.emplace(base::AsciiLower(name), line);
    if (!is_new) {
      FailLine(path, line,
               "user \"" + name + "\" is given already on line " + std::to_string(earlier->second));
    }
    passwords.emplace_back(std::string_view(text).substr(colon + 1));
    users.push_back({std::move(name), {}});
  }

  const size_t total = users.size();
  std::function<void(size_t)> progress;
  if (show_progress) {
    progress = [total](size_t done) {
      std::fprintf(stderr, "\rcomputing verifiers: %zu of %zu", done, total);
      if (done == total) std::fputc('\n', stderr);
    };
  }
  std::vector<dictionary::Verifier> verifiers;
  try {
    std::vector<std::string_view> views;
    views.reserve(passwords.size());
    for (const base::Secret& password : passwords) views.push_back(password.view());
    verifiers = dictionary::MakeVerifiers(views, iterations, progress);
  } catch (const dictionary::RefusedPassword& e) {
    if (show_progress) std::fputc('\n', stderr);
    FailLine(path, e.index() + 1, e.what());
  }
  for (size_t i = 0; i < total; ++i) users[i].verifier = std::move(verifiers[i]);
  const size_t added = dictionary.PutUsers(users);
  return {added, total - added};
}

}  // namespace tools
