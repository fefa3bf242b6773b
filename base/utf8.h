// Reading UTF-8 one character at a time, strictly: overlong forms, surrogates and code points past
// U+10FFFF are not valid. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct Utf8Char {
  char32_t code_point;
  size_t length;  // in bytes, 1 to 4
};

// The valid character at the start of text; std::nullopt when text is empty or none starts there.
std::optional<Utf8Char> FirstUtf8Char(std::string_view text);

// Whether code_point changes the direction in which the text around it is shown: the marks
// U+061C, U+200E and U+200F, the embeddings and overrides U+202A-202E and the isolates
// U+2066-2069. A peer's text could use them to show "ok" where it says otherwise.
bool IsDirectionControl(char32_t code_point);

// A code point as Unicode writes it, e.g. "U+200B".
std::string CodePointName(char32_t code_point);

// Copies text into buffer, which holds size bytes (at least one), NUL-terminated. A text that
// does not fit is cut at a character boundary, so that it is still valid UTF-8. Returns the
// length copied.
size_t CopyCut(const std::string& text, char* buffer, size_t size);

}  // namespace base
