#include "dictserver/inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace dictserver {
namespace {

int NewEventFd() {
  const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

Inbox::Inbox(asio::io_context& context) : wakeup_(context, NewEventFd()) { Wait(); }

void Inbox::Post(std::function<void()> work) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // work is dropped once the lock is let go
    queue_.push_back(std::move(work));
    wake = !std::exchange(woken_, true);
  }
  if (wake) {
    const uint64_t one = 1;
    // Never blocks nor fails: the counter is read back long before it could fill.
    [[maybe_unused]] const ssize_t written = write(wakeup_.native_handle(), &one, sizeof one);
  }
}

void Inbox::Close() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    work.swap(queue_);
  }
  asio::error_code ignored;
  wakeup_.close(ignored);
  for (std::function<void()>& next : work) next();
}

// The reactor reads the eventfd (which resets it) before the queue is taken, and the read starts
// again before the work runs: a Post after the take writes the eventfd anew, which that read
// sees.
void Inbox::Wait() {
  wakeup_.async_read_some(asio::buffer(&count_, sizeof count_),
                          [this](asio::error_code ec, size_t) {
                            if (ec) return;  // closed
                            std::vector<std::function<void()>> work;
                            {
                              std::lock_guard lock(mutex_);
                              work.swap(queue_);
                              woken_ = false;
                            }
                            Wait();
                            for (std::function<void()>& next : work) next();
                          });
}

}  // namespace dictserver
