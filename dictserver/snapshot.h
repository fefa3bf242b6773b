// The users of the dictionaries a server serves, read once per state of each file and shared by
// every thread, so that a login looks a name up in memory instead of opening SQLite.
//
// A snapshot belongs to one state of one file: its identity (device, inode, size, change time to
// the nanosecond, and the change counter SQLite keeps in the file's header, which every commit
// changes even when the times do not move). Each login opens the file and reads that identity
// from its descriptor (a few system calls); the first login that meets a new state has it read
// on a thread of its own, the others wanting the same state are answered with it when that read
// ends (none of them holds a thread meanwhile), and the logins of the old state finish with the
// old snapshot. So a user removed with dictadmin is refused from the next login on, and a
// dictionary that another program holds locked (SQLite waits up to its busy timeout) or a slow
// disk holds up the logins to that file alone. There is at most one read per file state at a
// time, so at most as many reading threads as there are dictionaries being asked for.
// Every lookup costs the same, a known name or an unknown one, the first time or a repeat: one
// hash lookup and one made-up verifier (see dictionary::MadeUpVerifier).
//
// A file found damaged for good (see dictionary::Error::lasting), which includes one past the
// bounds of dictionary.h (a planted view, huge rows, too many users), is remembered so for its
// identity: later logins to that state get the same answer at once, without reading it again.
// Reading a file costs its thread at most kMaxStepTime per step of SQLite, and memory within
// those bounds.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dictionary/dictionary.h"

namespace dictserver {

class Users {
 public:
  // Reads every user of an open dictionary. Throws dictionary::Error.
  explicit Users(const dictionary::Dictionary& dictionary);

  // The user's verifier, found case-insensitively; for a name the dictionary does not hold, the
  // made-up one, with a count drawn from its users' (see dictionary::IterationTally).
  scram::Verifier VerifierFor(const std::string& name) const;
  size_t size() const { return count_; }
  // The memory it holds, about.
  size_t bytes() const { return records_.capacity() + slots_.capacity() * sizeof(uint32_t); }

 private:
  // The record of a lower-case name, from after its NUL; empty when there is none.
  std::string_view Find(std::string_view lower) const;

  // Every user as one record: the lower-case name, NUL, then the iteration count, salt, stored key
  // and server key, each ended by '\n'. All in one block, found through an open-addressing table
  // of offsets (plus one; 0 is a free slot): a snapshot is a few large allocations (about 150
  // bytes a user), which go back to the system as a whole when it is dropped.
  std::string records_;
  std::vector<uint32_t> slots_;
  size_t count_ = 0;
  std::string secret_;
  dictionary::IterationTally iterations_;
};

class Snapshots {
 public:
  // The one set of snapshots of this process. Thread-safe.
  static Snapshots& Shared();

  // What a request is answered with: the users, or why they could not be read (a
  // dictionary::Error, or the system's failure to start a thread).
  using Ready = std::function<void(std::shared_ptr<const Users> users, std::exception_ptr error)>;

  // Answers ready with the users of the file whose state is identity: at once, on this thread,
  // when they are known; otherwise on the thread that reads them, once it has. read opens the
  // dictionary (it runs on a thread of its own, for the first request of a state only, and is
  // dropped with what it holds once it has run). Never blocks on a file.
  void Request(const dictionary::FileIdentity& identity,
               std::function<dictionary::Dictionary()> read, Ready ready);

 private:
  struct Loading;
  // The least recently used snapshots beyond these are dropped (those in use stay until their
  // logins end). One snapshot is at most about 100 MB (kMaxUsers of the longest names).
  static constexpr size_t kMaxFiles = 16;
  static constexpr size_t kMaxBytes = size_t{256} << 20;

  // Drops the least recently used snapshots beyond kMaxBytes in all, but never keep. Under mutex_.
  void DropBeyondMaxBytes(const std::shared_ptr<Loading>& keep);
  // Reads loading's state with read, then answers every request waiting for it; on its own thread.
  void Load(const std::shared_ptr<Loading>& loading,
            const std::function<dictionary::Dictionary()>& read);
  // Records how the read of loading ended and answers the requests that waited for it.
  void Loaded(const std::shared_ptr<Loading>& loading, const std::shared_ptr<const Users>& users,
              const std::exception_ptr& error, bool lasting_damage);

  std::mutex mutex_;
  std::list<std::shared_ptr<Loading>> files_;  // most recently used first
};

}  // namespace dictserver
