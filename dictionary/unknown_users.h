// How a login to a name a dictionary does not hold reads and costs exactly like one with a wrong
// password, so that neither the answer, nor the salt and iteration count offered, nor the time
// taken tells which user names exist. Every reader of a dictionary (the engine's local server,
// dictserver's snapshots) follows these three rules through this module:
//   - the name is offered a verifier made up from the dictionary's secret and the name
//     (MadeUpVerifier): the same salt each time, on every server, like a real user's;
//   - with an iteration count drawn from the counts the dictionary's users have, in proportion to
//     how many have each, by a hash of the secret and the name (IterationTally): stable like the
//     salt, and a user with a count of their own is not singled out, as unknown names are offered
//     that count too, as often as users have it. What remains is what the distribution says: a
//     name offered a rare count is a little more likely to be the rare user;
//   - and the login runs as usual against it and fails with the one text of every failed login
//     (LoginFailedText).
// Pure and thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "scram/verifier.h"

namespace dictionary {

// The verifier a login of an unknown name runs against: derived from the dictionary's secret and
// the name (lower-cased), so that it stays the same each time, with the iteration count given.
scram::Verifier MadeUpVerifier(const std::string& secret, const std::string& name,
                               unsigned iterations);

// Counts the iteration counts of a dictionary's users (those a verifier may have) and draws the
// one an unknown name is offered.
class IterationTally {
 public:
  // count users have iterations.
  void Add(unsigned iterations, size_t count = 1);
  // The count for name (lower-cased): each count is drawn for as many names in the whole as users
  // have it, by HMAC(secret, "iterations" NUL name); scram::kDefaultIterations when no user is
  // counted. Every server of the file draws the same for the same users.
  unsigned For(const std::string& secret, const std::string& name) const;

 private:
  std::map<unsigned, size_t> counts_;  // ascending, so that the draw does not depend on the order
  size_t users_ = 0;
};

// The text of a failed login, the same for an unknown user and a wrong password. where is what
// follows "on data dictionary ": the path, quoted, with anything the caller adds to it.
std::string LoginFailedText(const std::string& user, const std::string& where);

}  // namespace dictionary
