// A few threads of their own for work that may wait on a file system (resolving a path below a
// root, checking a folder, opening a dictionary and reading its identity), run in the order it
// was posted; with one thread, a strict sequence.
//
// Stopping never waits for a file: Stop drops the work not yet started, and a thread still in a
// call that a slow or hung file system holds up is left to finish it on its own (it holds only
// what its work holds, which must not refer to anything that ends before the process does). So
// a server stops within a second whatever its files do.
//
// Thread-safe: Post and Stop may run on any thread at once.
#pragma once

#include <functional>
#include <memory>

namespace dictserver {

class FileThreads {
 public:
  // Starts count threads; throws std::system_error when the system cannot start them.
  explicit FileThreads(unsigned count);
  ~FileThreads();  // Stop
  FileThreads(const FileThreads&) = delete;
  FileThreads& operator=(const FileThreads&) = delete;

  // Runs work on one of the threads; after Stop, never. work must not throw (an escape ends the
  // process).
  void Post(std::function<void()> work);

  // Drops the work not yet started and lets the threads go as soon as their work in hand ends.
  void Stop();

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
};

}  // namespace dictserver
