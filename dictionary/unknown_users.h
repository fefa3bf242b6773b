// How a login to a name a dictionary does not hold reads and costs exactly like one with a wrong
// password, so that neither the answer, nor the salt and iteration count offered, nor the time
// taken tells which user names exist. Every reader of a dictionary (the engine's local server,
// dictserver's snapshots) follows these three rules through this module:
//   - the name is offered a verifier made up from the dictionary's secret and the name
//     (MadeUpVerifier): the same salt each time, on every server, like a real user's;
//   - with the iteration count most of the dictionary's users have (IterationTally), so that the
//     count does not single it out;
//   - and the login runs as usual against it and fails with the one text of every failed login
//     (LoginFailedText).
// Pure and thread-safe.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "dictionary/scram.h"

namespace dictionary {

// The verifier a login of an unknown name runs against: derived from the dictionary's secret and
// the name (lower-cased), so that it stays the same each time, with the iteration count given.
Verifier MadeUpVerifier(const std::string& secret, const std::string& name, unsigned iterations);

// Counts the iteration counts of a dictionary's users; Common() is the one an unknown name is
// offered: the count most of them have (the lowest of those tied), among those a verifier may
// have, and kDefaultIterations when there is none.
class IterationTally {
 public:
  // count users have iterations.
  void Add(unsigned iterations, size_t count = 1);
  unsigned Common() const;

 private:
  std::map<unsigned, size_t> counts_;
};

// The text of a failed login, the same for an unknown user and a wrong password. where is what
// follows "on data dictionary ": the path, quoted, with anything the caller adds to it.
std::string LoginFailedText(const std::string& user, const std::string& where);

}  // namespace dictionary
