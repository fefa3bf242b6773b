#include "dictserver/snapshot.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "dictserver/metrics.h"

namespace dictserver {

Users::Users(const dictionary::Dictionary& dictionary) : secret_(dictionary.MockSecret()) {
  std::vector<uint32_t> offsets;
  dictionary.ForEachUser([&](const std::string& name, const scram::Verifier& verifier) {
    if (name.find('\0') != std::string::npos) return;  // no login can name it
    iterations_.Add(verifier.iterations);
    offsets.push_back(static_cast<uint32_t>(records_.size()));
    records_ += base::AsciiLower(name);
    records_ += '\0';
    records_ += std::to_string(verifier.iterations) + '\n' + verifier.salt + '\n' +
                verifier.stored_key + '\n' + verifier.server_key + '\n';
  });
  records_.shrink_to_fit();
  count_ = offsets.size();
  size_t slots = 16;
  while (slots < 2 * count_) slots *= 2;
  slots_.assign(slots, 0);
  for (uint32_t offset : offsets) {
    std::string_view name(records_.data() + offset);
    if (!Find(name).empty()) continue;  // the same name twice: only a damaged file holds that
    size_t slot = std::hash<std::string_view>()(name) & (slots_.size() - 1);
    while (slots_[slot] != 0) slot = (slot + 1) & (slots_.size() - 1);
    slots_[slot] = offset + 1;
  }
}

std::string_view Users::Find(std::string_view lower) const {
  size_t slot = std::hash<std::string_view>()(lower) & (slots_.size() - 1);
  for (; slots_[slot] != 0; slot = (slot + 1) & (slots_.size() - 1)) {
    const char* record = records_.data() + slots_[slot] - 1;
    if (std::string_view(record) == lower) return std::string_view(record + lower.size() + 1);
  }
  return {};
}

scram::Verifier Users::VerifierFor(const std::string& name) const {
  // Made up for every name, so that a known one costs what an unknown one does.
  scram::Verifier verifier =
      dictionary::MadeUpVerifier(secret_, name, iterations_.For(secret_, name));
  std::string_view record = Find(base::AsciiLower(name));
  if (record.empty()) return verifier;
  std::string_view fields[4];
  for (std::string_view& field : fields) {
    const size_t end = record.find('\n');
    field = record.substr(0, end);
    record.remove_prefix(end + 1);
  }
  verifier.iterations = static_cast<unsigned>(std::stoul(std::string(fields[0])));
  verifier.salt = fields[1];
  verifier.stored_key = fields[2];
  verifier.server_key = fields[3];
  return verifier;
}

// One state of one file, and its users once they are loaded (or why they could not be), with
// the requests waiting for them until then.
struct Snapshots::Loading {
  explicit Loading(const dictionary::FileIdentity& state) : identity(state) {}
  const dictionary::FileIdentity identity;
  // Under Snapshots::mutex_:
  bool done = false;
  std::vector<Ready> waiting;
  std::shared_ptr<const Users> users;
  std::exception_ptr error;
};

void Snapshots::DropBeyondMaxBytes(const std::shared_ptr<Loading>& keep) {
  size_t bytes = 0;
  for (auto file = files_.begin(); file != files_.end();) {  // most recently used first
    const size_t size = (*file)->users ? (*file)->users->bytes() : 0;
    if (*file != keep && size > 0 && bytes + size > kMaxBytes) {
      file = files_.erase(file);
    } else {
      bytes += size;
      ++file;
    }
  }
}

Snapshots& Snapshots::Shared() {
  static Snapshots* shared = new Snapshots;  // used by threads until the process ends
  return *shared;
}

void Snapshots::Request(const dictionary::FileIdentity& identity,
                        std::function<dictionary::Dictionary()> read, Ready ready) {
  std::unique_lock lock(mutex_);
  auto same = std::find_if(files_.begin(), files_.end(),
                           [&](const auto& loading) { return loading->identity == identity; });
  if (same != files_.end()) {
    std::shared_ptr<Loading> loading = *same;
    files_.splice(files_.begin(), files_, same);
    if (!loading->done) return loading->waiting.push_back(std::move(ready));
    std::shared_ptr<const Users> users = loading->users;
    std::exception_ptr error = loading->error;
    lock.unlock();
    return ready(std::move(users), std::move(error));
  }
  // A new state: it replaces the snapshot of the file's old state.
  files_.remove_if([&](const auto& loading) {
    return loading->done && loading->identity.device == identity.device &&
           loading->identity.inode == identity.inode;
  });
  auto loading = std::make_shared<Loading>(identity);
  loading->waiting.push_back(std::move(ready));
  files_.push_front(loading);
  while (files_.size() > kMaxFiles && files_.back()->done) files_.pop_back();
  lock.unlock();
  try {
    std::thread([this, loading, read = std::move(read)]() mutable {
      Load(loading, read);
      read = nullptr;  // the file is closed before the answers go out
    }).detach();
  } catch (const std::system_error&) {
    Loaded(loading, nullptr, std::current_exception(), false);
  }
}

void Snapshots::Load(const std::shared_ptr<Loading>& loading,
                     const std::function<dictionary::Dictionary()>& read) {
  std::shared_ptr<const Users> users;
  std::exception_ptr error;
  const auto load_started = std::chrono::steady_clock::now();
  bool lasting_damage = false;
  try {
    users = std::make_shared<const Users>(read());
  } catch (const dictionary::Error& e) {
    error = std::current_exception();
    lasting_damage = e.kind() == dictionary::ErrorKind::kDamaged && e.lasting();
  } catch (...) {
    error = std::current_exception();
  }
  Metrics::Process().SnapshotLoaded(!error, std::chrono::steady_clock::now() - load_started);
  Loaded(loading, users, error, lasting_damage);
}

void Snapshots::Loaded(const std::shared_ptr<Loading>& loading,
                       const std::shared_ptr<const Users>& users, const std::exception_ptr& error,
                       bool lasting_damage) {
  std::vector<Ready> waiting;
  {
    std::lock_guard lock(mutex_);
    loading->users = users;
    loading->error = error;
    loading->done = true;
    waiting.swap(loading->waiting);
    // Lasting damage stays with this state of the file; any other failure (a lock, an
    // interrupted change, the system, a bound of time or memory met while busy) may pass, and the
    // next login tries again.
    if (error && !lasting_damage) files_.remove(loading);
    DropBeyondMaxBytes(loading);
  }
  for (Ready& ready : waiting) ready(users, error);
}

}  // namespace dictserver
