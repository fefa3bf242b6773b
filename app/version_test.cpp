// Reads the version record back from the built Project1 executable.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/files.h"

namespace {

// One ELF note; owner is held without its terminating NUL, description as raw bytes that may
// contain NULs.
struct Note {
  std::string owner;
  uint32_t type;
  std::string description;
};

// The notes in the SHT_NOTE sections of a 64-bit little-endian ELF file.
std::vector<Note> ReadNotes(const std::string& path) {
  const std::string file = testsupport::ReadFile(path);
  Elf64_Ehdr header;
  if (file.size() < sizeof header) return {};
  std::memcpy(&header, file.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
    return {};
  std::vector<Note> notes;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr section;
    // Copied out rather than cast, since the bytes in the string need not be aligned for the
    // struct.
    std::memcpy(&section, file.data() + header.e_shoff + size_t{i} * header.e_shentsize,
                sizeof section);
    if (section.sh_type != SHT_NOTE) continue;
    // The body advances at past header, name and description, so the loop header has no step.
    for (size_t at = section.sh_offset;
         at + sizeof(Elf64_Nhdr) <= section.sh_offset + section.sh_size;) {
      Elf64_Nhdr note;
      std::memcpy(&note, file.data() + at, sizeof note);
      at += sizeof note;
      // Name and description are each padded to four bytes: a size of 9 takes up 12, 8 stays 8 and
      // 0 stays 0.
      const auto padded = [](size_t n) { return (n + 3) / 4 * 4; };
      // n_namesz counts the NUL, so "Project1" has size 9 and 8 characters are taken. The test for
      // zero keeps the unsigned subtraction from wrapping.
      std::string owner = file.substr(at, note.n_namesz ? note.n_namesz - 1 : 0);
      at += padded(note.n_namesz);
      notes.push_back({owner, note.n_type, std::string(file.data() + at, note.n_descsz)});
      at += padded(note.n_descsz);
    }
  }
  return notes;
}

TEST(VersionRecord, ExecutableCarriesFileAndProductVersion) {
  std::optional<Note> version;
  for (const Note& note : ReadNotes(PROJECT1_BINARY_DIR "/app/Project1")) {
    // With several matching notes the last one is kept.
    if (note.owner == "Project1") version = note;
  }
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->type, 1u);
  // Each field ends with a NUL, the last one with the literal's own.
  constexpr char kFields[] =
      "FileVersion=8.0.0.0\0ProductVersion=1.0.0.0\0CompanyName=\0FileDescription=\0"
      "ProductName=";
  EXPECT_EQ(version->description, std::string(kFields, sizeof kFields));
}

}  // namespace
