#include "dictserver/opening.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <list>
#include <optional>
#include <system_error>

#include "base/ini.h"
#include "dictionary/dictionary.h"
#include "engine/connection.h"

namespace fs = std::filesystem;

namespace dictserver {
namespace {

std::string Quoted(const std::string& client_path) { return "\"" + client_path + "\""; }

// Verifiers read lately, per worker thread, so that a busy server does not open SQLite for
// every login. An entry holds while the file keeps its identity and change times (device, inode,
// size, mtime, ctime): a password changed or a user removed with dictadmin changes them, and is
// seen at the next login. A file changed within the last two seconds is not cached, as a change
// within the same clock tick could leave its times as they were. Unknown users are cached like
// known ones, so that the time a login takes does not tell which names exist.
class VerifierCache {
 public:
  struct Key {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
    std::string user;  // lower case

    bool operator==(const Key& other) const {
      return device == other.device && inode == other.inode && size == other.size &&
             Same(modified, other.modified) && Same(changed, other.changed) && user == other.user;
    }
    static bool Same(const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }
  };

  // The key of user in the file at path, if the file may be cached.
  static std::optional<Key> KeyOf(const fs::path& path, const std::string& user) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (std::time(nullptr) - st.st_ctim.tv_sec < 2) return std::nullopt;
    return Key{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, base::AsciiLower(user)};
  }

  const dictionary::Verifier* Find(const Key& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) {
        entries_.splice(entries_.begin(), entries_, it);  // most recent first
        return &entries_.front().second;
      }
    }
    return nullptr;
  }

  void Remember(Key key, dictionary::Verifier verifier) {
    if (entries_.size() >= kEntries) entries_.pop_back();
    entries_.emplace_front(std::move(key), std::move(verifier));
  }

 private:
  static constexpr size_t kEntries = 64;
  std::list<std::pair<Key, dictionary::Verifier>> entries_;
};

dictionary::Verifier ReadVerifier(const std::string& client_path, const fs::path& resolved,
                                  const std::string& user) {
  const std::string where = "data dictionary " + Quoted(client_path);
  try {
    return dictionary::Dictionary::OpenReadOnly(resolved.string()).VerifierFor(user);
  } catch (const dictionary::Error& e) {
    switch (e.kind()) {
      case dictionary::ErrorKind::kNotFound:
        throw ace::Error(AE_NOT_FOUND, where + " not found on the server; check the path");
      case dictionary::ErrorKind::kNotAFile:
      case dictionary::ErrorKind::kNotADictionary:
        throw ace::Error(AE_NOT_A_DICTIONARY,
                         Quoted(client_path) +
                             " is not a data dictionary; a path ending in \".ADD\" must name a "
                             "dictionary file made with \"dictadmin create\"");
      case dictionary::ErrorKind::kDamaged:
        throw ace::Error(AE_DAMAGED_DICTIONARY,
                         where +
                             " is damaged (truncated or corrupt); ask the server's "
                             "administrator to restore it from a backup");
      case dictionary::ErrorKind::kPermissionDenied:
        throw ace::Error(AE_PERMISSION_DENIED, "the server may not read " + where +
                                                   "; ask the server's administrator for access");
      default:
        throw ace::Error(AE_INTERNAL_ERROR, "the server cannot read " + where +
                                                "; try again, or ask the server's administrator");
    }
  }
}

}  // namespace

void CheckFolder(const std::string& client_path, const fs::path& resolved) {
  std::error_code ec;
  fs::file_status status = fs::status(resolved, ec);
  if (status.type() == fs::file_type::not_found) {
    throw ace::Error(AE_NOT_FOUND,
                     "folder " + Quoted(client_path) + " not found on the server; check the path");
  }
  if (ec == std::errc::permission_denied || (!ec && access(resolved.c_str(), R_OK | X_OK) != 0)) {
    throw ace::Error(AE_PERMISSION_DENIED, "the server may not read folder " + Quoted(client_path) +
                                               "; ask the server's administrator for access");
  }
  if (ec || !fs::is_directory(status)) {
    throw ace::Error(AE_NOT_A_FOLDER, Quoted(client_path) +
                                          " is not a folder of free tables; name a folder, or a "
                                          "data dictionary file ending in \".ADD\"");
  }
}

dictionary::Verifier VerifierFor(const std::string& client_path, const fs::path& resolved,
                                 const std::string& user) {
  thread_local VerifierCache cache;
  std::optional<VerifierCache::Key> key = VerifierCache::KeyOf(resolved, user);
  if (const dictionary::Verifier* cached = key ? cache.Find(*key) : nullptr) return *cached;
  dictionary::Verifier verifier = ReadVerifier(client_path, resolved, user);
  if (key) cache.Remember(std::move(*key), verifier);
  return verifier;
}

std::string LoginFailedText(const std::string& client_path, const std::string& user) {
  return "login failed for user \"" + user + "\" on data dictionary " + Quoted(client_path) +
         ": the user does not exist or the password is wrong; check the user name and password";
}

}  // namespace dictserver
