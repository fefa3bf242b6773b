#include "base/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "base/text.h"
#include "base/unique_fd.h"

namespace base {
namespace {

constexpr const char* kBlank = " \t";

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

// Where a comment starts in text: at a ';' or '#' at its start or after white space; npos when
// there is none.
size_t CommentStart(const std::string& text) {
  for (size_t i = text.find_first_of(";#"); i != std::string::npos;
       i = text.find_first_of(";#", i + 1)) {
    if (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t') return i;
  }
  return std::string::npos;
}

// A value as written after "=": quoted or plain, with its comment removed. On a fault, the
// returned text is empty and *fault says what is wrong and how to fix it.
std::string ReadValue(const std::string& written, std::string* fault) {
  const std::string text = Trim(written);
  if (text.empty() || text.front() != '"') return Trim(text.substr(0, CommentStart(text)));
  std::string value;
  size_t i = 1;
  for (;; ++i) {
    if (i == text.size()) {
      *fault = "the quoted value has no closing \"; end it with \"";
      return "";
    }
    if (text[i] == '"') break;
    if (text[i] == '\\') {
      if (i + 1 == text.size() || (text[i + 1] != '"' && text[i + 1] != '\\')) {
        *fault = "a \\ in quotes must be \\\\ (for \\) or \\\" (for \"); double the backslash";
        return "";
      }
      ++i;
    }
    value.push_back(text[i]);
  }
  // A comment after the closing quote starts after white space, as it does after a plain value.
  const std::string rest = text.substr(i + 1);
  const size_t next = rest.find_first_not_of(kBlank);
  if (next != std::string::npos && (next == 0 || CommentStart(rest) != next)) {
    *fault = "text follows the closing quote; put it inside the quotes or after \" ;\"";
    return "";
  }
  return value;
}

}  // namespace

IniFile IniFile::Parse(const std::string& text) {
  IniFile ini;
  std::istringstream in(text);
  std::string line;
  Block* section = nullptr;
  Block unnamed;  // the keys under a malformed section header, reported with it and dropped
  int number = 0;
  auto fail = [&](const std::string& what) { ini.errors_.emplace_back(number, what); };
  while (std::getline(in, line)) {
    ++number;
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // UTF-8 BOM
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') continue;
    if (trimmed.front() == '[') {
      trimmed = Trim(trimmed.substr(0, CommentStart(trimmed)));
      const std::string name = Trim(trimmed.substr(1, trimmed.size() - 2));
      if (trimmed.back() != ']' || name.empty()) {
        fail("malformed section header; write the name in brackets, e.g. \"[Remote]\"");
        section = &unnamed;
        continue;
      }
      section = &ini.sections_.try_emplace(AsciiLower(name), Block{name, number, {}}).first->second;
      continue;
    }
    const size_t equals = trimmed.find('=');
    const std::string key = Trim(trimmed.substr(0, equals));
    if (equals == std::string::npos || key.empty()) {
      fail("expected \"key = value\"; write a key, \"=\" and its value, or a \"[Section]\" line");
      continue;
    }
    std::string fault;
    std::string value = ReadValue(trimmed.substr(equals + 1), &fault);
    if (!fault.empty()) {
      fail("the value of " + Quoted(key) + ": " + fault);
      continue;
    }
    if (section == nullptr) {
      fail(Quoted(key) + " stands before any section; put it under its \"[Section]\" line");
      continue;
    }
    auto same = std::find_if(section->entries.begin(), section->entries.end(),
                             [&](const Entry& e) { return EqualsIgnoreCase(e.key, key); });
    if (same != section->entries.end()) {
      fail(Quoted(key) + " is given twice in [" + section->name + "], first on line " +
           std::to_string(same->line) + "; keep one of the two lines");
      continue;
    }
    section->entries.push_back({key, std::move(value), number});
  }
  return ini;
}

std::optional<IniFile> IniFile::Load(const std::string& path, mode_t* mode) {
  // Non-blocking, so that a FIFO or device named as a settings file is refused, not waited on.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode)) {
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    text.append(buffer, static_cast<size_t>(got));
  }
  if (mode != nullptr) *mode = info.st_mode;
  return Parse(text);
}

bool IniFile::NotARegularFile(int error) {
  return error == EISDIR || error == EINVAL || error == ENXIO;
}

std::optional<std::string> IniFile::Get(const std::string& section, const std::string& key) const {
  auto found = sections_.find(AsciiLower(section));
  if (found == sections_.end()) return std::nullopt;
  for (const Entry& entry : found->second.entries) {
    if (EqualsIgnoreCase(entry.key, key)) return entry.value;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> IniFile::Section(
    const std::string& section) const {
  std::vector<std::pair<std::string, std::string>> result;
  auto found = sections_.find(AsciiLower(section));
  if (found == sections_.end()) return result;
  for (const Entry& entry : found->second.entries) result.emplace_back(entry.key, entry.value);
  return result;
}

namespace {

// "A", "A and B", "A, B and C".
std::string Listed(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace

std::vector<std::string> IniFile::Errors(const std::vector<IniSectionRule>& rules) const {
  std::vector<std::pair<int, std::string>> found = errors_;
  std::vector<std::string> sections;
  sections.reserve(rules.size());
  for (const IniSectionRule& rule : rules) sections.push_back("[" + rule.name + "]");
  for (const auto& [lower, block] : sections_) {
    auto rule = std::find_if(rules.begin(), rules.end(),
                             [&section_name = block.name](const IniSectionRule& r) {
                               return EqualsIgnoreCase(r.name, section_name);
                             });
    if (rule == rules.end()) {
      found.emplace_back(block.line,
                         "unknown section [" + block.name + "]; this file has " + Listed(sections));
      continue;
    }
    if (rule->keys.empty()) continue;
    for (const Entry& entry : block.entries) {
      if (std::none_of(rule->keys.begin(), rule->keys.end(),
                       [&](const std::string& k) { return EqualsIgnoreCase(k, entry.key); })) {
        found.emplace_back(entry.line, "unknown key " + Quoted(entry.key) + " in [" + block.name +
                                           "]; its keys are " + Listed(rule->keys));
      }
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> errors;
  errors.reserve(found.size());
  for (const auto& [line, what] : found)
    errors.push_back("line " + std::to_string(line) + ": " + what);
  return errors;
}

std::string UserConfigFolder(const char* xdg_config_home, const char* home) {
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') return xdg_config_home;
  if (home != nullptr && *home != '\0') return std::string(home) + "/.config";
  return "";
}

}  // namespace base
