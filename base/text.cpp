#include "base/text.h"

#include <cmath>

namespace base {

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

std::optional<std::chrono::milliseconds> ParseSeconds(const std::string& text) {
  std::optional<double> seconds = ParseNumber(text, 0.001, 3600.0);
  if (!seconds) return std::nullopt;
  return std::chrono::milliseconds(std::llround(*seconds * 1000));
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace base
