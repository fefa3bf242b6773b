// The text of an errno value, for messages. std::strerror may return a buffer that a call on
// another thread overwrites; this one is safe on any thread.
#pragma once

#include <string.h>

#include <string>

namespace base {

namespace error_text_detail {
// strerror_r is the GNU one (returning the text, which may not be in the buffer) or the XSI one
// (returning 0 and filling the buffer), depending on the C library's feature macros.
inline const char* Chosen(const char* text, const char*) { return text; }
inline const char* Chosen(int failed, const char* buffer) {
  return failed == 0 ? buffer : "unknown error";
}
}  // namespace error_text_detail

inline std::string ErrorText(int error) {
  char buffer[256] = {};
  return error_text_detail::Chosen(strerror_r(error, buffer, sizeof buffer), buffer);
}

}  // namespace base
