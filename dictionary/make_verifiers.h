// Verifiers for many passwords at once (an import of users), computed on all cores.
//
// Each verifier costs one PBKDF2 (see scram::MakeVerifier), so a batch of n passwords takes about
// n x one PBKDF2 / cores. A password scram::MakeVerifier refuses stops the batch: the exception
// names its position, never the password.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "scram/verifier.h"

namespace dictionary {

// The password at index() was refused; what() says why, as scram::MakeVerifier does.
class RefusedPassword : public std::invalid_argument {
 public:
  RefusedPassword(size_t index, const std::string& why)
      : std::invalid_argument(why), index_(index) {}
  size_t index() const { return index_; }

 private:
  size_t index_;
};

// The verifiers of passwords, in their order, on one thread per core (on fewer, down to the
// calling thread alone, when the system starts no more). progress, when given, is
// called on the calling thread a few times a second with the number done so far, and once at the
// end. Throws RefusedPassword for the first refused password (lowest index); std::invalid_argument
// for an iteration count scram::MakeVerifier refuses.
std::vector<scram::Verifier> MakeVerifiers(const std::vector<std::string_view>& passwords,
                                           unsigned iterations,
                                           const std::function<void(size_t done)>& progress = {});

}  // namespace dictionary
