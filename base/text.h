// Small helpers for the texts of this system: names matched case-insensitively in ASCII, numbers
// and times read from settings, and quoting a name inside a message.
//
// Every function is pure and thread-safe. Names (sections, keys, users, drive letters) are
// compared in ASCII only: bytes outside A-Z are never folded, whatever the locale.
#pragma once

#include <charconv>
#include <chrono>
#include <optional>
#include <string>

namespace base {

// ASCII lower-case copy.
std::string AsciiLower(std::string text);
bool EqualsIgnoreCase(const std::string& a, const std::string& b);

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

// A time as messages give it, in seconds as settings files write it, exactly: "5 s", "0.5 s",
// "0.001 s".
std::string Seconds(std::chrono::milliseconds duration);

// text in double quotes, as messages quote a path, a user or a file name: "\"" + text + "\"".
// Nothing inside is escaped; a text that goes to a peer or a log is made safe where it is sent.
std::string Quoted(const std::string& text);

}  // namespace base
