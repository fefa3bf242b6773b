// The inbox on its own: work that many threads hand over at once, while the loop runs it.
#include "dictserver/inbox.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace dictserver {
namespace {

// Every piece of work runs once, on the loop's thread, each sender's in the order it posted
// them, however the posts and the loop's wake-ups interleave; Close from the loop lets it end.
TEST(InboxTest, RunsTheWorkOfManySendersInOrderOnTheLoopsThread) {
  asio::io_context context{1};
  Inbox inbox(context);
  constexpr int kSenders = 4;
  constexpr int kEach = 20000;
  std::vector<int> last(kSenders, -1);  // touched on the loop's thread only
  int ran = 0;
  bool in_order = true;
  bool on_loop = true;
  std::thread loop([&context] { context.run(); });  // until the inbox closes
  const std::thread::id loop_id = loop.get_id();
  std::vector<std::thread> senders;
  senders.reserve(kSenders);
  for (int sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] {
      for (int i = 0; i < kEach; ++i) {
        inbox.Post([&, sender, i] {
          in_order = in_order && last[sender] == i - 1;
          on_loop = on_loop && std::this_thread::get_id() == loop_id;
          last[sender] = i;
          if (++ran == kSenders * kEach) inbox.Close();
        });
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  loop.join();
  EXPECT_EQ(ran, kSenders * kEach);
  EXPECT_TRUE(in_order);
  EXPECT_TRUE(on_loop);
}

}  // namespace
}  // namespace dictserver
