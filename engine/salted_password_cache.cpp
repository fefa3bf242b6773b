/*
 * Keeps salted passwords in a fixed set of slots, so that a repeated login can skip the PBKDF2. A
 * caller derives a key from the login's parts with KeyOf, asks Find, and after a miss hands the
 * computed value to Remember. Slots carry a use stamp from a shared counter, guarded with them by
 * the mutex, and the stamp decides which one is replaced.
 */
#include "engine/salted_password_cache.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "engine/connection.h"

namespace ace {

SaltedPasswordCache& SaltedPasswordCache::Instance() {
  static SaltedPasswordCache cache;
  return cache;
}

SaltedPasswordCache::SaltedPasswordCache() {
  // Keys are HMACs under this random secret, so they mean nothing to another process.
  if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) {
    throw Error(AE_INTERNAL_ERROR, "no random numbers for the login cache");
  }
}

std::optional<SaltedPasswordCache::Key> SaltedPasswordCache::KeyOf(const char* user,
                                                                   const char* password,
                                                                   const char* salt,
                                                                   const char* iterations) const {
  // Each part is fed with its terminating NUL, so that no two logins share a key, and none is
  // ever copied next to the password.
  const std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(
      EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr), &EVP_MAC_free);
  const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(
      mac ? EVP_MAC_CTX_new(mac.get()) : nullptr, &EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  bool ok = context && EVP_MAC_init(context.get(), secret_.data(), secret_.size(), parameters);
  for (const char* part : {user, password, salt, iterations}) {
    // A null part counts as an empty one, so both give the same key.
    if (part == nullptr) part = "";
    ok = ok && EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(part),
                              std::strlen(part) + 1);
  }
  Key key{};
  size_t size = 0;
  if (!ok || !EVP_MAC_final(context.get(), key.data(), &size, key.size()) || size != key.size()) {
    return std::nullopt;
  }
  return key;
}

std::optional<base::Secret> SaltedPasswordCache::Find(const Key& key) {
  std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.used != 0 && CRYPTO_memcmp(entry.key.data(), key.data(), key.size()) == 0) {
      entry.used = ++clock_;
      ++hits_;
      // A Secret of the caller's own, since the slot may be overwritten once the lock is released.
      return base::Secret(entry.salted_password.view());
    }
  }
  return std::nullopt;
}

void SaltedPasswordCache::Remember(const Key& key, std::string_view salted_password) {
  std::lock_guard lock(mutex_);
  // Ends on the slot with the same key, or else on the least recently used: stamps 7, 4, 9 pick
  // the 4. An unused slot has stamp 0 and so goes before any used one.
  Entry* slot = &entries_[0];
  for (Entry& entry : entries_) {
    if (entry.used != 0 && CRYPTO_memcmp(entry.key.data(), key.data(), key.size()) == 0) {
      slot = &entry;
      break;
    }
    if (entry.used < slot->used) slot = &entry;
  }
  slot->key = key;
  slot->salted_password = base::Secret(salted_password);
  // Incremented before use, so a filled slot does not get the 0 that marks an empty one.
  slot->used = ++clock_;
}

}  // namespace ace
