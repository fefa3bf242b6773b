// INI files: the one settings format of this system (ace.ini, Project1.ini, dictserver.ini).
//
// Format: "[Section]" lines open a section; "key = value" lines set a key in it; lines that
// start with ';' or '#' and blank lines are ignored. Section and key names are matched
// case-insensitively; values are taken literally (no escapes, no quotes), with the white space
// around them removed. A later duplicate key replaces an earlier one.
#pragma once

#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace base {

class IniFile {
 public:
  // Parses text. Lines that are neither comments, sections nor "key = value" are collected in
  // errors() as "line N: ..." rather than rejected, so that callers decide how strict to be.
  static IniFile Parse(const std::string& text);

  // Reads and parses a regular file; std::nullopt if it cannot be read (errno is left set:
  // EISDIR for a folder, EINVAL for a FIFO or device, which is never waited on, ENXIO for a
  // socket).
  static std::optional<IniFile> Load(const std::string& path);

  std::optional<std::string> Get(const std::string& section, const std::string& key) const;

  // Every key of a section, in file order, with the case it was written in.
  std::vector<std::pair<std::string, std::string>> Section(const std::string& section) const;

  std::vector<std::string> SectionNames() const;
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  // Keyed by lower-case section name.
  std::map<std::string, std::vector<Entry>> sections_;
  std::vector<std::string> section_order_;
  std::vector<std::string> errors_;
};

// A value read as a number: the whole text and nothing else, within [low, high];
// std::nullopt otherwise (also for "nan" and "inf").
template <typename Number>
std::optional<Number> ParseNumber(const std::string& text, Number low, Number high) {
  Number value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !(low <= value && value <= high)) {
    return std::nullopt;
  }
  return value;
}

// A time as settings files write it, in seconds ("5", "0.5"): from 0.001 to 3600, kept to the
// millisecond.
std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& text);

// ASCII lower-case copy; names in this system are matched case-insensitively in ASCII only.
std::string AsciiLower(std::string text);
bool EqualsIgnoreCase(const std::string& a, const std::string& b);

}  // namespace base
