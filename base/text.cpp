/*
 * Folds and compares names, and converts times between text in seconds and whole milliseconds.
 */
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
  // Rounded, not truncated, as a product just under a whole millisecond would otherwise lose one.
  return std::chrono::milliseconds(std::llround(*seconds * 1000));
}

std::string Seconds(std::chrono::milliseconds duration) {
  std::string text = std::to_string(duration.count() / 1000);
  if (const long fraction = duration.count() % 1000; fraction != 0) {
    // Adding 1000 keeps leading zeros: for 1050 ms the fraction 50 becomes "1050", then "050",
    // then "05", giving "1.05 s".
    std::string digits = std::to_string(1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + " s";
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace base
