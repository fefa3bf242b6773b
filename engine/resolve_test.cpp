#include "engine/resolve.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "engine/cancel.h"
#include "testsupport/name_server.h"

namespace ace {
namespace {

std::chrono::steady_clock::time_point In(std::chrono::milliseconds wait) {
  return std::chrono::steady_clock::now() + wait;
}

size_t ThreadsOfThisProcess() {
  size_t threads = 0;
  DIR* tasks = opendir("/proc/self/task");
  // cppcheck-suppress readdirCalled ; a stream of this thread's own: readdir is safe on it
  while (dirent* entry = readdir(tasks)) threads += entry->d_name[0] != '.';
  closedir(tasks);
  return threads;
}

TEST(Resolve, FindsNumericAddressesAndNamesAndReportsFailures) {
  for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
    ResolvedAddresses found = Resolve(host, 6262, In(std::chrono::seconds(5)));
    ASSERT_FALSE(found.list.empty()) << host << ": " << found.error;
    EXPECT_TRUE(found.list[0].family == AF_INET || found.list[0].family == AF_INET6);
  }
  // A name the name server says does not exist: the lookup ends at once, with the reason.
  const testsupport::NameServer no_such_name(testsupport::NameServer::kNoSuchName);
  ResolvedAddresses missing =
      Resolve("no-such-host.invalid", 6262, In(std::chrono::seconds(5)), no_such_name.address());
  EXPECT_TRUE(missing.list.empty());
  EXPECT_FALSE(missing.timed_out);
  EXPECT_FALSE(missing.error.empty());
}

// A name server that never answers: the lookup ends at its deadline and leaves no thread behind,
// however often it is tried.
TEST(Resolve, ALookupPastItsDeadlineLeavesNothingBehind) {
  const testsupport::NameServer silent(testsupport::NameServer::kSilent);
  const std::string server = silent.address();

  const size_t threads = ThreadsOfThisProcess();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto deadline = In(std::chrono::milliseconds(200));
    ResolvedAddresses found = Resolve("dictserver.example", 6262, deadline, server);
    EXPECT_TRUE(found.timed_out) << found.error;
    EXPECT_TRUE(found.list.empty());
    // What ended it was the deadline, not a lookup given up early.
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  }
  EXPECT_EQ(ThreadsOfThisProcess(), threads);
}

// The same silent name server, with a deadline far off: cancelling the connect from another
// thread ends the lookup with the cancellation, not at its deadline.
TEST(Resolve, ACancelledConnectEndsItsLookup) {
  const testsupport::NameServer silent(testsupport::NameServer::kSilent);
  const std::string server = silent.address();

  CancelScope scope;
  std::thread([] { CancelScope::CancelAll(); }).join();
  try {
    Resolve("dictserver.example", 6262, In(std::chrono::hours(1)), server);
    ADD_FAILURE() << "the lookup was not cancelled";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), static_cast<UNSIGNED32>(AE_CANCELLED));
    EXPECT_FALSE(e.no_answer());
  }
}

}  // namespace
}  // namespace ace
