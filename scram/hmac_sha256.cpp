// The SHA256_* calls are deprecated since OpenSSL 3.0; hmac_sha256.h says why they are used.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "scram/hmac_sha256.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace scram {
namespace {

constexpr size_t kBlockBytes = SHA256_CBLOCK;

// The state after hashing one key block XOR pad.
SHA256_CTX Keyed(const unsigned char (&key_block)[kBlockBytes], unsigned char pad) {
  unsigned char padded[kBlockBytes];
  for (size_t i = 0; i < kBlockBytes; ++i) padded[i] = key_block[i] ^ pad;
  SHA256_CTX state;
  SHA256_Init(&state);
  SHA256_Update(&state, padded, sizeof padded);
  OPENSSL_cleanse(padded, sizeof padded);
  return state;
}

// Ends the HMAC whose inner hash has taken all of the message in *scratch: writes the digest to
// digest. *scratch is left holding a state of the key; the caller wipes it.
void Finish(SHA256_CTX* scratch, const SHA256_CTX& outer, unsigned char* digest) {
  SHA256_Final(digest, scratch);
  *scratch = outer;
  SHA256_Update(scratch, digest, SHA256_DIGEST_LENGTH);
  SHA256_Final(digest, scratch);
}

// A digest hashed as the message after a keyed state, in place: block holds the 32-byte message
// and the padding of a 96-byte whole (the key's block and this one), which stays as it is while
// the message is replaced by its digest. One compression, without the copying and wiping that
// SHA256_Update and SHA256_Final do on each call: the inner loop of PBKDF2.
void CompressAfter(const SHA256_CTX& keyed, SHA256_CTX* scratch,
                   unsigned char (&block)[kBlockBytes]) {
  *scratch = keyed;
  SHA256_Transform(scratch, block);
  for (size_t word = 0; word < 8; ++word) {
    for (size_t byte = 0; byte < 4; ++byte) {
      block[4 * word + byte] = static_cast<unsigned char>(scratch->h[word] >> (24 - 8 * byte));
    }
  }
}

}  // namespace

Sha256Digest Sha256(std::string_view bytes) {
  SHA256_CTX state;
  SHA256_Init(&state);
  SHA256_Update(&state, bytes.data(), bytes.size());
  Sha256Digest digest;
  SHA256_Final(digest.data(), &state);
  OPENSSL_cleanse(&state, sizeof state);
  return digest;
}

HmacSha256::HmacSha256(std::string_view key) {
  // A key longer than a block is replaced by its hash; a shorter one is padded with zeros.
  unsigned char key_block[kBlockBytes] = {};
  if (key.size() > kBlockBytes) {
    Sha256Digest hashed = Sha256(key);
    std::memcpy(key_block, hashed.data(), hashed.size());
    OPENSSL_cleanse(hashed.data(), hashed.size());
  } else {
    std::memcpy(key_block, key.data(), key.size());
  }
  inner_ = Keyed(key_block, 0x36);
  outer_ = Keyed(key_block, 0x5c);
  OPENSSL_cleanse(key_block, sizeof key_block);
}

HmacSha256::~HmacSha256() {
  OPENSSL_cleanse(&inner_, sizeof inner_);
  OPENSSL_cleanse(&outer_, sizeof outer_);
}

Sha256Digest HmacSha256::Of(std::initializer_list<std::string_view> parts) const {
  SHA256_CTX scratch = inner_;
  for (std::string_view part : parts) SHA256_Update(&scratch, part.data(), part.size());
  Sha256Digest digest;
  Finish(&scratch, outer_, digest.data());
  OPENSSL_cleanse(&scratch, sizeof scratch);
  return digest;
}

base::Secret HmacSha256::Pbkdf2(std::string_view salt, unsigned iterations, size_t size) const {
  base::Secret derived(size);
  // U_1, U_2, ... of one block of output, each followed by the padding of a 96-byte message.
  unsigned char u[kBlockBytes] = {};
  u[SHA256_DIGEST_LENGTH] = 0x80;
  u[kBlockBytes - 2] = (kBlockBytes + SHA256_DIGEST_LENGTH) * 8 >> 8;  // 768 bits, big-endian
  unsigned char block_sum[SHA256_DIGEST_LENGTH];
  SHA256_CTX scratch;
  for (uint32_t block = 1; (block - 1) * sizeof block_sum < size; ++block) {
    const unsigned char index[4] = {
        static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
        static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
    scratch = inner_;
    SHA256_Update(&scratch, salt.data(), salt.size());
    SHA256_Update(&scratch, index, sizeof index);
    Finish(&scratch, outer_, u);
    std::memcpy(block_sum, u, sizeof block_sum);
    for (unsigned i = 1; i < iterations; ++i) {
      CompressAfter(inner_, &scratch, u);
      CompressAfter(outer_, &scratch, u);
      for (size_t j = 0; j < sizeof block_sum; ++j) block_sum[j] ^= u[j];
    }
    const size_t offset = (block - 1) * sizeof block_sum;
    std::memcpy(derived.bytes() + offset, block_sum, std::min(sizeof block_sum, size - offset));
  }
  OPENSSL_cleanse(u, sizeof u);
  OPENSSL_cleanse(block_sum, sizeof block_sum);
  OPENSSL_cleanse(&scratch, sizeof scratch);
  return derived;
}

base::Secret Pbkdf2HmacSha256(std::string_view password, std::string_view salt, unsigned iterations,
                              size_t size) {
  return HmacSha256(password).Pbkdf2(salt, iterations, size);
}

}  // namespace scram
