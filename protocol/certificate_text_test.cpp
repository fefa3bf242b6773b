// The names a certificate is described by, from certificates made here with the names a maker
// may give, well formed or not.
#include "protocol/certificate_text.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace ace {
namespace {

// A certificate (unsigned: only its names are read) whose subjectAltName holds one IP address
// of these bytes.
std::unique_ptr<X509, decltype(&X509_free)> WithAddress(const std::vector<unsigned char>& bytes) {
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_OCTET_STRING* address = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(address, bytes.data(), static_cast<int>(bytes.size()));
  GENERAL_NAME_set0_value(name, GEN_IPADD, address);
  sk_GENERAL_NAME_push(names, name);
  X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  return certificate;
}

TEST(CertificateText, AddressesOfEveryLengthAreShownWithoutReadingPastThem) {
  const struct {
    std::vector<unsigned char> bytes;
    std::string shown;
  } cases[] = {
      {{127, 0, 0, 1}, "127.0.0.1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{10, 0, 0, 1, 7}, "an IP address of 5 bytes"},
      {{}, "an IP address of 0 bytes"},
      {std::vector<unsigned char>(15, 0xff), "an IP address of 15 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CertificateNames(WithAddress(c.bytes).get()), c.shown);
  }
}

}  // namespace
}  // namespace ace
