// The example exchange of RFC 7677 (user "user", password "pencil"), pinned: the salted password,
// keys, client proof and server signature this module computes for its messages, and the
// product's client and server against the same arithmetic. GNU SASL draws each side's nonce
// itself, so the client and server run it with nonces of their own; everything else in their
// messages is the RFC's.
#include <gsasl.h>
#include <gtest/gtest.h>

#include <string>

#include "scram/client.h"
#include "scram/hmac_sha256.h"
#include "scram/server.h"
#include "scram/verifier.h"

namespace scram {
namespace {

constexpr char kPassword[] = "pencil";
constexpr char kSalt[] = "W22ZaJ0SNY7soEsUEjb6gQ==";
constexpr char kClientNonce[] = "rOprNGfwEbeRWgbNEkqO";
constexpr char kServerNonce[] = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";

std::string Base64Decode(const std::string& text) {
  char* bytes = nullptr;
  size_t size = 0;
  EXPECT_EQ(gsasl_base64_from(text.data(), text.size(), &bytes, &size), GSASL_OK);
  std::string decoded(bytes, size);
  gsasl_free(bytes);
  return decoded;
}

std::string Base64(const Sha256Digest& digest) {
  return Base64Encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string_view View(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// What RFC 5802 has each side compute from the salted password and the auth message.
struct Exchange {
  base::Secret salted = SaltedPassword(kPassword, Base64Decode(kSalt), 4096).value();
  Sha256Digest client_key = HmacSha256(salted.view()).Of({"Client Key"});
  Sha256Digest stored_key = Sha256(View(client_key));
  Sha256Digest server_key = HmacSha256(salted.view()).Of({"Server Key"});

  std::string Proof(const std::string& auth_message) const {
    Sha256Digest proof = HmacSha256(View(stored_key)).Of({auth_message});
    for (size_t i = 0; i < proof.size(); ++i) proof[i] ^= client_key[i];
    return Base64(proof);
  }
  std::string Signature(const std::string& auth_message) const {
    return Base64(HmacSha256(View(server_key)).Of({auth_message}));
  }
  Verifier HeldByServer() const { return {kSalt, 4096, Base64(stored_key), Base64(server_key)}; }
};

TEST(Rfc7677Example, GivesThePublishedProofAndSignature) {
  const Exchange exchange;
  EXPECT_EQ(Base64Encode(exchange.salted.view()), "xKSVEDI6tPlSysH6mUQZOeeOp01r6B3fcJbodRPcYV0=");
  EXPECT_EQ(Base64(exchange.stored_key), "WG5d8oPm3OtcPnkdi4Uo7BkeZkBFzpcXkuLmtbsT4qY=");
  EXPECT_EQ(Base64(exchange.server_key), "wfPLwcE6nTWhTAmQ7tl2KeoiWGPlZqQxSrmfPwDl2dU=");
  const std::string nonce = std::string(kClientNonce) + kServerNonce;
  const std::string client_first_bare = std::string("n=user,r=") + kClientNonce;
  const std::string server_first = "r=" + nonce + ",s=" + kSalt + ",i=4096";
  const std::string client_final_bare = "c=biws,r=" + nonce;
  const std::string auth = client_first_bare + "," + server_first + "," + client_final_bare;
  // The RFC's client-final and server-final messages, byte for byte.
  EXPECT_EQ(client_final_bare + ",p=" + exchange.Proof(auth),
            "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
            "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
  EXPECT_EQ("v=" + exchange.Signature(auth), "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=");
  EXPECT_TRUE(VerifyPassword(exchange.HeldByServer(), kPassword));
}

TEST(Rfc7677Example, TheServerAnswersTheRfcsClientAsTheRfcSays) {
  const Exchange exchange;
  Server server(exchange.HeldByServer());
  const std::string client_first = std::string("n,,n=user,r=") + kClientNonce;
  std::string why;
  const std::string server_first = server.Start(client_first, &why).value();
  // r=<the client's nonce><the server's own>,s=<the RFC's salt>,i=4096
  ASSERT_TRUE(server_first.starts_with(std::string("r=") + kClientNonce)) << server_first;
  const std::string nonce = server_first.substr(2, server_first.find(',') - 2);
  EXPECT_EQ(server_first, "r=" + nonce + ",s=" + kSalt + ",i=4096");
  const std::string client_final_bare = "c=biws,r=" + nonce;
  const std::string auth = client_first.substr(3) + "," + server_first + "," + client_final_bare;
  EXPECT_EQ(server.Finish(client_final_bare + ",p=" + exchange.Proof(auth)),
            "v=" + exchange.Signature(auth));
}

TEST(Rfc7677Example, TheClientAnswersTheRfcsServerAsTheRfcSays) {
  const Exchange exchange;
  Client client("user", kPassword);
  const std::string client_first = client.First().value();
  ASSERT_TRUE(client_first.starts_with("n,,n=user,r=")) << client_first;
  const std::string nonce = client_first.substr(client_first.find(",r=") + 3) + kServerNonce;
  const std::string server_first = "r=" + nonce + ",s=" + kSalt + ",i=4096";
  std::string why;
  const std::string client_final = client.Answer(server_first, &why).value();
  const std::string client_final_bare = "c=biws,r=" + nonce;
  const std::string auth = client_first.substr(3) + "," + server_first + "," + client_final_bare;
  EXPECT_EQ(client_final, client_final_bare + ",p=" + exchange.Proof(auth));
  EXPECT_TRUE(client.Verify("v=" + exchange.Signature(auth)));
}

}  // namespace
}  // namespace scram
