#include "dictserver/log.h"

#include <cstdio>

#include "engine/protocol.h"

namespace dictserver {

namespace protocol = ace::protocol;

void Log(Severity severity, const std::string& line) {
  std::string out = "<" + std::to_string(static_cast<int>(severity)) + ">" + line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);  // one write: lines of threads do not mix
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

std::string Seconds(std::chrono::milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(duration.count()) / 1000);
  return text;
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
