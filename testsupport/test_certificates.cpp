/*
 * Issues certificates with OpenSSL and leaves them as PEM files for TLS tests. The constructor
 * makes a CA key and a self-signed CA certificate and hands both to Leaf, which makes a key of its
 * own, has Make build and sign the certificate, and writes the two files. It does the same with
 * two further CAs for the untrusted and the hostile case. The CA keys exist only in memory until
 * the constructor returns, so nothing more can be signed by these CAs afterwards.
 */
#include "testsupport/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace testsupport {
namespace {

// 86400 seconds. Make takes its times in seconds from now, so -kDay is this time yesterday and 30
// * kDay is 2592000 seconds ahead.
constexpr long kDay = 24L * 60 * 60;

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

// value uses the syntax of OpenSSL's configuration files. The context carries both certificates
// because some values are computed: "hash" is taken from the certificate's public key, so the key
// must be set before this is called.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  Check(extension != nullptr, "X509V3_EXT_conf_nid");
  // -1 appends. X509_add_ext stores a copy, so the extension made here still has to be freed.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for key, named common_name, valid from not_before to not_after (seconds from
// now), signed by issuer_key (self-signed when issuer is null). alt_names: a subjectAltName
// value, or empty for a CA.
Certificate Make(EVP_PKEY* key, const std::string& common_name, long not_before, long not_after,
                 X509* issuer, EVP_PKEY* issuer_key, const std::string& alt_names) {
  // One counter for all issuers, so no two certificates made by this process share a serial
  // number.
  static long serial = 1;
  Certificate certificate(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 version 3, the version that has extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), not_after);
  X509_set_pubkey(certificate.get(), key);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A self-signed certificate is its own signer, so its subject name must be filled in above
  // before it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : certificate.get();
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer));
  if (alt_names.empty()) {
    AddExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate.get(), signer, NID_subject_alt_name, alt_names);
    AddExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  AddExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers everything set above. X509_sign returns the
  // signature's length, or 0 on failure. A caller that gives issuer must give issuer_key too, or
  // the certificate is signed with its own key under another's name.
  Check(X509_sign(certificate.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0,
        "X509_sign");
  return certificate;
}

void WriteCertificates(const std::filesystem::path& file, std::initializer_list<X509*> chain) {
  FILE* out = std::fopen(file.c_str(), "w");
  Check(out != nullptr, "opening a certificate file");
  for (X509* certificate : chain) PEM_write_X509(out, certificate);
  std::fclose(out);
}

// The key is written without a cipher or passphrase. The chmod stands between fopen, which creates
// the file, and the write that puts the key into it.
void WriteKey(const std::filesystem::path& file, EVP_PKEY* key) {
  FILE* out = std::fopen(file.c_str(), "w");
  Check(out != nullptr, "opening a key file");
  ::chmod(file.c_str(), 0600);
  PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(out);
}

// name is both the common name and the stem of the file names: "server" gives server.pem and
// server.key, so each leaf in a folder needs a name of its own. ca must not be null, as it is
// written after the leaf.
CertificateFiles Leaf(const std::filesystem::path& folder, const std::string& name,
                      const std::string& alt_names, long not_before, long not_after, X509* ca,
                      EVP_PKEY* ca_key) {
  Key key = NewKey();
  Certificate certificate = Make(key.get(), name, not_before, not_after, ca, ca_key, alt_names);
  CertificateFiles files{folder / (name + ".pem"), folder / (name + ".key")};
  WriteCertificates(files.certificate, {certificate.get(), ca});
  WriteKey(files.key, key.get());
  return files;
}

}  // namespace

TestCertificates::TestCertificates(const std::filesystem::path& folder) {
  // In "IP:::1" the tag is "IP:" and the address is "::1".
  const std::string loopback = "IP:127.0.0.1,IP:::1,DNS:localhost";
  Key ca_key = NewKey();
  Certificate ca_certificate =
      Make(ca_key.get(), "Test CA", -kDay, 30 * kDay, nullptr, nullptr, "");
  ca = folder / "ca.pem";
  WriteCertificates(ca, {ca_certificate.get()});
  server = Leaf(folder, "server", loopback, -kDay, 30 * kDay, ca_certificate.get(), ca_key.get());
  wrong_host = Leaf(folder, "wrong-host", "DNS:other.invalid", -kDay, 30 * kDay,
                    ca_certificate.get(), ca_key.get());
  // Valid from ten days ago to one day ago. Issuer and alternative names are those of server, so
  // the dates are what a client has to object to.
  expired =
      Leaf(folder, "expired", loopback, -10 * kDay, -kDay, ca_certificate.get(), ca_key.get());
  // This CA gets no file of its own; its certificate appears only as the second one in
  // unknown-issuer.pem.
  Key rogue_key = NewKey();
  Certificate rogue = Make(rogue_key.get(), "Rogue CA", -kDay, 30 * kDay, nullptr, nullptr, "");
  unknown_issuer =
      Leaf(folder, "unknown-issuer", loopback, -kDay, 30 * kDay, rogue.get(), rogue_key.get());
  Key hostile_key = NewKey();
  Certificate hostile_issuer = Make(hostile_key.get(), "Evil\x1b[2K\r\nok \xe2\x80\xae CA", -kDay,
                                    30 * kDay, nullptr, nullptr, "");
  hostile_ca = folder / "hostile-ca.pem";
  WriteCertificates(hostile_ca, {hostile_issuer.get()});
  hostile = Leaf(folder, "hostile", "IP:127.0.0.1,DNS:evil\x1b[1A\rok.invalid", -kDay, 30 * kDay,
                 hostile_issuer.get(), hostile_key.get());
}

}  // namespace testsupport
