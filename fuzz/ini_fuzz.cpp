// Fuzzes the settings-file reader with any text, and reads back every key it found, as the
// engine and the server do.
#include <cstdint>
#include <string>

#include "base/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::IniFile ini = base::IniFile::Parse(std::string(reinterpret_cast<const char*>(data), size));
  for (const std::string& section : ini.SectionNames()) {
    for (const auto& [key, value] : ini.Section(section)) {
      ini.Get(section, key);
      base::ParseSeconds(value);
      base::ParseNumber<unsigned>(value, 0, 65535);
    }
  }
  return 0;
}
