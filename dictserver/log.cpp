#include "dictserver/log.h"

#include <sys/stat.h>
#include <sys/uio.h>
// The journal's own fields say where a line was logged from; ours say what happened.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "engine/protocol.h"

namespace dictserver {
namespace {

namespace protocol = ace::protocol;

// Whether standard error is the journal's stream, as $JOURNAL_STREAM ("DEVICE:INODE") says. A
// redirected standard error (a file, a pipe) keeps the variable but not the identity.
bool ToJournal() {
  static const bool to_journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat error_stream {};
    unsigned long long device = 0;
    unsigned long long inode = 0;
    return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           fstat(STDERR_FILENO, &error_stream) == 0 && error_stream.st_dev == device &&
           error_stream.st_ino == inode;
  }();
  return to_journal;
}

void WriteLine(Severity severity, const std::string& line) {
  std::string out = "<" + std::to_string(static_cast<int>(severity)) + ">" + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);  // one write: lines of threads do not mix
}

// fields are "NAME=value"; MESSAGE and PRIORITY come first.
void Send(Severity severity, const std::string& line, const std::vector<std::string>& fields) {
  if (ToJournal()) {
    std::vector<std::string> all = {"MESSAGE=" + line,
                                    "PRIORITY=" + std::to_string(static_cast<int>(severity)),
                                    "SYSLOG_IDENTIFIER=dictserver"};
    all.insert(all.end(), fields.begin(), fields.end());
    std::vector<iovec> pieces;
    pieces.reserve(all.size());
    for (std::string& field : all) pieces.push_back({field.data(), field.size()});
    // libsystemd opens its journal socket on first use and shares it between threads through
    // atomics that ThreadSanitizer cannot see inside the library; one sender at a time makes
    // that sharing visible (a send is one datagram, so the wait is short).
    static std::mutex sending;
    std::lock_guard lock(sending);
    if (sd_journal_sendv(pieces.data(), static_cast<int>(pieces.size())) == 0) return;
  }
  WriteLine(severity, line);
}

}  // namespace

void Log(Severity severity, const std::string& line) { Send(severity, line, {}); }

void Log(Severity severity, const SessionLine& session) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", session.duration.count());
  const std::string peer = EndpointName(session.peer);
  const std::string path = Printable(session.path);
  const std::string user = Printable(session.user);
  const std::string outcome = Printable(session.outcome);
  const std::string tls = session.tls.empty() ? "no" : session.tls;
  const std::string version = tls.substr(0, tls.find(','));
  Send(severity,
       "peer=" + peer + " tls=" + tls + " path=\"" + path + "\" user=\"" + user + "\" outcome=\"" +
           outcome + "\" duration=" + seconds + "s",
       {"DICTSERVER_PEER=" + peer, "DICTSERVER_USER=" + user, "DICTSERVER_PATH=" + path,
        "DICTSERVER_OUTCOME=" + outcome, std::string("DICTSERVER_DURATION=") + seconds,
        "DICTSERVER_TLS=" + version,
        std::string("DICTSERVER_RESUMED=") + (version != tls ? "yes" : "no")});
}

std::string Printable(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text.substr(0, protocol::kQuotedBytes)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c >= 0x7f || c == '"') {
      out += {'\\', 'x', kDigits[c >> 4], kDigits[c & 15]};
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (text.size() > protocol::kQuotedBytes) out += "...";
  return out;
}

std::string EndpointName(const asio::ip::tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

std::string OutcomeOf(UNSIGNED32 code) {
  switch (code) {
    case AE_NOT_SERVED:
      return "refused: not served";
    case AE_NOT_FOUND:
      return "failed: not found";
    case AE_NOT_A_DICTIONARY:
      return "failed: not a dictionary";
    case AE_DAMAGED_DICTIONARY:
      return "failed: damaged dictionary";
    case AE_PERMISSION_DENIED:
      return "failed: permission denied";
    case AE_NOT_A_FOLDER:
      return "failed: not a folder";
    case AE_INVALID_ARGUMENT:
      return "failed: invalid path";
    default:
      return "failed: error " + std::to_string(code);
  }
}

}  // namespace dictserver
