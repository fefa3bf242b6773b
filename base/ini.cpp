#include "base/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sstream>

namespace base {
namespace {

std::string Trim(const std::string& text) {
  const char* space = " \t\r\n";
  size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& text) {
  std::optional<double> seconds = ParseNumber(text, 0.001, 3600.0);
  if (!seconds) return std::nullopt;
  return std::chrono::milliseconds(std::llround(*seconds * 1000));
}

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

IniFile IniFile::Parse(const std::string& text) {
  IniFile ini;
  std::istringstream in(text);
  std::string line;
  std::string section;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // UTF-8 BOM
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') continue;
    if (trimmed.front() == '[') {
      if (trimmed.back() != ']' || trimmed.size() < 3) {
        ini.errors_.push_back("line " + std::to_string(number) + ": malformed section header");
        continue;
      }
      section = AsciiLower(Trim(trimmed.substr(1, trimmed.size() - 2)));
      if (!ini.sections_.count(section)) {
        ini.sections_[section];
        ini.section_order_.push_back(Trim(trimmed.substr(1, trimmed.size() - 2)));
      }
      continue;
    }
    size_t equals = trimmed.find('=');
    if (equals == std::string::npos || Trim(trimmed.substr(0, equals)).empty()) {
      ini.errors_.push_back("line " + std::to_string(number) + ": expected \"key = value\"");
      continue;
    }
    std::string key = Trim(trimmed.substr(0, equals));
    std::string value = Trim(trimmed.substr(equals + 1));
    auto& entries = ini.sections_[section];
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const Entry& e) { return EqualsIgnoreCase(e.key, key); });
    if (same != entries.end()) {
      same->value = value;
    } else {
      entries.push_back({key, value});
    }
  }
  return ini;
}

std::optional<IniFile> IniFile::Load(const std::string& path) {
  // Non-blocking, so that a FIFO or device named as a settings file is refused, not waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto fail = [fd](int error) -> std::optional<IniFile> {
    ::close(fd);
    errno = error;
    return std::nullopt;
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(errno);
  if (!S_ISREG(info.st_mode)) return fail(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno);
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return Parse(text);
}

std::optional<std::string> IniFile::Get(const std::string& section, const std::string& key) const {
  auto found = sections_.find(AsciiLower(section));
  if (found == sections_.end()) return std::nullopt;
  for (const Entry& entry : found->second) {
    if (EqualsIgnoreCase(entry.key, key)) return entry.value;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> IniFile::Section(
    const std::string& section) const {
  std::vector<std::pair<std::string, std::string>> result;
  auto found = sections_.find(AsciiLower(section));
  if (found == sections_.end()) return result;
  for (const Entry& entry : found->second) result.emplace_back(entry.key, entry.value);
  return result;
}

std::vector<std::string> IniFile::SectionNames() const { return section_order_; }

}  // namespace base
