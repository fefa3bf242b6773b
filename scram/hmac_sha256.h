// SHA-256, HMAC-SHA-256 (RFC 2104) and PBKDF2-HMAC-SHA-256 (RFC 8018) over OpenSSL's SHA-256
// compression, which uses the CPU's SHA instructions where it has them.
//
// An HmacSha256 hashes its key's inner and outer blocks once; each message after that costs only
// its own compressions and one for the outer hash. A PBKDF2 iteration thus costs two
// compressions, where OpenSSL's PKCS5_PBKDF2_HMAC pays four (it sets its HMAC up again on every
// iteration); the output is the same. Every intermediate value (key blocks, hash states, the
// iterations' U values) is wiped before its memory is given back.
//
// OpenSSL's SHA256_CTX is the one interface of its SHA-256 whose state can be copied without an
// allocation (EVP's copy allocates a new provider context each time, which would cost as much as
// the compressions saved); it is deprecated since OpenSSL 3.0 but present in every 3.x.
//
// Thread-safe: an HmacSha256 does not change after construction and may be shared by threads.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <initializer_list>
#include <string_view>

#include "base/secret.h"

namespace scram {

using Sha256Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// SHA-256 of bytes.
Sha256Digest Sha256(std::string_view bytes);

class HmacSha256 {
 public:
  explicit HmacSha256(std::string_view key);
  ~HmacSha256();
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;

  // The HMAC of the parts, one after the other. The caller wipes it when it is a secret.
  Sha256Digest Of(std::initializer_list<std::string_view> parts) const;

  // PBKDF2 with this HMAC, keyed with the password, as its pseudo-random function: size bytes
  // derived from salt in the given number of iterations (at least 1).
  base::Secret Pbkdf2(std::string_view salt, unsigned iterations,
                      size_t size = SHA256_DIGEST_LENGTH) const;

 private:
  SHA256_CTX inner_;  // after the key's block XOR 0x36
  SHA256_CTX outer_;  // after the key's block XOR 0x5c
};

// PBKDF2-HMAC-SHA-256 of password over salt, equal to OpenSSL's PKCS5_PBKDF2_HMAC with
// EVP_sha256() for the same arguments.
base::Secret Pbkdf2HmacSha256(std::string_view password, std::string_view salt, unsigned iterations,
                              size_t size = SHA256_DIGEST_LENGTH);

}  // namespace scram
