#include "dictionary/unknown_users.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "dictionary/dictionary.h"
#include "dictionary/sqlite_calls.h"
#include "scram/hmac_sha256.h"

namespace dictionary {
namespace {

// HMAC(secret, label | NUL | lower-case user).
scram::Sha256Digest Digest(const std::string& secret, const std::string& label,
                           const std::string& user) {
  return scram::HmacSha256(secret).Of(
      {std::string_view(label.c_str(), label.size() + 1), base::AsciiLower(user)});
}

// Base64 of the first size bytes of Digest().
std::string Derived(const std::string& secret, const std::string& label, const std::string& user,
                    size_t size) {
  const scram::Sha256Digest digest = Digest(secret, label, user);
  return scram::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()),
                                              std::min(size, digest.size())));
}

}  // namespace

scram::Verifier MadeUpVerifier(const std::string& secret, const std::string& name,
                               unsigned iterations) {
  scram::Verifier made_up;
  made_up.salt = Derived(secret, "salt", name, 16);
  made_up.iterations = iterations;
  made_up.stored_key = Derived(secret, "stored key", name, 32);
  made_up.server_key = Derived(secret, "server key", name, 32);
  return made_up;
}

void IterationTally::Add(unsigned iterations, size_t count) {
  if (iterations < scram::kMinIterations || iterations > scram::kMaxIterations) return;
  counts_[iterations] += count;
  users_ += count;
}

unsigned IterationTally::For(const std::string& secret, const std::string& name) const {
  if (users_ == 0) return scram::kDefaultIterations;
  // A number below users_ from the first 8 bytes of the HMAC (the bias of the modulo is below
  // users_ / 2^64), then the count whose share of the users holds it.
  const scram::Sha256Digest digest = Digest(secret, "iterations", name);
  uint64_t draw = 0;
  for (size_t i = 0; i < 8; ++i) draw = draw << 8 | digest[i];
  draw %= users_;
  for (const auto& [iterations, count] : counts_) {
    if (draw < count) return iterations;
    draw -= count;
  }
  return counts_.rbegin()->first;  // not reached: the counts sum to users_
}

std::string LoginFailedText(const std::string& user, const std::string& where) {
  return "login failed for user " + base::Quoted(user) + " on data dictionary " + where +
         ": the user does not exist or the password is wrong; check the user name and password";
}

// From the iterations column alone, not from whole entries, so that an entry that is not well
// formed does not stop an unknown name's login where it would not stop a known one's.
IterationTally Dictionary::Iterations() const {
  Statement select(db_, "SELECT iterations, count(*) FROM users GROUP BY iterations", path_);
  IterationTally tally;
  size_t users = 0;
  while (select.Step()) {
    const int64_t iterations = select.Int(0);
    const auto count = static_cast<size_t>(select.Int(1));
    users += count;
    if (iterations >= scram::kMinIterations && iterations <= scram::kMaxIterations) {
      tally.Add(static_cast<unsigned>(iterations), count);
    }
  }
  if (users > kMaxUsers) {
    FailTooManyUsers(path_);
  }
  return tally;
}

scram::Verifier Dictionary::VerifierFor(const std::string& name) const {
  if (std::optional<scram::Verifier> verifier = FindUser(name)) return *verifier;
  const std::string secret = MockSecret();
  return MadeUpVerifier(secret, name, Iterations().For(secret, name));
}

}  // namespace dictionary
