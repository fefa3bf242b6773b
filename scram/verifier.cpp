/*
 * Turns a password into the salted keys a SCRAM server stores, and checks passwords against them.
 * A password goes through Prepare and then DeriveKeys whether a verifier is being made or checked,
 * so the same password gives the same keys under the same salt and count. A stored verifier goes
 * through Decode, which turns base64 back into raw bytes and rejects bad fields before the costly
 * hashing starts. Buffers from GNU SASL are held in GsaslString, which wipes and frees them on
 * every path out.
 */
#include "scram/verifier.h"

#include <gsasl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <optional>
#include <stdexcept>

#include "scram/hmac_sha256.h"

namespace scram {
namespace {

constexpr size_t kSaltBytes = 16;
// Limit on the decoded salt of a stored verifier; those made here use kSaltBytes, but Decode
// accepts any length from 1 to 64.
constexpr size_t kMaxSaltBytes = 64;
constexpr size_t kKeyBytes = SHA256_DIGEST_LENGTH;
using Key = Sha256Digest;

// Frees memory that GNU SASL allocated, wiping it first since it may hold a password.
struct GsaslString {
  char* data = nullptr;
  // Also the number of bytes the destructor wipes, so it has to be set whenever data is.
  size_t size = 0;
  ~GsaslString() {
    if (data != nullptr) {
      OPENSSL_cleanse(data, size);
      gsasl_free(data);
    }
  }
};

std::string Encode(const unsigned char* bytes, size_t size) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

std::optional<std::string> Base64Decode(const std::string& text) {
  GsaslString out;
  if (text.empty() ||
      gsasl_base64_from(text.data(), text.size(), &out.data, &out.size) != GSASL_OK) {
    return std::nullopt;
  }
  return std::string(out.data, out.size);
}

bool DecodeKey(const std::string& text, Key& key) {
  std::optional<std::string> bytes = Base64Decode(text);
  // The length must be checked before the copy, which reads 32 bytes: "AAAA" is valid base64 but
  // decodes to 3 bytes, and is refused.
  if (!bytes || bytes->size() != key.size()) return false;
  std::memcpy(key.data(), bytes->data(), key.size());
  return true;
}

// The password after SASLprep, or std::nullopt when SASLprep refuses it. An embedded NUL is
// refused here because the C interfaces below would silently cut the password at it.
std::optional<base::Secret> Prepare(std::string_view password) {
  if (password.empty() || password.find('\0') != std::string_view::npos) return std::nullopt;
  // A string_view need not end in a NUL, which the C call below needs, so the password is copied
  // into a Secret first.
  const base::Secret terminated(password);
  GsaslString out;
  if (gsasl_saslprep(terminated.c_str(), GSASL_ALLOW_UNASSIGNED, &out.data, nullptr) != GSASL_OK) {
    return std::nullopt;
  }
  // gsasl_saslprep is asked for no length, so it is measured here; with size left at 0 the
  // destructor would wipe nothing.
  out.size = std::strlen(out.data);
  if (out.size == 0) return std::nullopt;  // a password of characters SASLprep maps to nothing
  return base::Secret(std::string_view(out.data, out.size));
}

bool IterationsInRange(unsigned iterations) {
  return iterations >= kMinIterations && iterations <= kMaxIterations;
}

// The stored key and server key of a prepared password (RFC 5802): a login check pays for one
// of these, and an import for one per user.
void DeriveKeys(const base::Secret& prepared, std::string_view salt, unsigned iterations,
                Key& stored_key, Key& server_key) {
  const base::Secret salted = Pbkdf2HmacSha256(prepared.view(), salt, iterations);
  const HmacSha256 keyed(salted.view());
  Key client_key = keyed.Of({"Client Key"});
  server_key = keyed.Of({"Server Key"});
  stored_key =
      Sha256(std::string_view(reinterpret_cast<const char*>(client_key.data()), client_key.size()));
  // With the client key one could forge a client's proof, whereas the stored key is only its hash,
  // so the client key does not stay in memory.
  OPENSSL_cleanse(client_key.data(), client_key.size());
}

struct DecodedVerifier {
  std::string salt;
  Key stored_key;
  Key server_key;
};

std::optional<DecodedVerifier> Decode(const Verifier& verifier) {
  DecodedVerifier decoded;
  std::optional<std::string> salt = Base64Decode(verifier.salt);
  if (!IterationsInRange(verifier.iterations) || !salt || salt->size() > kMaxSaltBytes ||
      !DecodeKey(verifier.stored_key, decoded.stored_key) ||
      !DecodeKey(verifier.server_key, decoded.server_key)) {
    return std::nullopt;
  }
  decoded.salt = std::move(*salt);
  return decoded;
}

}  // namespace

Verifier MakeVerifier(std::string_view password, unsigned iterations) {
  if (!IterationsInRange(iterations)) {
    throw std::invalid_argument("the iteration count must be between " +
                                std::to_string(kMinIterations) + " and " +
                                std::to_string(kMaxIterations));
  }
  // Prepare refuses an empty password too, but then the error would speak of bad characters.
  if (password.empty()) throw std::invalid_argument("the password is empty");
  std::optional<base::Secret> prepared = Prepare(password);
  if (!prepared) {
    throw std::invalid_argument(
        "the password holds characters that SCRAM refuses (control characters, invalid UTF-8 or "
        "characters that vanish under SASLprep)");
  }
  unsigned char salt[kSaltBytes];
  if (RAND_bytes(salt, sizeof salt) != 1) {
    throw std::runtime_error("the system's random number generator failed");
  }
  Key stored_key, server_key;
  // The keys are derived from the raw salt, not its base64 text; VerifyPassword gets the same
  // bytes back through Decode.
  DeriveKeys(*prepared, std::string_view(reinterpret_cast<char*>(salt), sizeof salt), iterations,
             stored_key, server_key);
  Verifier verifier;
  verifier.salt = Encode(salt, sizeof salt);
  verifier.iterations = iterations;
  verifier.stored_key = Encode(stored_key.data(), stored_key.size());
  verifier.server_key = Encode(server_key.data(), server_key.size());
  return verifier;
}

std::string Base64Encode(std::string_view bytes) {
  GsaslString out;
  if (gsasl_base64_to(bytes.data(), bytes.size(), &out.data, &out.size) != GSASL_OK) {
    throw std::bad_alloc();
  }
  return std::string(out.data, out.size);
}

bool IsWellFormed(const Verifier& verifier) { return Decode(verifier).has_value(); }

bool VerifyPassword(const Verifier& verifier, std::string_view password) {
  std::optional<DecodedVerifier> decoded = Decode(verifier);
  std::optional<base::Secret> prepared = Prepare(password);
  if (!decoded || !prepared) return false;

  Key stored_key, server_key;
  // Decode has bounded the iteration count by now, so a stored verifier cannot make this step run
  // past kMaxIterations.
  DeriveKeys(*prepared, decoded->salt, verifier.iterations, stored_key, server_key);
  // Both comparisons always run, so the time taken does not tell which key differed.
  int differs = CRYPTO_memcmp(stored_key.data(), decoded->stored_key.data(), kKeyBytes) |
                CRYPTO_memcmp(server_key.data(), decoded->server_key.data(), kKeyBytes);
  // Each comparison gives 0 for equal keys, so the bitwise OR is 0 only when both match; a logical
  // || could skip the second.
  return differs == 0;
}

std::optional<base::Secret> SaltedPassword(std::string_view password, std::string_view salt,
                                           unsigned iterations) {
  std::optional<base::Secret> prepared = Prepare(password);
  if (!prepared) return std::nullopt;
  return Pbkdf2HmacSha256(prepared->view(), salt, iterations);
}

}  // namespace scram
