/*
 * Parses every line into two parallel vectors, users and passwords, then turns the passwords into
 * verifiers and hands the completed users to a single PutUsers call. Entry i of both vectors comes
 * from line i + 1, because a line either adds one entry to each or ends the import. That pairing
 * attaches verifiers to names and lets a late refusal be traced to its line.
 */
#include "tools/import_users.h"

#include <cstdio>
#include <functional>
#include <streambuf>
#include <string_view>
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

// The message promises that nothing was changed, so this may be called only before PutUsers.
[[noreturn]] void FailLine(const std::string& path, size_t line, const std::string& why) {
  throw Error(ErrorKind::kInvalidArgument,
              "cannot import users into \"" + path + "\": line " + std::to_string(line) + ": " +
                  why + "; give one \"name:password\" per line (nothing was changed)");
}

enum class LineRead { kLine, kEnd, kTooLong };

// Reads the next line of in into text, without its '\n', never keeping more than kMaxLineBytes:
// the byte after them ends the reading with kTooLong. kEnd when no line is left.
LineRead ReadLine(std::streambuf& in, std::string& text) {
  text.clear();
  for (int c = in.sbumpc(); c != std::char_traits<char>::eof(); c = in.sbumpc()) {
    if (c == '\n') return LineRead::kLine;
    if (text.size() == kMaxLineBytes) return LineRead::kTooLong;
    text.push_back(static_cast<char>(c));
  }
  // A last line without '\n' still counts, while a '\n' at the very end does not start another,
  // empty line.
  return text.empty() ? LineRead::kEnd : LineRead::kLine;
}

}  // namespace

ImportCounts ImportUsers(const std::string& path, std::istream& lines, unsigned iterations,
                         bool show_progress) {
  dictionary::Dictionary dictionary = dictionary::Dictionary::OpenForUpdate(path);

  std::vector<dictionary::UserEntry> users;
  std::vector<base::Secret> passwords;
  std::unordered_map<std::string, size_t> line_of_name;  // lower case
  // A line holds a password: its buffer is reserved for the longest line, so that it never grows
  // (leaving copies behind), and wiped after each line.
  std::string text;
  text.reserve(kMaxLineBytes);
  for (size_t line = 1;; ++line) {
    // Declared inside the loop so that the break and a throw from FailLine wipe the buffer too.
    const base::WipedOnExit wiped(text);
    const LineRead read = ReadLine(*lines.rdbuf(), text);
    if (read == LineRead::kEnd) break;
    if (read == LineRead::kTooLong) {
      FailLine(path, line, "the line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
    }
    std::string_view entry = text;
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (line == 1 && entry.starts_with(kByteOrderMark)) entry.remove_prefix(kByteOrderMark.size());
    // Done before the password is measured: "bob:\r" becomes "bob:", whose colon at 3 is the last
    // byte, so the password is empty.
    if (entry.ends_with('\r')) entry.remove_suffix(1);
    const size_t colon = entry.find(':');
    if (colon == std::string::npos) FailLine(path, line, "it has no colon");
    std::string name(entry.substr(0, colon));
    if (name.empty()) FailLine(path, line, "the user name is empty");
    if (colon + 1 == entry.size()) FailLine(path, line, "the password is empty");
    // The line limit alone is not enough, since a short name leaves room for an overlong password.
    if (entry.size() - colon - 1 > kMaxPassword) {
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
    passwords.emplace_back(entry.substr(colon + 1));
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
  std::vector<scram::Verifier> verifiers;
  try {
    std::vector<std::string_view> views;
    views.reserve(passwords.size());
    // The views borrow from passwords, which must stay unchanged until MakeVerifiers returns.
    for (const base::Secret& password : passwords) views.push_back(password.view());
    verifiers = dictionary::MakeVerifiers(views, iterations, progress);
  } catch (const dictionary::RefusedPassword& e) {
    // Ends the unfinished progress line, so that the error starts on its own.
    if (show_progress) std::fputc('\n', stderr);
    FailLine(path, e.index() + 1, e.what());
  }
  for (size_t i = 0; i < total; ++i) users[i].verifier = std::move(verifiers[i]);
  const size_t added = dictionary.PutUsers(users);
  // Names are unique within the batch, so those not added were changed: 5 users with 2 added give
  // {2, 3}.
  return {added, total - added};
}

}  // namespace tools
