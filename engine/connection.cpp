#include "engine/connection.h"

#include "base/text.h"
#include "engine/path.h"

namespace ace {

bool NamesDictionary(const std::string& path) {
  ParsedPath parsed = ParsePath(path);
  if (parsed.components.empty()) return false;
  const std::string& last = parsed.components.back();
  return last.size() >= 4 && base::AsciiLower(last.substr(last.size() - 4)) == ".add";
}

}  // namespace ace
