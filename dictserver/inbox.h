// Work that other threads hand to an event loop's thread: the connections the acceptor takes
// and the answers of the file threads. A sender queues its work under the inbox's own lock and
// wakes the loop through an eventfd only when the inbox was empty; the loop's thread then runs
// all that is queued, in order. Unlike asio::post from another thread, a sender never holds the
// lock of the loop while it wakes it, so the woken thread does not run straight into that lock
// and sleep again: one wake-up per hand-off, and three system calls (the eventfd's write, its read,
// and the read that finds it empty as the loop waits again).
//
// Post runs on any thread, the rest on the loop's thread. The inbox must outlive every Post.
#pragma once

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace dictserver {

class Inbox {
 public:
  // Throws std::system_error when the system gives no eventfd.
  explicit Inbox(asio::io_context& context);
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // Runs work on the loop's thread, after the work posted before it; after Close, never (work
  // is then dropped on the calling thread). work must not throw.
  void Post(std::function<void()> work);

  // Runs the work queued so far and takes no more, so that the loop may end.
  void Close();

 private:
  void Wait();

  asio::posix::stream_descriptor wakeup_;  // the eventfd
  uint64_t count_ = 0;                     // what a read of it gives
  std::mutex mutex_;
  std::vector<std::function<void()>> queue_;  // under mutex_, as the rest
  bool woken_ = false;                        // the eventfd has been written since the last Wait
  bool closed_ = false;
};

}  // namespace dictserver
