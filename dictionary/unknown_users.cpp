#include "dictionary/unknown_users.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/text.h"
#include "dictionary/dictionary.h"
#include "dictionary/hmac.h"
#include "dictionary/sqlite_calls.h"

namespace dictionary {
namespace {

// HMAC(secret, label | NUL | user), base64 of its first size bytes.
std::string Derived(const std::string& secret, const std::string& label, const std::string& user,
                    size_t size) {
  const std::string lower = base::AsciiLower(user);
  const std::optional<HmacSha256Digest> digest =
      HmacSha256(secret, {std::string_view(label.c_str(), label.size() + 1), lower});
  if (!digest) throw std::runtime_error("OpenSSL cannot compute an HMAC");
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest->data()),
                                       std::min(size, digest->size())));
}

}  // namespace

Verifier MadeUpVerifier(const std::string& secret, const std::string& name, unsigned iterations) {
  Verifier made_up;
  made_up.salt = Derived(secret, "salt", name, 16);
  made_up.iterations = iterations;
  made_up.stored_key = Derived(secret, "stored key", name, 32);
  made_up.server_key = Derived(secret, "server key", name, 32);
  return made_up;
}

void IterationTally::Add(unsigned iterations, size_t count) {
  if (iterations >= kMinIterations && iterations <= kMaxIterations) counts_[iterations] += count;
}

unsigned IterationTally::Common() const {
  unsigned common = kDefaultIterations;
  size_t most = 0;
  for (const auto& [iterations, count] : counts_) {  // ascending: the lowest wins a tie
    if (count > most) {
      most = count;
      common = iterations;
    }
  }
  return common;
}

std::string LoginFailedText(const std::string& user, const std::string& where) {
  return "login failed for user " + base::Quoted(user) + " on data dictionary " + where +
         ": the user does not exist or the password is wrong; check the user name and password";
}

// From the iterations column alone, not from whole entries, so that an entry that is not well
// formed does not stop an unknown name's login where it would not stop a known one's.
unsigned Dictionary::CommonIterations() const {
  Statement select(db_, "SELECT iterations, count(*) FROM users GROUP BY iterations", path_);
  IterationTally tally;
  while (select.Step()) {
    const int64_t iterations = select.Int(0);
    if (iterations >= kMinIterations && iterations <= kMaxIterations) {
      tally.Add(static_cast<unsigned>(iterations), static_cast<size_t>(select.Int(1)));
    }
  }
  return tally.Common();
}

Verifier Dictionary::VerifierFor(const std::string& name) const {
  if (std::optional<Verifier> verifier = FindUser(name)) return *verifier;
  return MadeUpVerifier(MockSecret(), name, CommonIterations());
}

}  // namespace dictionary
