/*
 * Turns the settings file into a Config and collects a line of text for each problem on the way.
 * LoadConfig parses the file, then hands the parsed sections, one shared Checker and the Config to
 * ReadServer, ReadRoots, ReadTls and ReadMetrics in turn, so problems come out in that order. A
 * reader that rejects a value reports it and goes on with the next key, which lets one run show
 * several mistakes at once. The Config is therefore filled in even when some values were refused,
 * and an empty error list is what tells the caller that it may be used.
 */
#include "dictserver/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <asio/ip/address.hpp>
#include <cerrno>
#include <optional>

#include "base/error_text.h"
#include "base/ini.h"
#include "base/text.h"

namespace fs = std::filesystem;

namespace dictserver {
namespace {

// Checks one file, collecting every problem rather than stopping at the first.
class Checker {
 public:
  Checker(const std::string& path, std::vector<std::string>* errors)
      : path_(path), errors_(errors) {}

  // Joins the parts into one line, e.g. for Port = 70000 under [Server]: the path, then `[Server]
  // Port = "70000" is out of range; write a whole number from 0 to 65535`.
  void Problem(const std::string& where, const std::string& what, const std::string& fix) {
    errors_->push_back(path_ + ": " + where + " " + what + "; " + fix);
  }

  // Callers name Number explicitly: bounds written as plain literals would otherwise make it int,
  // whatever the type of the field.
  template <typename Number>
  std::optional<Number> WholeNumber(const std::string& key, const std::string& text, Number low,
                                    Number high) {
    return WholeNumber("[Server]", key, text, low, high);
  }

  template <typename Number>
  std::optional<Number> WholeNumber(const std::string& section, const std::string& key,
                                    const std::string& text, Number low, Number high) {
    // Nothing comes back for a refused text, so a caller that assigns inside its if leaves the
    // field at its default.
    std::optional<Number> value = base::ParseNumber(text, low, high);
    if (!value) {
      Problem(section + " " + key + " = " + base::Quoted(text), "is out of range",
              "write a whole number from " + std::to_string(low) + " to " + std::to_string(high));
    }
    return value;
  }

  // The range in the message is fixed text, not an argument as in WholeNumber, so it has to be
  // kept in step with base::ParseSeconds.
  std::optional<std::chrono::milliseconds> Seconds(const std::string& key,
                                                   const std::string& text) {
    std::optional<std::chrono::milliseconds> seconds = base::ParseSeconds(text);
    if (!seconds) {
      Problem("[Server] " + key + " = " + base::Quoted(text), "is not a time in seconds",
              "write a number of seconds from 0.001 to 3600, e.g. \"" + key + " = 10\"");
    }
    return seconds;
  }

 private:
  std::string path_;
  // Owned by the caller of LoadConfig; it must not be null and must outlive the Checker.
  std::vector<std::string>* errors_;
};

// Compares ASCII ranges, so the locale plays no part. Longer names such as "DD" are share names.
bool IsDriveLetter(const std::string& name) {
  return name.size() == 1 &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The name of the user this process runs as: the one whose access to the roots counts.
std::string ThisUser() {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  // The effective user, to match the AT_EACCESS checks below, which also go by effective rights.
  const uid_t uid = geteuid();
  // A user without an entry gives 0 with found left null, and an entry too large for the buffer
  // gives an error; both fall back to the number. pw_name points into buffer, so it has to be
  // copied into the returned string here.
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

// The first folder on the way to folder, folder included, that this process may not enter, or
// an empty path when it may enter them all.
fs::path FirstClosedFolder(const fs::path& folder) {
  // Grows by one component a round: /srv/data/d is tried as /, /srv, /srv/data and /srv/data/d.
  fs::path way;
  for (const fs::path& part : folder) {
    way /= part;
    // Entering a folder takes its x right. Other errors, such as a component that does not exist,
    // do not count as closed.
    if (faccessat(AT_FDCWD, way.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) return way;
  }
  return {};
}

// Checks that this process may reach and list a root's folder, telling a folder that is not
// there from one that is closed to the user that runs dictserver. Returns the folder with its
// links resolved, or nothing after reporting the problem.
std::optional<fs::path> ReachableFolder(const std::string& where, const std::string& folder,
                                        Checker& check) {
  std::error_code ec;
  // Fails both for a missing folder and for one behind a folder this process may not enter; ec
  // tells the two apart.
  fs::path real = fs::canonical(folder, ec);
  fs::path closed;
  if (ec == std::errc::permission_denied) {
    closed = FirstClosedFolder(folder);
    if (closed.empty()) closed = folder;  // closed further on, behind a symbolic link
  }
  // Resolving the path does not prove that the folder itself can be used: listing it takes r, and
  // reaching its entries takes x.
  if (!ec && faccessat(AT_FDCWD, real.c_str(), R_OK | X_OK, AT_EACCESS) != 0 && errno == EACCES) {
    closed = real;
  }
  // Must come before the test of ec, or a folder that is merely closed would be reported as
  // missing. When canonical failed, real is empty, so closed equals real just in the case found
  // above, where the root itself is the obstacle.
  if (!closed.empty()) {
    check.Problem(where,
                  "is closed to the user \"" + ThisUser() + "\" that runs dictserver: it may not " +
                      (closed == real ? "read " : "enter ") + base::Quoted(closed.string()),
                  "let a group of that user in: chgrp GROUP and chmod g+x each folder on the way, "
                  "chmod g+rx the root's own");
    return std::nullopt;
  }
  if (ec) {
    check.Problem(where, "does not exist (" + ec.message() + ")",
                  "create the folder (mkdir -p " + folder + ") or correct the path");
    return std::nullopt;
  }
  if (!fs::is_directory(real, ec)) {
    check.Problem(where, "is not a folder", "name a folder, not a file");
    return std::nullopt;
  }
  return real;
}

// Keys match in any case, and a key that is absent leaves the default from Config.
void ReadServer(const base::IniFile& ini, Checker& check, Config* config) {
  for (const auto& [key, value] : ini.Section("Server")) {
    if (base::EqualsIgnoreCase(key, "Listen")) {
      asio::error_code ec;
      // Parses the text without any name lookup, so a host name such as "localhost" is refused.
      asio::ip::make_address(value, ec);
      if (ec) {
        check.Problem("[Server] Listen = " + base::Quoted(value), "is not an IP address",
                      "write an address such as 127.0.0.1, ::1, or 0.0.0.0 for every interface");
      }
      config->listen = value;
    } else if (base::EqualsIgnoreCase(key, "Port")) {
      if (auto port = check.WholeNumber<unsigned>("Port", value, 0, 65535)) {
        // The range check up to 65535 has made sure that the value fits.
        config->port = static_cast<unsigned short>(*port);
      }
    } else if (base::EqualsIgnoreCase(key, "MaxSessions")) {
      if (auto sessions = check.WholeNumber<size_t>("MaxSessions", value, 1, 1000000)) {
        config->max_sessions = *sessions;
      }
    } else if (base::EqualsIgnoreCase(key, "MaxSessionsPerPeer")) {
      if (auto sessions = check.WholeNumber<size_t>("MaxSessionsPerPeer", value, 1, 1000000)) {
        config->max_sessions_per_peer = *sessions;
      }
    } else if (base::EqualsIgnoreCase(key, "PeerPrefix6")) {
      if (auto bits = check.WholeNumber<unsigned>("PeerPrefix6", value, 1, 128)) {
        config->peer_prefix6 = *bits;
      }
    } else if (base::EqualsIgnoreCase(key, "IdleTimeout")) {
      if (auto timeout = check.Seconds("IdleTimeout", value)) config->idle_timeout = *timeout;
    } else if (base::EqualsIgnoreCase(key, "LoginIdleTimeout")) {
      if (auto timeout = check.Seconds("LoginIdleTimeout", value)) {
        config->login_idle_timeout = *timeout;
      }
    } else if (base::EqualsIgnoreCase(key, "HandshakeTimeout")) {
      if (auto timeout = check.Seconds("HandshakeTimeout", value)) {
        config->handshake_timeout = *timeout;
      }
    } else if (base::EqualsIgnoreCase(key, "MessageTimeout")) {
      if (auto timeout = check.Seconds("MessageTimeout", value)) {
        config->message_timeout = *timeout;
      }
    } else if (base::EqualsIgnoreCase(key, "MaxMessage")) {
      if (auto size = check.WholeNumber<uint32_t>("MaxMessage", value, 256, 16 * 1024 * 1024)) {
        config->max_message = *size;
      }
    } else if (base::EqualsIgnoreCase(key, "KeepaliveIdle")) {
      // The kernel takes whole seconds.
      if (auto seconds = check.WholeNumber<unsigned>("KeepaliveIdle", value, 1, 3600)) {
        config->keepalive.idle_before_probe = std::chrono::seconds(*seconds);
      }
    } else if (base::EqualsIgnoreCase(key, "KeepaliveInterval")) {
      if (auto seconds = check.WholeNumber<unsigned>("KeepaliveInterval", value, 1, 3600)) {
        config->keepalive.probe_interval = std::chrono::seconds(*seconds);
      }
    } else if (base::EqualsIgnoreCase(key, "KeepaliveProbes")) {
      if (auto probes = check.WholeNumber<int>("KeepaliveProbes", value, 1, 100)) {
        config->keepalive.probes = *probes;
      }
    } else {
      // This list is written by hand: a new key needs its branch above and its name here.
      check.Problem(
          "[Server]", "has an unknown key " + base::Quoted(key),
          "use Listen, Port, MaxSessions, MaxSessionsPerPeer, PeerPrefix6, HandshakeTimeout, "
          "MessageTimeout, IdleTimeout, LoginIdleTimeout, MaxMessage, KeepaliveIdle, "
          "KeepaliveInterval or KeepaliveProbes");
    }
  }
}

void ReadRoots(const base::IniFile& ini, Checker& check, Config* config) {
  for (const auto& [key, folder] : ini.Section("Roots")) {
    const std::string where = "[Roots] " + key + " = " + base::Quoted(folder);
    // These characters separate the parts of a client's path, so a name holding one could not be a
    // single component.
    if (key.find_first_of("\\/:") != std::string::npos) {
      check.Problem(where, "does not name a drive letter or a share",
                    "write a letter (D = /srv/data/d) or a share name without \\, / or : "
                    "(company = /srv/company)");
      continue;
    }
    // A relative folder would depend on the directory the server was started in.
    if (folder.empty() || folder.front() != '/') {
      check.Problem(where, "is not an absolute folder", "write the folder from the root");
      continue;
    }
    std::optional<fs::path> real = ReachableFolder(where, folder, check);
    if (!real) continue;
    std::string name = key;
    // Clears the ASCII case bit: 'd' (0x64) becomes 'D' (0x44), and 'D' stays as it is. Share
    // names keep the case they were written in.
    if (IsDriveLetter(key)) name[0] = static_cast<char>(key[0] & ~0x20);
    // Keeps the resolved folder, not the text of the line, as Root::folder promises.
    config->roots.push_back({name, *real});
  }
  // A root that is there but wrong has been told above, with its own fix.
  if (ini.Section("Roots").empty()) {
    check.Problem("[Roots]", "serves no folder", "add a line such as \"D = /srv/data/d\"");
  }
}

// Gathers the keys in a local TlsConfig and hands it over at the end, so a section with a problem
// leaves config->tls unset. The files are not opened here.
void ReadTls(const base::IniFile& ini, Checker& check, Config* config) {
  if (ini.Section("TLS").empty()) return;  // no [TLS], or one without keys: plain TCP only
  TlsConfig tls;
  bool sound = true;
  for (const auto& [key, file] : ini.Section("TLS")) {
    // An empty value passes: for Certificate or Key the check after the loop reports it, and an
    // empty ClientCA means that clients need no certificate.
    if (!file.empty() && file.front() != '/') {
      sound = false;
      check.Problem("[TLS] " + key + " = " + base::Quoted(file), "is not an absolute file name",
                    "write the file from the root, e.g. /etc/dictserver/server.pem");
    }
    if (base::EqualsIgnoreCase(key, "Certificate")) {
      // Stored even when the name is relative, so that the check after the loop does not also call
      // it absent.
      tls.certificate = file;
    } else if (base::EqualsIgnoreCase(key, "Key")) {
      tls.key = file;
    } else if (base::EqualsIgnoreCase(key, "ClientCA")) {
      tls.client_ca = file;
    } else {
      sound = false;
      check.Problem("[TLS]", "has an unknown key " + base::Quoted(key),
                    "use Certificate, Key or ClientCA");
    }
  }
  if (tls.certificate.empty() || tls.key.empty()) {
    sound = false;
    check.Problem("[TLS]", "needs both Certificate and Key",
                  "name the PEM files of the server's certificate chain and of its private key, "
                  "or remove [TLS] to serve plain TCP only");
  }
  if (sound) config->tls = tls;
}

void ReadMetrics(const base::IniFile& ini, Checker& check, Config* config) {
  if (ini.Section("Metrics").empty()) return;
  MetricsConfig metrics;
  bool has_port = false;
  for (const auto& [key, value] : ini.Section("Metrics")) {
    if (base::EqualsIgnoreCase(key, "Listen")) {
      asio::error_code ec;
      asio::ip::make_address(value, ec);
      if (ec) {
        check.Problem("[Metrics] Listen = " + base::Quoted(value), "is not an IP address",
                      "write an address such as 127.0.0.1 (the default) or ::1");
      }
      metrics.listen = value;
    } else if (base::EqualsIgnoreCase(key, "Port")) {
      // Set before the value is checked: "Port = 99999" is then reported as out of range, and not
      // a second time as a missing Port.
      has_port = true;
      if (auto port = check.WholeNumber<unsigned>("[Metrics]", "Port", value, 0, 65535)) {
        metrics.port = static_cast<unsigned short>(*port);
      }
    } else {
      check.Problem("[Metrics]", "has an unknown key " + base::Quoted(key), "use Listen or Port");
    }
  }
  // Port has to be written out, since the default of 0 would otherwise quietly mean a free port.
  if (!has_port) {
    check.Problem("[Metrics]", "has no Port",
                  "add a line such as \"Port = 9262\", or remove [Metrics] to serve no metrics");
    return;
  }
  config->metrics = metrics;
}

}  // namespace

Config LoadConfig(const std::string& path, std::vector<std::string>* errors) {
  Config config;
  Checker check(path, errors);
  std::optional<base::IniFile> ini = base::IniFile::Load(path);
  // Load leaves its reason in errno, so a call that may change errno must not come between it and
  // these two checks.
  if (!ini && base::IniFile::NotARegularFile(errno)) {
    errors->push_back(path + ": is not a regular file; name the settings file itself");
    return config;
  }
  if (!ini) {
    errors->push_back(path + ": cannot be read (" + base::ErrorText(errno) +
                      "); check the name and its permissions");
    return config;
  }
  // [Server], [Roots], [TLS] and [Metrics] check their own keys below, with their own fixes.
  for (const std::string& problem :
       ini->Errors({{"Server", {}}, {"Roots", {}}, {"TLS", {}}, {"Metrics", {}}})) {
    // Problems in the file's form do not end the run; the sections that were read are still
    // checked.
    errors->push_back(path + ": ");
    errors->back() += problem;
  }
  ReadServer(*ini, check, &config);
  ReadRoots(*ini, check, &config);
  ReadTls(*ini, check, &config);
  ReadMetrics(*ini, check, &config);
  return config;
}

}  // namespace dictserver
