/*
 * Tests verifiers directly, through the functions that make and check them, and end to end, in a
 * login that GNU SASL runs on both sides. The direct tests cover fresh salts, refused passwords,
 * Unicode preparation and spoiled fields. The fixture serves a verifier's fields through a library
 * callback while a client logs in with the plain password, so success there shows that the keys
 * derived here match those GNU SASL computes itself.
 */
#include "scram/verifier.h"

#include <gsasl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace scram {
namespace {

constexpr char kPassword[] = "correct horse battery staple";

size_t DecodedSize(const std::string& base64) {
  char* out = nullptr;
  size_t size = 0;
  EXPECT_EQ(gsasl_base64_from(base64.data(), base64.size(), &out, &size), GSASL_OK) << base64;
  gsasl_free(out);
  return size;
}

TEST(MakeVerifier, HoldsSaltedKeysAndNeverThePassword) {
  Verifier a = MakeVerifier(kPassword);
  // The same password twice: a new salt each time must change the stored key as well.
  Verifier b = MakeVerifier(kPassword);
  EXPECT_EQ(DecodedSize(a.salt), 16u);
  EXPECT_EQ(DecodedSize(a.stored_key), 32u);
  EXPECT_EQ(DecodedSize(a.server_key), 32u);
  EXPECT_EQ(a.iterations, kDefaultIterations);
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.stored_key, b.stored_key);
  for (const std::string& field : {a.salt, a.stored_key, a.server_key}) {
    EXPECT_EQ(field.find("horse"), std::string::npos);
  }
  EXPECT_TRUE(IsWellFormed(a));
}

TEST(MakeVerifier, RefusesBadInputWithoutEchoingIt) {
  // The explicit length 7 keeps the embedded NUL and what follows it; the split literals keep the
  // c of "cret" from being read as another hex digit.
  const std::string refused[] = {"", std::string("se\0cret", 7),
                                 "se\x01"
                                 "cret",
                                 "se\xff"
                                 "cret"};
  for (const std::string& password : refused) {
    // Caught by hand instead of with EXPECT_THROW, since the message has to be searched for the
    // password's tail.
    try {
      MakeVerifier(password);
      ADD_FAILURE() << "accepted a password of " << password.size() << " bytes";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find("cret"), std::string::npos) << e.what();
    }
  }
  // 4095 and 1000001 are the nearest counts outside the range.
  EXPECT_THROW(MakeVerifier(kPassword, kMinIterations - 1), std::invalid_argument);
  EXPECT_THROW(MakeVerifier(kPassword, kMaxIterations + 1), std::invalid_argument);
}

TEST(VerifyPassword, AcceptsOnlyTheRightPassword) {
  Verifier verifier = MakeVerifier(kPassword);
  EXPECT_TRUE(VerifyPassword(verifier, kPassword));
  EXPECT_FALSE(VerifyPassword(verifier, "correct horse battery stapl"));
  EXPECT_FALSE(VerifyPassword(verifier, "Correct horse battery staple"));
  EXPECT_FALSE(VerifyPassword(verifier, ""));
  // A check that treated the password as a C string would stop at the NUL and accept this one.
  EXPECT_FALSE(VerifyPassword(verifier, std::string(kPassword) + '\0'));
}

// SASLprep maps ROMAN NUMERAL NINE to "IX" and a no-break space to a space on both sides, as the
// SCRAM client does; our OpenSSL derivation must agree with GNU SASL's on that.
TEST(VerifyPassword, PreparesPasswordsAsGnuSaslDoes) {
  EXPECT_TRUE(VerifyPassword(MakeVerifier("\xE2\x85\xA8"), "IX"));
  EXPECT_TRUE(VerifyPassword(MakeVerifier("a\xC2\xA0"
                                          "b"),
                             "a b"));
  EXPECT_TRUE(VerifyPassword(MakeVerifier("caf\xC3\xA9"), "caf\xC3\xA9"));
}

TEST(VerifyPassword, RefusesMalformedVerifiers) {
  const Verifier good = MakeVerifier(kPassword);
  // Each case damages one field of a good verifier, so a failure points at one check. The count of
  // 2000000000 has to be refused before hashing: at the quarter second the header gives for
  // 1000000, it would take over eight minutes.
  struct Case {
    const char* what;
    void (*spoil)(Verifier&);
  } cases[] = {
      {"salt not base64", [](Verifier& v) { v.salt = "!!!"; }},
      {"empty salt", [](Verifier& v) { v.salt.clear(); }},
      {"short stored key", [](Verifier& v) { v.stored_key = "AAAA"; }},
      {"server key not base64", [](Verifier& v) { v.server_key[5] = '*'; }},
      {"too few iterations", [](Verifier& v) { v.iterations = 1; }},
      {"too many iterations", [](Verifier& v) { v.iterations = 2000000000; }},
  };
  for (const Case& c : cases) {
    Verifier spoiled = good;
    c.spoil(spoiled);
    EXPECT_FALSE(IsWellFormed(spoiled)) << c.what;
    EXPECT_FALSE(VerifyPassword(spoiled, kPassword)) << c.what;
  }
}

// A full SCRAM-SHA-256 exchange between GNU SASL's client, given the password, and its server,
// given only the verifier: the stored values must be in the form the server reads.
class GnuSaslExchange : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(gsasl_init(&context_), GSASL_OK); }
  void TearDown() override { gsasl_done(context_); }

  static int ServerCallback(Gsasl* context, Gsasl_session* session, Gsasl_property property) {
    // The hook holds the address of Login's own copy of the verifier, so it is valid only while
    // Login runs.
    const Verifier& v = *static_cast<const Verifier*>(gsasl_callback_hook_get(context));
    switch (property) {
      case GSASL_SCRAM_ITER:
        return gsasl_property_set(session, property, std::to_string(v.iterations).c_str());
      case GSASL_SCRAM_SALT:
        return gsasl_property_set(session, property, v.salt.c_str());
      case GSASL_SCRAM_STOREDKEY:
        return gsasl_property_set(session, property, v.stored_key.c_str());
      case GSASL_SCRAM_SERVERKEY:
        return gsasl_property_set(session, property, v.server_key.c_str());
      // The client session shares this context, so its requests for properties that were not set
      // arrive here too.
      default:
        return GSASL_NO_CALLBACK;
    }
  }

  static int Step(Gsasl_session* session, const std::string& in, std::string& out) {
    char* data = nullptr;
    size_t size = 0;
    int rc = gsasl_step(session, in.data(), in.size(), &data, &size);
    // Takes size bytes rather than stopping at a NUL; a step without output can leave data null,
    // which assign must not be given.
    out.assign(data == nullptr ? "" : data, size);
    gsasl_free(data);
    return rc;
  }

  // The server's verdict; on success, also the client's check of the server's signature.
  int Login(Verifier verifier, const char* password) {
    gsasl_callback_set(context_, ServerCallback);
    gsasl_callback_hook_set(context_, &verifier);
    Gsasl_session* client = nullptr;
    Gsasl_session* server = nullptr;
    EXPECT_EQ(gsasl_client_start(context_, "SCRAM-SHA-256", &client), GSASL_OK);
    EXPECT_EQ(gsasl_server_start(context_, "SCRAM-SHA-256", &server), GSASL_OK);
    gsasl_property_set(client, GSASL_AUTHID, "user");
    gsasl_property_set(client, GSASL_PASSWORD, password);
    std::string client_first, server_first, client_final, server_final, none;
    EXPECT_EQ(Step(client, "", client_first), GSASL_NEEDS_MORE);
    EXPECT_EQ(Step(server, client_first, server_first), GSASL_NEEDS_MORE);
    EXPECT_EQ(Step(client, server_first, client_final), GSASL_NEEDS_MORE);
    int rc = Step(server, client_final, server_final);
    // After a refusal there is no server signature to check, so the server's code is returned as
    // it is.
    if (rc == GSASL_OK) rc = Step(client, server_final, none);
    gsasl_finish(client);
    gsasl_finish(server);
    return rc;
  }

  Gsasl* context_ = nullptr;
};

TEST_F(GnuSaslExchange, ServerWithVerifierAcceptsOnlyTheRightPassword) {
  Verifier verifier = MakeVerifier(kPassword);
  EXPECT_EQ(Login(verifier, kPassword), GSASL_OK);
  EXPECT_EQ(Login(verifier, "wrong"), GSASL_AUTHENTICATION_ERROR);
  // A count other than the default must reach the client in the server's first message, and "IX"
  // must match the numeral the verifier was made from.
  EXPECT_EQ(Login(MakeVerifier("\xE2\x85\xA8", 5000), "IX"), GSASL_OK);
}

}  // namespace
}  // namespace scram
