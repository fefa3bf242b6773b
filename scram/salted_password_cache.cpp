/*
 * Keeps salted passwords in a fixed array, looked up by a keyed hash of the login's inputs. KeyOf
 * makes the key that Find and Remember take. Those two share one mutex and stamp the entry they
 * touch from a rising clock, which orders the entries by last use.
 */
#include "scram/salted_password_cache.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace scram {
namespace {

base::Secret RandomKey() {
  base::Secret key(SHA256_DIGEST_LENGTH);
  if (RAND_bytes(key.bytes(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("no random numbers for the login cache");
  }
  return key;
}

}  // namespace

SaltedPasswordCache& SaltedPasswordCache::Instance() {
  // If the constructor throws, the static stays uninitialized and the next call tries again.
  static SaltedPasswordCache cache;
  return cache;
}

SaltedPasswordCache::SaltedPasswordCache() : keyed_(RandomKey().view()) {}

SaltedPasswordCache::Key SaltedPasswordCache::KeyOf(const char* user, const char* password,
                                                    const char* salt,
                                                    const char* iterations) const {
  // Each part is fed with its terminating NUL, so that no two logins share a key, and none is
  // ever copied next to the password.
  auto with_nul = [](const char* part) {
    if (part == nullptr) part = "";
    return std::string_view(part, std::strlen(part) + 1);
  };
  return keyed_.Of({with_nul(user), with_nul(password), with_nul(salt), with_nul(iterations)});
}

std::optional<base::Secret> SaltedPasswordCache::Find(const Key& key) {
  std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.used != 0 && CRYPTO_memcmp(entry.key.data(), key.data(), key.size()) == 0) {
      entry.used = ++clock_;
      ++hits_;
      return base::Secret(entry.salted_password.view());
    }
  }
  return std::nullopt;
}

void SaltedPasswordCache::Remember(const Key& key, std::string_view salted_password) {
  std::lock_guard lock(mutex_);
  Entry* slot = &entries_[0];
  for (Entry& entry : entries_) {
    if (entry.used != 0 && CRYPTO_memcmp(entry.key.data(), key.data(), key.size()) == 0) {
      slot = &entry;
      break;
    }
    // Empty entries have stamp 0 and so go first: stamps 5, 3, 0 pick the third. The scan still
    // goes on to the end, since a later entry may hold this very key and must be updated, not
    // duplicated.
    if (entry.used < slot->used) slot = &entry;
  }
  slot->key = key;
  slot->salted_password = base::Secret(salted_password);
  slot->used = ++clock_;
}

}  // namespace scram
