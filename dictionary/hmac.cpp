/*
 * Computes an HMAC-SHA-256 over several pieces of text without first joining them in memory. Each
 * call makes its own context from the shared algorithm, and a failure at any step skips the later
 * ones and ends in std::nullopt.
 */
#include "dictionary/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>

namespace dictionary {

std::optional<HmacSha256Digest> HmacSha256(std::string_view key,
                                           std::initializer_list<std::string_view> parts) {
  // Fetched once and kept for the life of the process; an EVP_MAC may be shared by threads.
  static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
  // If the fetch failed, the context stays null and ok starts out false.
  const std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> context(
      hmac != nullptr ? EVP_MAC_CTX_new(hmac) : nullptr, &EVP_MAC_CTX_free);
  char digest_name[] = "SHA256";
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0), OSSL_PARAM_END};
  bool ok =
      context && EVP_MAC_init(context.get(), reinterpret_cast<const unsigned char*>(key.data()),
                              key.size(), parameters);
  for (std::string_view part : parts) {
    // The parts run together without a separator: {"ab", "c"} gives the same digest as {"a",
    // "bc"}.
    ok = ok && EVP_MAC_update(context.get(), reinterpret_cast<const unsigned char*>(part.data()),
                              part.size());
  }
  HmacSha256Digest digest{};
  size_t size = 0;
  if (!ok || !EVP_MAC_final(context.get(), digest.data(), &size, digest.size()) ||
      size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace dictionary
