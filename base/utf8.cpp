/*
 * Decodes a character by its lead byte, which fixes the length and the range of the byte after it,
 * and cuts text between characters.
 */
#include "base/utf8.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace base {

std::optional<Utf8Char> FirstUtf8Char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The index is checked first, so a sequence cut off by the end of text is refused without
  // reading past it.
  auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xc0) == 0x80; };
  auto low_bits = [&](size_t i) { return static_cast<char32_t>(byte(i) & 0x3f); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Utf8Char{lead, 1};
  // 0xc0 and 0xc1 are left out: they could only encode code points below 0x80, which take one
  // byte.
  if (lead >= 0xc2 && lead <= 0xdf) {
    if (!continuation(1)) return std::nullopt;
    return Utf8Char{static_cast<char32_t>(lead & 0x1f) << 6 | low_bits(1), 2};
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    if (!continuation(1) || !continuation(2)) return std::nullopt;
    if (lead == 0xe0 && byte(1) < 0xa0) return std::nullopt;  // overlong
    if (lead == 0xed && byte(1) > 0x9f) return std::nullopt;  // a surrogate
    // The bytes e2 82 ac give 0x2000 | 0x80 | 0x2c, which is U+20AC.
    return Utf8Char{static_cast<char32_t>(lead & 0x0f) << 12 | low_bits(1) << 6 | low_bits(2), 3};
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return std::nullopt;
    if (lead == 0xf0 && byte(1) < 0x90) return std::nullopt;  // overlong
    if (lead == 0xf4 && byte(1) > 0x8f) return std::nullopt;  // past U+10FFFF
    return Utf8Char{static_cast<char32_t>(lead & 0x07) << 18 | low_bits(1) << 12 |
                        low_bits(2) << 6 | low_bits(3),
                    4};
  }
  return std::nullopt;
}

bool IsDirectionControl(char32_t code_point) {
  return code_point == 0x61c || code_point == 0x200e || code_point == 0x200f ||
         (code_point >= 0x202a && code_point <= 0x202e) ||
         (code_point >= 0x2066 && code_point <= 0x2069);
}

std::string CodePointName(char32_t code_point) {
  char name[16];
  std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code_point));
  return name;
}

size_t CopyCut(const std::string& text, char* buffer, size_t size) {
  size_t length = std::min(text.size(), size - 1);
  // text[length] is the first byte left out; if it is a continuation byte, the cut is inside a
  // character. For 'a' e2 82 ac and size 4, length goes from 3 back to 1.
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return length;
}

}  // namespace base
