#include <gtest/gtest.h>

#include "scram/client.h"
#include "scram/salted_password_cache.h"
#include "scram/server.h"

namespace scram {
namespace {

enum class Outcome { kLoggedIn, kRefusedByServer, kBindingDiffers, kServerNotTrusted };

// One whole exchange, as client and server run it over the wire.
// client_binding and server_binding: each end's channel binding data, if it has a channel.
Outcome Login(const Verifier& held_by_server, const std::string& user, const std::string& password,
              const std::optional<std::string>& client_binding = std::nullopt,
              const std::optional<std::string>& server_binding = std::nullopt) {
  Client client(user, password, client_binding);
  Server server(held_by_server, server_binding);
  std::optional<std::string> client_first = client.First();
  EXPECT_TRUE(client_first);
  std::string why;
  std::optional<std::string> server_first = server.Start(*client_first, &why);
  if (!server_first) return Outcome::kRefusedByServer;
  std::optional<std::string> client_final = client.Answer(*server_first, &why);
  EXPECT_TRUE(client_final);
  if (server.BindingDiffers(*client_final)) return Outcome::kBindingDiffers;
  std::optional<std::string> server_final = server.Finish(*client_final);
  if (!server_final) return Outcome::kRefusedByServer;
  return client.Verify(*server_final) ? Outcome::kLoggedIn : Outcome::kServerNotTrusted;
}

unsigned long CacheHits() { return SaltedPasswordCache::Instance().Hits(); }

TEST(ScramExchange, OnlyTheRightPasswordLogsIn) {
  const Verifier verifier = MakeVerifier("s3cret \xc3\xa9");
  unsigned long hits = CacheHits();
  EXPECT_EQ(Login(verifier, "bob", "s3cret \xc3\xa9"), Outcome::kLoggedIn);
  EXPECT_EQ(CacheHits(), hits);
  // The second login runs on the salted password kept from the first; a wrong password after it
  // must still fail, and the right one still succeed.
  EXPECT_EQ(Login(verifier, "bob", "s3cret \xc3\xa9"), Outcome::kLoggedIn);
  EXPECT_EQ(CacheHits(), ++hits);
  EXPECT_EQ(Login(verifier, "bob", "s3cret"), Outcome::kRefusedByServer);
  EXPECT_EQ(Login(verifier, "bob", ""), Outcome::kRefusedByServer);
  EXPECT_EQ(Login(verifier, "alice", "s3cret \xc3\xa9"), Outcome::kLoggedIn);  // another user
  EXPECT_EQ(CacheHits(), hits);
  EXPECT_EQ(Login(verifier, "bob", "s3cret \xc3\xa9"), Outcome::kLoggedIn);
  EXPECT_EQ(CacheHits(), ++hits);
  // Another verifier with the same salt (say, after a password change) does not take the old one.
  Verifier changed = MakeVerifier("new password");
  changed.salt = verifier.salt;
  EXPECT_EQ(Login(changed, "bob", "s3cret \xc3\xa9"), Outcome::kRefusedByServer);
  // Nor does the same salt at another iteration count.
  Verifier slower = MakeVerifier("s3cret \xc3\xa9", 4097);
  slower.salt = verifier.salt;
  EXPECT_EQ(Login(slower, "bob", "s3cret \xc3\xa9"), Outcome::kRefusedByServer);
  EXPECT_EQ(CacheHits(), hits + 1);  // only the changed verifier's login found one
}

TEST(ScramExchange, TheCacheGivesUpTheLeastRecentlyUsedLogin) {
  const Verifier verifier = MakeVerifier("pw-1234");
  auto user = [](size_t i) { return "user" + std::to_string(i); };
  // One login more than the cache keeps: the first user's gives way to the last one's.
  for (size_t i = 0; i <= SaltedPasswordCache::kCapacity; ++i) {
    ASSERT_EQ(Login(verifier, user(i), "pw-1234"), Outcome::kLoggedIn);
  }
  unsigned long hits = CacheHits();
  EXPECT_EQ(Login(verifier, user(SaltedPasswordCache::kCapacity), "pw-1234"), Outcome::kLoggedIn);
  EXPECT_EQ(CacheHits(), ++hits);
  EXPECT_EQ(Login(verifier, user(0), "pw-1234"), Outcome::kLoggedIn);
  EXPECT_EQ(CacheHits(), hits);  // computed again, and kept in place of user1's
  EXPECT_EQ(Login(verifier, user(2), "pw-1234"), Outcome::kLoggedIn);
  EXPECT_EQ(CacheHits(), ++hits);
  EXPECT_EQ(Login(verifier, user(1), "pw-1234"), Outcome::kLoggedIn);
  EXPECT_EQ(CacheHits(), hits);
}

TEST(ScramExchange, ClientDetectsAServerWithoutTheServerKey) {
  // The stored key lets a server check the proof; only the real server key signs the answer.
  Verifier impostor = MakeVerifier("pw-1234");
  impostor.server_key = MakeVerifier("other").server_key;
  EXPECT_EQ(Login(impostor, "bob", "pw-1234"), Outcome::kServerNotTrusted);
}

TEST(ScramExchange, ClientRefusesHostileChallenges) {
  Client client("bob", "pw");
  std::optional<std::string> first = client.First();
  ASSERT_TRUE(first);
  const std::string nonce = first->substr(first->find("r=") + 2);
  const std::string salt = ",s=" + MakeVerifier("x").salt;
  const struct {
    std::string server_first;
    const char* why;
  } cases[] = {
      {"r=" + nonce + "srv" + salt + ",i=" + std::to_string(kMaxClientIterations + 1),
       "iterations"},
      {"r=" + nonce + "srv" + salt + ",i=1", "1 iterations"},
      {"r=" + nonce + "srv" + salt + ",i=4095", "4095 iterations"},
      {"r=" + nonce + "srv" + salt, "malformed"},
      {"r=" + nonce + salt + ",i=4096", "does not extend"},       // adds nothing
      {"r=other" + nonce + salt + ",i=4096", "does not extend"},  // not the engine's
      {"r=" + nonce.substr(1) + "x" + salt + ",i=4096", "does not extend"},
      {"garbage", "malformed"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(client.Answer(c.server_first, &why)) << c.server_first;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.server_first << ": " << why;
  }
}

TEST(ScramExchange, BoundLoginsNeedTheSameChannelOnBothEnds) {
  const Verifier verifier = MakeVerifier("pw-1234");
  const std::string channel(32, 'a');
  const std::string other_channel(32, 'b');  // the other TLS session of a relay in between
  struct Case {
    std::optional<std::string> client, server;
    Outcome outcome;
  } const cases[] = {
      {channel, channel, Outcome::kLoggedIn},
      {channel, other_channel, Outcome::kBindingDiffers},
      {channel, std::nullopt, Outcome::kRefusedByServer},  // "p=" without a channel to bind
      {std::nullopt, channel, Outcome::kRefusedByServer},  // "n" over TLS that offered binding
      {std::nullopt, std::nullopt, Outcome::kLoggedIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        std::string(c.client ? "client binds" : "client does not bind") + ", server " +
        (c.server ? (c.server == c.client ? "same channel" : "other channel") : "no channel"));
    EXPECT_EQ(Login(verifier, "bob", "pw-1234", c.client, c.server), c.outcome);
  }
  EXPECT_EQ(BindingFlagOf("p=tls-exporter,,n=bob,r=x"), BindingFlag::kTlsExporter);
}

TEST(ScramExchange, ServerThatCanBindRefusesAClientThatWasToldItCannot) {
  // "y": the client could bind but saw no offer from the server, so someone removed it.
  const Verifier verifier = MakeVerifier("pw-1234");
  std::string why;
  EXPECT_FALSE(Server(verifier, std::string(32, 'a')).Start("y,,n=bob,r=abcdefghijkl", &why));
  EXPECT_NE(why.find("was told that this server cannot"), std::string::npos) << why;
  EXPECT_TRUE(Server(verifier).Start("y,,n=bob,r=abcdefghijkl", &why));
  EXPECT_FALSE(Server(verifier, std::string(32, 'a')).Start("p=tls-unique,,n=bob,r=abcdef", &why));
}

TEST(ScramExchange, ServerRefusesMalformedMessagesAndWhatItNeverDoes) {
  Server server(MakeVerifier("pw-1234"));
  std::string why;
  EXPECT_FALSE(server.Start("not a client-first message", &why));
  Client alice("alice", "pw-1234");
  const std::string first = alice.First().value();  // "n,,n=alice,r=..."
  for (const std::string& header : {std::string("p=tls-unique,,"), std::string("p=x,a=bob,"),
                                    std::string("n,a=bob,"), std::string("y,a=alice,")}) {
    Server strict(MakeVerifier("pw-1234"));
    why.clear();
    EXPECT_FALSE(strict.Start(header + first.substr(3), &why)) << header;
    EXPECT_FALSE(why.empty()) << header;
  }
}

}  // namespace
}  // namespace scram
