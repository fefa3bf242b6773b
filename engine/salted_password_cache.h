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
#include "dictionary/hmac.h"

namespace ace {

class SaltedPasswordCache {
 public:
  using Key = dictionary::HmacSha256Digest;

  // The cache; the first call draws its random key and throws ace::Error(AE_INTERNAL_ERROR)
  // when the system has no random numbers.
  static SaltedPasswordCache& Instance();

  // The key of a login, null parts counting as empty ones; std::nullopt when OpenSSL cannot
  // compute it, and the login then goes without the cache.
  std::optional<Key> KeyOf(const char* user, const char* password, const char* salt,
                           const char* iterations) const;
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

  std::array<unsigned char, 32> secret_{};  // the HMAC key, set once
  std::mutex mutex_;
  std::array<Entry, 8> entries_;  // under mutex_
  unsigned long clock_ = 0;       // under mutex_
  std::atomic<unsigned long> hits_{0};
};

}  // namespace ace
