#include "dictionary/make_verifiers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace dictionary {

std::vector<scram::Verifier> MakeVerifiers(const std::vector<std::string_view>& passwords,
                                           unsigned iterations,
                                           const std::function<void(size_t done)>& progress) {
  if (iterations < scram::kMinIterations || iterations > scram::kMaxIterations) {
    throw std::invalid_argument("the iteration count must be between " +
                                std::to_string(scram::kMinIterations) + " and " +
                                std::to_string(scram::kMaxIterations));
  }
  std::vector<scram::Verifier> verifiers(passwords.size());
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable finished;
  size_t refused_index = std::numeric_limits<size_t>::max();
  std::string refused_why;

  // Indexes are taken in order and each taken one is finished, so when a password is refused
  // every lower index has been tried: the lowest refused one is the first bad password.
  auto work = [&] {
    for (size_t i = next++; i < passwords.size() && !stop; i = next++) {
      try {
        verifiers[i] = scram::MakeVerifier(passwords[i], iterations);
      } catch (const std::invalid_argument& e) {
        std::lock_guard lock(mutex);
        if (i < refused_index) {
          refused_index = i;
          refused_why = e.what();
        }
        stop = true;
      }
      ++done;
    }
    std::lock_guard lock(mutex);
    finished.notify_all();
  };
  const size_t count = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  try {
    for (size_t t = 0; t < std::min(count, passwords.size()); ++t) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // The system starts no more threads: those started share the work, or this one does it all.
  }
  if (threads.empty()) work();
  if (progress) {
    std::unique_lock lock(mutex);
    while (!finished.wait_for(lock, std::chrono::milliseconds(250),
                              [&] { return done == passwords.size() || stop; })) {
      lock.unlock();
      progress(done);
      lock.lock();
    }
  }
  for (std::thread& thread : threads) thread.join();
  if (refused_index != std::numeric_limits<size_t>::max()) {
    throw RefusedPassword(refused_index, refused_why);
  }
  if (progress) progress(done);
  return verifiers;
}

}  // namespace dictionary
