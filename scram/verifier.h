// SCRAM-SHA-256 verifiers (RFC 5802, RFC 7677): what a dictionary stores in place of a password.
//
// Passwords are UTF-8 and are prepared with SASLprep (RFC 4013) before hashing, exactly as GNU
// SASL prepares them on both ends of a SCRAM exchange; a password SASLprep refuses (control
// characters, invalid UTF-8) can never log in, so it cannot be given a verifier either.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"

namespace scram {

inline constexpr unsigned kDefaultIterations = 4096;
// The iteration counts a verifier may have: RFC 7677's minimum, and a ceiling (about a quarter of
// a second per login) so that a dictionary cannot make a server spend minutes on one login.
inline constexpr unsigned kMinIterations = 4096;
inline constexpr unsigned kMaxIterations = 1000000;

// The four values a SCRAM server needs, base64-encoded as GNU SASL's server callback takes them
// (GSASL_SCRAM_SALT, GSASL_SCRAM_ITER as decimal, GSASL_SCRAM_STOREDKEY, GSASL_SCRAM_SERVERKEY).
struct Verifier {
  std::string salt;  // base64 of 16 random bytes
  unsigned iterations = kDefaultIterations;
  std::string stored_key;  // base64 of H(HMAC(SaltedPassword, "Client Key"))
  std::string server_key;  // base64 of HMAC(SaltedPassword, "Server Key")
};

// A fresh verifier with a random salt. Throws std::invalid_argument for an empty password, one
// that SASLprep refuses, or an iteration count outside [kMinIterations, kMaxIterations]; the
// exception's text never holds the password.
Verifier MakeVerifier(std::string_view password, unsigned iterations = kDefaultIterations);

// True when password yields this verifier's stored key and server key (compared in constant
// time). Costs one PBKDF2 at the verifier's iteration count. False, without hashing, for a
// password SASLprep refuses and for a malformed verifier (bad base64, wrong key length, an
// iteration count out of range).
bool VerifyPassword(const Verifier& verifier, std::string_view password);

// The salted password of RFC 5802, PBKDF2-HMAC-SHA-256 of the prepared password over salt (raw
// bytes), 32 bytes: what both a verifier and a client's proof are made from, computed here and
// nowhere else, by Pbkdf2HmacSha256 (hmac_sha256.h). std::nullopt for a password SASLprep
// refuses (see above; also the empty one). The caller bounds the iteration count.
std::optional<base::Secret> SaltedPassword(std::string_view password, std::string_view salt,
                                           unsigned iterations);

// Base64 with padding (RFC 4648), as a verifier's fields hold bytes.
std::string Base64Encode(std::string_view bytes);

// True when every field of the verifier is well formed (base64 of the right lengths, iteration
// count in range): what a dictionary checks before it hands out a stored verifier.
bool IsWellFormed(const Verifier& verifier);

}  // namespace scram
