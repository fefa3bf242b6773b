// Admission's counting on its own: the key an address counts under, the displacement of the
// oldest place that may be displaced, the summary of events by address, the receive budget.
#include "dictserver/admission.h"

#include <gtest/gtest.h>

#include <vector>

namespace dictserver {
namespace {

TEST(PeerKeyTest, CountsIpv6ByItsNetworkAndMappedIpv4AsIpv4) {
  const struct {
    const char* address;
    unsigned prefix6;
    const char* key;
  } cases[] = {
      {"192.0.2.7", 64, "192.0.2.7"},
      {"::ffff:192.0.2.7", 64, "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", 64, "2001:db8:1:3::/64"},
      {"2001:db8:1:2:aaaa::1", 56, "2001:db8:1::/56"},
      {"2001:db8:1:2:aaaa::1", 128, "2001:db8:1:2:aaaa::1/128"},
      {"::1", 64, "::/64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PeerKey(asio::ip::make_address(c.address), c.prefix6), c.key) << c.address;
  }
}

class AdmitTest : public testing::Test {
 protected:
  AdmitTest() {
    config_.max_sessions = 2;
    config_.max_sessions_per_peer = 2;
  }

  // Admits a connection from address; its end, when run, notes the address in ended_.
  std::optional<Place> AdmitFrom(const std::string& address) {
    return Admit(shared_, config_, asio::ip::make_address(address), EndOf(address));
  }
  std::function<void()> EndOf(const std::string& address) {
    return [this, address] { ended_.push_back(address); };
  }

  Config config_;
  ServerState shared_;
  std::vector<std::string> ended_;
};

TEST_F(AdmitTest, ANewcomerDisplacesTheOldestSessionWithoutALogin) {
  std::optional<Place> oldest = AdmitFrom("192.0.2.1");
  std::optional<Place> logged_in = AdmitFrom("192.0.2.2");
  ASSERT_TRUE(oldest && logged_in);
  EXPECT_TRUE(KeepPlace(shared_, *logged_in));

  std::optional<Place> newcomer = AdmitFrom("2001:db8::1");
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(newcomer->admission, Admission::kSession);
  EXPECT_EQ(ended_, std::vector<std::string>{"192.0.2.1"});
  EXPECT_FALSE(KeepPlace(shared_, *oldest)) << "a displaced session cannot log in after all";
  Release(shared_, *oldest);  // its end, which counts nothing out again
  EXPECT_EQ(shared_.sessions, 2u);

  // Now every session has its login: the next is refused, and refusals whose answer is out make
  // room for newer ones, so that nothing is closed without a word.
  EXPECT_TRUE(KeepPlace(shared_, *newcomer));
  std::optional<Place> refused = AdmitFrom("192.0.2.3");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->admission, Admission::kServerBusy);
  ASSERT_TRUE(AdmitFrom("192.0.2.4"));
  EXPECT_FALSE(AdmitFrom("192.0.2.5")) << "refusals are at their limit, none sent yet";
  MakeDisplaceable(shared_, *refused, EndOf("192.0.2.3"));
  std::optional<Place> heard = AdmitFrom("192.0.2.6");
  ASSERT_TRUE(heard);
  EXPECT_EQ(ended_.back(), "192.0.2.3");
  EXPECT_EQ(shared_.unheard.TakeSummary(), "1 from 192.0.2.5 (1)");
}

TEST_F(AdmitTest, AnIpv6NetworkCountsAsOneAddress) {
  ASSERT_EQ(AdmitFrom("2001:db8:0:1::a")->admission, Admission::kSession);
  ASSERT_EQ(AdmitFrom("2001:db8:0:1::b")->admission, Admission::kSession);
  config_.max_sessions = 3;
  EXPECT_EQ(AdmitFrom("2001:db8:0:1:ffff::c")->admission, Admission::kPeerBusy);
}

TEST(AddressTallyTest, NamesTheAddressesWithTheMostAndStartsAfresh) {
  AddressTally tally;
  EXPECT_EQ(tally.TakeSummary(), "");
  for (int i = 0; i < 3; ++i) tally.Add("192.0.2.9");
  for (int i = 1; i <= 7; ++i) tally.Add("192.0.2." + std::to_string(i));
  tally.Add("192.0.2.1");
  EXPECT_EQ(tally.TakeSummary(),
            "11 from 192.0.2.9 (3), 192.0.2.1 (2), 192.0.2.2 (1), 192.0.2.3 (1), 192.0.2.4 (1) "
            "and 3 more addresses");
  EXPECT_EQ(tally.TakeSummary(), "");
}

// The budget for all, each address's share of it, and the larger share of a larger MaxMessage.
TEST(ReceiveBudgetTest, KeepsEachAddressToItsShareAndAllToTheBudget) {
  constexpr size_t kMaxMessage = 65536;
  ReceiveBudget budget;
  EXPECT_TRUE(budget.Take("192.0.2.1", kPeerShare, kMaxMessage));
  EXPECT_FALSE(budget.Take("192.0.2.1", 1, kMaxMessage));
  for (int i = 2; i <= 8; ++i) {
    EXPECT_TRUE(budget.Take("192.0.2." + std::to_string(i), kPeerShare, kMaxMessage)) << i;
  }
  EXPECT_FALSE(budget.Take("192.0.2.9", 1, kMaxMessage));
  budget.GiveBack("192.0.2.1", kPeerShare);
  EXPECT_TRUE(budget.Take("192.0.2.9", 1, kMaxMessage));
  budget.GiveBack("192.0.2.9", 1);
  EXPECT_FALSE(budget.Take("192.0.2.9", kPeerShare + 1, kMaxMessage));
  budget.GiveBack("192.0.2.2", kPeerShare);
  EXPECT_TRUE(budget.Take("192.0.2.9", kPeerShare + 1, 2 * kPeerShare));
  EXPECT_EQ(budget.refused.TakeSummary(), "3 from 192.0.2.9 (2), 192.0.2.1 (1)");
}

}  // namespace
}  // namespace dictserver
