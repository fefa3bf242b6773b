// INI files: the one settings format of this system (ace.ini, Project1.ini, dictserver.ini).
//
// Format: "[Section]" lines open a section; "key = value" lines set a key in it; lines that
// start with ';' or '#' and blank lines are ignored. Section and key names are matched
// case-insensitively; values are taken literally (no escapes, no quotes), with the white space
// around them removed. A later duplicate key replaces an earlier one.
#pragma once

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
  // EISDIR for a folder, EINVAL for a FIFO, device or socket, which is never waited on).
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

// ASCII lower-case copy; names in this system are matched case-insensitively in ASCII only.
std::string AsciiLower(std::string text);
bool EqualsIgnoreCase(const std::string& a, const std::string& b);

}  // namespace base
