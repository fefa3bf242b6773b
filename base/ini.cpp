#include "base/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "base/unique_fd.h"

namespace base {
namespace {

constexpr std::string_view kBlank = " \t";

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Where a comment starts in text: at a ';' or '#' at its start or after white space; npos when
// there is none.
size_t CommentStart(std::string_view text) {
  for (size_t i = text.find_first_of(";#"); i != std::string_view::npos;
       i = text.find_first_of(";#", i + 1)) {
    if (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t') return i;
  }
  return std::string_view::npos;
}

// A value as written after "=": quoted or plain, with its comment removed. On a fault, the
// returned value is empty and *fault says what is wrong and how to fix it. The value may be a
// password, so it is only ever copied into Secrets, which wipe it.
Secret ReadValue(std::string_view written, std::string* fault) {
  const std::string_view text = Trim(written);
  if (text.empty() || text.front() != '"') return Secret(Trim(text.substr(0, CommentStart(text))));
  Secret unquoted(text.size());  // never grown: the unquoted value is shorter
  size_t size = 0;
  size_t i = 1;
  for (;; ++i) {
    if (i == text.size()) {
      *fault = "the quoted value has no closing \"; end it with \"";
      return {};
    }
    if (text[i] == '"') break;
    if (text[i] == '\\') {
      if (i + 1 == text.size() || (text[i + 1] != '"' && text[i + 1] != '\\')) {
        *fault = "a \\ in quotes must be \\\\ (for \\) or \\\" (for \"); double the backslash";
        return {};
      }
      ++i;
    }
    unquoted.data()[size++] = text[i];
  }
  // A comment after the closing quote starts after white space, as it does after a plain value.
  const std::string_view rest = text.substr(i + 1);
  const size_t next = rest.find_first_not_of(kBlank);
  if (next != std::string_view::npos && (next == 0 || CommentStart(rest) != next)) {
    *fault = "text follows the closing quote; put it inside the quotes or after \" ;\"";
    return {};
  }
  return Secret(unquoted.view().substr(0, size));
}

// The whole of a regular file, read into Secrets so that a password in it is wiped from every
// buffer it passed through. size is what fstat said; a file that grows meanwhile is still read
// whole. std::nullopt with errno set when a read fails.
std::optional<Secret> ReadWhole(int fd, size_t size) {
  Secret text(size + 1);  // one byte more, so that a full buffer means the file grew
  size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      Secret larger(text.size() * 2);
      std::memcpy(larger.data(), text.data(), got);
      text = std::move(larger);  // the smaller buffer is wiped
    }
    const ssize_t count = ::read(fd, text.data() + got, text.size() - got);
    if (count == 0) break;
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    got += static_cast<size_t>(count);
  }
  return Secret(text.view().substr(0, got));
}

}  // namespace

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  Block* section = nullptr;
  Block unnamed;  // the keys under a malformed section header, reported with it and dropped
  int number = 0;
  auto fail = [&](const std::string& what) { ini.errors_.emplace_back(number, what); };
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);  // UTF-8 BOM
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') continue;
    if (trimmed.front() == '[') {
      trimmed = Trim(trimmed.substr(0, CommentStart(trimmed)));
      const std::string name(Trim(trimmed.substr(1, trimmed.size() - 2)));
      if (trimmed.back() != ']' || name.empty()) {
        fail("malformed section header; write the name in brackets, e.g. \"[Remote]\"");
        section = &unnamed;
        continue;
      }
      section = &ini.sections_.try_emplace(AsciiLower(name), Block{name, number, {}}).first->second;
      continue;
    }
    const size_t equals = trimmed.find('=');
    const std::string key(Trim(trimmed.substr(0, equals)));
    if (equals == std::string_view::npos || key.empty()) {
      fail("expected \"key = value\"; write a key, \"=\" and its value, or a \"[Section]\" line");
      continue;
    }
    std::string fault;
    Secret value = ReadValue(trimmed.substr(equals + 1), &fault);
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
  const std::optional<Secret> text = ReadWhole(fd.get(), static_cast<size_t>(info.st_size));
  if (!text) return std::nullopt;
  if (mode != nullptr) *mode = info.st_mode;
  return Parse(text->view());
}

bool IniFile::NotARegularFile(int error) {
  return error == EISDIR || error == EINVAL || error == ENXIO;
}

const Secret* IniFile::Find(const std::string& section, const std::string& key) const {
  auto found = sections_.find(AsciiLower(section));
  if (found == sections_.end()) return nullptr;
  for (const Entry& entry : found->second.entries) {
    if (EqualsIgnoreCase(entry.key, key)) return &entry.value;
  }
  return nullptr;
}

std::optional<std::string> IniFile::Get(const std::string& section, const std::string& key) const {
  const Secret* value = Find(section, key);
  if (value == nullptr) return std::nullopt;
  return std::string(value->view());
}

std::optional<Secret> IniFile::GetSecret(const std::string& section, const std::string& key) const {
  const Secret* value = Find(section, key);
  if (value == nullptr) return std::nullopt;
  return Secret(value->view());
}

std::vector<std::pair<std::string, std::string>> IniFile::Section(
    const std::string& section) const {
  std::vector<std::pair<std::string, std::string>> result;
  auto found = sections_.find(AsciiLower(section));
  if (found == sections_.end()) return result;
  for (const Entry& entry : found->second.entries) {
    result.emplace_back(entry.key, entry.value.view());
  }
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
