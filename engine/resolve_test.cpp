#include "engine/resolve.h"

#include <gtest/gtest.h>

namespace ace {
namespace {

std::chrono::steady_clock::time_point In(std::chrono::milliseconds wait) {
  return std::chrono::steady_clock::now() + wait;
}

TEST(Resolve, FindsNumericAddressesAndNamesAndReportsFailures) {
  for (const char* host : {"127.0.0.1", "::1", "localhost"}) {
    ResolvedAddresses found = Resolve(host, 6262, In(std::chrono::seconds(5)));
    ASSERT_TRUE(found.list) << host << ": " << gai_strerror(found.error);
    EXPECT_EQ(found.list->ai_socktype, SOCK_STREAM);
  }
  // Reserved never to exist: whether the name server says so or does not answer in time, the
  // call returns by its deadline without addresses.
  ResolvedAddresses missing =
      Resolve("no-such-host.invalid", 6262, In(std::chrono::milliseconds(300)));
  EXPECT_FALSE(missing.list);
  EXPECT_TRUE(missing.timed_out || missing.error != 0);
}

}  // namespace
}  // namespace ace
