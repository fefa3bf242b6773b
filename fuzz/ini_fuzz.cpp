// Fuzzes the settings-file reader with any text: its errors, and every key of the sections that
// the program, the engine and the server read, as they read them.
#include <cstdint>
#include <string>

#include "base/ini.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::IniFile ini = base::IniFile::Parse(std::string(reinterpret_cast<const char*>(data), size));
  ini.Errors({});
  for (const char* section : {"Connection", "Drives", "Remote", "Server", "Roots", "TLS"}) {
    for (const auto& [key, value] : ini.Section(section)) {
      ini.Get(section, key);
      base::ParseSeconds(value);
      base::ParseNumber<unsigned>(value, 0, 65535);
    }
  }
  return 0;
}
