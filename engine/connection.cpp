/*
 * Finds the folder that a relative path starts from, or raises an error quoting the path as typed.
 */
#include "engine/connection.h"

#include <system_error>

#include "protocol/codes.h"

namespace fs = std::filesystem;

namespace ace {

fs::path CurrentFolder(const std::string& typed_path) {
  std::error_code ec;
  // With ec, a failure is reported here instead of thrown as filesystem_error.
  fs::path current = fs::current_path(ec);
  if (ec) {
    throw Error(code::kNotFound, "\"" + typed_path +
                                     "\" is relative, but the current folder cannot be read (" +
                                     ec.message() + "); give an absolute path");
  }
  return current;
}

}  // namespace ace
