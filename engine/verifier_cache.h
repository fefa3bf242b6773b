// The verifiers the local server has read, each kept with the state of the dictionary file it was
// read from (dictionary::FileIdentity: device, inode, size, change time and the change counter in
// the file's header, which every commit changes): a check repeated on an unchanged dictionary, as
// when Check is pressed again, finds the user's verifier in memory instead of opening SQLite.
// The caller reads the state from the file it opened for each check, so a dictionary changed in
// any way is read again, and a user removed with dictadmin is refused from the next check on.
//
// A name is kept as it was asked for, known to the dictionary or not (the verifier of an unknown
// name is the made-up one), so that a repeated check costs the same whichever it is. The latest
// kCapacity lookups are kept; verifiers hold no password. Thread-safe.
#pragma once

#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "dictionary/file_check.h"
#include "scram/verifier.h"

namespace ace {

class VerifierCache {
 public:
  static constexpr size_t kCapacity = 8;

  // The one cache of this process.
  static VerifierCache& Process();

  // The verifier of user in the dictionary whose state is identity, if it is kept.
  std::optional<scram::Verifier> Find(const dictionary::FileIdentity& identity,
                                      const std::string& user);
  // Keeps it, in place of the least recently used beyond kCapacity.
  void Keep(const dictionary::FileIdentity& identity, const std::string& user,
            const scram::Verifier& verifier);

 private:
  struct Entry {
    dictionary::FileIdentity identity;
    std::string user;
    scram::Verifier verifier;
  };
  std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
};

}  // namespace ace
