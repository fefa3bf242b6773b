// The salted passwords of this process's recent successful logins, so that the next login with
// the same user, password, salt and iteration count skips the PBKDF2 (SCRAM allows this).
//
// The cache is process-wide and may be used by several threads at once. It keeps at most eight
// entries, the least recently used giving way, each a salted password (hex, as GNU SASL takes
// it) under a key that is an HMAC, with a random key of this process, of user, password, salt
// and iteration count: it holds no password, nothing that would help to guess one, and is never
// written anywhere. Its salted passwords are wiped when they give way and when the process ends.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/secret.h"
#include "scram/hmac_sha256.h"

namespace scram {

class SaltedPasswordCache {
 public:
  using Key = Sha256Digest;
  static constexpr size_t kCapacity = 8;

  // The cache; the first call draws its random key and throws std::runtime_error when the system
  // has no random numbers.
  static SaltedPasswordCache& Instance();

  // The key of a login, null parts counting as empty ones.
  Key KeyOf(const char* user, const char* password, const char* salt, const char* iterations) const;
  // The salted password kept under key, if one is.
  std::optional<base::Secret> Find(const Key& key);
  // Keeps salted_password under key, in place of the least recently used entry.
  void Remember(const Key& key, std::string_view salted_password);
  // How many times Find has found a salted password: what a test can see of a hit.
  unsigned long Hits() const { return hits_; }

 private:
  struct Entry {
    Key key{};
    base::Secret salted_password;
    unsigned long used = 0;  // 0: empty; otherwise the clock of the last use
  };

  SaltedPasswordCache();

  const HmacSha256 keyed_;  // under this process's random key
  std::mutex mutex_;
  std::array<Entry, kCapacity> entries_;  // under mutex_
  unsigned long clock_ = 0;               // under mutex_
  std::atomic<unsigned long> hits_{0};
};

}  // namespace scram
