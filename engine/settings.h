// The engine's settings, from ace.ini: the file named by $ACE_SETTINGS if that is set, else
// ace/ace.ini in the user's settings folder ($XDG_CONFIG_HOME, else ~/.config), else
// /etc/ace/ace.ini; no file at all means the defaults. The file is in the INI dialect of
// base/ini.h.
//
//   [Drives]             D = /srv/data/d      a drive letter and the folder it stands for
//   [Remote]             Port = 6262          the dictserver port on this machine and default
//                                             port of \\host\share paths
//                        ConnectTimeout = 5   seconds to wait for a server to accept
//                        ReplyTimeout = 5     seconds to wait for each answer of a server
//                        TLS = prefer         disable | prefer | require | verify-ca |
//                                             verify-full (see TlsMode)
//                        CAFile = FILE        the CA certificates (PEM) that verify-ca and
//                                             verify-full trust; empty: the system's
//                        ChannelBinding = prefer   prefer | require | disable
//                        Certificate = FILE   a client certificate (PEM chain) for servers that
//                                             ask for one ([TLS] ClientCA); empty: none
//                        Key = FILE           its private key (PEM), private (see
//                                             private_key_file.h); both or neither
// CAFile, Certificate and Key must name regular files: a FIFO or a device is refused at once,
// never waited on. Timeouts may be fractional (0.5) and lie between 0.001 and 3600 seconds. Any
// other section or key is an error, so that a typo does not go unseen.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "protocol/wire.h"

namespace ace {

// How the remote client uses TLS, as the best-known database clients name the modes:
//   disable      never; paths and user names travel in clear
//   prefer       TLS when the server offers it, else plain TCP; the certificate is not checked
//   require      TLS or nothing; the certificate is not checked
//   verify-ca    TLS, with a certificate issued by a CA of CAFile
//   verify-full  as verify-ca, and the certificate names the host that the path names
enum class TlsMode { kDisable, kPrefer, kRequire, kVerifyCa, kVerifyFull };

// Whether a login over TLS is bound to the TLS channel (SCRAM-SHA-256-PLUS, tls-exporter):
//   prefer   bound whenever TLS is used; plain TCP logs in without binding
//   require  a login that cannot be bound (no TLS) is refused by the client
//   disable  never bound (SCRAM-SHA-256)
// Under prefer and require a login over TLS is bound or not sent: a server that says it cannot
// bind is refused (only a relay in between makes dictserver say so), and TLS 1.2 without the
// extended master secret is refused under every setting (see tls_binding.h).
enum class ChannelBinding { kPrefer, kRequire, kDisable };

struct Settings {
  std::string source;                  // the file they came from; empty for the defaults
  std::map<char, std::string> drives;  // upper-case letter -> folder
  unsigned short remote_port = protocol::kDefaultPort;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds reply_timeout{5000};
  TlsMode tls = TlsMode::kPrefer;
  std::string ca_file;
  ChannelBinding channel_binding = ChannelBinding::kPrefer;
  std::string certificate;  // the client certificate; empty: none
  std::string key;          // its private key
};

// Loads the settings as described above. Throws ace::Error(AE_SETTINGS_ERROR) when the file
// chosen cannot be read or holds a bad value, naming the file, the line or key, and the fix.
// An ACE_SETTINGS that is set but empty counts as not set.
Settings LoadSettings();
Settings LoadSettingsFrom(const std::string& path);

// Where LoadSettings looks, in order, for texts that tell the user where to write a setting.
std::string SettingsSearchOrder();

}  // namespace ace
