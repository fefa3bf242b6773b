/*
 * Checks this module's SHA-256, HMAC and PBKDF2 against published vectors and against OpenSSL's
 * own functions run on the same inputs. Results are turned into hex before they are compared, so
 * that a mismatch prints as readable text. The random inputs come from generators with fixed
 * seeds, and every draw moves its generator on, so adding or reordering draws changes all inputs
 * after that point.
 */
#include "scram/hmac_sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <vector>

namespace scram {
namespace {

std::string Hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    // High half first, two digits for every byte: 0x0a becomes "0a", so leading zeros are not
    // lost.
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

std::string Hex(const base::Secret& secret) { return Hex(secret.bytes(), secret.size()); }

std::string RandomBytes(std::mt19937& random, size_t size) {
  std::string bytes(size, '\0');
  // Any byte value can come up, NUL included, so these strings must be passed on with their size.
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

TEST(Pbkdf2HmacSha256, GivesThePublishedVectors) {
  // RFC 7914, section 11: PBKDF2-HMAC-SHA256, 64 bytes, so two blocks of output.
  const struct {
    const char* password;
    const char* salt;
    unsigned iterations;
    const char* derived;
  } vectors[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const auto& v : vectors) {
    // One iteration never enters the inner loop of Pbkdf2, while 80000 run it 79999 times for each
    // output block.
    EXPECT_EQ(Hex(Pbkdf2HmacSha256(v.password, v.salt, v.iterations, 64)), v.derived) << v.password;
  }
}

TEST(Pbkdf2HmacSha256, EqualsOpenSslsOwn) {
  // Passwords past a block long (hashed first as HMAC keys), salts empty to long, outputs that
  // end inside a block, drawn from a fixed seed so that a failure can be run again.
  std::mt19937 random(7677);
  for (int round = 0; round < 40; ++round) {
    const std::string password = RandomBytes(random, random() % 100);
    const std::string salt = RandomBytes(random, random() % 80);
    // Gives 1 to 3000; zero is left out because Pbkdf2 needs at least one iteration.
    const auto iterations = static_cast<unsigned>(1 + random() % 3000);
    // 1 and 31 cut the first 32-byte block short, 32 and 64 end exactly on a block, and 33 and 100
    // run into another: 100 takes three whole blocks and 4 bytes of a fourth.
    const size_t size = std::vector<size_t>{1, 31, 32, 33, 64, 100}[random() % 6];
    std::vector<unsigned char> expected(size);
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                reinterpret_cast<const unsigned char*>(salt.data()),
                                static_cast<int>(salt.size()), static_cast<int>(iterations),
                                EVP_sha256(), static_cast<int>(size), expected.data()),
              1);
    EXPECT_EQ(Hex(Pbkdf2HmacSha256(password, salt, iterations, size)), Hex(expected.data(), size))
        << "round " << round << ": " << password.size() << "-byte password, " << salt.size()
        << "-byte salt, " << iterations << " iterations, " << size << " bytes";
  }
}

TEST(HmacSha256, EqualsOpenSslsOwn) {
  std::mt19937 random(2104);
  // Sizes around the 64-byte block: up to 64 the key is used as it is, padded with zeros, and from
  // 65 it is replaced by its hash.
  for (size_t key_size : {0, 1, 32, 63, 64, 65, 200}) {
    const std::string key = RandomBytes(random, key_size);
    const std::string first = RandomBytes(random, random() % 150);
    const std::string second = RandomBytes(random, random() % 150);
    const std::string message = first + second;
    unsigned char expected[EVP_MAX_MD_SIZE];
    unsigned int expected_size = 0;
    ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(message.data()), message.size(), expected,
                   &expected_size),
              nullptr);
    // Two parts must give the same digest as their concatenation, which is what OpenSSL is given.
    const Sha256Digest digest = HmacSha256(key).Of({first, second});
    EXPECT_EQ(Hex(digest.data(), digest.size()), Hex(expected, expected_size)) << key_size;
  }
}

TEST(Sha256, EqualsOpenSslsOwn) {
  std::mt19937 random(6234);
  // 55 bytes are the most that fit in one block with the padding (55 + 1 + 8 = 64); 56 push the
  // length into a second block.
  for (size_t size : {0, 55, 56, 64, 1000}) {
    const std::string bytes = RandomBytes(random, size);
    unsigned char expected[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), expected);
    const Sha256Digest digest = Sha256(bytes);
    EXPECT_EQ(Hex(digest.data(), digest.size()), Hex(expected, sizeof expected)) << size;
  }
}

}  // namespace
}  // namespace scram
