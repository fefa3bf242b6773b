/*
 * Checks what MakeTlsContext refuses and what DescribeCertificate says, on certificate files made
 * afresh in a scratch folder for each test. Refusal turns a thrown TlsSetupError into its text, so
 * that an empty string means the context was made; an exception of another type passes through it
 * and fails the test.
 */
#include "dictserver/server_tls.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testsupport/scratch_folder.h"
#include "testsupport/test_certificates.h"

namespace fs = std::filesystem;

namespace {

class ServerTlsTest : public testing::Test {
 protected:
  void SetUp() override { certificates_ = std::make_unique<testsupport::TestCertificates>(root_); }

  dictserver::TlsConfig Config(const testsupport::CertificateFiles& files) const {
    // An empty client_ca leaves the check of client certificates out.
    return {files.certificate.string(), files.key.string(), ""};
  }

  // The text of the TlsSetupError that making a context from tls throws; empty when none.
  static std::string Refusal(const dictserver::TlsConfig& tls) {
    try {
      dictserver::MakeTlsContext(tls);
      return "";
    } catch (const dictserver::TlsSetupError& e) {
      return e.what();
    }
  }

  // Declared first, as root_ is initialised from it; it is also destroyed last, after
  // certificates_.
  const testsupport::ScratchFolder scratch_{"server_tls_test"};
  const fs::path root_ = scratch_.path();
  std::unique_ptr<testsupport::TestCertificates> certificates_;
};

TEST_F(ServerTlsTest, KeyThatOthersCanReadIsRefusedWithTheFix) {
  const dictserver::TlsConfig tls = Config(certificates_->server);
  // Group read is the one exception, for a key owned by root (a group such as ssl-cert).
  const bool owned_by_root = geteuid() == 0;
  struct Case {
    mode_t mode;
    bool refused;
  } const cases[] = {{0600, false}, {0400, false}, {0640, !owned_by_root},
                     {0660, true},  {0604, true},  {0644, true}};
  for (const Case& c : cases) {
    // The trace prints the mode in decimal: 0640 shows as 416.
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(chmod(tls.key.c_str(), c.mode), 0);
    std::string refusal = Refusal(tls);
    EXPECT_EQ(!refusal.empty(), c.refused) << refusal;
    if (c.refused) {
      EXPECT_NE(refusal.find("can be read by other users"), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("chmod 600 " + tls.key), std::string::npos) << refusal;
    }
  }
}

TEST_F(ServerTlsTest, KeyMustMatchTheCertificate) {
  dictserver::TlsConfig tls = Config(certificates_->server);
  // The key itself loads, so the refusal must come from comparing it with the certificate.
  tls.key = certificates_->wrong_host.key.string();
  EXPECT_NE(Refusal(tls).find("does not match Certificate"), std::string::npos) << Refusal(tls);
  tls = Config(certificates_->server);
  // The check for a regular file and OpenSSL's load of the chain both word their refusal this way.
  tls.certificate = (root_ / "missing.pem").string();
  EXPECT_NE(Refusal(tls).find("missing.pem\" cannot be used"), std::string::npos) << Refusal(tls);
  tls = Config(certificates_->server);
  // A regular file, so it gets as far as SSL_load_client_CA_file, which finds no certificate in
  // it.
  tls.client_ca = certificates_->server.key.string();  // a key, not CA certificates
  EXPECT_NE(Refusal(tls).find("[TLS] ClientCA"), std::string::npos) << Refusal(tls);
}

TEST_F(ServerTlsTest, DescribesNamesIssuerAndExpiry) {
  std::string good = dictserver::DescribeCertificate(Config(certificates_->server));
  EXPECT_NE(good.find("for 127.0.0.1, ::1, localhost, issued by \"Test CA\", expires "),
            std::string::npos)
      << good;
  // Only whole days count: 30 days less one second reads as 29.
  EXPECT_TRUE(good.find(" UTC, in 30 days") != std::string::npos ||
              good.find(" UTC, in 29 days") != std::string::npos)
      << good;
  // Expiry is described, not thrown.
  std::string expired = dictserver::DescribeCertificate(Config(certificates_->expired));
  EXPECT_NE(expired.find("EXPIRED on "), std::string::npos) << expired;
}

}  // namespace
