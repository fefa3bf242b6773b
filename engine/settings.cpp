/*
 * Finds the one settings file that applies, reads it and turns its text into a checked Settings
 * value. LoadSettings chooses the path and LoadSettingsFrom does the reading: it lets the INI
 * reader report unknown sections and keys, then converts each value over the defaults. The first
 * problem found ends the load with an exception, so a caller never gets half-read settings.
 */
#include "engine/settings.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/error_text.h"
#include "base/ini.h"
#include "base/text.h"
#include "engine/connection.h"

namespace ace {
namespace {

constexpr const char* kSystemFile = "/etc/ace/ace.ini";

// Empty when no user settings folder can be worked out from the two variables; callers must test
// for that.
std::string UserFile() {
  std::string folder = base::UserConfigFolder(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  return folder.empty() ? "" : folder + "/ace/ace.ini";
}

// Being noreturn, it lets ParseChoice end in a call to it without a return value.
[[noreturn]] void Fail(const std::string& file, const std::string& what, const std::string& fix) {
  throw Error(AE_SETTINGS_ERROR,
              "engine settings " + base::Quoted(file) + ": " + what + "; " + fix);
}

unsigned short ParsePort(const std::string& file, const std::string& text) {
  std::optional<unsigned> value = base::ParseNumber(text, 1u, 65535u);
  if (!value) {
    Fail(file, "[Remote] Port = " + base::Quoted(text) + " is not a port",
         "write a whole number from 1 to 65535, e.g. \"Port = " +
             std::to_string(protocol::kDefaultPort) + "\"");
  }
  // The bounds given to ParseNumber fit in 16 bits, so the cast loses nothing.
  return static_cast<unsigned short>(*value);
}

std::chrono::milliseconds ParseSeconds(const std::string& file, const std::string& key,
                                       const std::string& text) {
  std::optional<std::chrono::milliseconds> seconds = base::ParseSeconds(text);
  if (!seconds) {
    Fail(file, "[Remote] " + key + " = " + base::Quoted(text) + " is not a time in seconds",
         "write a number of seconds from 0.001 to 3600, e.g. \"" + key + " = 5\" or \"" + key +
             " = 0.5\"");
  }
  return *seconds;
}

// value as one of names (any case); names[i] stands for the enumerator of value i.
template <typename Enum, size_t N>
Enum ParseChoice(const std::string& file, const std::string& key, const std::string& value,
                 const std::array<const char*, N>& names) {
  // The list is gathered during the search, so that it is complete if nothing matches: three names
  // give "prefer, require or disable". A match at i is cast straight to the enumerator, so the
  // names must stay in the order of the enum: "require" at index 2 is TlsMode::kRequire.
  std::string choices;
  for (size_t i = 0; i < N; ++i) {
    if (base::EqualsIgnoreCase(value, names[i])) return static_cast<Enum>(i);
    choices += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + names[i];
  }
  Fail(file, "[Remote] " + key + " = " + base::Quoted(value) + " is not a choice",
       "write " + choices);
}

}  // namespace

std::string SettingsSearchOrder() {
  std::string user = UserFile();
  return "the file named by $ACE_SETTINGS, else " +
         (user.empty() ? "~/.config/ace/ace.ini" : user) + ", else " + kSystemFile;
}

Settings LoadSettings() {
  const char* named = std::getenv("ACE_SETTINGS");
  // A file named here is loaded without testing that it exists, so a wrong name is an error and
  // does not fall through to the other places.
  if (named != nullptr && *named != '\0') return LoadSettingsFrom(named);
  std::error_code ec;
  for (const std::string& candidate : {UserFile(), std::string(kSystemFile)}) {
    // The first file that exists is used alone; the two are never merged. With ec given, exists
    // reports a failure as false instead of throwing.
    if (!candidate.empty() && std::filesystem::exists(candidate, ec)) {
      return LoadSettingsFrom(candidate);
    }
  }
  return Settings{};
}

Settings LoadSettingsFrom(const std::string& path) {
  // A FIFO or a device named here is refused by Load without blocking the caller.
  std::optional<base::IniFile> ini = base::IniFile::Load(path);
  // errno still holds the reason why Load failed, so no call that could change it may come
  // between.
  if (!ini && base::IniFile::NotARegularFile(errno)) {
    Fail(path, "is not a regular file", "name the ace.ini file itself");
  }
  if (!ini) {
    Fail(path, std::string("cannot be read (") + base::ErrorText(errno) + ")",
         "create it, make it readable, or point $ACE_SETTINGS at another file");
  }
  // The Remote keys must match the branches below: a key added only here would end in the last
  // else and be read as ChannelBinding. Drives names no keys, as its loop checks them itself.
  const std::vector<std::string> errors =
      ini->Errors({{"Drives", {}},
                   {"Remote",
                    {"Port", "ConnectTimeout", "ReplyTimeout", "TLS", "CAFile", "ChannelBinding",
                     "Certificate", "Key"}}});
  if (!errors.empty()) {
    throw Error(AE_SETTINGS_ERROR, "engine settings " + base::Quoted(path) + ": " + errors.front());
  }

  Settings settings;
  settings.source = path;
  for (const auto& [key, folder] : ini->Section("Drives")) {
    // Clearing bit 0x20 turns a lower-case ASCII letter into upper case: 'd' (0x64) becomes 'D'
    // (0x44). A key that is not exactly one character becomes 0 and fails the range test.
    char upper = key.size() == 1 ? static_cast<char>(key[0] & ~0x20) : 0;
    bool letter = upper >= 'A' && upper <= 'Z';
    if (!letter) {
      Fail(path, "[Drives] key " + base::Quoted(key) + " is not a drive letter",
           "write one letter and its folder, e.g. \"D = /srv/data/d\"");
    }
    if (folder.empty() || folder.front() != '/') {
      Fail(path, "[Drives] " + key + " = " + base::Quoted(folder) + " is not an absolute folder",
           "write the folder from the root, e.g. \"" + key + " = /srv/data/d\"");
    }
    // Stored under the upper-case letter, so "d" and "D" mean the same drive.
    settings.drives[upper] = folder;
  }
  for (const auto& [key, value] : ini->Section("Remote")) {
    if (base::EqualsIgnoreCase(key, "Port")) {
      settings.remote_port = ParsePort(path, value);
    } else if (base::EqualsIgnoreCase(key, "ConnectTimeout")) {
      settings.connect_timeout = ParseSeconds(path, "ConnectTimeout", value);
    } else if (base::EqualsIgnoreCase(key, "ReplyTimeout")) {
      settings.reply_timeout = ParseSeconds(path, "ReplyTimeout", value);
    } else if (base::EqualsIgnoreCase(key, "TLS")) {
      settings.tls = ParseChoice<TlsMode>(
          path, "TLS", value,
          std::array{"disable", "prefer", "require", "verify-ca", "verify-full"});
    } else if (base::EqualsIgnoreCase(key, "CAFile")) {
      settings.ca_file = value;
    } else if (base::EqualsIgnoreCase(key, "Certificate")) {
      settings.certificate = value;
    } else if (base::EqualsIgnoreCase(key, "Key")) {
      settings.key = value;
    } else {
      settings.channel_binding = ParseChoice<ChannelBinding>(
          path, "ChannelBinding", value, std::array{"prefer", "require", "disable"});
    }
  }
  // Checked after the loop, since the two keys may come in either order. With only Certificate
  // given, the text reads "has Certificate without Key".
  if (settings.certificate.empty() != settings.key.empty()) {
    Fail(path,
         std::string("[Remote] has ") + (settings.key.empty() ? "Certificate" : "Key") +
             " without " + (settings.key.empty() ? "Key" : "Certificate"),
         "give both the client certificate and its private key, or neither");
  }
  return settings;
}

}  // namespace ace
