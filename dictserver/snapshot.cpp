#include "dictserver/snapshot.h"

#include <algorithm>
#include <condition_variable>
#include <exception>

#include "base/ini.h"

namespace dictserver {

Users::Users(const dictionary::Dictionary& dictionary)
    : secret_(dictionary.MockSecret()), common_iterations_(dictionary::kDefaultIterations) {
  std::unordered_map<unsigned, size_t> counts;
  dictionary.ForEachUser([&](const std::string& name, dictionary::Verifier verifier) {
    ++counts[verifier.iterations];
    by_name_.emplace(base::AsciiLower(name),
                     Entry{verifier.iterations, verifier.salt + '\n' + verifier.stored_key + '\n' +
                                                    verifier.server_key + '\n'});
  });
  size_t most = 0;
  for (const auto& [iterations, count] : counts) {
    if (count > most || (count == most && iterations < common_iterations_)) {
      most = count;
      common_iterations_ = iterations;
    }
  }
}

dictionary::Verifier Users::VerifierFor(const std::string& name) const {
  // Made up for every name, so that a known one costs what an unknown one does.
  dictionary::Verifier verifier = dictionary::MadeUpVerifier(secret_, name, common_iterations_);
  auto found = by_name_.find(base::AsciiLower(name));
  if (found == by_name_.end()) return verifier;
  const std::string& keys = found->second.keys;
  const size_t salt_end = keys.find('\n');
  const size_t stored_end = keys.find('\n', salt_end + 1);
  verifier.iterations = found->second.iterations;
  verifier.salt = keys.substr(0, salt_end);
  verifier.stored_key = keys.substr(salt_end + 1, stored_end - salt_end - 1);
  verifier.server_key = keys.substr(stored_end + 1, keys.size() - stored_end - 2);
  return verifier;
}

// One state of one file, and its users once they are loaded (or why they could not be).
struct Snapshots::Loading {
  explicit Loading(const dictionary::FileIdentity& identity) : identity(identity) {}
  const dictionary::FileIdentity identity;
  std::condition_variable loaded;
  bool done = false;  // under Snapshots::mutex_
  std::shared_ptr<const Users> users;
  std::exception_ptr error;
};

Snapshots& Snapshots::Shared() {
  static Snapshots* shared = new Snapshots;  // used by threads until the process ends
  return *shared;
}

std::shared_ptr<const Users> Snapshots::For(const dictionary::OpenedFile& file) {
  const dictionary::FileIdentity identity = dictionary::CheckOpenedFile(file);
  std::unique_lock lock(mutex_);
  auto same = std::find_if(files_.begin(), files_.end(),
                           [&](const auto& loading) { return loading->identity == identity; });
  if (same != files_.end()) {
    std::shared_ptr<Loading> loading = *same;
    files_.splice(files_.begin(), files_, same);
    loading->loaded.wait(lock, [&] { return loading->done; });
    if (loading->error) std::rethrow_exception(loading->error);
    return loading->users;
  }
  // A new state: it replaces the snapshot of the file's old state.
  files_.remove_if([&](const auto& loading) {
    return loading->done && loading->identity.device == identity.device &&
           loading->identity.inode == identity.inode;
  });
  auto loading = std::make_shared<Loading>(identity);
  files_.push_front(loading);
  while (files_.size() > kMaxFiles && files_.back()->done) files_.pop_back();
  lock.unlock();

  std::shared_ptr<const Users> users;
  std::exception_ptr error;
  try {
    users = std::make_shared<const Users>(dictionary::Dictionary::OpenReadOnly(file));
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  loading->users = users;
  loading->error = error;
  loading->done = true;
  // A failure is not kept: the next login tries again.
  if (error) files_.remove(loading);
  loading->loaded.notify_all();
  if (error) std::rethrow_exception(error);
  return users;
}

}  // namespace dictserver
