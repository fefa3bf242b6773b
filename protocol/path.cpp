#include "protocol/path.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "base/text.h"
#include "protocol/codes.h"
#include "protocol/error.h"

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

// The one rule for "dictionary or folder": the last component ends in ".ADD", in any case.
bool EndsInAdd(const std::vector<std::string>& components) {
  if (components.empty()) return false;
  const std::string& last = components.back();
  return last.size() >= 4 && base::AsciiLower(last.substr(last.size() - 4)) == ".add";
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

// A folder's entries: lower-case name -> the name as it is on disk.
using Listing = std::unordered_map<std::string, std::string>;

// Listings shared by every thread of the process, so that a lookup of a missing name costs one
// listing of its folder until the folder changes, not one per request. A listing holds while the
// folder keeps its identity and modification time; one taken within a second of the folder's last
// change is not kept, as a second change within the same clock tick could leave that time as it
// was. Bounded in count and in names, dropping the least recently used.
class ListingCache {
 public:
  static ListingCache& Get() {
    static ListingCache* cache = new ListingCache;  // used by threads until the process ends
    return *cache;
  }

  // The listing of folder; empty when it cannot be read.
  std::shared_ptr<const Listing> ListingOf(const std::string& folder) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) return std::make_shared<Listing>();
    Key key{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    {
      std::lock_guard lock(mutex_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
          entries_.splice(entries_.begin(), entries_, it);
          return it->second;
        }
      }
    }
    auto listing = std::make_shared<Listing>();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string entry = it->path().filename().string();
      auto [slot, fresh] = listing->try_emplace(base::AsciiLower(entry), entry);
      if (!fresh && entry < slot->second) slot->second = entry;
    }
    if (!ec && std::time(nullptr) - st.st_mtim.tv_sec >= 1 && listing->size() <= kMaxNames) {
      std::lock_guard lock(mutex_);
      while (!entries_.empty() &&
             (entries_.size() >= kMaxListings || names_ + listing->size() > kMaxNames)) {
        names_ -= entries_.back().second->size();
        entries_.pop_back();
      }
      names_ += listing->size();
      entries_.emplace_front(key, listing);
    }
    return listing;
  }

 private:
  struct Key {
    dev_t device;
    ino_t inode;
    time_t seconds;
    long nanoseconds;
    bool operator==(const Key& other) const {
      return device == other.device && inode == other.inode && seconds == other.seconds &&
             nanoseconds == other.nanoseconds;
    }
  };
  static constexpr size_t kMaxListings = 64;
  static constexpr size_t kMaxNames = 200000;  // about 20 MiB

  std::mutex mutex_;
  std::list<std::pair<Key, std::shared_ptr<const Listing>>> entries_;  // most recent first
  size_t names_ = 0;
};

// Finds the entry of a folder whose name equals a given name in ASCII case. Each folder is looked
// up once per walk, so that a path that keeps returning to a large folder ("x/../x/../...") costs
// one lookup, not one per visit. Several candidates (a case-sensitive file system may hold "A"
// and "a") resolve to the smallest, so the choice is stable. An unreadable folder gives no match.
class CaseInsensitiveLookup {
 public:
  std::optional<std::string> Find(const std::string& folder, const std::string& name) {
    auto [listing, added] = listings_.try_emplace(folder);
    if (added) listing->second = ListingCache::Get().ListingOf(folder);
    auto match = listing->second->find(base::AsciiLower(name));
    if (match == listing->second->end()) return std::nullopt;
    return match->second;
  }

 private:
  std::unordered_map<std::string, std::shared_ptr<const Listing>> listings_;
};

// openat(2) of relative below folder; with Links::kRefuse one that neither follows a symbolic link
// nor leaves folder.
base::UniqueFd OpenBelow(int folder, const std::string& relative, int flags, Links links) {
  if (links == Links::kFollow)
    return base::UniqueFd(openat(folder, relative.c_str(), flags | O_CLOEXEC));
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (int attempt = 0; attempt < 8; ++attempt) {
    long fd = syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return base::UniqueFd(static_cast<int>(fd));
    if (errno == EAGAIN || errno == EINTR) continue;
    if (errno != ENOSYS) return base::UniqueFd();
    break;
  }
  // A kernel without openat2: one component at a time, none of them a link.
  base::UniqueFd current(fcntl(folder, F_DUPFD_CLOEXEC, 0));
  std::vector<std::string> parts = SplitComponents(relative);
  for (size_t i = 0; i < parts.size() && current.valid(); ++i) {
    if (parts[i] == "..") {
      errno = EXDEV;
      return base::UniqueFd();
    }
    const bool last = i + 1 == parts.size();
    current =
        base::UniqueFd(openat(current.get(), parts[i].c_str(),
                              (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC));
  }
  if (parts.empty() && current.valid()) {
    return base::UniqueFd(openat(current.get(), ".", flags | O_CLOEXEC));
  }
  return current;
}

// Looks at opened->name in opened->folder. A symbolic link is refused with ELOOP, or followed
// (Links::kFollow) by moving folder and name to where it leads, so that folder is the one that
// holds the entry itself (where a dictionary's journal lies). Returns 0 or an errno.
int LookAtEntry(Links links, OpenedEntry* opened) {
  for (int hops = 0; hops < 40; ++hops) {
    if (fstatat(opened->folder.get(), opened->name.c_str(), &opened->status, AT_SYMLINK_NOFOLLOW) !=
        0) {
      return errno;
    }
    if (!S_ISLNK(opened->status.st_mode)) return 0;
    if (links == Links::kRefuse) return ELOOP;
    std::string target(PATH_MAX, '\0');
    ssize_t size =
        readlinkat(opened->folder.get(), opened->name.c_str(), target.data(), target.size());
    if (size < 0) return errno;
    target.resize(static_cast<size_t>(size));
    const fs::path leads_to = target;
    if (leads_to.has_parent_path()) {
      opened->folder = base::UniqueFd(openat(opened->folder.get(), leads_to.parent_path().c_str(),
                                             O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!opened->folder.valid()) return errno;
    }
    opened->name = leads_to.has_filename() ? leads_to.filename().string() : ".";
  }
  return ELOOP;
}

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
    parsed.dictionary = EndsInAdd(parsed.components);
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
  parsed.dictionary = EndsInAdd(parsed.components);
  return parsed;
}

bool NamesDictionary(const std::string& path) { return ParsePath(path).dictionary; }

fs::path ResolveBelow(const fs::path& base, const std::vector<std::string>& components,
                      bool confine) {
  // The walk keeps one string and, per component below base, where it begins, so that ".." is a
  // truncation and a 64 KiB path costs no more than its length. Only components below an
  // existing folder are looked up; once one is missing, the rest cannot exist.
  struct Step {
    size_t begin;   // where this component starts in walk (before its separator)
    bool exists;    // it exists, with symbolic links followed
    bool link;      // a symbolic link
    bool dangling;  // a symbolic link to nothing
  };
  std::string walk = base.string();
  std::vector<Step> steps;
  CaseInsensitiveLookup lookup;
  for (const std::string& component : components) {
    if (component.find('/') != std::string::npos || component.find('\0') != std::string::npos) {
      throw Error(code::kInvalidArgument, "path component \"" + component +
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
        throw Error(code::kNotServed, "path \"" + JoinForText(components) +
                                          "\" climbs above its served root with \"..\"; name a "
                                          "file or folder inside the served drive or share");
      }
      continue;
    }
    Step step{walk.size(), false, false, false};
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
      step.link = fs::is_symlink(link);
      step.dangling = step.link && !step.exists;
    }
    steps.push_back(step);
  }
  fs::path result = walk;
  if (!confine) return result;

  // What lies past the existing part is plain names below it, so checking that part suffices;
  // a dangling link is refused, since its target could appear later outside the root.
  auto first_missing =
      std::find_if(steps.begin(), steps.end(), [](const Step& s) { return !s.exists; });
  bool dangling = std::any_of(steps.begin(), steps.end(), [](const Step& s) { return s.dangling; });
  const bool linked =
      dangling || std::any_of(steps.begin(), first_missing, [](const Step& s) { return s.link; });
  auto root_missing = [] {
    return Error(code::kNotServed,
                 "the served root of this path is missing on the server; ask its administrator "
                 "to check the server's [Roots]");
  };
  std::error_code ec;
  // Without a link among the names, the existing part is plain folders below base, inside it.
  if (!linked) {
    if (!fs::is_directory(base, ec)) throw root_missing();
    return result;
  }
  const fs::path real_base = fs::canonical(base, ec);
  if (ec) throw root_missing();
  fs::path existing = first_missing == steps.end() ? walk : walk.substr(0, first_missing->begin);
  fs::path real_existing = fs::canonical(existing, ec);
  if (ec) {
    const uint32_t failure =
        ec == std::errc::permission_denied ? code::kPermissionDenied : code::kNotServed;
    throw Error(failure, "path \"" + JoinForText(components) +
                             "\" cannot be checked on the server (" + ec.message() +
                             "); ask its administrator to check the permissions");
  }
  if (dangling || !IsWithin(real_existing, real_base)) {
    throw Error(code::kNotServed, "path \"" + JoinForText(components) +
                                      "\" leads out of its served root through a symbolic link; "
                                      "the server opens only what lies inside its roots");
  }
  return result;
}

int OpenBeneath(const fs::path& base, const fs::path& relative, Links links, OpenedEntry* opened) {
  base::UniqueFd base_folder(open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base_folder.valid()) return errno;
  const std::string parent = relative.parent_path().string();
  opened->name = relative.filename().empty() ? "." : relative.filename().string();
  opened->folder = parent.empty()
                       ? std::move(base_folder)
                       : OpenBelow(base_folder.get(), parent, O_PATH | O_DIRECTORY, links);
  if (!opened->folder.valid()) return errno;
  if (int error = LookAtEntry(links, opened); error != 0) return error;
  if (!S_ISREG(opened->status.st_mode) && !S_ISDIR(opened->status.st_mode)) return 0;
  opened->entry = OpenBelow(opened->folder.get(), opened->name, O_RDONLY | O_NONBLOCK, links);
  if (!opened->entry.valid()) return errno;
  // What was opened may differ from what was looked at, if it was swapped meanwhile.
  if (fstat(opened->entry.get(), &opened->status) != 0) return errno;
  return 0;
}

}  // namespace ace
