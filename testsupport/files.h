// Test support: a file's whole content as bytes, and a file written whole. Thread-safe.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

// Every byte of file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

// Replaces file's content by bytes.
void WriteFile(const std::filesystem::path& file, const std::string& bytes);

}  // namespace testsupport
