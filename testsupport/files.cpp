/*
 * Moves whole files through streams local to each call, in binary mode so that no newline
 * translation alters the bytes.
 */
#include "testsupport/files.h"

#include <fstream>
#include <iterator>

namespace testsupport {

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace testsupport
