// Reading a password for the command-line tools, never from the command line itself.
#pragma once

#include <stdexcept>
#include <string>

#include "base/secret.h"

namespace tools {

// What ReadPassword throws: no password could be read, or the two entries differ. The text
// never holds what was typed.
class PasswordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// When standard input is a terminal: shows prompt on standard error, reads a line with echo
// off (restored afterwards, also when reading fails) and, when confirm is set, asks again and
// requires the same text. Otherwise: the first line of standard input, without its line ending
// ("\n" or "\r\n"); an input with no line at all is an error. Lines longer than kMaxPassword
// bytes, and lines with a NUL character, are refused.
inline constexpr size_t kMaxPassword = 1024;
base::Secret ReadPassword(const std::string& prompt, bool confirm);

}  // namespace tools
