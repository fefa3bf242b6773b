/*
 * Searches and updates one list ordered by last use, with the mutex held for the whole of each
 * call. Hits move to the front and new entries start there, so the entry dropped from the back is
 * the one unused longest.
 */
#include "engine/verifier_cache.h"

namespace ace {

VerifierCache& VerifierCache::Process() {
  // Never destroyed: a check on another thread may still ask it while the process exits.
  static VerifierCache& cache = *new VerifierCache;
  return cache;
}

std::optional<scram::Verifier> VerifierCache::Find(const dictionary::FileIdentity& identity,
                                                   const std::string& user) {
  std::lock_guard lock(mutex_);
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (entry->identity == identity && entry->user == user) {
      // Relinks the node without copying it, so front() is then the hit.
      entries_.splice(entries_.begin(), entries_, entry);
      return entries_.front().verifier;
    }
  }
  return std::nullopt;
}

void VerifierCache::Keep(const dictionary::FileIdentity& identity, const std::string& user,
                         const scram::Verifier& verifier) {
  std::lock_guard lock(mutex_);
  entries_.push_front({identity, user, verifier});
  if (entries_.size() > kCapacity) entries_.pop_back();
}

}  // namespace ace
