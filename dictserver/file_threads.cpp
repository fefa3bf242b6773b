/*
 * Runs posted work on detached threads that take it from one queue in turn. Post and Stop change
 * that queue under its mutex, then wake the threads; each thread shares ownership of it, so the
 * queue lasts until the last thread leaves Serve.
 */
#include "dictserver/file_threads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace dictserver {

// What the threads share with the FileThreads that started them, and outlive it with.
struct FileThreads::Queue {
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> work;
  bool stopped = false;

  void Serve() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex);
        posted.wait(lock, [this] { return stopped || !work.empty(); });
        // Tested before any work is taken, so a stop wins over a queue that is not empty.
        if (stopped) return;
        next = std::move(work.front());
        work.pop_front();
      }
      next();
    }
  }
};

FileThreads::FileThreads(unsigned count) : queue_(std::make_shared<Queue>()) {
  for (unsigned i = 0; i < count; ++i) {
    try {
      std::thread([queue = queue_] { queue->Serve(); }).detach();
    } catch (...) {
      // A constructor that throws gets no destructor call, so the threads already started are told
      // to end here.
      Stop();
      throw;
    }
  }
}

FileThreads::~FileThreads() { Stop(); }

void FileThreads::Post(std::function<void()> work) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->stopped) return;
    queue_->work.push_back(std::move(work));
  }
  queue_->posted.notify_one();
}

void FileThreads::Stop() {
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(queue_->mutex);
    queue_->stopped = true;
    dropped.swap(queue_->work);
  }
  queue_->posted.notify_all();
}

}  // namespace dictserver
