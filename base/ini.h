// INI files: the one settings format of this system (ace.ini, Project1.ini, dictserver.ini).
//
// The dialect, the same for every file (Project1.ini(5) says it for users):
//   - "[Section]" opens a section; "key = value" sets a key in the section above it. White space
//     around names and values does not count. Names match case-insensitively (ASCII).
//   - A line whose first non-blank character is ';' or '#' is a comment, and so is the rest of a
//     line from a ';' or '#' that follows white space ("Port = 6262 ; the default"). A ';' or '#'
//     inside a word is part of the value ("p;a#s").
//   - A value in double quotes is taken exactly, blanks at its ends, ';' and '#' included; inside
//     the quotes \" stands for " and \\ for \, and no other backslash may appear. Only white
//     space or a comment may follow the closing quote.
//   - A key given twice in one section (in any case) is an error naming both lines, and so is a
//     key before any section, a malformed line, and a section or key the file does not have.
// A file with errors is still parsed as far as it goes, so that a caller can report them all.
//
// A value may be a password: Load reads the file into buffers that are wiped, parsing copies no
// line, and the values are kept as Secrets, wiped with the IniFile. GetSecret hands one out as a
// Secret; Get and Section hand out plain copies, for values that are no secret.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"

namespace base {

// A section a file may hold and the keys it may hold; no keys listed means that any key is
// allowed (its reader checks the names, as with drive letters).
struct IniSectionRule {
  std::string name;
  std::vector<std::string> keys;
};

class IniFile {
 public:
  static IniFile Parse(std::string_view text);

  // Reads and parses a regular file; std::nullopt if it cannot be read (errno is left set:
  // EISDIR for a folder, EINVAL for a FIFO or device, which is never waited on, ENXIO for a
  // socket). When mode is given it receives the st_mode of the file that was read, taken from
  // the descriptor read, so a caller's rule on the mode applies to exactly the text returned.
  static std::optional<IniFile> Load(const std::string& path, mode_t* mode = nullptr);
  // True when errno after a failed Load says that path names no regular file (a folder, a FIFO,
  // a device, a socket): the one check of that, so callers need not look at the entry first.
  static bool NotARegularFile(int error);

  std::optional<std::string> Get(const std::string& section, const std::string& key) const;
  std::optional<Secret> GetSecret(const std::string& section, const std::string& key) const;

  // Every key of a section, in file order, with the case it was written in.
  std::vector<std::pair<std::string, std::string>> Section(const std::string& section) const;

  // Every error of the text, and each section and key that rules do not name, in line order:
  // "line N: what is wrong; how to fix it".
  std::vector<std::string> Errors(const std::vector<IniSectionRule>& rules) const;

 private:
  struct Entry {
    std::string key;
    Secret value;
    int line;
  };
  struct Block {
    std::string name;  // as first written
    int line;          // where it was first opened
    std::vector<Entry> entries;
  };
  // The value of key in section; null when there is none.
  const Secret* Find(const std::string& section, const std::string& key) const;

  // Keyed by lower-case section name.
  std::map<std::string, Block> sections_;
  std::vector<std::pair<int, std::string>> errors_;  // line, what and fix
};

// The folder of a user's settings: $XDG_CONFIG_HOME when it is set to an absolute path (the XDG
// base directory rule), else $HOME/.config; empty when neither is set. xdg_config_home and home
// are the variables' values and may be null.
std::string UserConfigFolder(const char* xdg_config_home, const char* home);

}  // namespace base
