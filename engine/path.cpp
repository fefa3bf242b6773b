#include "engine/path.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "base/ini.h"
#include "engine/connection.h"

namespace fs = std::filesystem;

namespace ace {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Splits on both separators, dropping empty components and ".".
std::vector<std::string> SplitComponents(std::string_view text) {
  std::vector<std::string> components;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") components.emplace_back(part);
    start = end + 1;
  }
  return components;
}

// "host", "host:port", "[v6]" or "[v6]:port". False when the form is broken.
bool ParseServer(std::string_view server, std::string* host, unsigned short* port) {
  std::string_view port_text;
  if (!server.empty() && server.front() == '[') {
    size_t close = server.find(']');
    if (close == std::string_view::npos) return false;
    *host = std::string(server.substr(1, close - 1));
    std::string_view after = server.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port_text = after.substr(1);
      if (port_text.empty()) return false;
    }
  } else {
    size_t colon = server.find(':');
    *host = std::string(server.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = server.substr(colon + 1);
      if (port_text.empty()) return false;
    }
  }
  if (host->empty()) return false;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value == 0 ||
        value > 65535) {
      return false;
    }
    *port = static_cast<unsigned short>(value);
  }
  return true;
}

std::string JoinForText(const std::vector<std::string>& components) {
  std::string text;
  for (const std::string& component : components) {
    if (!text.empty()) text += '/';
    text += component;
  }
  return text;
}

// True when path lies at or below root; both absolute and free of "." and "..".
bool IsWithin(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the trailing empty element of "/srv/root/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Finds the entry of a folder whose name equals a given name in ASCII case. Each folder is listed
// once per walk, so that a path that keeps returning to a large folder ("x/../x/../...") costs
// one listing, not one per visit. Several candidates (a case-sensitive file system may hold "A"
// and "a") resolve to the smallest, so the choice is stable. An unreadable folder gives no match.
class CaseInsensitiveLookup {
 public:
  std::optional<std::string> Find(const std::string& folder, const std::string& name) {
    auto [listing, added] = listings_.try_emplace(folder);
    if (added) {
      std::error_code ec;
      for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        auto [slot, fresh] = listing->second.try_emplace(base::AsciiLower(entry), entry);
        if (!fresh && entry < slot->second) slot->second = entry;
      }
    }
    auto match = listing->second.find(base::AsciiLower(name));
    if (match == listing->second.end()) return std::nullopt;
    return match->second;
  }

 private:
  // folder -> lower-case name -> the name as it is on disk
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> listings_;
};

}  // namespace

ParsedPath ParsePath(const std::string& text) {
  ParsedPath parsed;
  std::string_view rest = text;
  if (rest.size() >= 2 && IsSeparator(rest[0]) && IsSeparator(rest[1])) {
    parsed.kind = ParsedPath::Kind::kUnc;
    rest.remove_prefix(2);
    size_t end = 0;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    // A broken server part leaves host empty: the caller that needs a host reports it.
    if (!ParseServer(rest.substr(0, end), &parsed.host, &parsed.port)) {
      parsed.host.clear();
      parsed.port = 0;
    }
    rest.remove_prefix(end);
    std::vector<std::string> components = SplitComponents(rest);
    if (!components.empty()) {
      parsed.share = components.front();
      components.erase(components.begin());
    }
    parsed.components = std::move(components);
    return parsed;
  }
  if (rest.size() >= 2 && IsAsciiLetter(rest[0]) && rest[1] == ':') {
    parsed.kind = ParsedPath::Kind::kDrive;
    parsed.drive = static_cast<char>(rest[0] & ~0x20);
    rest.remove_prefix(2);
  } else if (!rest.empty() && IsSeparator(rest[0])) {
    parsed.kind = ParsedPath::Kind::kAbsolute;
  }
  parsed.components = SplitComponents(rest);
  return parsed;
}

fs::path CurrentFolder(const std::string& typed_path) {
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  if (ec) {
    throw Error(AE_NOT_FOUND, "\"" + typed_path +
                                  "\" is relative, but the current folder cannot be read (" +
                                  ec.message() + "); give an absolute path");
  }
  return current;
}

fs::path ResolveBelow(const fs::path& base, const std::vector<std::string>& components,
                      bool confine) {
  // The walk keeps one string and, per component below base, where it begins, so that ".." is a
  // truncation and a 64 KiB path costs no more than its length. Only components below an
  // existing folder are looked up; once one is missing, the rest cannot exist.
  struct Step {
    size_t begin;   // where this component starts in walk (before its separator)
    bool exists;    // it exists, with symbolic links followed
    bool dangling;  // a symbolic link to nothing
  };
  std::string walk = base.string();
  std::vector<Step> steps;
  CaseInsensitiveLookup lookup;
  for (const std::string& component : components) {
    if (component.find('/') != std::string::npos || component.find('\0') != std::string::npos) {
      throw Error(AE_INVALID_ARGUMENT, "path component \"" + component +
                                           "\" holds a separator or a NUL character; write the "
                                           "path with one name between separators");
    }
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      // At base ".." stays there, as it does at a drive's root, unless confined.
      if (!steps.empty()) {
        walk.resize(steps.back().begin);
        steps.pop_back();
      } else if (confine) {
        throw Error(AE_NOT_SERVED, "path \"" + JoinForText(components) +
                                       "\" climbs above its served root with \"..\"; name a "
                                       "file or folder inside the served drive or share");
      }
      continue;
    }
    Step step{walk.size(), false, false};
    bool parent_exists = steps.empty() || steps.back().exists;
    if (!walk.empty() && walk.back() != '/') walk += '/';
    const size_t name_at = walk.size();
    walk += component;
    if (parent_exists) {
      std::error_code ec;
      fs::file_status link = fs::symlink_status(walk, ec);
      if (!fs::exists(link)) {
        std::optional<std::string> match = lookup.Find(walk.substr(0, name_at), component);
        if (match) {
          walk.replace(name_at, std::string::npos, *match);
          link = fs::symlink_status(walk, ec);
        }
      }
      step.exists = fs::exists(link) && (!fs::is_symlink(link) || fs::exists(fs::status(walk, ec)));
      step.dangling = fs::is_symlink(link) && !step.exists;
    }
    steps.push_back(step);
  }
  fs::path result = walk;
  if (!confine) return result;

  std::error_code ec;
  fs::path real_base = fs::canonical(base, ec);
  if (ec) {
    throw Error(AE_NOT_SERVED,
                "the served root of this path is missing on the server; ask its administrator "
                "to check the server's [Roots]");
  }
  // What lies past the existing part is plain names below it, so checking that part suffices;
  // a dangling link is refused, since its target could appear later outside the root.
  auto first_missing =
      std::find_if(steps.begin(), steps.end(), [](const Step& s) { return !s.exists; });
  bool dangling = std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.dangling; });
  fs::path existing = first_missing == steps.end() ? walk : walk.substr(0, first_missing->begin);
  fs::path real_existing = fs::canonical(existing, ec);
  if (ec) {
    UNSIGNED32 code = ec == std::errc::permission_denied ? AE_PERMISSION_DENIED : AE_NOT_SERVED;
    throw Error(code, "path \"" + JoinForText(components) + "\" cannot be checked on the server (" +
                          ec.message() + "); ask its administrator to check the permissions");
  }
  if (dangling || !IsWithin(real_existing, real_base)) {
    throw Error(AE_NOT_SERVED, "path \"" + JoinForText(components) +
                                   "\" leads out of its served root through a symbolic link; "
                                   "the server opens only what lies inside its roots");
  }
  return result;
}

}  // namespace ace
